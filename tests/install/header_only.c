/* The public header alone, under -std=c99 -pedantic: every type and function must parse. */
#include "tavrik.h"

int main(void) {
    ByteRange r = {0, 1};
    CChunk c = {0, 0};
    size_t count = 0;
    const uint8_t nl = '\n';
    CEngineHandle* h = tavrik_open("/dev/null");
    (void)tavrik_scan_chunks_pattern(h, 1, &nl, 1);
    (void)tavrik_get_chunk(h, 0, &c);
    tavrik_free(h);
    (void)tavrik_plan_partition_ranges("/dev/null", 1, &nl, 1, TAVRIK_SOURCE_PREAD, 65536, &r, 1,
                                       &count);
    return tavrik_abi_version() == TAVRIK_ABI_VERSION && tavrik_last_error() == 0 ? 0 : 1;
}
