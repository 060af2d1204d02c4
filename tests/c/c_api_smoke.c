/* A C99 host: open the sample, chunk and partition it, and check that the chunks tile it. */
#include <stdio.h>
#include <string.h>

#include "tavrik.h"

static int fail(const char* what) {
    /* The message may be null, which %s must not be given. */
    const char* e = tavrik_last_error();
    fprintf(stderr, "%s: %s\n", what, e ? e : "(no message)");
    return 1;
}

/* Returns 0 when the handle's n chunks are all non-empty and their lengths add up to total. It
   reads the chunks back from the handle, so it has to run before the next scan. */
static int check_tiles(CEngineHandle* h, size_t n, size_t total) {
    size_t covered = 0;
    for (size_t i = 0; i < n; ++i) {
        CChunk c;
        if (tavrik_get_chunk(h, i, &c) != 0) return fail("tavrik_get_chunk");
        if (c.len == 0) return fail("empty chunk");
        covered += c.len;
    }
    return covered == total ? 0 : fail("chunks do not cover the file");
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (tavrik_abi_version() != TAVRIK_ABI_VERSION) return fail("abi version");
    CEngineHandle* h = tavrik_open(argv[1]);
    if (h == NULL) return fail("tavrik_open");
    /* Chunks of one byte make the returned count the file's size in bytes. */
    size_t total = tavrik_scan_fixed(h, 1);
    size_t n = tavrik_scan_chunks(h, 4096);
    /* An empty sample fails here, as n is then 0. */
    if (n == 0 || check_tiles(h, n, total) != 0) return fail("tavrik_scan_chunks");
    const uint8_t crlf[2] = {'\r', '\n'};
    (void)crlf;
    n = tavrik_partition_records(h, 4, '\n');
    if (n == 0 || check_tiles(h, n, total) != 0) return fail("tavrik_partition_records");
    tavrik_free(h);
    /* The message is read only after the open returned null, so it belongs to that call. */
    if (tavrik_open(NULL) != NULL || strcmp(tavrik_last_error(), "path is null") != 0)
        return fail("null path");
    printf("c api smoke: %zu bytes, %zu partitions\n", total, n);
    return 0;
}
