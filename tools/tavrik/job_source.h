// Where exec's jobs come from: the planned ranges of a file, or blocks cut from a stream as it
// is read. Each job is a range of the input and what its command reads on standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrik.h"
#include "tavrik/job_input.h"
#include "tavrik/options.h"
#include "tavrik/unique_fd.h"

namespace tavrik::cli {

struct Job {
    size_t index = 0;
    ByteRange range{}; // the job's own records, as offsets in the input (the header excluded)
    JobInput input;    // the header, then the range
};

class JobSource {
  public:
    virtual ~JobSource() = default;
    // A descriptor to wait on (readable) before read_input() can make progress; -1 when none.
    virtual int input_fd() const { return -1; }
    // Reads what the input has ready without waiting for more.
    virtual void read_input() {}
    // The next job if one is ready now.
    virtual std::optional<Job> next() = 0;
    // No job will come any more.
    virtual bool finished() const = 0;
    // The number of jobs, when known in advance (0 otherwise).
    virtual size_t count() const { return 0; }
    // Bytes of the input handed to jobs so far, and in all (0 when unknown).
    virtual uint64_t handed_out() const = 0;
    virtual uint64_t total() const { return 0; }
    // Set when the input turned out to be unusable (an error to report); no more jobs come.
    virtual const std::string& error() const = 0;
    // Empty while the input is the one that was planned; otherwise what changed. Asked before a
    // job's command starts and after it has read its input.
    virtual std::string changed() const { return {}; }
};

// What tells that a file was changed in place: its size, its modification time and its status
// change time, to the nanosecond, and the file itself (device and inode). A rewrite at the same
// size moves the modification time, and putting that back (touch -r, cp -p, rsync -t, tar) moves
// the change time, which no caller can set. A new mode, owner or link count moves the change
// time too without touching a byte (a chmod; a rename over the path unlinks the planned file):
// those are kept so that such a move is not taken for a rewrite. exec reads the file it planned
// whatever happens to its names.
struct FileIdentity {
    uint64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
    uint64_t device = 0, inode = 0;
    uint64_t links = 0;
    uint32_t mode = 0, owner = 0, group = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the open file fd now; ends the tool when fstat fails.
FileIdentity identity_of(int fd);

// Empty when `now` is the file of `was` unchanged; otherwise "file changed during DURING (...)"
// with what changed.
std::string what_changed(const FileIdentity& was, const FileIdentity& now,
                         const std::string& during);

// Jobs over planned ranges of a regular file, kept open by the source; each command reads bytes
// [0, header_end) of the file, then its range. `planned` is the file's identity before it was
// planned: changed() compares the file with it.
std::unique_ptr<JobSource> file_jobs(UniqueFd file, std::vector<ByteRange> ranges,
                                     uint64_t header_end, const FileIdentity& planned);

// Jobs over a stream read from fd: the first header_records records are the header, which every
// job gets first; the rest is cut into blocks that end at the last record end within
// block_bytes of their start (or just after a record longer than that). Record ends come from
// the library's streaming reader, fed every byte once, in order. At most one block waits,
// ready, for a free command, so memory stays near (running commands + 2) blocks.
// `first` holds bytes already read from the front of the stream (to look at its format).
std::unique_ptr<JobSource> stream_jobs(int fd, const RecordRule& rule, uint64_t block_bytes,
                                       uint64_t header_records, std::string first = {});

} // namespace tavrik::cli
