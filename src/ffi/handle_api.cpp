// Opening, freeing, fixed-size chunking and chunk access.
#include <cstddef>
#include <cstring>
#include <optional>

#include "ffi/engine.h"
#include "ffi/guard.h"
#include "tavrik.h"

// These structs cross the C boundary, so their layout is fixed at compile time; a target without
// 8-byte pointers and sizes fails to build here.
static_assert(sizeof(CChunk) == 16 && offsetof(CChunk, data) == 0 && offsetof(CChunk, len) == 8);
static_assert(sizeof(ByteRange) == 16 && offsetof(ByteRange, start) == 0 &&
              offsetof(ByteRange, end) == 8);
static_assert(sizeof(tavrik::ByteRange) == sizeof(ByteRange) &&
              offsetof(tavrik::ByteRange, end) == offsetof(ByteRange, end));

namespace tavrik {

// Replaces whatever table was there, so indexes from an earlier scan no longer apply.
uint64_t install_ranges(ChunkTable& table, Ranges&& ranges) noexcept {
    if (ranges.empty()) {
        table = EmptyTable{};
        return 0;
    }
    // Read before the move, which leaves the source list's size unspecified.
    const uint64_t n = ranges.size();
    table = std::move(ranges);
    return n;
}

namespace {

// Clamps instead of wrapping: UINT64_MAX + 1 gives UINT64_MAX, so a sum never comes out smaller
// than its operands.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Offsets of chunk `index` of the table, or nullopt after setting the message.
std::optional<ByteRange> chunk_range(const Engine& engine, size_t index) {
    // An index past either kind of table, and any index into an EmptyTable, falls through to the
    // out-of-bounds error at the end.
    if (const auto* ranges = std::get_if<Ranges>(&engine.chunks)) {
        if (index < ranges->size()) return (*ranges)[index];
    } else if (const auto* fixed = std::get_if<FixedTable>(&engine.chunks)) {
        if (index < fixed->count) {
            // The count is worked out again from the mapping, so a table that disagrees with it
            // gives an internal error instead of a range past the data.
            const uint64_t len = engine.map.len();
            const uint64_t s = fixed->chunk_size == 0 ? 1 : fixed->chunk_size;
            if (len == 0 || index >= len / s + (len % s != 0 ? 1 : 0)) {
                set_error("internal error: fixed chunk bounds overflow", ErrorKind::Internal);
                return std::nullopt;
            }
            // The last chunk is cut at the end of the data: with 10 bytes and chunks of 4, index 2
            // starts at 8 and ends at min(12, 10) = 10.
            const uint64_t start = saturating_mul(index, s);
            return ByteRange{start, std::min(saturating_add(start, s), len)};
        }
    }
    set_error("chunk index out of bounds");
    return std::nullopt;
}

} // namespace
} // namespace tavrik

using namespace tavrik;

extern "C" {

// Runs without the guard, since it cannot fail; the thread's last error therefore stays as it was.
TAVRIK_API uint32_t tavrik_abi_version(void) {
    return TAVRIK_ABI_VERSION;
}

TAVRIK_API uint32_t tavrik_capabilities(void) {
    return 0xFFu;
}

TAVRIK_API CEngineHandle* tavrik_open(const char* path) {
    return guarded("tavrik_open", static_cast<CEngineHandle*>(nullptr), [&]() -> CEngineHandle* {
        if (path == nullptr) {
            set_error("path is null");
            return nullptr;
        }
        auto map = MmapFile::open(path);
        if (!map) {
            // One message whatever the cause (callers match it); the kind, the OS error number
            // and the reason tell why.
            set_error({}, std::move(map.error()).shown_as("failed to open or map file"));
            return nullptr;
        }
        map.value().advise_sequential();
        // The table starts empty, so chunk access fails until a scan installs one. If the
        // allocation throws, the guard returns null with an out-of-memory error.
        return new CEngineHandle{EmptyTable{}, std::move(map).value()};
    });
}

// Null is allowed, as delete ignores it. Pointers from tavrik_get_chunk point into this handle's
// mapping and must not be used afterwards.
TAVRIK_API void tavrik_free(CEngineHandle* handle) {
    delete handle;
}

// Reads no file bytes, only the mapping's length. A result of 0 means either an empty file or a
// failure; the last error tells them apart, because the guard clears it on entry.
TAVRIK_API size_t tavrik_scan_fixed(CEngineHandle* handle, size_t chunk_size) {
    return guarded("tavrik_scan_fixed", size_t{0}, [&]() -> size_t {
        if (handle == nullptr) {
            set_error("handle is null");
            return 0;
        }
        const uint64_t len = handle->map.len();
        if (len == 0) {
            handle->chunks = EmptyTable{};
            return 0;
        }
        // A chunk size of 0 counts as 1, which also keeps the division below defined.
        const uint64_t s = chunk_size == 0 ? 1 : chunk_size;
        // Rounds up without the usual len + s - 1, which could overflow for a huge s. For 10 bytes
        // and chunks of 4 this is 2 + 1 = 3.
        const uint64_t n = len / s + (len % s != 0 ? 1 : 0);
        handle->chunks = FixedTable{s, n};
        return n;
    });
}

TAVRIK_API int32_t tavrik_file_size(const CEngineHandle* handle, uint64_t* out_size) {
    return guarded("tavrik_file_size", int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr) {
            set_error("handle is null");
            return -1;
        }
        if (out_size == nullptr) {
            set_error("out_size is null");
            return -1;
        }
        *out_size = handle->map.len();
        return 0;
    });
}

TAVRIK_API int32_t tavrik_get_range(const CEngineHandle* handle, size_t index,
                                    ::ByteRange* out_range) {
    return guarded("tavrik_get_range", int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr) {
            set_error("handle is null");
            return -1;
        }
        if (out_range == nullptr) {
            set_error("out_range is null");
            return -1;
        }
        const std::optional<tavrik::ByteRange> r = chunk_range(*handle, index);
        // chunk_range has already set the message; the output stays untouched.
        if (!r) return -1;
        *out_range = ::ByteRange{r->start, r->end};
        return 0;
    });
}

TAVRIK_API int32_t tavrik_get_chunk(const CEngineHandle* handle, size_t index, CChunk* out_chunk) {
    return guarded("tavrik_get_chunk", int32_t{-1}, [&]() -> int32_t {
        if (handle == nullptr) {
            set_error("handle is null");
            return -1;
        }
        if (out_chunk == nullptr) {
            set_error("out_chunk is null");
            return -1;
        }
        const std::optional<tavrik::ByteRange> r = chunk_range(*handle, index);
        if (!r) return -1;
        // Nothing is copied: the caller gets a pointer into the mapping.
        out_chunk->data = handle->map.ptr() + r->start;
        out_chunk->len = r->end - r->start;
        return 0;
    });
}

} // extern "C"
