// The compressed layer: detection, indexes and their saved form, plans and counts of the
// decompressed data, range readers and stream decoders.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "compressed/compressed_error.h"
#include "compressed/compressed_index.h"
#include "compressed/compressed_input.h"
#include "compressed/compressed_plan.h"
#include "compressed/compression_format.h"
#include "compressed/index_builder.h"
#include "compressed/index_format.h"
#include "compressed/point_decoder.h"
#include "compressed/range_reader.h"
#include "compressed/stream_decoder.h"
#include "ffi/guard.h"
#include "ffi/input_value.h"
#include "ffi/record_rule.h"
#include "tavrik.h"

// Handle made by the build, streaming build and load calls and owned by the caller until
// tavrik_index_free. It keeps the identity of its input but not the input, which is why later
// calls take the input again.
struct tavrik_index {
    tavrik::CompressedIndex index;
};

// The reader inside takes over the opened input it is given, so the handle is the owner of both;
// tavrik_range_reader_free ends them.
struct tavrik_range_reader {
    tavrik::RangeReader reader;
};

// The format is known in one of two ways: asked of by_magic when that is set, otherwise read from
// format, which was fixed at creation.
struct tavrik_decoder {
    std::unique_ptr<tavrik::StreamDecoder> decoder;
    // Borrowed: decoder owns the object, so this pointer must not be deleted and is good only as
    // long as decoder holds it.
    tavrik::AutoStreamDecoder* by_magic = nullptr; // decoder's, when the format is AUTO
    // Stays None for an AUTO decoder, so read it only when by_magic is null.
    tavrik::Format format = tavrik::Format::None;
};

