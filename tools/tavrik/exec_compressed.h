// exec over compressed input: jobs over decompressed ranges of a compressed file, each command's
// input written by its own thread from its own range reader (so N commands decompress in
// parallel), and a compressed stream on standard input decompressed as it is read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrik/compressed_input.h"
#include "tavrik/job_source.h"

namespace tavrik::cli {

struct Args;

// Jobs over ranges (decompressed offsets) of the file; each command reads the decompressed bytes
// [0, header_end), then its range. A corrupt or truncated stream fails the job that read it (and
// every later one) with a message that names the file and the compressed offset.
std::unique_ptr<JobSource> compressed_file_jobs(std::unique_ptr<CompressedFile> file,
                                                std::vector<ByteRange> ranges, uint64_t header_end);

// exec's jobs for a compressed file: n partitions of its decompressed records (or parts of about
// `block` bytes), each after the first `header` records, which every command reads first.
std::unique_ptr<JobSource> compressed_exec_jobs(const Args& a, std::unique_ptr<CompressedFile> file,
                                                const RecordRule& rule, uint64_t n, uint64_t block,
                                                uint64_t header);

// Jobs over the stream on fd, decompressed as it is read when its first bytes (or `format`)
// say so; otherwise the stream's own bytes, as stream_jobs() cuts them.
std::unique_ptr<JobSource> decompressed_stream_jobs(int fd, uint32_t format, const RecordRule& rule,
                                                    uint64_t block_bytes, uint64_t header_records);

} // namespace tavrik::cli
