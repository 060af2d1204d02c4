#include "tavrik/job_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavrik/errors.h"
#include "tavrik/record_ends.h"

namespace tavrik::cli {

namespace {

class FileJobs final : public JobSource {
  public:
    FileJobs(UniqueFd file, std::vector<ByteRange> ranges, uint64_t header_end,
             const FileIdentity& planned)
        : owned_(std::move(file)), file_(owned_.get()), ranges_(std::move(ranges)),
          header_end_(header_end), planned_(planned) {
        for (const ByteRange& r : ranges_)
            total_ += header_end_ + (r.end - r.start);
    }

    std::optional<Job> next() override {
        if (next_ == ranges_.size()) return std::nullopt;
        Job job;
        job.index = next_;
        job.range = ranges_[next_++];
        job.input.add_file_range(file_, 0, header_end_);
        job.input.add_file_range(file_, job.range.start, job.range.end);
        handed_ += header_end_ + (job.range.end - job.range.start);
        return job;
    }
    bool finished() const override { return next_ == ranges_.size(); }
    size_t count() const override { return ranges_.size(); }
    uint64_t handed_out() const override { return handed_; }
    uint64_t total() const override { return total_; }
    const std::string& error() const override { return error_; }
    std::string changed() const override {
        return what_changed(planned_, identity_of(file_), "exec");
    }

  private:
    UniqueFd owned_;
    int file_;
    std::vector<ByteRange> ranges_;
    uint64_t header_end_;
    FileIdentity planned_;
    size_t next_ = 0;
    uint64_t handed_ = 0, total_ = 0;
    std::string error_; // never set: the file was planned whole
};

class StreamJobs final : public JobSource {
  public:
    StreamJobs(int fd, const RecordRule& rule, uint64_t block_bytes, uint64_t header_records,
               const std::string& first)
        : fd_(fd), ends_(rule), block_(static_cast<size_t>(block_bytes)),
          header_left_(header_records) {
        if (!rule.csv() && rule.delimiter().size() == 1) byte_ = rule.delimiter()[0];
        // Larger reads from a pipe mean fewer of them: ask for a pipe as large as a block
        // (best effort; the system caps it).
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode))
            ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(block_, 1 << 20)));
        // Blocks come and go all the time: take them from the heap, where freed ones are reused,
        // rather than mapping fresh pages (and faulting them in) for each, and keep them there
        // (trimming the heap's top would hand the pages back). glibc refuses a threshold above
        // 32 MiB; larger blocks are mapped each time, as glibc would map them anyway.
        constexpr uint64_t most_threshold = uint64_t{32} << 20;
        if (block_bytes <= most_threshold &&
            ::mallopt(M_MMAP_THRESHOLD,
                      static_cast<int>(std::min(block_bytes * 4, most_threshold))) == 1)
            ::mallopt(M_TRIM_THRESHOLD,
                      static_cast<int>(std::min(block_bytes * 8, most_threshold * 4)));
        allocate(std::max(block_, first.size()));
        std::memcpy(buffer_.get(), first.data(), first.size());
        length_ = first.size();
    }

    int input_fd() const override { return wants_input() ? fd_ : -1; }

    void read_input() override {
        if (!wants_input()) return;
        if (length_ == capacity_) grow(); // a record longer than the buffer
        const ssize_t r = ::read(fd_, buffer_.get() + length_, capacity_ - length_);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) return;
            error_ = std::string("reading standard input: ") + std::strerror(errno);
            return;
        }
        if (r == 0)
            ended_ = true;
        else
            length_ += static_cast<size_t>(r);
        advance();
    }

    std::optional<Job> next() override {
        if (!ready_) return std::nullopt;
        Job job;
        job.index = index_++;
        job.range = {ready_->start, ready_->start + ready_->size};
        if (header_) job.input.add_memory({header_, header_->data(), header_->size()});
        job.input.add_memory({ready_->owner, ready_->data, ready_->size});
        handed_ += ready_->size;
        ready_.reset();
        advance(); // the buffer may hold the next block already
        return job;
    }
    bool finished() const override {
        return !ready_ && ((ended_ && length_ == 0) || !error_.empty());
    }
    uint64_t handed_out() const override { return handed_; }
    const std::string& error() const override { return error_; }

  private:
    struct Block {
        std::shared_ptr<const void> owner;
        const char* data;
        size_t size;
        uint64_t start;
    };

    bool wants_input() const { return !ended_ && !ready_ && error_.empty(); }

    void allocate(size_t capacity) {
        buffer_ = std::shared_ptr<char[]>(new char[capacity]);
        capacity_ = capacity;
    }

    void grow() {
        std::shared_ptr<char[]> old = std::move(buffer_);
        allocate(capacity_ * 2);
        std::memcpy(buffer_.get(), old.get(), length_);
    }

    // Feeds the record-end reader the buffered bytes from fed_ up to stream offset `to`,
    // stopping after `most` ends; true when it found that many.
    bool feed_to(uint64_t to, size_t most) {
        if (byte_ && header_left_ == 0) return find_byte_to(to, most);
        size_t found = 0;
        fed_ += ends_.feed(buffer_.get() + (fed_ - start_), static_cast<size_t>(to - fed_), most,
                           found, last_end_);
        return found == most;
    }

    // feed_to for a one-byte delimiter, whose ends need no reading in order: the last end
    // before `to` is found from the back, the first from the front.
    bool find_byte_to(uint64_t to, size_t most) {
        const char* from = buffer_.get() + (fed_ - start_);
        const auto len = static_cast<size_t>(to - fed_);
        const void* hit = most == 1 ? std::memchr(from, *byte_, len) : ::memrchr(from, *byte_, len);
        if (hit == nullptr) {
            fed_ = to;
            return false;
        }
        last_end_ = fed_ + static_cast<uint64_t>(static_cast<const char*>(hit) - from) + 1;
        fed_ = most == 1 ? last_end_ : to;
        return true;
    }

    // Takes the header's records off the front of the stream; true once it is complete.
    bool take_header() {
        const uint64_t have = start_ + length_;
        size_t found = 0;
        fed_ += ends_.feed(buffer_.get() + (fed_ - start_), static_cast<size_t>(have - fed_),
                           header_left_, found, last_end_);
        header_left_ -= found;
        if (header_left_ > 0) return false;
        const auto size = static_cast<size_t>(last_end_ - start_);
        header_ = std::make_shared<std::string>(buffer_.get(), size);
        std::memmove(buffer_.get(), buffer_.get() + size, length_ - size);
        length_ -= size;
        start_ += size;
        return true;
    }

    // Cuts the next block once it is known where it ends: at the last record end within
    // block_ bytes, or, for a record longer than that, at its end. Each byte is fed to the
    // reader of record ends once, in order, so CSV quotes and patterns that straddle reads are
    // read as in a file.
    void advance() {
        if (ready_ || !error_.empty()) return;
        if (header_left_ > 0 && !take_header()) {
            if (ended_) at_end();
            return;
        }
        const uint64_t have = start_ + length_;
        const uint64_t limit = start_ + block_;
        if (fed_ < std::min(limit, have)) feed_to(std::min(limit, have), SIZE_MAX);
        if (have >= limit) {
            if (last_end_ > start_) return cut(last_end_);
            if (fed_ < have && feed_to(have, 1)) return cut(last_end_);
        }
        if (ended_) at_end();
    }

    void at_end() {
        if (closed_) return;
        closed_ = true;
        if (fed_ < start_ + length_) feed_to(start_ + length_, SIZE_MAX);
        std::string why;
        if (byte_ && header_left_ == 0) {
            // One-byte delimiters leave no end waiting for more bytes.
        } else if (const std::optional<uint64_t> end = ends_.finish(why)) {
            last_end_ = *end;
        }
        if (!why.empty()) {
            error_ = "standard input: " + why;
            return;
        }
        if (header_left_ > 0) { // fewer records than the header: nothing to run
            length_ = 0;
            return;
        }
        if (length_ > 0) cut(start_ + length_);
    }

    // Hands out the buffer up to stream offset end as a block; the rest goes on in a new one.
    void cut(uint64_t end) {
        const auto size = static_cast<size_t>(end - start_);
        std::shared_ptr<char[]> full = std::move(buffer_);
        const size_t rest = length_ - size;
        allocate(std::max(block_, rest + 1));
        std::memcpy(buffer_.get(), full.get() + size, rest);
        const char* data = full.get();
        ready_ = Block{std::move(full), data, size, start_};
        start_ = end;
        length_ = rest;
    }

    int fd_;
    RecordEnds ends_;
    size_t block_;
    uint64_t header_left_;
    std::shared_ptr<std::string> header_;
    std::shared_ptr<char[]> buffer_; // bytes [start_, start_ + length_) of the stream
    size_t capacity_ = 0, length_ = 0;
    uint64_t start_ = 0, handed_ = 0;
    uint64_t fed_ = 0;         // bytes of the stream given to ends_
    uint64_t last_end_ = 0;    // the last record end found
    std::optional<char> byte_; // a one-byte delimiter, found without the reader of ends
    std::optional<Block> ready_;
    size_t index_ = 0;
    bool ended_ = false;  // the stream has ended
    bool closed_ = false; // and the reader of record ends has been told so
    std::string error_;
};

} // namespace

