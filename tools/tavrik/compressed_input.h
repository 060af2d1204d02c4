// Compressed files for count, plan, exec, split and index: the format found by its magic bytes
// (or named by --compression), the file's index taken from the cache folder, a named file or
// built afresh, and plans, counts and reads of the decompressed records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrik.h"
#include "tavrik/options.h"
#include "tavrik/ranges.h"
#include "tavrik/unique_fd.h"

namespace CLI {
class App;
}

namespace tavrik::cli {

struct Args;
class Progress;

// --compression, --index and --no-index as given.
struct CompressionOptions {
    uint32_t format = TAVRIK_FORMAT_AUTO; // NONE: the file's bytes as they are
    std::string index_path;               // read the index there, or build it and write it there
    bool no_index = false;                // build the index in memory and keep it nowhere
    uint64_t spacing = 0;                 // decompressed bytes between checkpoints; 0: default
    uint32_t threads = 0;
};

// --compression gzip|bz2|xz|zstd|auto|none, --index PATH and --no-index on sub.
void add_compression(CLI::App* sub, Args& a);
CompressionOptions compression_options(const Args& a, const CLI::App* sub);

// The formats this build reads, e.g. "gzip, zstd" ("none" for none).
std::string compressed_formats_text();

// "gzip", "zstd", "xz", "bz2" (Dask's names), "none".
const char* format_name(uint32_t format);

// What went wrong in the calling thread's last compressed-data call, in words, with the
// compressed offset for corrupt or truncated data.
std::string compressed_reason();

// Ends the tool after a failed compressed-data call on path: "cannot VERB PATH: " and what went
// wrong, with the compressed offset for corrupt or truncated data.
[[noreturn]] void compressed_failure(const std::string& path, const std::string& verb);

class RangeReader {
  public:
    RangeReader(tavrik_range_reader* reader, std::string path)
        : r_(reader), path_(std::move(path)) {}
    ~RangeReader() { tavrik_range_reader_free(r_); }
    RangeReader(RangeReader&& o) noexcept : r_(std::exchange(o.r_, nullptr)), path_(o.path_) {}
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    // Up to capacity decompressed bytes; 0 once the range is done. Ends the tool on failure.
    size_t read(uint8_t* buffer, size_t capacity);
    // As read(), but a failure comes back as false with its message in `why`.
    bool try_read(uint8_t* buffer, size_t capacity, size_t& got, std::string& why);

  private:
    tavrik_range_reader* r_;
    std::string path_;
};

// Takes the decompressed bytes of a file whose index is being built, in order; false stops.
using FirstReadSink = std::function<bool(uint64_t offset, const uint8_t* data, size_t size)>;

// A compressed regular file, open, with its index.
class CompressedFile {
  public:
    // Opens path; null when it holds no compressed data (or options.format is NONE) and may be
    // cut as bytes. A format this build cannot read, or data that is not the format named, ends
    // the tool. When the index has to be built and `first_read` is given, it gets every
    // decompressed byte of that one pass (see read_while_indexing()).
    static std::unique_ptr<CompressedFile> open(const std::string& path,
                                                const CompressionOptions& options,
                                                Progress& progress,
                                                const FirstReadSink* first_read = nullptr);
    ~CompressedFile() { tavrik_index_free(index_); }
    CompressedFile(const CompressedFile&) = delete;
    CompressedFile& operator=(const CompressedFile&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    uint32_t format() const { return format_; }
    const tavrik_index* index() const { return index_; }
    tavrik_index_info info() const;
    // Where the index was read from or written to; empty when it is kept nowhere.
    const std::string& stored_at() const { return stored_at_; }
    // How it came: "built", "read from the cache", "read from PATH".
    const std::string& origin() const { return origin_; }
    // True when the index was built just now and the first_read sink of open() got the data.
    bool read_while_indexing() const { return read_while_indexing_; }

    RangeList plan(uint64_t partitions, const RecordRule& rule) const;
    uint64_t count(const RecordRule& rule) const;
    RangeReader reader(uint64_t start, uint64_t end) const;
    // The end of the first `records` records (see header_end()).
    uint64_t header_end(const RecordRule& rule, uint64_t records, uint64_t& found) const;

    // A duplicate of the descriptor (for readers on other threads).
    UniqueFd duplicate() const;

  private:
    CompressedFile(std::string path, UniqueFd fd, uint32_t format)
        : path_(std::move(path)), fd_(std::move(fd)), format_(format) {}
    void take_index(const CompressionOptions& options, Progress& progress,
                    const FirstReadSink* first_read);
    tavrik_index* build(const CompressionOptions& options, Progress& progress,
                        const FirstReadSink* first_read);
    std::vector<uint8_t> saved() const;

    std::string path_;
    UniqueFd fd_;
    uint32_t format_;
    tavrik_index* index_ = nullptr;
    std::string stored_at_, origin_;
    bool read_while_indexing_ = false;
};

// Ends the tool when the file at path is compressed: `command` maps the file's bytes.
void refuse_compressed(const std::string& path, const std::string& command);

// count for standard input ("-", decompressed as it is read) or a compressed file: the number of
// records and the decompressed size (0 for a stream); absent for a file that is not compressed.
std::optional<std::pair<uint64_t, uint64_t>>
count_compressed(const Args& a, const CLI::App* sub, const RecordRule& rule, Progress& progress);

// The records of a stream read from fd to its end, decompressed as it is read (format AUTO: by
// its first bytes; NONE: as it is).
uint64_t count_stream_records(int fd, const std::string& name, uint32_t format,
                              const RecordRule& rule);

// Reads the stream on fd decompressed as it comes (format AUTO: by its first bytes; data of no
// known format passes as it is): each call gives up to `capacity` bytes, 0 at its end. Damaged
// or truncated data ends the tool.
std::function<size_t(char* buffer, size_t capacity)>
decompressed_stream_reader(int fd, const std::string& name, uint32_t format);

} // namespace tavrik::cli
