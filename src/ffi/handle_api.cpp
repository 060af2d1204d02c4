// Opening, freeing, fixed-size chunking and chunk access.
#include <cstddef>
#include <cstring>

#include "ffi/engine.h"
#include "ffi/guard.h"
#include "tavrik.h"

static_assert(sizeof(CChunk) == 16 && offsetof(CChunk, data) == 0 && offsetof(CChunk, len) == 8);
static_assert(sizeof(ByteRange) == 16 && offsetof(ByteRange, start) == 0 &&
              offsetof(ByteRange, end) == 8);
static_assert(sizeof(tavrik::ByteRange) == sizeof(ByteRange) &&
              offsetof(tavrik::ByteRange, end) == offsetof(ByteRange, end));

namespace tavrik {

uint64_t install_ranges(ChunkTable& table, Ranges&& ranges) noexcept {
    if (ranges.empty()) {
        table = EmptyTable{};
        return 0;
    }
    const uint64_t n = ranges.size();
    table = std::move(ranges);
    return n;
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

} // namespace
} // namespace tavrik

using namespace tavrik;

extern "C" {

TAVRIK_API uint32_t tavrik_abi_version(void) { return TAVRIK_ABI_VERSION; }

TAVRIK_API uint32_t tavrik_capabilities(void) { return 0xFFu; }

TAVRIK_API CEngineHandle* tavrik_open(const char* path) {
    return guarded("tavrik_open", static_cast<CEngineHandle*>(nullptr), [&]() -> CEngineHandle* {
        if (path == nullptr) {
            set_error("path is null");
            return nullptr;
        }
        std::optional<MmapFile> map = MmapFile::open(path);
        if (!map) {
            set_error("failed to open or map file");
            return nullptr;
        }
        map->advise_sequential();
        return new CEngineHandle{EmptyTable{}, std::move(*map)};
    });
}

TAVRIK_API void tavrik_free(CEngineHandle* handle) { delete handle; }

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
        const uint64_t s = chunk_size == 0 ? 1 : chunk_size;
        const uint64_t n = len / s + (len % s != 0 ? 1 : 0);
        handle->chunks = FixedTable{s, n};
        return n;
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
        uint64_t start = 0;
        uint64_t end = 0;
        if (const auto* ranges = std::get_if<Ranges>(&handle->chunks)) {
            if (index >= ranges->size()) {
                set_error("chunk index out of bounds");
                return -1;
            }
            start = (*ranges)[index].start;
            end = (*ranges)[index].end;
        } else if (const auto* fixed = std::get_if<FixedTable>(&handle->chunks)) {
            if (index >= fixed->count) {
                set_error("chunk index out of bounds");
                return -1;
            }
            const uint64_t len = handle->map.len();
            const uint64_t s = fixed->chunk_size == 0 ? 1 : fixed->chunk_size;
            if (len == 0 || index >= len / s + (len % s != 0 ? 1 : 0)) {
                set_error("internal error: fixed chunk bounds overflow");
                return -1;
            }
            start = saturating_mul(index, s);
            end = std::min(saturating_add(start, s), len);
        } else {
            set_error("chunk index out of bounds");
            return -1;
        }
        out_chunk->data = handle->map.ptr() + start;
        out_chunk->len = end - start;
        return 0;
    });
}

} // extern "C"
