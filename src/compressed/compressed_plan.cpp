#include "compressed/compressed_plan.h"

#include <optional>

#include "compressed/decompressed_source.h"
#include "source/plan_partition_ranges.h"

namespace tavrik {
namespace {

// The decompressed data as a caller's reader: the planner reads it as it reads any reader, and
// the reader keeps the decoder's own error, which the reader interface cannot carry.
struct DecompressedReader {
    DecompressedSource source;
    std::optional<IoError> error;

    static int64_t read(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
        auto* self = static_cast<DecompressedReader*>(context);
        auto got = self->source.read_at(offset, std::span<uint8_t>(buffer, length));
        if (!got) {
            self->error = std::move(got.error());
            return INT64_MIN;
        }
        return static_cast<int64_t>(got.value());
    }

    PlanInput input() {
        PlanInput in;
        in.kind = PlanInput::Kind::Reader;
        in.read = &DecompressedReader::read;
        in.context = this;
        in.size = source.len();
        in.config = PlanConfig{0, 1u << 20, SourceMode::Pread};
        return in;
    }

    // The planner's result, with the decoder's error in place of the reader failure it caused.
    template <class T> Result<T, IoError> passed_on(Result<T, IoError> r) {
        if (!r && error) return unexpected(std::move(*error));
        return r;
    }
};

} // namespace

Result<Ranges, IoError> plan_decompressed(const CompressedIndex& index,
                                          const ByteSource& compressed, uint64_t count,
                                          const RecordRule& rule) {
    DecompressedReader reader{DecompressedSource(index, compressed), std::nullopt};
    return reader.passed_on(plan_ranges(reader.input(), count, rule));
}

Result<uint64_t, IoError> count_decompressed(const CompressedIndex& index,
                                             const ByteSource& compressed, const RecordRule& rule) {
    DecompressedReader reader{DecompressedSource(index, compressed), std::nullopt};
    auto counted = reader.passed_on(count_records(reader.input(), rule));
    if (!counted) return counted;
    auto end = reader.source.check_end();
    if (!end) return unexpected(std::move(end.error()));
    return counted;
}

} // namespace tavrik
