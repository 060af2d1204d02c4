/*
 * Gives commands the decompressed bytes of compressed input, either from a file planned ahead or
 * from a stream read once. For a file, the ranges count decompressed bytes and each job carries a
 * feed that decompresses its own range when the command starts. For a stream, the first bytes
 * settle the format, then one thread decodes into a pipe and the ordinary stream cutter reads the
 * other end. Both kinds run their threads through a shared writer group, which holds the stop flag
 * and the first failure; the job sources pass that failure on, because a thread cannot throw to
 * its caller.
 */
#include "tavrik/exec_compressed.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "tavrik/errors.h"
#include "tavrik/subcommands.h"

namespace tavrik::cli {

namespace {

// The piece that is decompressed and written at a time, 256 KiB; each running feed holds one
// buffer of this size.
constexpr size_t feed_block = size_t{1} << 18;
// How long a blocked thread sleeps before it looks at the stop flag again, and so about how long
// stopping may have to wait for it.
constexpr int poll_ms = 100;

// The threads that write commands' inputs, and the first failure any of them met. Destroying
// it stops the threads still waiting for a reader and joins them all.
class Writers {
  public:
    ~Writers() {
        stop_ = true;
        std::lock_guard lock(mutex_);
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

    // The work runs at once on its own thread. Whatever it refers to without owning must stay
    // alive until this object has joined the thread.
    template <typename Work> void launch(Work work) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(work));
    }

    // Keeps the first message and drops later ones. An empty message would read as no failure, so
    // callers must pass some text.
    void fail(const std::string& why) {
        std::lock_guard lock(mutex_);
        if (error_.empty()) error_ = why;
    }
    // Returns a copy made under the lock, since a writer may set the text at any moment.
    std::string error() const {
        std::lock_guard lock(mutex_);
        return error_;
    }
    bool stopping() const { return stop_; }

