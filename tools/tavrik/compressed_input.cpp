/*
 * Finds the compression of a file or stream and hands its decompressed records to the subcommands.
 * A file goes through CompressedFile::open, which detects the format and then has take_index load
 * or build the index that plan, count, reader and header_end work from. A stream has no index and
 * is pushed through a decoder block by block. Library failures are put into words from the calling
 * thread's last error, so a message has to be composed on the thread of the failed call, before it
 * makes another. Record counts follow one pattern: feed the bytes to RecordEnds, call finish, then
 * count bytes left after the last end as one more record.
 */
#include "tavrik/compressed_input.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tavrik/errors.h"
#include "tavrik/index_cache.h"
#include "tavrik/progress.h"
#include "tavrik/record_ends.h"
#include "tavrik/subcommands.h"

namespace tavrik::cli {

namespace {

constexpr size_t read_block = size_t{1} << 18;

// Prefers the reason alone over the whole error message. Both can be null, and a std::string must
// not be built from null, hence the fallback.
std::string library_reason(const char* fallback) {
    if (const char* r = tavrik_last_error_reason(); r != nullptr) return r;
    if (const char* e = tavrik_last_error(); e != nullptr) return e;
    return fallback;
}

} // namespace

std::string compressed_reason() {
    const std::string why = library_reason("failed");
    const uint64_t offset = tavrik_last_error_offset();
    switch (tavrik_last_error_kind()) {
    case TAVRIK_ERROR_CORRUPT_DATA:
    case TAVRIK_ERROR_TRUNCATED_DATA:
        // UINT64_MAX stands for no known offset. The search keeps the offset from being told
        // twice: "bad block" at 4096 becomes "bad block (at compressed offset 4096)", while a
        // reason that already contains the word "offset" stays as it is.
        if (offset != UINT64_MAX && why.find("offset") == std::string::npos)
            return why + " (at compressed offset " + std::to_string(offset) + ")";
        return why;
    default:
        return why;
    }
}

namespace {} // namespace

std::string compressed_formats_text() {
    std::string names;
    // Format number f has bit f in this mask. The names come in the order of the list below, not
    // of the bits, and a separator goes before each name but the first.
    const uint32_t have = tavrik_compressed_formats();
    for (const uint32_t f :
         {TAVRIK_FORMAT_GZIP, TAVRIK_FORMAT_ZSTD, TAVRIK_FORMAT_XZ, TAVRIK_FORMAT_BZIP2})
        if ((have >> f) & 1u) names += (names.empty() ? "" : ", ") + std::string(format_name(f));
    return names.empty() ? "none" : names;
}

namespace {

uint32_t detect(int fd, const std::string& path) {
    const tavrik_input input = tavrik_fd_input(fd, TAVRIK_SOURCE_PREAD, 0);
    uint32_t format = TAVRIK_FORMAT_NONE;
    // A result of 0 means the detection itself worked; the format can still be NONE, for data that
    // is not compressed.
    if (tavrik_detect_format(&input, &format) == 0) return format;
    const int32_t kind = tavrik_last_error_kind();
    // What is no file to cut (a procfs file, say) is refused by the byte planner, in its words.
    if (kind == TAVRIK_ERROR_NOT_REGULAR_FILE || kind == TAVRIK_ERROR_OS) return TAVRIK_FORMAT_NONE;
    // Does not return, so no value is needed after it.
    compressed_failure(path, "read");
}

bool readable_by_this_build(uint32_t format) {
    // NONE is let through before the mask is looked at, since plain bytes need no decoder.
    return format == TAVRIK_FORMAT_NONE || ((tavrik_compressed_formats() >> format) & 1u) != 0;
}

} // namespace

void add_compression(CLI::App* sub, Args& a) {
    sub->add_option("--compression", a.compression,
                    "gzip, bz2, xz, zstd, auto (default: by the file's first bytes) or none "
                    "(the file's bytes as they are)")
        ->check(CLI::IsMember({"gzip", "bz2", "xz", "zstd", "auto", "none"}))
        ->type_name("NAME");
    sub->add_option("--index", a.index_path,
                    "Compressed input: read its index from PATH, or build it and write it there "
                    "(default: the cache folder)")
        ->type_name("PATH");
    sub->add_flag("--no-index", a.no_index,
                  "Compressed input: build the index for this run only and keep it nowhere");
}

CompressionOptions compression_options(const Args& a, const CLI::App* sub) {
    CompressionOptions o;
    const std::string& c = a.compression;
    // Whatever is not listed, "auto" and an empty string included, becomes AUTO. Misspelt names do
    // not get this far, because the IsMember check on the option refuses them.
    o.format = c == "gzip"   ? TAVRIK_FORMAT_GZIP
               : c == "bz2"  ? TAVRIK_FORMAT_BZIP2
               : c == "xz"   ? TAVRIK_FORMAT_XZ
               : c == "zstd" ? TAVRIK_FORMAT_ZSTD
               : c == "none" ? TAVRIK_FORMAT_NONE
                             : TAVRIK_FORMAT_AUTO;
    o.index_path = a.index_path;
    o.no_index = a.no_index;
    if (o.no_index && !o.index_path.empty())
        usage_error("--index and --no-index exclude each other");
    // At most one of the two options can be set here, as the check above refuses both together, so
    // the message can name the one that was given.
    if (o.format == TAVRIK_FORMAT_NONE && (o.no_index || !o.index_path.empty()))
        usage_error(std::string(o.no_index ? "--no-index" : "--index") +
                    " concerns compressed input; it makes no sense with --compression none");
    // CLI11's count() throws for an option the subcommand does not define, so its existence is
    // asked first. Without --threads the value stays 0.
    if (sub->get_option_no_throw("--threads") != nullptr && sub->count("--threads") > 0)
        o.threads = threads_value(a.threads_text);
    return o;
}

const char* format_name(uint32_t format) {
    switch (format) {
    case TAVRIK_FORMAT_GZIP:
        return "gzip";
    case TAVRIK_FORMAT_ZSTD:
        return "zstd";
    case TAVRIK_FORMAT_XZ:
        return "xz";
    case TAVRIK_FORMAT_BZIP2:
        return "bz2";
    default:
        return "none";
    }
}

// Declared [[noreturn]], which holds because work_error does not come back. Callers rely on it and
// use their results after the call without another check.
void compressed_failure(const std::string& path, const std::string& verb) {
    work_error("cannot " + verb + " " + path + ": " + compressed_reason());
}

// Lets the caller choose what a failure does, where read() ends the tool. The message is made
// here, on the thread that made the failed call, because compressed_reason reads that thread's
// last error.
bool RangeReader::try_read(uint8_t* buffer, size_t capacity, size_t& got, std::string& why) {
    got = 0;
    if (tavrik_range_reader_read(r_, buffer, capacity, &got) == 0) return true;
    why = "cannot read " + path_ + ": " + compressed_reason();
    return false;
}

size_t RangeReader::read(uint8_t* buffer, size_t capacity) {
    size_t got = 0;
    std::string why;
    if (!try_read(buffer, capacity, got, why)) work_error(why);
    return got;
}

// Null comes back in two cases: format NONE, decided before the path is even opened, and AUTO on
// data with no known compression. A named format that does not match the data is an error, not a
// null.
std::unique_ptr<CompressedFile> CompressedFile::open(const std::string& path,
                                                     const CompressionOptions& options,
                                                     Progress& progress,
                                                     const FirstReadSink* first_read) {
    if (options.format == TAVRIK_FORMAT_NONE) return nullptr;
    UniqueFd fd = open_input(path);
    require_regular_file(fd.get(), path);
    const uint32_t found = detect(fd.get(), path);
    // With --compression gzip on a zstd file the message says that it is not gzip data and that
    // its first bytes are zstd.
    if (options.format != TAVRIK_FORMAT_AUTO && found != options.format)
        work_error("cannot read " + path + ": not " + format_name(options.format) + " data (" +
                   (found == TAVRIK_FORMAT_NONE
                        ? std::string("it is not compressed")
                        : std::string("its first bytes are ") + format_name(found)) +
                   "; see --compression)");
    if (found == TAVRIK_FORMAT_NONE) return nullptr;
    if (!readable_by_this_build(found))
        work_error("cannot read " + path + ": it is " + format_name(found) +
                   "-compressed, and this build of tavrik reads " + compressed_formats_text());
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // The constructor is private, so make_unique cannot reach it. The object owns the descriptor
    // before take_index runs, both because take_index reads through fd_ and so that an exception
    // there still closes it.
    std::unique_ptr<CompressedFile> file(new CompressedFile(path, std::move(fd), found));
    file->take_index(options, progress, first_read);
    return file;
}

// Gives back an index that is not null, or does not return. The caller must store it in index_,
// which the destructor frees.
tavrik_index* CompressedFile::build(const CompressionOptions& options, Progress& progress,
                                    const FirstReadSink* first_read) {
    const tavrik_input input = tavrik_fd_input(fd_.get(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_index* index = nullptr;
    {
        // The inner block ends the ticker's life before progress.clear() below, so it cannot draw
        // its line again after the clearing.
        Ticker ticker(progress, "index: reading " + path_);
        if (first_read != nullptr) {
            // What the sink threw is thrown again here, never through the library.
            struct Context {
                const FirstReadSink* sink;
                std::exception_ptr thrown;
            } context{first_read, nullptr};
            // The library takes a plain function pointer, so the lambda captures nothing and gets
            // its state through the void pointer. A nonzero result asks the library to stop,
            // whether the sink returned false or threw.
            const auto write = [](void* c, uint64_t offset, const uint8_t* data,
                                  size_t size) -> int32_t {
                auto* ctx = static_cast<Context*>(c);
                try {
                    return (*ctx->sink)(offset, data, size) ? 0 : 1;
                } catch (...) {
                    ctx->thrown = std::current_exception();
                    return 1;
                }
            };
            index = tavrik_index_build_streaming(&input, format_, options.spacing, options.threads,
                                                 write, &context);
            // Comes before the null check, so that the sink's own exception reaches the caller
            // instead of a library message about a stopped build.
            if (context.thrown) std::rethrow_exception(context.thrown);
            // Tells open()'s caller that the sink saw the data. It stays false when the index was
            // loaded, or built without a sink.
            read_while_indexing_ = index != nullptr;
        } else {
            index = tavrik_index_build(&input, format_, options.spacing, options.threads);
        }
    }
    progress.clear();
    if (index == nullptr) compressed_failure(path_, "read");
    return index;
}

// Needs index_ to be set already. The first call passes no buffer and asks for the size alone; -2
// is the expected answer, a buffer that is too small. Another failure that leaves size at 0 falls
// through to the second call, whose result is checked strictly.
std::vector<uint8_t> CompressedFile::saved() const {
    size_t size = 0;
    if (tavrik_index_save(index_, nullptr, 0, &size) != -2 && size != 0)
        compressed_failure(path_, "save the index of");
    std::vector<uint8_t> bytes(size);
    if (tavrik_index_save(index_, bytes.data(), bytes.size(), &size) != 0)
        compressed_failure(path_, "save the index of");
    bytes.resize(size);
    return bytes;
}

// Tries the sources in a fixed order: --no-index builds and stores nothing, a named path is read
// or else written, and the cache folder comes last. Each way out leaves index_ set and origin_
// saying how.
void CompressedFile::take_index(const CompressionOptions& options, Progress& progress,
                                const FirstReadSink* first_read) {
    const tavrik_input input = tavrik_fd_input(fd_.get(), TAVRIK_SOURCE_PREAD, 0);
    if (options.no_index) {
        index_ = build(options, progress, first_read);
        origin_ = "built (kept nowhere: --no-index)";
        return;
    }
    if (!options.index_path.empty()) {
        const std::string& named = options.index_path;
        if (const auto bytes = read_whole_file(named)) {
            index_ = tavrik_index_load(&input, bytes->data(), bytes->size());
            // A named index that does not load ends the tool rather than being overwritten,
            // because the user chose that path. A cache entry in the same state is simply rebuilt.
            if (index_ == nullptr)
                work_error("cannot use the index " + named + " for " + path_ + ": " +
                           compressed_reason() + " (rebuild it: tavrik index " + path_ +
                           " --index " + named + ", after removing it)");
            stored_at_ = named;
            origin_ = "read from " + named;
            return;
        }
        // index_ has to be assigned before saved() is called below, since saved() serialises
        // index_.
        index_ = build(options, progress, first_read);
        std::string why;
        if (!write_file_atomically(named, saved(), why))
            work_error("cannot write the index " + named + ": " + why);
        stored_at_ = named;
        origin_ = "built and written to " + named;
        return;
    }
    const std::optional<IndexCache> cache = IndexCache::from_environment();
    // The same key serves load and store, so a rebuilt index takes the place of the entry that did
    // not load.
    const std::string key = file_cache_key(path_, fd_.get());
    if (cache) {
        if (const auto bytes = cache->load(key)) {
            index_ = tavrik_index_load(&input, bytes->data(), bytes->size());
            if (index_ != nullptr) {
                stored_at_ = cache->entry_path(key);
                origin_ = "read from the cache folder";
                return;
            }
            // A stale or damaged entry: rebuilt below and replaced.
        }
    }
    index_ = build(options, progress, first_read);
    // This wording stays if there is no cache or the store fails; only a successful store replaces
    // it at the end.
    origin_ = "built";
    if (!cache) return;
    std::string why;
    // store() gives the entry's path, or an empty string with the reason in why. That is only a
    // warning, as the index in memory serves this run all the same.
    stored_at_ = cache->store(key, saved(), why);
    if (stored_at_.empty()) {
        std::fprintf(stderr, "tavrik: the index of %s is kept nowhere: %s\n", path_.c_str(),
                     why.c_str());
        return;
    }
    origin_ = "built and kept in the cache folder";
}

tavrik_index_info CompressedFile::info() const {
    tavrik_index_info out{};
    // The size has to be filled in before the call, the usual way for a C library to learn which
    // layout of the struct its caller was built with.
    out.struct_size = sizeof out;
    if (tavrik_index_get_info(index_, &out) != 0) compressed_failure(path_, "read the index of");
    return out;
}

RangeList CompressedFile::plan(uint64_t partitions, const RecordRule& rule) const {
    const tavrik_input input = tavrik_fd_input(fd_.get(), TAVRIK_SOURCE_PREAD, 0);
    RangeList out;
    // At least one slot, so that the library gets a real array even for 0 partitions.
    size_t capacity = static_cast<size_t>(std::max<uint64_t>(1, partitions));
    for (int attempt = 0; attempt < 4; ++attempt) {
        out.ranges.resize(capacity);
        size_t count = 0;
        const int32_t rc = tavrik_index_plan(index_, &input, partitions, rule.get(),
                                             out.ranges.data(), out.ranges.size(), &count);
        if (rc == 0) {
            out.ranges.resize(count);
            return out;
        }
        // -2 means that the ranges did not fit and count holds the number needed. If 8 slots are
        // offered and 9 are needed, the next attempt offers 9. The limit of four attempts keeps a
        // plan that never fits from looping for ever.
        if (rc != -2) compressed_failure(path_, "plan");
        capacity = count;
    }
    work_error("cannot plan " + path_ + ": the plan keeps growing");
}

uint64_t CompressedFile::count(const RecordRule& rule) const {
    const tavrik_input input = tavrik_fd_input(fd_.get(), TAVRIK_SOURCE_PREAD, 0);
    uint64_t records = 0;
    if (tavrik_index_count_records(index_, &input, rule.get(), &records) != 0)
        compressed_failure(path_, "count");
    return records;
}

// start and end are offsets in the decompressed data. The RangeReader takes ownership of the
// handle and frees it.
RangeReader CompressedFile::reader(uint64_t start, uint64_t end) const {
    const tavrik_input input = tavrik_fd_input(fd_.get(), TAVRIK_SOURCE_PREAD, 0);
    tavrik_range_reader* r = tavrik_index_range_reader(index_, &input, start, end);
    if (r == nullptr) compressed_failure(path_, "read");
    return RangeReader(r, path_);
}

// Returns the decompressed offset just past the first `records` records and sets found to how many
// there were. With newline records, "a\nb\nc" and records 2 give offset 4 and found 2; with
// records 5 the result is offset 5 and found 3.
uint64_t CompressedFile::header_end(const RecordRule& rule, uint64_t records,
                                    uint64_t& found) const {
    found = 0;
    const uint64_t size = info().decompressed_size;
    if (records == 0) return 0;
    RangeReader r = reader(0, size);
    RecordEnds ends(rule);
    std::vector<uint8_t> buffer(read_block);
    uint64_t offset = 0, last = 0;
    while (const size_t got = r.read(buffer.data(), buffer.size())) {
        size_t fed = 0;
        while (fed < got) {
            size_t n = 0;
            // The limit records - found makes feed stop at the last record wanted, so last is the
            // end of that one and not of a later one in the same block.
            fed += ends.feed(reinterpret_cast<const char*>(buffer.data()) + fed, got - fed,
                             records - found, n, last);
            found += n;
            if (found == records) return last;
        }
        offset += got;
    }
    std::string error;
    // The end of the input can settle a record end that feed had to leave open, so it is counted
    // before the leftover bytes are looked at.
    if (const std::optional<uint64_t> end = ends.finish(error)) {
        last = *end;
        if (++found == records) return last;
    }
    if (!error.empty()) work_error("cannot plan " + path_ + ": " + error);
    // Bytes after the last end form a final record without its delimiter. Empty data has last and
    // offset both 0 and adds none.
    if (last < offset) ++found;
    return offset;
}

UniqueFd CompressedFile::duplicate() const {
    // The copy stays open after this object closes its own descriptor, but both share one file
    // position. The inputs here use the PREAD source, which does not depend on that position.
    UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd)
        work_error("cannot duplicate the descriptor of " + path_ + ": " + std::strerror(errno));
    return fd;
}

void refuse_compressed(const std::string& path, const std::string& command) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
    // then lets such a path go.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return; // named later
    const tavrik_input input = tavrik_fd_input(fd.get(), TAVRIK_SOURCE_PREAD, 0);
    uint32_t format = TAVRIK_FORMAT_NONE;
    // A failed detection returns quietly as well: this function speaks up only when compression
    // was positively found.
    if (tavrik_detect_format(&input, &format) != 0 || format == TAVRIK_FORMAT_NONE) return;
    work_error(command + ": " + path + " is " + format_name(format) + "-compressed, and " +
               command +
               " cuts the file's own bytes; plan, count, exec and split read its decompressed "
               "records");
}

std::optional<std::pair<uint64_t, uint64_t>>
count_compressed(const Args& a, const CLI::App* sub, const RecordRule& rule, Progress& progress) {
    const CompressionOptions options = compression_options(a, sub);
    if (a.file == "-") {
        if (!options.index_path.empty() || options.no_index)
            usage_error("standard input is read once, as it comes; it has no index");
        return std::pair{count_stream_records(STDIN_FILENO, "standard input", options.format, rule),
                         uint64_t{0}};
    }
    // Without an index the file is counted as the index is built: one pass over it, counted on
    // this thread. CSV records are found more slowly than that pass decodes on more than two
    // threads, so there the index comes first and the count runs on the threads from it.
    const unsigned threads =
        options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    // CSV with --threads 4 gets no sink and is counted from the index; with --threads 2, or
    // without CSV rules, the sink counts during the build.
    const bool one_pass = !rule.csv() || threads <= 2;
    RecordEnds ends(rule);
    uint64_t records = 0, last = 0, total = 0;
    // Captures by reference, which is fine because it is called only while open() runs below.
    // SIZE_MAX sets no limit on the records found, and the constant true lets the pass reach the
    // end of the data.
    const FirstReadSink count_records = [&](uint64_t, const uint8_t* data, size_t size) {
        total += size;
        size_t fed = 0;
        while (fed < size) {
            size_t found = 0;
            fed += ends.feed(reinterpret_cast<const char*>(data) + fed, size - fed, SIZE_MAX, found,
                             last);
            records += found;
        }
        return true;
    };
    const auto file =
        CompressedFile::open(a.file, options, progress, one_pass ? &count_records : nullptr);
    if (!file) return std::nullopt;
    // The sink is not called when the index came from a file or the cache. The counters are then
    // still 0, so the number has to come from the index.
    if (!file->read_while_indexing())
        return std::pair{file->count(rule), file->info().decompressed_size};
    // As a stream is counted: a last record without its end counts too.
    std::string error;
    if (const std::optional<uint64_t> end = ends.finish(error)) {
        last = *end;
        ++records;
    }
    if (!error.empty()) work_error("cannot count " + a.file + ": " + error);
    // For "a\nb" the feed finds one record ending at 2 while total is 3, so the leftover "b" makes
    // two.
    if (last < total) ++records;
    return std::pair{records, file->info().decompressed_size};
}

uint64_t count_stream_records(int fd, const std::string& name, uint32_t format,
                              const RecordRule& rule) {
    tavrik_decoder* decoder = tavrik_decoder_new(format);
    if (decoder == nullptr) compressed_failure(name, "read");
    // Owns the decoder before the buffers are allocated, so it is freed if that or a later step
    // throws.
    const std::unique_ptr<tavrik_decoder, void (*)(tavrik_decoder*)> owner(decoder,
                                                                           tavrik_decoder_free);
    RecordEnds ends(rule);
    std::vector<uint8_t> in(read_block), out(read_block * 4);
    uint64_t records = 0, total = 0, last = 0;
    auto take = [&](size_t written) {
        size_t fed = 0;
        while (fed < written) {
            size_t found = 0;
            fed += ends.feed(reinterpret_cast<const char*>(out.data()) + fed, written - fed,
                             SIZE_MAX, found, last);
            records += found;
        }
        total += written;
    };
    for (;;) {
        const ssize_t r = ::read(fd, in.data(), in.size());
        // A signal can interrupt read() before it delivers anything; that is no error, and the
        // read is repeated.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) work_error("cannot read " + name + ": " + std::strerror(errno));
        size_t used = 0;
        const auto length = static_cast<size_t>(r);
        // With no input left (r == 0) the decoder drains what it holds.
        do {
            size_t consumed = 0, written = 0;
            if (tavrik_decoder_feed(decoder, in.data() + used, length - used, &consumed, out.data(),
                                    out.size(), &written) != 0)
                compressed_failure(name, "read");
            // The input block is overwritten by the next read, so the inner loop goes on until all
            // of it is consumed. Output the decoder still holds comes out with later feeds.
            used += consumed;
            take(written);
            // At the end of input, a feed that writes nothing shows that the decoder is empty.
            // Without this break the loop condition would hold for ever, as r stays 0.
            if (r == 0 && written == 0) break;
        } while (used < length || r == 0);
        if (r == 0) break;
    }
    // Only here can input that stops in the middle of its compressed data be told from a proper
    // end.
    if (tavrik_decoder_finish(decoder) != 0) compressed_failure(name, "read");
    std::string error;
    if (const std::optional<uint64_t> end = ends.finish(error)) {
        last = *end;
        ++records;
    }
    if (!error.empty()) work_error("cannot count " + name + ": " + error);
    if (last < total) ++records;
    return records;
}

std::function<size_t(char* buffer, size_t capacity)>
decompressed_stream_reader(int fd, const std::string& name, uint32_t format) {
    tavrik_decoder* decoder = tavrik_decoder_new(format);
    if (decoder == nullptr) compressed_failure(name, "read");
    struct State {
        std::unique_ptr<tavrik_decoder, void (*)(tavrik_decoder*)> decoder;
        std::vector<uint8_t> in = std::vector<uint8_t>(read_block);
        size_t used = 0, length = 0;
        bool input_ended = false, done = false;
    };
    // std::function needs a copyable callable and State holds a unique_ptr, so the state is
    // shared. Copies of the returned function therefore continue one and the same stream. The
    // descriptor is not owned and must stay open as long as the function is used.
    auto state = std::make_shared<State>(State{{decoder, tavrik_decoder_free}});
    return [state, fd, name](char* buffer, size_t capacity) -> size_t {
        State& s = *state;
        while (!s.done) {
            // Refills only once the whole block is consumed, and does not read again after the end
            // was seen.
            if (s.used == s.length && !s.input_ended) {
                const ssize_t r = ::read(fd, s.in.data(), s.in.size());
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) work_error("cannot read " + name + ": " + std::strerror(errno));
                s.used = 0;
                s.length = static_cast<size_t>(r);
                s.input_ended = r == 0;
            }
            // With no input left the decoder drains what it holds.
            size_t consumed = 0, written = 0;
            if (tavrik_decoder_feed(s.decoder.get(), s.in.data() + s.used, s.length - s.used,
                                    &consumed, reinterpret_cast<uint8_t*>(buffer), capacity,
                                    &written) != 0)
                compressed_failure(name, "read");
            s.used += consumed;
            // Returns as soon as there is any output. A feed that only took in input goes round
            // again, because a 0 would tell the caller that the stream is over.
            if (written > 0) return written;
            if (s.input_ended && s.used == s.length) {
                if (tavrik_decoder_finish(s.decoder.get()) != 0) compressed_failure(name, "read");
                // Later calls then return 0 without touching the finished decoder.
                s.done = true;
            }
        }
        return 0;
    };
}

} // namespace tavrik::cli