std::string what_changed(const FileIdentity& was, const FileIdentity& now,
                         const std::string& during) {
    const std::string changed = "file changed during " + during;
    if (now.size != was.size)
        return changed + " (size " + std::to_string(was.size) + " -> " + std::to_string(now.size) +
               ")";
    if (now.mtime_sec != was.mtime_sec || now.mtime_nsec != was.mtime_nsec)
        return changed + " (rewritten at the same size)";
    const bool ctime_moved = now.ctime_sec != was.ctime_sec || now.ctime_nsec != was.ctime_nsec;
    const bool explained = now.links != was.links || now.mode != was.mode ||
                           now.owner != was.owner || now.group != was.group;
    if (ctime_moved && !explained)
        return changed + " (rewritten at the same size, its old modification time put back)";
    if (now.device != was.device || now.inode != was.inode) return changed + " (another file)";
    return {};
}

FileIdentity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) work_error(std::string("fstat: ") + std::strerror(errno));
    return {static_cast<uint64_t>(st.st_size),
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec,
            static_cast<uint64_t>(st.st_dev),
            static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_nlink),
            st.st_mode,
            st.st_uid,
            st.st_gid};
}

std::unique_ptr<JobSource> file_jobs(UniqueFd file, std::vector<ByteRange> ranges,
                                     uint64_t header_end, const FileIdentity& planned) {
    return std::make_unique<FileJobs>(std::move(file), std::move(ranges), header_end, planned);
}

std::unique_ptr<JobSource> stream_jobs(int fd, const RecordRule& rule, uint64_t block_bytes,
                                       uint64_t header_records, std::string first) {
    return std::make_unique<StreamJobs>(fd, rule, block_bytes, header_records, first);
}

} // namespace tavrik::cli