    // Writes all of [data, data + size) into the non-blocking `to`: false once its reader has
    // gone (or the writers are stopping).
    bool write_all(int to, const uint8_t* data, size_t size) const {
        // A pipe may take just part of the data, so the loop moves on by what was accepted. When
        // the pipe is full the write fails with EAGAIN and the thread waits in poll for room.
        while (size > 0) {
            const ssize_t w = ::write(to, data, size);
            if (w > 0) {
                data += w;
                size -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            // A reader that has gone shows up as EPIPE only while SIGPIPE is ignored or blocked in
            // this process; otherwise the signal would end the tool here.
            if (w < 0 && errno != EAGAIN) return false; // EPIPE: the command stopped reading
            pollfd p{to, POLLOUT, 0};
            // The stop flag is looked at when a wait times out, so a reader that keeps reading is
            // served without interruption.
            while (::poll(&p, 1, poll_ms) == 0)
                if (stop_) return false;
            // On the writing end of a pipe, POLLERR means that the last reader has closed it;
            // another write could not succeed.
            if ((p.revents & (POLLERR | POLLHUP)) != 0) return false;
        }
        return true;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::string error_;
    std::atomic<bool> stop_{false};
};

// A command's decompressed range, written by a thread of its own.
class RangeFeed final : public InputFeed {
  public:
    // writers outlives every feed: the job source owns both.
    RangeFeed(std::shared_ptr<const CompressedFile> file, Writers* writers, uint64_t start,
              uint64_t end)
        : file_(std::move(file)), writers_(writers), start_(start), end_(end) {}

    // Chooses by what the descriptor is. A regular file is filled before this returns, so the
    // command finds it complete; a pipe holds little and needs its reader running, so it is filled
    // from a thread.
    void start(int to) const override {
        struct stat st {};
        if (::fstat(to, &st) == 0 && S_ISREG(st.st_mode)) { // --cat: all of it, now
            copy(to);
            return;
        }
        // The thread gets a descriptor of its own, so the caller may close to when it likes.
        // Close-on-exec matters: a command that inherited this writing end would keep the pipe
        // open, and its reader would never see the end of input.
        auto out = std::make_shared<UniqueFd>(::fcntl(to, F_DUPFD_CLOEXEC, 0));
        if (!*out)
            system_error("cannot duplicate a command's input: " + std::string(std::strerror(errno)),
                         errno);
        // Captures copies of the members and not this, so the thread does not depend on the feed
        // living on. The shared pointer keeps the file open, and writers is still there because it
        // joins this thread before it goes.
        writers_->launch([file = file_, writers = writers_, out, start = start_, end = end_] {
            RangeFeed(file, writers, start, end).copy(out->get());
            out->reset(); // the command sees the end of its input
        });
    }

  private:
    // Runs on a writer thread for pipes, where an exception that escaped would terminate the
    // process, so exceptions are recorded as failures instead.
    void copy(int to) const {
        try {
            RangeReader reader = file_->reader(start_, end_);
            std::vector<uint8_t> buffer(feed_block);
            std::string why;
            for (;;) {
                size_t got = 0;
                // A false result is a failure to read or decode and is recorded; the command then
                // sees its input end early, and the job source's changed() tells why.
                if (!reader.try_read(buffer.data(), buffer.size(), got, why)) {
                    writers_->fail(why);
                    return;
                }
                // Neither way out is a failure: got is 0 at the end of the range, and write_all is
                // false when the command stopped reading, as head does.
                if (got == 0 || !writers_->write_all(to, buffer.data(), got)) return;
            }
        } catch (const std::exception& e) {
            writers_->fail(e.what());
        }
    }

    std::shared_ptr<const CompressedFile> file_;
    Writers* writers_;
    uint64_t start_, end_;
};

// The jobs of a file that was planned whole, so the count and the total are known before the first
// one starts. next() hands the ranges out in order and opens nothing; the decompressing begins
// when a job's feed is started.
class CompressedFileJobs final : public JobSource {
  public:
    CompressedFileJobs(std::unique_ptr<CompressedFile> file, std::vector<ByteRange> ranges,
                       uint64_t header_end)
        : file_(std::move(file)), ranges_(std::move(ranges)), planned_(identity_of(file_->fd())) {
        // The header is decompressed once and kept in memory, and the jobs share that one copy
        // instead of decoding the front of the file again for each command.
        if (header_end > 0) {
            auto header = std::make_shared<std::string>();
            RangeReader reader = file_->reader(0, header_end);
            std::vector<uint8_t> buffer(feed_block);
            while (const size_t got = reader.read(buffer.data(), buffer.size()))
                header->append(reinterpret_cast<const char*>(buffer.data()), got);
            header_ = std::move(header);
        }
        // Counts what commands will be given, in decompressed bytes, so the header counts once per
        // job: three ranges of 1000 bytes behind a header of 100 make 3300. next() adds up handed_
        // the same way, so the two meet at the last job.
        for (const ByteRange& r : ranges_)
            total_ += header_size() + (r.end - r.start);
    }
    ~CompressedFileJobs() override { writers_.reset(); } // joined before the file goes

    std::optional<Job> next() override {
        if (next_ == ranges_.size()) return std::nullopt;
        Job job;
        job.index = next_;
        job.range = ranges_[next_++];
        // The header is added before the range because it goes to the command ahead of its own
        // bytes. Passing header_ along with the pointer keeps the text alive as long as the job
        // uses it.
        if (header_) job.input.add_memory({header_, header_->data(), header_->size()});
        // An empty range gets no feed, which saves starting a thread that would write nothing.
        if (job.range.end > job.range.start)
            job.input.add_feed(
                std::make_shared<RangeFeed>(file_, writers_.get(), job.range.start, job.range.end));
        handed_ += header_size() + (job.range.end - job.range.start);
        return job;
    }
    bool finished() const override { return next_ == ranges_.size(); }
    size_t count() const override { return ranges_.size(); }
    uint64_t handed_out() const override { return handed_; }
    uint64_t total() const override { return total_; }
    const std::string& error() const override { return error_; }
    // Also carries what went wrong on the writer threads, not just a changed file. That comes
    // first as the more exact message: a file altered underfoot may well fail to decode.
    std::string changed() const override {
        if (std::string why = writers_->error(); !why.empty()) return why;
        if (identity_of(file_->fd()) != planned_) return "file changed during exec";
        return {};
    }

  private:
    uint64_t header_size() const { return header_ ? header_->size() : 0; }

    std::shared_ptr<const CompressedFile> file_;
    std::unique_ptr<Writers> writers_ = std::make_unique<Writers>();
    std::vector<ByteRange> ranges_;
    std::shared_ptr<std::string> header_;
    FileIdentity planned_;
    size_t next_ = 0;
    uint64_t handed_ = 0, total_ = 0;
    std::string error_; // never set: the file was planned whole
};

// A stream decompressed on a thread into a pipe, which stream_jobs() cuts as it would the
// stream itself. A stream that does not decode fails the jobs that read past the failure.
class DecompressedStreamJobs final : public JobSource {
  public:
    DecompressedStreamJobs(int fd, uint32_t format, std::string first, const RecordRule& rule,
                           uint64_t block_bytes, uint64_t header_records) {
        int ends[2];
        // Close-on-exec keeps both ends out of the commands. A copy of the writing end in a child
        // would hold the pipe open after the decoder is done, and the last job would wait for an
        // end that does not come.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            work_error(std::string("cannot make a pipe: ") + std::strerror(errno));
        read_end_ = UniqueFd(ends[0]);
        auto write_end = std::make_shared<UniqueFd>(ends[1]);
        ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
        tavrik_decoder* decoder = tavrik_decoder_new(format);
        if (decoder == nullptr) compressed_failure("standard input", "read");
        // Owned by the thread's work from here on, so the decoder is freed once that work is gone,
        // whichever way decode() ends.
        auto owner = std::shared_ptr<tavrik_decoder>(decoder, tavrik_decoder_free);
        writers_->launch([fd, first = std::move(first), owner, write_end, w = writers_.get()] {
            decode(fd, first, owner.get(), write_end->get(), *w);
            // Closing the writing end is how the cutter learns that the stream is over. It happens
            // after a failure too, so a broken stream ends the jobs instead of leaving them
            // waiting.
            write_end->reset();
        });
        // The cutter is given a bare descriptor and read_end_ stays the owner, so inner_ must be
        // destroyed before read_end_ is closed, as the destructor does.
        inner_ = stream_jobs(read_end_.get(), rule, block_bytes, header_records);
    }
    ~DecompressedStreamJobs() override {
        inner_.reset();
        read_end_.reset(); // a writer still waiting gives up
        writers_.reset();
    }

    int input_fd() const override { return inner_->input_fd(); }
    void read_input() override { inner_->read_input(); }
    std::optional<Job> next() override { return inner_->next(); }
    bool finished() const override { return inner_->finished(); }
    uint64_t handed_out() const override { return inner_->handed_out(); }
    // A decoding failure looks like a normal end to the cutter, so the writers are asked once it
    // has finished. The text is stored in error_ because a reference is returned and
    // Writers::error() gives a temporary copy; the cutter's own error takes precedence.
    const std::string& error() const override {
        if (inner_->finished() && error_.empty()) error_ = writers_->error();
        return inner_->error().empty() ? error_ : inner_->error();
    }
    // Available while jobs still run, unlike error() above, which waits for the cutter to finish.
    std::string changed() const override { return writers_->error(); }

  private:
    // Runs on the writer thread. It feeds the bytes already taken for format detection, then the
    // rest of fd, then asks the decoder for what it still holds; a failure is left in writers.
    static void decode(int fd, const std::string& first, tavrik_decoder* d, int to,
                       Writers& writers) {
        std::vector<uint8_t> in(feed_block), out(feed_block * 4);
        auto fail = [&] { writers.fail("cannot read standard input: " + compressed_reason()); };
        // Gives the decoder all of the data, in several rounds if the output buffer fills first.
        // With drain set it goes on until a round yields nothing. False means stop: the decoder
        // failed, or nobody reads any more.
        auto push = [&](const uint8_t* data, size_t size, bool drain) {
            size_t used = 0;
            // The body has to run before the test, since the draining call passes no input at all.
            do {
                size_t consumed = 0, written = 0;
                if (tavrik_decoder_feed(d, data + used, size - used, &consumed, out.data(),
                                        out.size(), &written) != 0) {
                    fail();
                    return false;
                }
                used += consumed;
                if (written > 0 && !writers.write_all(to, out.data(), written)) return false;
                if (drain && written == 0) return true;
            } while (used < size || drain);
            return true;
        };
        if (!push(reinterpret_cast<const uint8_t*>(first.data()), first.size(), false)) return;
        for (;;) {
            const ssize_t r = ::read(fd, in.data(), in.size());
            if (r < 0 && errno == EINTR) continue;
            // Standard input may have been made non-blocking by whoever shares it, so having no
            // data yet is a reason to wait and not an error.
            if (r < 0 && errno == EAGAIN) {
                pollfd p{fd, POLLIN, 0};
                while (::poll(&p, 1, poll_ms) == 0)
                    if (writers.stopping()) return;
                continue;
            }
            if (r < 0) {
                writers.fail(std::string("reading standard input: ") + std::strerror(errno));
                return;
            }
            if (r == 0) break;
            if (!push(in.data(), static_cast<size_t>(r), false)) return;
        }
        // The decoder may hold output after its last input, so it is emptied before being asked
        // below whether the stream ended properly. Without this the tail could be missing from the
        // last job.
        if (!push(in.data(), 0, true)) return;
        if (tavrik_decoder_finish(d) != 0) fail();
    }

    UniqueFd read_end_;
    std::unique_ptr<Writers> writers_ = std::make_unique<Writers>();
    std::unique_ptr<JobSource> inner_;
    mutable std::string error_;
};

// Up to `most` first bytes of the stream, fewer only where it ends.
std::string first_bytes(int fd, size_t most) {
    // One read of a pipe may return less than was asked, so it repeats: after 5 of 16 bytes it
    // asks for 11 more. It never takes more than most, and most must fit in the buffer of 64.
    std::string bytes;
    char buffer[64];
    while (bytes.size() < most) {
        const ssize_t r = ::read(fd, buffer, most - bytes.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) {
            // Waits without a limit, as no job can be made before the format is known.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        if (r < 0) work_error(std::string("reading standard input: ") + std::strerror(errno));
        if (r == 0) break;
        bytes.append(buffer, static_cast<size_t>(r));
    }
    return bytes;
}

// Lets the format detector read the bytes in memory as if they were a file. It returns 0 at or
// past the end and a short count near it: with 10 bytes held, offset 4 and length 16 give 6. The
// test on offset comes first so that the subtraction cannot wrap.
int64_t read_bytes(void* context, uint64_t offset, uint8_t* buffer, size_t length) {
    const auto* s = static_cast<const std::string*>(context);
    if (offset >= s->size()) return 0;
    const size_t n = std::min<size_t>(length, s->size() - static_cast<size_t>(offset));
    std::memcpy(buffer, s->data() + offset, n);
    return static_cast<int64_t>(n);
}

} // namespace

std::unique_ptr<JobSource> compressed_file_jobs(std::unique_ptr<CompressedFile> file,
                                                std::vector<ByteRange> ranges,
                                                uint64_t header_end) {
    return std::make_unique<CompressedFileJobs>(std::move(file), std::move(ranges), header_end);
}

std::unique_ptr<JobSource> compressed_exec_jobs(const Args& a, std::unique_ptr<CompressedFile> file,
                                                const RecordRule& rule, uint64_t n, uint64_t block,
                                                uint64_t header) {
    // The decompressed size, since records, blocks and ranges are all measured in decompressed
    // bytes.
    const uint64_t size = file->info().decompressed_size;
    uint64_t header_bytes = 0, records = 0;
    if (header > 0) {
        header_bytes = file->header_end(rule, header, records);
        if (header_bytes == size && !a.quiet)
            std::fprintf(stderr,
                         "tavrik: nothing to run: the file holds %llu record%s, all of them "
                         "header (--header %llu)\n",
                         static_cast<unsigned long long>(records), records == 1 ? "" : "s",
                         static_cast<unsigned long long>(header));
    }
    const uint64_t body = size - header_bytes;
    // Rounds up, so the last block may be short: a body of 10 MiB with blocks of 4 MiB asks for 3
    // parts. Without a block size the count n is taken as it is.
    const uint64_t parts = block == 0 ? n : std::max<uint64_t>(1, (body + block - 1) / block);
    // The plan covers the whole stream; the header's records are cut off the front.
    std::vector<ByteRange> ranges;
    uint64_t most = 0;
    // With a header of 100 bytes, a range 0-80 is dropped, 80-400 becomes 100-400 and 400-900
    // stays as it is. A header that fills the file drops them all, and no command runs.
    for (const ByteRange& r : file->plan(parts, rule).ranges) {
        if (r.end <= header_bytes) continue;
        ranges.push_back({std::max(r.start, header_bytes), r.end});
        most = std::max(most, r.end - ranges.back().start);
    }
    if (!a.partitions.empty() && header_bytes < size) note_fewer(a, n, ranges.size(), body, most);
    return compressed_file_jobs(std::move(file), std::move(ranges), header_bytes);
}

// Three ways out: plain bytes go straight to the cutter, bytes found to be plain go there too with
// the beginning handed back, and compressed bytes go through a decoding thread.
std::unique_ptr<JobSource> decompressed_stream_jobs(int fd, uint32_t format, const RecordRule& rule,
                                                    uint64_t block_bytes, uint64_t header_records) {
    if (format == TAVRIK_FORMAT_NONE) return stream_jobs(fd, rule, block_bytes, header_records);
    // Enough for every format's magic bytes.
    std::string first = first_bytes(fd, 16);
    uint32_t found = format;
    // Detection is for the automatic setting. A format that was named is taken at its word, and
    // input that does not match it fails in the decoder.
    if (format == TAVRIK_FORMAT_AUTO) {
        const tavrik_input input = tavrik_reader_input(read_bytes, &first, first.size());
        if (tavrik_detect_format(&input, &found) != 0) compressed_failure("standard input", "read");
    }
    // A pipe cannot be rewound, so the bytes read for detection are passed along; without them the
    // first job would lack the start of the stream.
    if (found == TAVRIK_FORMAT_NONE)
        return stream_jobs(fd, rule, block_bytes, header_records, std::move(first));
    return std::make_unique<DecompressedStreamJobs>(fd, found, std::move(first), rule, block_bytes,
                                                    header_records);
}

} // namespace tavrik::cli
