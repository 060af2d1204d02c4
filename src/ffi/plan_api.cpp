// Placeholder until path-based planning lands: validates nothing and always fails.
#include "ffi/guard.h"
#include "tavrik.h"

extern "C" TAVRIK_API int32_t tavrik_plan_partition_ranges(const char*, size_t, const uint8_t*,
                                                           size_t, uint32_t, size_t, ByteRange*,
                                                           size_t, size_t*) {
    return tavrik::guarded("tavrik_plan_partition_ranges", int32_t{-1}, []() -> int32_t {
        tavrik::set_error("range planning failed: not implemented yet");
        return -1;
    });
}
