/* Prints the chunks of about 64 KiB, each ending on a newline, of the file named on the command
 * line, and then its four record-aligned partitions. */
#include <stdio.h>

#include "tavrik.h"

static void print_table(const CEngineHandle* h, size_t n, const char* what) {
    CChunk first;
    printf("%s: %zu\n", what, n);
    for (size_t i = 0; i < n; ++i) {
        CChunk c;
        if (tavrik_get_chunk(h, i, &c) != 0) return;
        if (i == 0) first = c;
        printf("  %zu: offset %zu, %zu bytes\n", i, (size_t)(c.data - first.data), c.len);
    }
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    CEngineHandle* h = tavrik_open(argv[1]);
    if (h == NULL) {
        fprintf(stderr, "%s: %s\n", argv[1], tavrik_last_error());
        return 1;
    }
    print_table(h, tavrik_scan_chunks(h, 64 * 1024), "chunks");
    print_table(h, tavrik_partition_records(h, 4, '\n'), "partitions");
    tavrik_free(h);
    return 0;
}
