/*
 * tavrik: cut large files into byte ranges that end on record delimiters.
 *
 * The library maps a file read-only and reports ranges of it (offset and length, or a pointer
 * into the mapping) that end just after a delimiter: one byte such as '\n', or a multi-byte
 * pattern such as "\r\n". It never copies or interprets record contents, starts no threads,
 * writes no files and keeps no state between calls except the handles the caller holds and one
 * error-text buffer per calling thread.
 *
 * Errors. Every function that can fail returns a failure value (NULL, -1 or 0 as documented) and
 * stores a short message for the calling thread, read with tavrik_last_error(). Functions that
 * "clear the error" empty that message on entry, so after a successful call it reads NULL.
 * No exception, signal or allocation failure from the library crosses this interface; an
 * allocation that cannot be satisfied makes the call fail with
 * "internal error: out of memory in <function>".
 *
 * Threads. Distinct handles, and tavrik_plan_partition_ranges(), may be used from any threads
 * at once. A handle may be read (tavrik_get_chunk) from several threads at once; a call that
 * changes it (tavrik_scan_*, tavrik_partition_*, tavrik_free) must not overlap any other call
 * on the same handle.
 *
 * Mapped files and SIGBUS. tavrik_open() and planning modes 0 and 1 map the file. If another
 * process truncates the file while it is mapped, touching a page past the new end raises SIGBUS
 * in the process that reads it (the library while scanning, or the caller through a chunk
 * pointer). For files that another process may shorten, plan with positional reads
 * (TAVRIK_SOURCE_PREAD), which sees a shorter file as short data and never faults.
 *
 * This header is C99 and C++ clean and includes only <stddef.h> and <stdint.h>.
 */
#ifndef TAVRIK_H
#define TAVRIK_H

#include <stddef.h>
#include <stdint.h>

/* Library version. The ABI version reported by tavrik_abi_version() is
 * (TAVRIK_VERSION_MAJOR << 16) | TAVRIK_VERSION_MINOR; the shared library's SONAME carries the
 * major number (libtavrik.so.1). */
#define TAVRIK_VERSION_MAJOR 1
#define TAVRIK_VERSION_MINOR 5
#define TAVRIK_VERSION_PATCH 0
#define TAVRIK_ABI_VERSION ((TAVRIK_VERSION_MAJOR << 16) | TAVRIK_VERSION_MINOR)

#if defined(TAVRIK_BUILDING_LIBRARY)
#define TAVRIK_API __attribute__((visibility("default")))
#else
#define TAVRIK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An opened file: its read-only mapping and its current chunk table. Opaque. */
typedef struct CEngineHandle CEngineHandle;

/* One chunk: a read-only pointer into the handle's mapping and a length in bytes. */
typedef struct CChunk {
    const uint8_t* data;
    size_t len;
} CChunk;

/* One planned range of file offsets: start inclusive, end exclusive. */
typedef struct ByteRange {
    uint64_t start;
    uint64_t end;
} ByteRange;

/* Source modes of tavrik_plan_partition_ranges(). */
#define TAVRIK_SOURCE_MMAP 0u     /* map the whole file */
#define TAVRIK_SOURCE_WINDOWED 1u /* map a sliding window of window_bytes (>= 65536) */
#define TAVRIK_SOURCE_PREAD 2u    /* positional reads; safe against concurrent truncation */

/* Returns TAVRIK_ABI_VERSION of the library actually loaded (65541 for 1.5). Never fails,
 * touches no state and leaves the error message alone. */
TAVRIK_API uint32_t tavrik_abi_version(void);

/* Returns a bit set of capabilities; currently always 255. Never fails, touches no state. */
TAVRIK_API uint32_t tavrik_capabilities(void);

/* Returns the calling thread's last error message, or NULL when the last call that clears the
 * error succeeded (or the thread never called the library). The text belongs to the thread:
 * do not write or free it. The pointer stays valid for the thread's life, but its text changes
 * on the thread's next call that clears or sets the error; copy it to keep it. Reading does not
 * clear it, and neither do tavrik_free, tavrik_abi_version or tavrik_capabilities. */
TAVRIK_API const char* tavrik_last_error(void);

/* Opens and maps the file at path (bytes passed to the OS unchanged) and returns a new handle
 * whose chunk table is empty. An empty file opens; it has no mapping and no chunks.
 * Returns NULL on failure: "path is null", or "failed to open or map file" when the file cannot
 * be opened, sized or mapped. Clears the error. The caller owns the handle: free it with
 * tavrik_free(). */
TAVRIK_API CEngineHandle* tavrik_open(const char* path);

/* Unmaps the file, closes it and releases the handle. NULL is accepted and ignored. Afterwards
 * the handle and every CChunk.data obtained through it are invalid. Leaves the error alone. */
TAVRIK_API void tavrik_free(CEngineHandle* handle);

/* Replaces the chunk table with fixed-size chunks of chunk_size bytes (0 counts as 1); the last
 * chunk may be shorter. Takes constant time and memory. Returns the number of chunks, or 0 for an
 * empty file (no error) or on failure ("handle is null"). Clears the error. */