namespace tavrik {
namespace {

// The caller's input checked and opened; false after setting the message.
bool open_input(const tavrik_input* in, OpenedInput& opened) {
    // input_error fills this local copy, and the opening works from the copy, not from the
    // caller's struct.
    tavrik_input input{};
    if (const char* e = input_error(in, input)) {
        set_error(e);
        return false;
    }
    auto o = open_compressed_input(plan_input(input));
    if (!o) {
        set_error("", o.error());
        return false;
    }
    // Written only on success; a failed call leaves opened as it was.
    opened = std::move(o).value();
    return true;
}

// The first checks of a call that reads an index's input by a rule, in order: the index, the
// input, the rule. The rule once checked, or nothing with the error set.
std::optional<RecordRule> index_input_and_rule(const tavrik_index* index, const tavrik_input* input,
                                               const tavrik_record_rule* rule) {
    if (index == nullptr) {
        set_error("index is null");
        return std::nullopt;
    }
    // Only the check matters here and the copy is dropped. The input is opened later by
    // open_indexed_input, after the remaining arguments have been checked.
    tavrik_input checked{};
    if (const char* e = input_error(input, checked)) {
        set_error(e);
        return std::nullopt;
    }
    return read_record_rule(rule);
}

// The index's input again, checked to be the one it was built for.
bool open_indexed_input(const tavrik_index* index, const tavrik_input* in, OpenedInput& opened) {
    // Needed although index_input_and_rule tests it too, because tavrik_index_range_reader comes
    // here directly.
    if (index == nullptr) {
        set_error("index is null");
        return false;
    }
    if (!open_input(in, opened)) return false;
    const InputIdentity& a = index->index.identity;
    const InputIdentity& b = opened.identity;
    // For files the times, inode and device must match as well as the size, so a file rewritten at
    // equal length is refused once its times differ. Other inputs are compared by size and kind
    // alone, so there the caller must hand in the same bytes.
    const bool same = a.size == b.size && a.is_file == b.is_file &&
                      (!a.is_file || (a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns &&
                                      a.inode == b.inode && a.device == b.device));
    if (!same) {
        set_error("index is stale: the input is not the one it was built for",
                  ErrorKind::StaleIndex);
        return false;
    }
    return true;
}

// Turns the caller's number into a Format, with AUTO becoming Format::None. On false the error is
// set and out is not written.
bool format_value(uint32_t format, Format& out) {
    if (format == TAVRIK_FORMAT_AUTO) {
        out = Format::None;
        return true;
    }
    // Rests on two rules: the constants from GZIP to BZIP2 follow one another without gaps, and
    // Format uses the same numbers, since the value is cast as it is.
    if (format >= TAVRIK_FORMAT_GZIP && format <= TAVRIK_FORMAT_BZIP2) {
        out = static_cast<Format>(format);
        return true;
    }
    set_error("format must be TAVRIK_FORMAT_GZIP, _ZSTD, _XZ, _BZIP2 or _AUTO");
    return false;
}

// The size is stored before the capacity is compared, so a caller whose buffer is too small learns
// what to allocate. For 100 bytes and a capacity of 40, out_size becomes 100, nothing is copied
// and the result is -2.
int32_t deliver_bytes(const std::vector<uint8_t>& bytes, uint8_t* out, size_t capacity,
                      size_t* out_size) {
    *out_size = bytes.size();
    if (bytes.size() > capacity) return -2;
    // out may be null when capacity is 0, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return 0;
}

// A null out with capacity 0 is allowed: that is how a caller asks for the size alone. Returns the
// message, or null when the arguments are usable.
const char* bytes_output_error(const uint8_t* out, size_t capacity, const size_t* out_size) {
    if (out_size == nullptr) return "out_size is null";
    if (out == nullptr && capacity != 0) return "out is null with non-zero capacity";
    return nullptr;
}

// The last step of both ways to make a reader. Takes over opened and point; on null the error is
// set and the input is released with the parameter.
tavrik_range_reader* new_reader(OpenedInput opened, Format format, StartPoint point,
                                uint64_t decompressed_size, uint64_t start, uint64_t end) {
    // Equal values pass and give an empty range.
    if (start > end) {
        set_error("start is past end");
        return nullptr;
    }
    // The format can come from a checkpoint saved elsewhere, so it need not be one this build can
    // decode.
    if (!format_supported(format)) {
        set_error("", unsupported_format(format));
        return nullptr;
    }
    return new tavrik_range_reader{
        RangeReader(std::move(opened), format, std::move(point), decompressed_size, start, end)};
}

// Hands decompressed bytes to the caller's write_fn, remembering where it stopped.
class CallerSink final : public deflate::InflateSink {
  public:
    // The function and context are kept as given, so both must stay usable for as long as the sink
    // is written to.
    CallerSink(tavrik_write_fn fn, void* context) : fn_(fn), context_(context) {}

    // A non-zero result from the caller's function means stop. The false returned here passes that
    // on to whoever is producing the bytes.
    bool write(uint64_t offset, std::span<const uint8_t> bytes) override {
        // Empty pieces never reach the caller and leave the offset alone.
        if (bytes.empty()) return true;
        // stopped_ is tested first so that the caller's function is not called again after it has
        // asked to stop.
        if (stopped_ || fn_(context_, offset, bytes.data(), bytes.size()) != 0) {
            stopped_ = true;
            return false;
        }
        // Moves only after a piece was accepted. If bytes 0 to 100 are taken and the piece at 100
        // is refused, offset() stays 100, the start of the refused piece.
        offset_ = offset + bytes.size();
        return true;
    }
    // Lets the streaming build tell a stop asked for by the caller from a real failure, as both
    // end the build with an error.
    bool stopped() const { return stopped_; }
    // The decompressed offset after the bytes handed on (where a stop happened).
    uint64_t offset() const { return offset_; }

  private:
    tavrik_write_fn fn_;
    // Handed back to fn_ with each piece and not looked at here.
    void* context_;
    uint64_t offset_ = 0;
    // Never cleared once set, so a stop is final for this sink.
    bool stopped_ = false;
};

// The piece handed on at once where an input is read after its index is made.
constexpr size_t kStreamingPiece = size_t{1} << 20;

} // namespace
} // namespace tavrik

using namespace tavrik;

