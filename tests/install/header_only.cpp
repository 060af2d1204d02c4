// The public header alone under -std=c++11: it must parse as C++ with C linkage.
#include "tavrik.h"

static_assert(sizeof(ByteRange) == 16, "two 64-bit offsets");
static_assert(sizeof(CChunk) == 16, "pointer and length");

int main() {
    ByteRange r{0, 1};
    size_t count = 0;
    const uint8_t nl = '\n';
    int32_t (*plan)(const char*, size_t, const uint8_t*, size_t, uint32_t, size_t, ByteRange*,
                    size_t, size_t*) = &tavrik_plan_partition_ranges;
    (void)plan("/dev/null", 1, &nl, 1, TAVRIK_SOURCE_MMAP, 0, &r, 1, &count);
    return tavrik_abi_version() == TAVRIK_ABI_VERSION ? 0 : 1;
}