TAVRIK_API size_t tavrik_scan_fixed(CEngineHandle* handle, size_t chunk_size);

/* Writes chunk `index` of the current table into *out_chunk and returns 0. Returns -1 on
 * failure and leaves *out_chunk untouched: "handle is null", "out_chunk is null",
 * "chunk index out of bounds". CChunk.data points into the mapping, is read-only and stays valid
 * (showing the same bytes) until tavrik_free(), even after later scans replace the table.
 * Clears the error. Safe to call from several threads on one handle while nothing changes it. */
TAVRIK_API int32_t tavrik_get_chunk(const CEngineHandle* handle, size_t index, CChunk* out_chunk);

/* Chunking. Cuts the whole file into chunks of more than target_size bytes (0 counts as 1): each
 * chunk's end is searched for from start + target_size, and each chunk but the last ends just
 * after a delimiter (so a delimiter that ends exactly at start + target_size does not end it).
 * The result replaces the chunk table. Returns the number of chunks; 0 means an empty result when
 * tavrik_last_error() is NULL and a failure otherwise. On failure the table is unchanged.
 * Clears the error. */

/* Newline (byte 10) delimiter. Fails with "handle is null". */
TAVRIK_API size_t tavrik_scan_chunks(CEngineHandle* handle, size_t target_size);

/* Any delimiter byte, 0 to 255. Fails with "handle is null". */
TAVRIK_API size_t tavrik_scan_chunks_ex(CEngineHandle* handle, size_t target_size,
                                        uint8_t delimiter);

/* A delimiter pattern of delimiter_len bytes, read only during the call. Fails, in this order,
 * with "handle is null", "delimiter_len must be > 0", "delimiter is null",
 * "delimiter_len exceeds supported range" (more than 2^63 - 1). */
TAVRIK_API size_t tavrik_scan_chunks_pattern(CEngineHandle* handle, size_t target_size,
                                             const uint8_t* delimiter, size_t delimiter_len);

/* Partitioning. Splits the file into at most requested_partitions record-aligned parts of about
 * equal size: target i of n = min(requested_partitions, file size) sits at i * size / n and moves
 * forward to just after the first delimiter ending at or after it. Fewer parts come back when
 * targets collapse or no delimiter follows a target. The result replaces the chunk table;
 * partition i is chunk i. Returns the number of partitions (0 with no error for an empty file,
 * whatever requested_partitions is). Clears the error; on failure the table is unchanged. */

/* Fails with "handle is null", then "requested_partitions must be > 0". */
TAVRIK_API size_t tavrik_partition_records(CEngineHandle* handle, size_t requested_partitions,
                                           uint8_t delimiter);

/* Fails, in this order, with "handle is null", "delimiter_len must be > 0", "delimiter is null",
 * "delimiter_len exceeds supported range", then (for a non-empty file)
 * "requested_partitions must be > 0". */
TAVRIK_API size_t tavrik_partition_records_pattern(CEngineHandle* handle,
                                                   size_t requested_partitions,
                                                   const uint8_t* delimiter,
                                                   size_t delimiter_len);

/* Plans requested_partitions record-aligned ranges for the file at path (bytes passed to the OS
 * unchanged) without keeping it open: the same ranges tavrik_partition_records_pattern() gives.
 * source_mode chooses how the file is read; all three give identical ranges:
 *   TAVRIK_SOURCE_PREAD (2): positional reads around each cut point. Choose it for files that
 *     another process may truncate: no SIGBUS risk, a shortened file is short data.
 *   TAVRIK_SOURCE_WINDOWED (1): a mapped window of window_bytes (at least 65536) slides over the
 *     file; address-space use stays near the window size.
 *   TAVRIK_SOURCE_MMAP (0): the whole file mapped for the call; fastest for cached files.
 * window_bytes is ignored outside mode 1.
 *
 * Returns 0 on success: *out_count ranges were written to out_ranges[0..*out_count).
 * Returns -2 when out_capacity is too small: *out_count holds the number needed, out_ranges is
 * not written and there is no error message; call again with a larger array (out_ranges may be
 * NULL with out_capacity 0 to ask for the count).
 * Returns -1 on failure with a message; neither *out_count nor out_ranges is written. Argument
 * checks, in order: "path is null", "delimiter_len must be > 0", "delimiter is null",
 * "delimiter_len exceeds supported range", "out_count is null",
 * "out_ranges is null with non-zero capacity", "requested_partitions must be > 0",
 * "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)". Planning failures read
 * "range planning failed: " followed by the reason (for example an OS error such as
 * "No such file or directory (os error 2)").
 * Every file, mapping and buffer is released before the call returns. Clears the error.
 * Any thread may call it at any time. */
TAVRIK_API int32_t tavrik_plan_partition_ranges(const char* path, size_t requested_partitions,
                                                const uint8_t* delimiter, size_t delimiter_len,
                                                uint32_t source_mode, size_t window_bytes,
                                                ByteRange* out_ranges, size_t out_capacity,
                                                size_t* out_count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVRIK_H */