extern "C" {

TAVRIK_API uint32_t tavrik_compressed_formats(void) {
    return supported_formats();
}

// Only the leading magic bytes are read to decide, so a known format in the answer does not mean
// that the rest of the data is valid.
TAVRIK_API int32_t tavrik_detect_format(const tavrik_input* input, uint32_t* out_format) {
    return guarded("tavrik_detect_format", int32_t{-1}, [&]() -> int32_t {
        tavrik_input checked{};
        // open_input makes this check again. It is done here first so that a bad input is reported
        // ahead of a null out_format.
        if (const char* e = input_error(input, checked)) {
            set_error(e);
            return -1;
        }
        if (out_format == nullptr) {
            set_error("out_format is null");
            return -1;
        }
        OpenedInput opened;
        if (!open_input(input, opened)) return -1;
        auto head = read_head(*opened.source, kFormatMagicBytes);
        if (!head) {
            set_error("", head.error());
            return -1;
        }
        *out_format = static_cast<uint32_t>(detect_format(head.value()));
        return 0;
    });
}

// The result belongs to the caller, who frees it with tavrik_index_free; null means the error is
// set.
TAVRIK_API tavrik_index* tavrik_index_build(const tavrik_input* input, uint32_t format,
                                            uint64_t spacing, uint32_t threads) {
    return guarded("tavrik_index_build", static_cast<tavrik_index*>(nullptr),
                   [&]() -> tavrik_index* {
                       OpenedInput opened;
                       if (!open_input(input, opened)) return nullptr;
                       // Left unset until format_value returns true, so it must not be read on the
                       // failure path.
                       Format f;
                       if (!format_value(format, f)) return nullptr;
                       auto built = build_index(opened, f, spacing, threads);
                       if (!built) {
                           set_error("", built.error());
                           return nullptr;
                       }
                       return new tavrik_index{std::move(built).value()};
                   });
}

// Works in up to two passes that share one sink. The build hands on the bytes it decompresses
// along the way; if the sink's offset is then short of the decompressed size, a range reader
// delivers the remainder. The index is returned only when both passes succeed, so a stop or an
// error at any point gives null, even though the caller has already received bytes.
TAVRIK_API tavrik_index* tavrik_index_build_streaming(const tavrik_input* input, uint32_t format,
                                                      uint64_t spacing, uint32_t threads,
                                                      tavrik_write_fn write_fn, void* context) {
    return guarded("tavrik_index_build_streaming", static_cast<tavrik_index*>(nullptr),
                   [&]() -> tavrik_index* {
                       // A bad input is reported before the missing function, as in the calls
                       // where the input is checked first.
                       if (write_fn == nullptr) {
                           tavrik_input checked{};
                           if (const char* e = input_error(input, checked)) {
                               set_error(e);
                               return nullptr;
                           }
                           set_error("write_fn is null");
                           return nullptr;
                       }
                       OpenedInput opened;
                       if (!open_input(input, opened)) return nullptr;
                       Format f;
                       if (!format_value(format, f)) return nullptr;
                       CallerSink sink(write_fn, context);
                       auto built = build_index(opened, f, spacing, threads, &sink);
                       if (!built) {
                           // The build's own error would hide that the caller asked for the stop,
                           // so the sink is asked first and its offset reported.
                           if (sink.stopped())
                               set_error("", stopped_by_caller(sink.offset()));
                           else
                               set_error("", built.error());
                           return nullptr;
                       }
                       // Inputs whose index came from their structure are read now.
                       const CompressedIndex& index = built.value();
                       // If the build streamed everything, the offset equals the size and nothing
                       // is read twice; empty data gives 0 < 0 and skips this too. The test on
                       // points guards the front() below.
                       if (sink.offset() < index.decompressed_size && !index.points.empty()) {
                           // The reader takes over the input it is given, so it gets one opened
                           // for it.
                           OpenedInput again;
                           if (!open_input(input, again)) return nullptr;
                           // Decoding starts at the first point, but the range begins at the
                           // sink's offset, so bytes already handed on are not delivered again.
                           RangeReader reader(std::move(again), index.format, index.points.front(),
                                              index.decompressed_size, sink.offset(),
                                              index.decompressed_size);
                           std::vector<uint8_t> buffer(kStreamingPiece);
                           for (;;) {
                               auto got = reader.read(buffer);
                               if (!got) {
                                   set_error("", got.error());
                                   return nullptr;
                               }
                               // Zero bytes into a non-empty buffer is the end of the range.
                               if (got.value() == 0) break;
                               // write moves the sink's offset on by the piece's length, so the
                               // next piece joins it without a gap. A full first piece from offset
                               // 0 is followed by one at 1048576.
                               if (!sink.write(sink.offset(), Bytes(buffer.data(), got.value()))) {
                                   set_error("", stopped_by_caller(sink.offset()));
                                   return nullptr;
                               }
                           }
                       }
                       // index refers into built, so this move has to come after its last use.
                       return new tavrik_index{std::move(built).value()};
                   });
}

// The input is opened first because its identity is needed to decode the saved bytes against it.
TAVRIK_API tavrik_index* tavrik_index_load(const tavrik_input* input, const uint8_t* data,
                                           size_t size) {
    return guarded("tavrik_index_load", static_cast<tavrik_index*>(nullptr),
                   [&]() -> tavrik_index* {
                       OpenedInput opened;
                       if (!open_input(input, opened)) return nullptr;
                       // Null with size 0 passes and goes to decode_index as empty data, whose
                       // verdict is then reported.
                       if (data == nullptr && size != 0) {
                           set_error("data is null");
                           return nullptr;
                       }
                       auto decoded = decode_index(Bytes(data, size), opened.identity);
                       if (!decoded) {
                           set_error("", decoded.error());
                           return nullptr;
                       }
                       return new tavrik_index{std::move(decoded).value()};
                   });
}

// Meant to be called twice when the size is unknown: with capacity 0 to learn it, then with a
// buffer that large. An empty result is the only one that fits a capacity of 0.
TAVRIK_API int32_t tavrik_index_save(const tavrik_index* index, uint8_t* out, size_t capacity,
                                     size_t* out_size) {
    return guarded("tavrik_index_save", int32_t{-1}, [&]() -> int32_t {
        const char* e =
            index == nullptr ? "index is null" : bytes_output_error(out, capacity, out_size);
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        // The index is encoded afresh on each call, so asking for the size costs as much encoding
        // as saving.
        return deliver_bytes(encode_index(index->index), out, capacity, out_size);
    });
}

// Null is accepted, since delete does nothing with it.
TAVRIK_API void tavrik_index_free(tavrik_index* index) {
    delete index;
}

// The caller must set out's struct_size before the call. A larger value than this build's is
// accepted, a smaller one refused, because the copy at the end always writes the whole struct.
TAVRIK_API int32_t tavrik_index_get_info(const tavrik_index* index, tavrik_index_info* out) {
    return guarded("tavrik_index_get_info", int32_t{-1}, [&]() -> int32_t {
        const char* e = index == nullptr ? "index is null"
                        : out == nullptr ? "out is null"
                        : out->struct_size < sizeof(tavrik_index_info)
                            ? "out.struct_size is too small"
                            : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        const CompressedIndex& x = index->index;
        tavrik_index_info info{};
        // The copy overwrites the caller's struct_size with this one, which tells how many bytes
        // were filled in.
        info.struct_size = sizeof(tavrik_index_info);
        info.format = static_cast<uint32_t>(x.format);
        info.structure = static_cast<uint32_t>(x.structure);
        info.compressed_size = x.identity.size;
        info.decompressed_size = x.decompressed_size;
        info.start_points = x.points.size();
        info.spacing = x.spacing;
        // The whole index is encoded just to measure it, so this call is not free for a large
        // index.
        info.saved_size = encode_index(x).size();
        // Only this build's struct is written; bytes past it in a larger caller struct keep their
        // values.
        std::memcpy(out, &info, sizeof info);
        return 0;
    });
}

// Returns 0 with the ranges, -1 with the error set, or -2 when they do not fit. On -2 the count is
// stored but no range is, so 8 ranges for a capacity of 4 give a count of 8 and leave out_ranges
// untouched.
TAVRIK_API int32_t tavrik_index_plan(const tavrik_index* index, const tavrik_input* input,
                                     size_t requested_partitions, const tavrik_record_rule* rule,
                                     ::ByteRange* out_ranges, size_t out_capacity,
                                     size_t* out_count) {
    return guarded("tavrik_index_plan", int32_t{-1}, [&]() -> int32_t {
        const std::optional<RecordRule> rule_value = index_input_and_rule(index, input, rule);
        if (!rule_value) return -1;
        const RecordRule& r = *rule_value;
        // The cheap checks on the remaining arguments come before the input is opened.
        const char* e = out_count == nullptr ? "out_count is null"
                        : out_ranges == nullptr && out_capacity != 0
                            ? "out_ranges is null with non-zero capacity"
                        : requested_partitions == 0 ? "requested_partitions must be > 0"
                                                    : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        OpenedInput opened;
        if (!open_indexed_input(index, input, opened)) return -1;
        // Besides the source, the planner is told whether the input is a file, taken from the
        // identity just checked.
        auto planned = plan_decompressed(index->index, *opened.source, requested_partitions, r,
                                         opened.identity.is_file);
        if (!planned) {
            set_error("range planning failed: ", planned.error());
            return -1;
        }
        const Ranges& ranges = planned.value();
        *out_count = ranges.size();
        // The ranges are planned again on a repeated call, as nothing is kept between calls.
        if (ranges.size() > out_capacity) return -2;
        for (size_t i = 0; i < ranges.size(); ++i)
            out_ranges[i] = ::ByteRange{ranges[i].start, ranges[i].end};
        return 0;
    });
}

// Follows the same order as tavrik_index_plan: index, input, rule, output pointer, and only then
// the opening and identity check. out_count is written on success alone.
TAVRIK_API int32_t tavrik_index_count_records(const tavrik_index* index, const tavrik_input* input,
                                              const tavrik_record_rule* rule, uint64_t* out_count) {
    return guarded("tavrik_index_count_records", int32_t{-1}, [&]() -> int32_t {
        const std::optional<RecordRule> rule_value = index_input_and_rule(index, input, rule);
        if (!rule_value) return -1;
        const RecordRule& r = *rule_value;
        if (out_count == nullptr) {
            set_error("out_count is null");
            return -1;
        }
        OpenedInput opened;
        if (!open_indexed_input(index, input, opened)) return -1;
        auto counted = count_decompressed(index->index, *opened.source, r, opened.identity.is_file);
        if (!counted) {
            set_error("counting records failed: ", counted.error());
            return -1;
        }
        *out_count = counted.value();
        return 0;
    });
}

// Packs one start point with the format and both sizes, so that tavrik_range_reader_new can begin
// there without the index. Delivers its bytes as tavrik_index_save does, -2 included.
TAVRIK_API int32_t tavrik_index_checkpoint(const tavrik_index* index, uint64_t offset, uint8_t* out,
                                           size_t capacity, size_t* out_size) {
    return guarded("tavrik_index_checkpoint", int32_t{-1}, [&]() -> int32_t {
        const char* e =
            index == nullptr ? "index is null" : bytes_output_error(out, capacity, out_size);
        // e is tested first because a null index must not be dereferenced. An offset equal to the
        // decompressed size is allowed.
        if (e == nullptr && offset > index->index.decompressed_size)
            e = "offset is past the end of the decompressed data";
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        Checkpoint c;
        c.format = index->index.format;
        // Kept so that the checkpoint can be held against the size of the input it is later used
        // with.
        c.compressed_size = index->index.identity.size;
        c.decompressed_size = index->index.decompressed_size;
        c.point = index->index.point_before(offset);
        return deliver_bytes(encode_checkpoint(c), out, capacity, out_size);
    });
}

// Begins at the checkpoint's point when there is one; otherwise it detects the format and begins
// at the first start point, however far in start lies.
TAVRIK_API tavrik_range_reader* tavrik_range_reader_new(const tavrik_input* input,
                                                        const uint8_t* checkpoint,
                                                        size_t checkpoint_size, uint64_t start,
                                                        uint64_t end) {
    return guarded(
        "tavrik_range_reader_new", static_cast<tavrik_range_reader*>(nullptr),
        [&]() -> tavrik_range_reader* {
            OpenedInput opened;
            if (!open_input(input, opened)) return nullptr;
            if (checkpoint == nullptr && checkpoint_size != 0) {
                set_error("checkpoint is null with non-zero size");
                return nullptr;
            }
            // new_reader tests this too, but only after the head has been read or the checkpoint
            // decoded; here a bad range is reported before that work.
            if (start > end) {
                set_error("start is past end");
                return nullptr;
            }
            if (checkpoint == nullptr) {
                auto head = read_head(*opened.source, kFormatMagicBytes);
                if (!head) {
                    set_error("", head.error());
                    return nullptr;
                }
                const Format f = detect_format(head.value());
                if (f == Format::None) {
                    set_error("input is not compressed");
                    return nullptr;
                }
                // Tested before first_start_point, so a format this build lacks is reported as
                // such and not as a failure to find the first point.
                if (!format_supported(f)) {
                    set_error("", unsupported_format(f));
                    return nullptr;
                }
                auto first = first_start_point(*opened.source, f);
                if (!first) {
                    set_error("", first.error());
                    return nullptr;
                }
                // No index has measured the data, so UINT64_MAX is passed in place of the
                // decompressed size.
                return new_reader(std::move(opened), f, std::move(first).value(), UINT64_MAX, start,
                                  end);
            }
            // Only the input's size is passed along to be checked, not its times or inode as with
            // an index.
            auto c = decode_checkpoint(Bytes(checkpoint, checkpoint_size), opened.identity.size);
            if (!c) {
                set_error("", c.error());
                return nullptr;
            }
            // A reader moves only forward from its point. A checkpoint at 4096 serves a start of
            // 4096 or 5000, but not 4000.
            if (c.value().point.decompressed_offset > start) {
                set_error("checkpoint lies after start", ErrorKind::StaleIndex);
                return nullptr;
            }
            // format and point are separate members, so moving the point out does not disturb the
            // other arguments, in whatever order they are evaluated.
            return new_reader(std::move(opened), c.value().format, std::move(c.value().point),
                              c.value().decompressed_size, start, end);
        });
}

// Needs no checkpoint: the index picks the point for start itself, after the full identity check.
// A start past end is refused in new_reader.
TAVRIK_API tavrik_range_reader* tavrik_index_range_reader(const tavrik_index* index,
                                                          const tavrik_input* input, uint64_t start,
                                                          uint64_t end) {
    return guarded("tavrik_index_range_reader", static_cast<tavrik_range_reader*>(nullptr),
                   [&]() -> tavrik_range_reader* {
                       OpenedInput opened;
                       if (!open_indexed_input(index, input, opened)) return nullptr;
                       const CompressedIndex& x = index->index;
                       return new_reader(std::move(opened), x.format, x.point_before(start),
                                         x.decompressed_size, start, end);
                   });
}

// Successive calls continue through the range, and zero bytes read into a non-empty buffer is its
// end. When -1 is returned out_read is not written, so it must not be used then.
TAVRIK_API int32_t tavrik_range_reader_read(tavrik_range_reader* reader, uint8_t* buffer,
                                            size_t capacity, size_t* out_read) {
    return guarded("tavrik_range_reader_read", int32_t{-1}, [&]() -> int32_t {
        const char* e = reader == nullptr ? "reader is null"
                        : buffer == nullptr && capacity != 0
                            ? "buffer is null with non-zero capacity"
                        : out_read == nullptr ? "out_read is null"
                                              : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        auto got = reader->reader.read(std::span<uint8_t>(buffer, capacity));
        if (!got) {
            set_error("", got.error());
            return -1;
        }
        *out_read = got.value();
        return 0;
    });
}

TAVRIK_API void tavrik_range_reader_free(tavrik_range_reader* reader) {
    delete reader;
}

// Null with the error set on failure. TAVRIK_FORMAT_NONE is accepted here, unlike a format that
// format_value refuses.
TAVRIK_API tavrik_decoder* tavrik_decoder_new(uint32_t format) {
    return guarded("tavrik_decoder_new", static_cast<tavrik_decoder*>(nullptr),
                   [&]() -> tavrik_decoder* {
                       // Held by unique_ptr until release, so the early returns and a throw free
                       // it.
                       auto d = std::make_unique<tavrik_decoder>();
                       if (format == TAVRIK_FORMAT_AUTO) {
                           auto a = std::make_unique<AutoStreamDecoder>();
                           // Taken before the move below. Moving the unique_ptr leaves the object
                           // where it is, so the pointer stays good.
                           d->by_magic = a.get();
                           d->decoder = std::move(a);
                           return d.release();
                       }
                       Format f = Format::None;
                       // For NONE the test ends early and f keeps Format::None; other numbers go
                       // through format_value, which sets the error itself.
                       if (format != TAVRIK_FORMAT_NONE && !format_value(format, f)) return nullptr;
                       auto made = make_stream_decoder(f);
                       if (!made) {
                           set_error("", made.error());
                           return nullptr;
                       }
                       d->decoder = std::move(made).value();
                       d->format = f;
                       return d.release();
                   });
}

// One call may use part of the input and fill part of the output. The caller moves on by in_used
// and out_written and offers the unused input again.
TAVRIK_API int32_t tavrik_decoder_feed(tavrik_decoder* decoder, const uint8_t* in, size_t in_len,
                                       size_t* in_used, uint8_t* out, size_t out_capacity,
                                       size_t* out_written) {
    return guarded("tavrik_decoder_feed", int32_t{-1}, [&]() -> int32_t {
        const char* e = decoder == nullptr             ? "decoder is null"
                        : in == nullptr && in_len != 0 ? "in is null with non-zero in_len"
                        : in_used == nullptr           ? "in_used is null"
                        : out == nullptr && out_capacity != 0
                            ? "out is null with non-zero out_capacity"
                        : out_written == nullptr ? "out_written is null"
                                                 : nullptr;
        if (e != nullptr) {
            set_error(e);
            return -1;
        }
        auto fed = decoder->decoder->feed(Bytes(in, in_len), std::span<uint8_t>(out, out_capacity));
        // On failure neither in_used nor out_written is written.
        if (!fed) {
            set_error("", fed.error());
            return -1;
        }
        *in_used = fed.value().used;
        *out_written = fed.value().written;
        return 0;
    });
}

// To be called after the last feed. It has no output buffer, so all decompressed bytes must have
// been taken through feed before.
TAVRIK_API int32_t tavrik_decoder_finish(tavrik_decoder* decoder) {
    return guarded("tavrik_decoder_finish", int32_t{-1}, [&]() -> int32_t {
        if (decoder == nullptr) {
            set_error("decoder is null");
            return -1;
        }
        auto done = decoder->decoder->finish();
        if (!done) {
            set_error("", done.error());
            return -1;
        }
        return 0;
    });
}

// Sets no error: a null decoder simply gives NONE.
TAVRIK_API uint32_t tavrik_decoder_format(const tavrik_decoder* decoder) {
    if (decoder == nullptr) return TAVRIK_FORMAT_NONE;
    // Asked of the decoder on each call and not stored, because with AUTO the format comes from
    // the data fed in.
    if (decoder->by_magic != nullptr) return static_cast<uint32_t>(decoder->by_magic->format());
    return static_cast<uint32_t>(decoder->format);
}

// Frees the stream decoder along with the handle; by_magic points into it and needs no step of its
// own.
TAVRIK_API void tavrik_decoder_free(tavrik_decoder* decoder) {
    delete decoder;
}

} // extern "C"
