/* An outside program linked against an installed tavrik: partitions a file and checks that the
 * partitions cover it. Prints "ok <partitions> <bytes>". */
#include <stdio.h>
#include <tavrik.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (tavrik_abi_version() != TAVRIK_ABI_VERSION) {
        fprintf(stderr, "header and library disagree on the ABI version\n");
        return 1;
    }
    CEngineHandle* h = tavrik_open(argv[1]);
    if (h == NULL) {
        fprintf(stderr, "open: %s\n", tavrik_last_error());
        return 1;
    }
    size_t n = tavrik_partition_records(h, 4, '\n');
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        CChunk c;
        if (tavrik_get_chunk(h, i, &c) != 0) return 1;
        total += c.len;
    }
    tavrik_free(h);
    printf("ok %zu %zu\n", n, total);
    return n > 0 ? 0 : 1;
}
