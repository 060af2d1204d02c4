/*
 * tavrik: cut large files into byte ranges that end on record delimiters.
 *
 * The library maps a file read-only and reports ranges of it (offset and length, or a pointer
 * into the mapping) that end just after a delimiter: one byte such as '\n', or a multi-byte
 * pattern such as "\r\n". It never copies or interprets record contents, starts threads only
 * inside a quote-aware call that its record rule allows to (tavrik_record_rule.threads) and joins
 * them before the call returns,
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
#define TAVRIK_VERSION_MINOR 11
#define TAVRIK_VERSION_PATCH 0
#define TAVRIK_ABI_VERSION ((TAVRIK_VERSION_MAJOR << 16) | TAVRIK_VERSION_MINOR)

#if defined(TAVRIK_BUILDING_LIBRARY)
#define TAVRIK_API __attribute__((visibility("default")))
#else
#define TAVRIK_API
#endif

/* Marks the legacy functions at the end of this header: each use warns, naming what replaces it.
 * Define TAVRIK_DISABLE_DEPRECATE_WARNINGS before including this header to silence the warnings
 * (the functions keep working either way). */
#if defined(TAVRIK_DISABLE_DEPRECATE_WARNINGS)
#define TAVRIK_DEPRECATED(replacement)
#elif defined(__cplusplus) && __cplusplus >= 201402L
#define TAVRIK_DEPRECATED(replacement) [[deprecated("use " replacement " instead")]]
#elif defined(__GNUC__) || defined(__clang__)
#define TAVRIK_DEPRECATED(replacement) __attribute__((deprecated("use " replacement " instead")))
#else
#define TAVRIK_DEPRECATED(replacement)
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

/* Returns TAVRIK_ABI_VERSION of the library actually loaded (65547 for 1.11). Never fails,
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

/* Returns the OS error number (an errno value) behind the calling thread's last failure, or 0
 * when that failure had no OS cause or the last call that clears the error succeeded. It is set
 * and cleared together with the message: a failed tavrik_open() reports "failed to open or map
 * file" whatever the cause, and this number tells why (ENOENT, EACCES, ...). Files that are not
 * regular files are refused before anything is read, with EISDIR for a directory and ENODEV for
 * anything else (FIFO, socket, device, or a file on a pseudo file system such as procfs or sysfs,
 * whose reported size does not describe its content). Never fails; reading it clears nothing. */
TAVRIK_API int32_t tavrik_last_os_error(void);

/* Opens and maps the file at path (bytes passed to the OS unchanged) and returns a new handle
 * whose chunk table is empty. An empty file opens; it has no mapping and no chunks. Only regular
 * files open: a FIFO, socket, device, directory or pseudo-file-system file is refused at once
 * (opening never blocks, not even on a FIFO without a writer).
 * Returns NULL on failure: "path is null", or "failed to open or map file" when the file cannot
 * be opened, sized or mapped or is not a regular file; tavrik_last_os_error() then gives the
 * reason. Clears the error. The caller owns the handle: free it with tavrik_free(). */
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

/* Writes the size in bytes of the handle's file, as mapped at tavrik_open(), into *out_size and
 * returns 0. Returns -1 on failure and leaves *out_size untouched: "handle is null",
 * "out_size is null". Clears the error. Safe to call from several threads on one handle. */
TAVRIK_API int32_t tavrik_file_size(const CEngineHandle* handle, uint64_t* out_size);

/* Writes the file offsets of chunk `index` of the current table into *out_range and returns 0:
 * the chunk tavrik_get_chunk() shows, as [start, end). Returns -1 on failure and leaves
 * *out_range untouched: "handle is null", "out_range is null", "chunk index out of bounds".
 * Clears the error. Safe to call from several threads on one handle while nothing changes it. */
TAVRIK_API int32_t tavrik_get_range(const CEngineHandle* handle, size_t index,
                                    ByteRange* out_range);

/* Records. With a multi-byte delimiter that can overlap itself ("\n\n", "aa", "aba"), the
 * records of a file are those of one left-to-right reading of the whole file: find the first
 * occurrence from offset 0, then the next from the end of each occurrence found. Every cut the
 * functions below make is the end of one of those occurrences, so the records never depend on
 * the target size or the number of partitions. For a delimiter that cannot overlap itself every
 * occurrence counts.
 *
 * Chunking. Cuts the whole file into chunks of more than target_size bytes (0 counts as 1): each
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
 * equal size: target i of n = min(requested_partitions, file size) sits at i * size / n and stays
 * there when a delimiter occurrence ends exactly at it, or else moves to just after the first
 * occurrence that begins at or after it (an occurrence that straddles the target is not used).
 * Fewer parts come back when targets collapse or no delimiter follows a target. The result replaces
 * the chunk table; partition i is chunk i. Returns the number of partitions (0 with no error for an
 * empty file, whatever requested_partitions is). Clears the error; on failure the table is
 * unchanged. */

/* Fails with "handle is null", then "requested_partitions must be > 0". */
TAVRIK_API size_t tavrik_partition_records(CEngineHandle* handle, size_t requested_partitions,
                                           uint8_t delimiter);

/* Fails, in this order, with "handle is null", "delimiter_len must be > 0", "delimiter is null",
 * "delimiter_len exceeds supported range", then (for a non-empty file)
 * "requested_partitions must be > 0". */
TAVRIK_API size_t tavrik_partition_records_pattern(CEngineHandle* handle,
                                                   size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len);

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
 * "range planning failed: " followed by the reason, the same in every mode: an OS error such as
 * "No such file or directory (os error 2)" (its number also comes from tavrik_last_os_error()),
 * "not a regular file: directory" (or FIFO, socket, character device, ...; never blocking), or
 * "file changed during planning" when the file shrinks or is replaced while it is planned.
 * Every file, mapping and buffer is released before the call returns. Clears the error.
 * Any thread may call it at any time. */
TAVRIK_API int32_t tavrik_plan_partition_ranges(const char* path, size_t requested_partitions,
                                                const uint8_t* delimiter, size_t delimiter_len,
                                                uint32_t source_mode, size_t window_bytes,
                                                ByteRange* out_ranges, size_t out_capacity,
                                                size_t* out_count);

/* CSV records. Text fields of CSV files often hold newlines inside quotes; a CSV rule
 * (tavrik_csv_rule() below) cuts only where a record really ends. A record ends at a newline
 * outside a quoted field: "\n",
 * "\r\n", or a "\r" not followed by "\n". A field is quoted when its first byte is `quote`
 * (fields are separated by `separator`); inside it a doubled quote stands for one quote and a
 * single one closes it. A quote anywhere else (5"3) is an ordinary byte. These are the rules of
 * Python's csv module in its default dialect and of pandas' read_csv; quote '"' and separator ','
 * give that dialect. A UTF-8 byte-order mark at offset 0 is not part of the first field (a quote
 * right after it opens a quoted field), unless the dialect gives one of its bytes a meaning.
 * Through a tavrik_record_rule the dialect also takes the csv module's escapechar
 * (TAVRIK_CSV_ESCAPE: the byte after `escape` is literal, inside quotes or not; right after a
 * closing quote the escape is an ordinary byte) and doublequote=False (TAVRIK_CSV_NO_DOUBLEQUOTE:
 * every quote inside a quoted field closes it).
 *
 * Whether a newline ends a record depends on every quote before it, so the functions read the
 * whole file once, whatever the number of cuts. Partitioning a handle and planning in modes 0 and
 * 2 split the file among up to tavrik_record_rule.threads threads (0: the available cores; the
 * legacy functions at the end of this header use the available cores), each reading its own segment
 * from every state a reading can enter it in; the segments put together give exactly the cuts, and
 * the errors, of one reading in order. Windowed planning, readers and chunking read in order on the
 * calling thread. Data that ends inside
 * a quoted field is refused: "unterminated quoted field: the quote at offset N never closes",
 * where N is the offset of the field's opening quote. A quote or separator that is a newline, or
 * a quote equal to the separator, is refused: "quote must not be a newline",
 * "separator must not be a newline", "quote and separator must differ"; with an escape byte also
 * "escape must not be a newline", "escape and quote must differ", "escape and separator must
 * differ".
 *
 * Cuts follow the rules of the byte-delimiter functions, with record ends in place of
 * delimiters: a chunk ends at the first record end whose newline lies at or after
 * start + target_size; a partition target stays where a record ends exactly, or else moves to the
 * end of the record it falls in. */

/* ------------------------------------------------------------------------------------------
 * Error kinds (ABI 1.8). Every failure also has a kind, so that no caller needs to read a
 * message to decide what happened; messages are for people and stay as documented above.
 * ------------------------------------------------------------------------------------------ */
#define TAVRIK_ERROR_NONE 0     /* the last call that clears the error succeeded */
#define TAVRIK_ERROR_ARGUMENT 1 /* an argument the call cannot take (null, 0, range, dialect) */
#define TAVRIK_ERROR_NOT_REGULAR_FILE 2   /* directory, FIFO, socket, device or pseudo-fs file */
#define TAVRIK_ERROR_OS 3                 /* the OS refused to open, size or map the file */
#define TAVRIK_ERROR_READ 4               /* a read of the data failed (file, window or reader) */
#define TAVRIK_ERROR_FILE_CHANGED 5       /* the file shrank, grew or was replaced meanwhile */
#define TAVRIK_ERROR_UNTERMINATED_QUOTE 6 /* CSV data that ends inside a quoted field */
#define TAVRIK_ERROR_OUT_OF_MEMORY 7      /* an allocation failed; nothing was changed */
#define TAVRIK_ERROR_INTERNAL 8           /* a fault inside the library; please report it */

/* Returns the kind (TAVRIK_ERROR_*) of the calling thread's last failure, or TAVRIK_ERROR_NONE
 * when the last call that clears the error succeeded. Set and cleared with the message. Never
 * fails; reading it clears nothing. */
TAVRIK_API int32_t tavrik_last_error_kind(void);

/* Returns the data offset tied to the calling thread's last failure: the opening quote of an
 * unterminated quoted field (TAVRIK_ERROR_UNTERMINATED_QUOTE), or the offset of the read that
 * failed (TAVRIK_ERROR_READ). UINT64_MAX when the failure has none or there is no failure.
 * Never fails; reading it clears nothing. */
TAVRIK_API uint64_t tavrik_last_error_offset(void);

/* Returns what happened in the calling thread's last failure, in words, without the fixed part
 * of the message: "not a regular file: FIFO" or "No such file or directory (os error 2)" where
 * tavrik_open() and whole-file planning say "failed to open or map file", the cause after
 * "range planning failed: ", and otherwise the message itself. NULL when there is no failure.
 * The text belongs to the thread, as tavrik_last_error()'s does. Never fails; clears nothing. */
TAVRIK_API const char* tavrik_last_error_reason(void);

/* Which part of a rule or an input the calling thread's last failure refused (ABI 1.10), so that
 * a program can name its own option or keyword for it without reading the message:
 *   TAVRIK_FIELD_RULE: the rule value itself (null, struct_size, unknown fields, kind);
 *   TAVRIK_FIELD_DELIMITER, _DELIMITER_LEN: "delimiter is null", "delimiter_len must be > 0",
 *     "delimiter_len exceeds supported range";
 *   TAVRIK_FIELD_QUOTE: "quote must not be a newline"; TAVRIK_FIELD_SEPARATOR: "separator must
 *     not be a newline", "quote and separator must differ"; TAVRIK_FIELD_ESCAPE: the three
 *     escape messages;
 *   TAVRIK_FIELD_INPUT: the input value itself (null, struct_size, unknown fields, kind);
 *   TAVRIK_FIELD_PATH, _FD, _READ: the input's path, descriptor or reader: null or negative, or
 *     the data behind it, when it cannot be opened, is not a regular file, fails to read or
 *     changes (kinds NOT_REGULAR_FILE, OS, READ, FILE_CHANGED);
 *   TAVRIK_FIELD_SOURCE_MODE, _WINDOW_BYTES: "source_mode must be ...", "window_bytes must be
 *     at least 64 KiB"; TAVRIK_FIELD_REQUESTED_PARTITIONS: "requested_partitions must be > 0".
 * TAVRIK_FIELD_NONE for any other failure (a null output pointer, a handle, unterminated quoted
 * data, memory) and when there is no failure. Set and cleared with the message; never fails. */
#define TAVRIK_FIELD_NONE 0
#define TAVRIK_FIELD_RULE 1
#define TAVRIK_FIELD_DELIMITER 2
#define TAVRIK_FIELD_DELIMITER_LEN 3
#define TAVRIK_FIELD_QUOTE 4
#define TAVRIK_FIELD_SEPARATOR 5
#define TAVRIK_FIELD_ESCAPE 6
#define TAVRIK_FIELD_INPUT 7
#define TAVRIK_FIELD_PATH 8
#define TAVRIK_FIELD_FD 9
#define TAVRIK_FIELD_READ 10
#define TAVRIK_FIELD_SOURCE_MODE 11
#define TAVRIK_FIELD_WINDOW_BYTES 12
#define TAVRIK_FIELD_REQUESTED_PARTITIONS 13
TAVRIK_API int32_t tavrik_last_error_field(void);

/* ------------------------------------------------------------------------------------------
 * Record rules (ABI 1.8). One value says how records end; one family of functions takes it.
 * The functions above are kept and give exactly what these give for the same rule.
 * ------------------------------------------------------------------------------------------ */
#define TAVRIK_RULE_DELIMITER 0u /* records end just after each occurrence of a byte pattern */
#define TAVRIK_RULE_CSV 1u       /* CSV records: the rules of "CSV records" above */

/* How records end. Set struct_size to sizeof(tavrik_record_rule) (the constructors below do):
 * the library reads only the fields that fit in struct_size, so a program built against this
 * header keeps working with later libraries whose rule has more fields, and a later program
 * is refused clearly by this library if it sets a field this library does not know.
 * The rule is read only during each call; a tavrik_record_ends copies what it needs. */
/* CSV dialect flags of tavrik_record_rule.csv_flags. */
/* `escape` makes the byte after it literal, as csv.escapechar does. */
#define TAVRIK_CSV_ESCAPE 1u
/* A doubled quote inside a quoted field does not stand for one quote (doublequote=False). */
#define TAVRIK_CSV_NO_DOUBLEQUOTE 2u

typedef struct tavrik_record_rule {
    size_t struct_size;
    uint32_t kind;            /* TAVRIK_RULE_* */
    uint8_t quote;            /* CSV: the byte that opens and closes a quoted field */
    uint8_t separator;        /* CSV: the byte between fields */
    uint8_t escape;           /* CSV with TAVRIK_CSV_ESCAPE: the escape byte */
    uint8_t csv_flags;        /* CSV: TAVRIK_CSV_* flags, 0 for the usual dialect */
    const uint8_t* delimiter; /* DELIMITER: delimiter_len bytes (1 to 2^63 - 1) */
    size_t delimiter_len;
    uint32_t threads;  /* threads a call may use: 0 the available cores, 1 the calling thread */
    uint32_t reserved; /* 0 */
} tavrik_record_rule;

/* A rule whose records end after `delimiter_len` bytes at `delimiter` ("\n", "\r\n", ...). */
static inline tavrik_record_rule tavrik_delimiter_rule(const uint8_t* delimiter,
                                                       size_t delimiter_len) {
    tavrik_record_rule r = {
        sizeof(tavrik_record_rule), TAVRIK_RULE_DELIMITER, 0, 0, 0, 0, NULL, 0, 0, 0};
    r.delimiter = delimiter;
    r.delimiter_len = delimiter_len;
    return r;
}

/* A rule of CSV records with this quote and separator ('"' and ',' for the usual dialect). */
static inline tavrik_record_rule tavrik_csv_rule(uint8_t quote, uint8_t separator) {
    tavrik_record_rule r = {sizeof(tavrik_record_rule), TAVRIK_RULE_CSV, 0, 0, 0, 0, NULL, 0, 0, 0};
    r.quote = quote;
    r.separator = separator;
    return r;
}

/* Every function that takes a rule checks it first, with these messages (kind ARGUMENT):
 * "rule is null", "rule.struct_size is too small", "rule has fields this library does not know
 * (built for a newer tavrik)", "rule.kind must be 0 (delimiter) or 1 (csv)", then for a delimiter
 * "delimiter_len must be > 0", "delimiter is null", "delimiter_len exceeds supported range", and
 * for CSV "quote must not be a newline", "separator must not be a newline",
 * "quote and separator must differ" and, with TAVRIK_CSV_ESCAPE, the escape's three messages (see
 * "CSV records" above). tavrik_last_error_field() names the part of the rule refused. */

/* Checks the rule as every function that takes one checks it, and does nothing else (ABI 1.10):
 * a program that builds a rule from its options can refuse it at once, before any file is
 * touched. Returns 0, or -1 with the rule's message, kind ARGUMENT and the field it refuses
 * (tavrik_last_error_field()). Clears the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_check_rule(const tavrik_record_rule* rule);

/* Chunks the handle's file by the rule, as tavrik_scan_chunks_pattern() (delimiter) and
 * tavrik_scan_chunks_csv() (CSV) do: returns the number of chunks; 0 is an empty result when
 * tavrik_last_error() is NULL and a failure otherwise, and the table is then unchanged.
 * Fails with "handle is null", then the rule's messages, then an unterminated quoted field.
 * Clears the error. */
TAVRIK_API size_t tavrik_scan(CEngineHandle* handle, size_t target_size,
                              const tavrik_record_rule* rule);

/* Partitions the handle's file by the rule, as tavrik_partition_records_pattern() and
 * tavrik_partition_records_csv() do. Fails with "handle is null", the rule's messages, then (for
 * a non-empty file) "requested_partitions must be > 0", then an unterminated quoted field.
 * Clears the error. */
TAVRIK_API size_t tavrik_partition(CEngineHandle* handle, size_t requested_partitions,
                                   const tavrik_record_rule* rule);

/* A caller's reader of data (tavrik_reader_input()): copies up to `length` bytes of the
 * data from `offset` on into `buffer` and returns how many. It returns fewer than `length` only
 * where the data ends (0 at or past the end). On failure it returns a negative number: -E for an
 * OS error number E from 1 to 4095 (for example -EIO), or a value below -4095 (such as
 * INT64_MIN) when there is no such number. */
typedef int64_t (*tavrik_read_fn)(void* context, uint64_t offset, uint8_t* buffer, size_t length);

/* Where tavrik_plan() reads the data from. Set struct_size to sizeof(tavrik_input) (the
 * constructors below do); it is versioned like tavrik_record_rule. */
#define TAVRIK_INPUT_PATH 0u   /* the file at `path` (bytes passed to the OS unchanged) */
#define TAVRIK_INPUT_FD 1u     /* the file behind `fd`, which stays open and is not moved */
#define TAVRIK_INPUT_READER 2u /* `size` bytes delivered by `read` (see tavrik_read_fn) */

typedef struct tavrik_input {
    size_t struct_size;
    uint32_t kind;        /* TAVRIK_INPUT_* */
    uint32_t source_mode; /* PATH and FD: TAVRIK_SOURCE_MMAP, _WINDOWED or _PREAD */
    size_t window_bytes;  /* TAVRIK_SOURCE_WINDOWED: at least 65536 */
    const char* path;     /* PATH */
    int fd;               /* FD */
    tavrik_read_fn read;  /* READER: called on the calling thread only, never kept */
    void* context;        /* READER: passed to every call of read unchanged */
    uint64_t size;        /* READER: the number of bytes of data */
} tavrik_input;

static inline tavrik_input tavrik_path_input(const char* path, uint32_t source_mode,
                                             size_t window_bytes) {
    tavrik_input in = {sizeof(tavrik_input),
                       TAVRIK_INPUT_PATH,
                       source_mode,
                       window_bytes,
                       path,
                       -1,
                       NULL,
                       NULL,
                       0};
    return in;
}

static inline tavrik_input tavrik_fd_input(int fd, uint32_t source_mode, size_t window_bytes) {
    tavrik_input in = {
        sizeof(tavrik_input), TAVRIK_INPUT_FD, source_mode, window_bytes, NULL, fd, NULL, NULL, 0};
    return in;
}

static inline tavrik_input tavrik_reader_input(tavrik_read_fn read, void* context, uint64_t size) {
    tavrik_input in = {sizeof(tavrik_input),
                       TAVRIK_INPUT_READER,
                       TAVRIK_SOURCE_PREAD,
                       0,
                       NULL,
                       -1,
                       read,
                       context,
                       size};
    return in;
}

/* Plans requested_partitions record-aligned ranges of the input by the rule: the ranges
 * tavrik_partition() gives for the same data. Returns 0, -2 or -1 exactly as
 * tavrik_plan_partition_ranges() does, with the same planning messages (mode 0 included).
 * Argument checks, in order: "input is null", "input.struct_size is too small", "input has
 * fields this library does not know (built for a newer tavrik)", "input.kind must be 0 (path),
 * 1 (fd) or 2 (reader)", "path is null" / "fd must be >= 0" / "read is null", the rule's
 * messages, "out_count is null", "out_ranges is null with non-zero capacity",
 * "requested_partitions must be > 0", then for a path or fd "source_mode must be 0 (mmap),
 * 1 (windowed), or 2 (pread)". A plan never has more than requested_partitions ranges, so an
 * array of that many always suffices. Clears the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_plan(const tavrik_input* input, size_t requested_partitions,
                               const tavrik_record_rule* rule, ByteRange* out_ranges,
                               size_t out_capacity, size_t* out_count);

/* What an input is (ABI 1.10): the status of the regular file behind a path or descriptor, taken
 * after it was opened and checked, or a reader's size (the other fields 0). The change time is set
 * by the kernel on every write and cannot be put back, so comparing two identities tells a
 * rewrite of the same size whose modification time was restored. Set struct_size to
 * sizeof(tavrik_file_identity) before the call; later libraries may append fields. */
typedef struct tavrik_file_identity {
    size_t struct_size;
    uint64_t size;    /* bytes */
    int64_t mtime_ns; /* modification time, ns since the epoch */
    int64_t ctime_ns; /* status change time, ns since the epoch */
    uint64_t inode;
    uint64_t device;
} tavrik_file_identity;

/* Checks the input as tavrik_plan() checks it before reading, and reads none of its data: the
 * input's messages, the source mode's, "window_bytes must be at least 64 KiB" for a window below
 * 65536 in mode 1, then for a path or descriptor the file is opened (never blocking) and refused
 * unless it is a regular file. Writes its identity to *out_identity when that is not NULL.
 * Returns 0, or -1 with "identity.struct_size is too small" or "input check failed: " followed by
 * the reason as planning words it ("not a regular file: FIFO", "No such file or directory (os
 * error 2)"), with its kind, OS error number and field (TAVRIK_FIELD_PATH or _FD) as planning
 * gives them. Nothing stays open. Clears the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_check_input(const tavrik_input* input,
                                      tavrik_file_identity* out_identity);

/* Counts the records of the input by the rule: its record ends, plus one when bytes follow the
 * last end (a last record without its newline), as a CSV reader or `wc -l` on text with a final
 * newline counts rows. Reads the whole data once, through the input's source mode, and keeps
 * nothing. By a CSV rule, a path or descriptor read in mode 0 or 2 is split among rule.threads
 * threads as tavrik_plan() splits it, with exactly the count of one pass. Returns 0 with the
 * number in *out_count, or -1: the input's and the rule's messages as for tavrik_plan(),
 * "out_count is null", the source mode's, then "counting records failed: " followed by the
 * reason, as planning words it (an unterminated quoted field, an OS error, a changed file).
 * Clears the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_count_records(const tavrik_input* input, const tavrik_record_rule* rule,
                                        uint64_t* out_count);

/* ------------------------------------------------------------------------------------------
 * Streaming record ends (ABI 1.8): the rule applied to data that arrives piece by piece (a
 * pipe, a socket, the first bytes of a file read for its header), one left-to-right reading
 * from the first byte, exactly as the functions above read a whole file.
 * ------------------------------------------------------------------------------------------ */
typedef struct tavrik_record_ends tavrik_record_ends;

/* Returns a new reader of record ends for the rule (which it copies, delimiter included), at
 * offset 0 of the data, or NULL on failure: the rule's messages, or out of memory. Clears the
 * error. Free it with tavrik_record_ends_free(). One object must not be used by two threads at
 * once; distinct objects are independent. */
TAVRIK_API tavrik_record_ends* tavrik_record_ends_new(const tavrik_record_rule* rule);

/* Releases the object. NULL is accepted and ignored. Leaves the error alone. */
TAVRIK_API void tavrik_record_ends_free(tavrik_record_ends* ends);

/* Reads on: `len` bytes at `data` are the data's next bytes, after every byte consumed so far.
 * Writes the record ends found (offsets in the data just past each record's last byte, rising)
 * to out_ends and their number to *out_found, and how many bytes of `data` it consumed to
 * *out_consumed. It consumes all `len` bytes unless out_ends fills up: then it stops right at the
 * capacity-th record end, and the caller feeds the rest (data + *out_consumed) again. With
 * out_ends NULL and capacity 0 it consumes everything and only counts the ends in *out_found.
 * An end is reported once the bytes that decide it have been fed: the "\r" of CSV data at the
 * end of a piece waits for the next byte, and a delimiter that straddles two pieces is reported
 * with the second. data may be NULL when len is 0.
 * Returns 0, or -1 on failure ("ends is null", "data is null with non-zero len",
 * "out_found is null", "out_consumed is null", "out_ends is null with non-zero capacity", or out
 * of memory), with nothing consumed and the reading as it was: the same call may be made again.
 * Clears the error. */
TAVRIK_API int32_t tavrik_record_ends_feed(tavrik_record_ends* ends, const uint8_t* data,
                                           size_t len, uint64_t* out_ends, size_t capacity,
                                           size_t* out_found, size_t* out_consumed);

/* Ends the data after the bytes consumed so far. Writes a record end that was still pending
 * (CSV data ending in "\r") to *out_end and sets *out_found to 1, else sets it to 0. Returns 0,
 * or -1: "ends is null", "out_end is null", "out_found is null", or, when the data ends inside
 * a quoted CSV field, "unterminated quoted field: the quote at offset N never closes" with kind
 * TAVRIK_ERROR_UNTERMINATED_QUOTE and N from tavrik_last_error_offset(). The object may be fed
 * again afterwards only after tavrik_record_ends_reset(). Clears the error. */
TAVRIK_API int32_t tavrik_record_ends_finish(tavrik_record_ends* ends, uint64_t* out_end,
                                             size_t* out_found);

/* Where the reading stands after the bytes consumed so far. */
#define TAVRIK_AT_RECORD_START 0u /* nothing consumed, or the last byte consumed ended a record */
#define TAVRIK_IN_RECORD 1u       /* inside a record, outside any quoted field */
#define TAVRIK_IN_QUOTED_FIELD 2u /* inside a quoted CSV field */

/* Returns TAVRIK_AT_RECORD_START, TAVRIK_IN_RECORD or TAVRIK_IN_QUOTED_FIELD, and the number of
 * bytes consumed so far in *out_offset when out_offset is not NULL. NULL ends gives
 * TAVRIK_AT_RECORD_START. Never fails; leaves the error alone. */
TAVRIK_API uint32_t tavrik_record_ends_state(const tavrik_record_ends* ends, uint64_t* out_offset);

/* Returns the object to offset 0, as new. NULL is accepted and ignored. Leaves the error
 * alone. */
TAVRIK_API void tavrik_record_ends_reset(tavrik_record_ends* ends);

/* ------------------------------------------------------------------------------------------
 * Segment summaries (ABI 1.9): quote-aware cuts planned by several processes or machines, none
 * of which reads more than its own segment of the data.
 *
 * Whether a newline ends a CSV record depends on every quote before it. A segment summary holds
 * what a segment does to the reading for every state the reading may be in at the segment's
 * start (at a field's start, inside an unquoted or a quoted field, after a closing quote, a
 * "\r", an escape, or in a byte-order mark): the state at its end, the first record end at or
 * after its start, whether a record ends exactly at its end, and the opening quote of a field
 * still open at its end. Composing the summaries of consecutive segments gives exactly the
 * record ends one reading of the whole data gives.
 *
 * A summary is a byte string of at most TAVRIK_SEGMENT_SUMMARY_MAX_SIZE bytes, the same on every
 * machine (little-endian fixed-width fields, a magic, a format version, a checksum, the rule's
 * dialect, the segment's offset and length), so it can be sent anywhere and composed by any
 * library of this format version. Only CSV rules have summaries.
 *
 *   // on worker k, holding bytes [start_k, end_k) of a file of `size` bytes:
 *   uint8_t summary[TAVRIK_SEGMENT_SUMMARY_MAX_SIZE];
 *   size_t summary_size;
 *   tavrik_summarize_segment(&csv, data, end_k - start_k, start_k, end_k == size,
 *                            summary, sizeof summary, &summary_size);
 *   // ... send summary[0 .. summary_size) to the client ...
 *   // on the client, with every worker's summary in file order:
 *   ByteRange parts[WORKERS];
 *   if (tavrik_compose_segments(&csv, summaries, sizes, WORKERS, parts, WORKERS) != 0)
 *       fprintf(stderr, "%s\n", tavrik_last_error());
 *   // ... worker k then parses the records of [parts[k].start, parts[k].end): its own segment
 *   // from its first record end on, plus the record that crosses its end.
 * ------------------------------------------------------------------------------------------ */
#define TAVRIK_SEGMENT_SUMMARY_MAX_SIZE 512u

/* Summarises `size` bytes at `data` (NULL when size is 0): bytes [offset, offset + size) of
 * the data, the last ones when ends_data is non-zero. A segment may be empty. Writes the
 * summary to out[0 .. *out_size) and returns 0. Returns -2 with *out_size set, no error and
 * nothing written when capacity is smaller than the summary (out may be NULL with capacity 0 to
 * ask for the size; TAVRIK_SEGMENT_SUMMARY_MAX_SIZE bytes always suffice). Returns -1 on
 * failure (kind ARGUMENT): the rule's messages, "segment summaries need a CSV rule",
 * "data is null with non-zero size", "segment passes 2^64 bytes", "out_size is null",
 * "out is null with non-zero capacity". Reads data only during the call, on the calling thread.
 * Clears the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_summarize_segment(const tavrik_record_rule* rule, const uint8_t* data,
                                            size_t size, uint64_t offset, uint32_t ends_data,
                                            uint8_t* out, size_t capacity, size_t* out_size);

/* Summarises bytes [start, end) of the input, which it reads through the input's source mode
 * (only that segment is read); the segment ends the data when end is the input's size. Returns
 * as tavrik_summarize_segment(), or -1: the input's and the rule's messages as for
 * tavrik_plan(), "segment summaries need a CSV rule", "start is past end", "out_size is null",
 * "out is null with non-zero capacity", the source mode's, then "summarising a segment
 * failed: " followed by the reason, as planning words it ("end is past the end of the data
 * (N bytes)", an OS error, a changed file). Clears the error; any thread may call it at any
 * time. */
TAVRIK_API int32_t tavrik_summarize_input_segment(const tavrik_input* input, uint64_t start,
                                                  uint64_t end, const tavrik_record_rule* rule,
                                                  uint8_t* out, size_t capacity, size_t* out_size);

/* Composes the summaries of `count` segments that tile the data in order (summaries[k] is
 * sizes[k] bytes; the first starts at offset 0, each starts where the one before it ends, the
 * last ends the data) and writes one range per segment to out_ranges[0 .. count): range k runs
 * from the first record end at or after segment k's start (the data's start counting as one,
 * so range 0 starts at 0) to range k + 1's start, the last to the end of the data. A range is
 * empty when no record ends in its segment (a record longer than the segment). These are the
 * record ends one reading of the whole data finds: parsing every range gives every record once.
 * Returns 0, or -1 with nothing written: the rule's messages, "segment summaries need a CSV
 * rule", "count must be > 0", "summaries is null", "sizes is null", "out_ranges is null",
 * "out_capacity is smaller than count", "segment summary K is null", then for the first faulty
 * summary K (kind ARGUMENT): "segment summary K is not a segment summary (wrong magic)",
 * "... is truncated (N bytes)", "... has format version V; this library reads version 1",
 * "... has N bytes past its end", "... is corrupt (...)", "... was made under a different rule",
 * "... starts at X, not at Y (where the one before it ends)", "... ends the data but is not the
 * last", "... is the last but does not end the data". Data that ends inside a quoted field fails
 * as tavrik_plan() does: "range planning failed: unterminated quoted field: the quote at offset
 * N never closes", kind TAVRIK_ERROR_UNTERMINATED_QUOTE, N from tavrik_last_error_offset().
 * Reads the summaries only during the call. Clears the error; any thread may call it at any
 * time. */
TAVRIK_API int32_t tavrik_compose_segments(const tavrik_record_rule* rule,
                                           const uint8_t* const* summaries, const size_t* sizes,
                                           size_t count, ByteRange* out_ranges,
                                           size_t out_capacity);

/* ------------------------------------------------------------------------------------------
 * Compressed inputs (ABI 1.10): record-aligned ranges of the DECOMPRESSED data of a gzip
 * (one member, concatenated members, pigz output, BGZF), zstd, xz or bzip2 input, each range
 * decompressed alone from a start point before it.
 *
 * The functions above work on a file's bytes as they are; these work on what the file
 * decompresses to. Offsets here are decompressed offsets, and a rule applies exactly as on the
 * decompressed file: tavrik_index_plan() gives the ranges tavrik_plan() gives for the
 * decompressed file, and tavrik_index_count_records() its count.
 *
 * An index says where decompression can start (its start points) and is found from the
 * format's own structure where it has one: BGZF block headers (nothing is decompressed), gzip
 * members, zstd frames (with the sizes pzstd's skippable frames or a seek table give; a frame
 * without its content size is decoded once to learn it), xz blocks (from the index at the end
 * of each stream), bzip2 blocks (found by their bit-aligned block magic and decoded once to
 * learn their sizes). A single-member gzip stream is decoded once, saving a checkpoint every
 * `spacing` decompressed bytes: the compressed bit offset of a deflate block, the decompressed
 * offset and the 32 KiB of output before it (stored compressed). A zstd file of one large frame
 * has one start point: it is planned exactly, but every range is decompressed from the frame's
 * start.
 *
 * The library writes no files: tavrik_index_save() gives the index as bytes and
 * tavrik_index_load() takes them back. The saved form has a magic, a format version, a checksum
 * and the input's identity (its compressed size, and for a path or descriptor its mtime, ctime,
 * inode and device); it is refused for any other input (TAVRIK_ERROR_STALE_INDEX).
 *
 * Failures of compressed data have their own kinds, and tavrik_last_error_offset() gives the
 * compressed byte offset where the data stops making sense. A call never returns a partial
 * result with status 0: a read that covers a whole gzip member checks its CRC-32 and size, and
 * data that ends inside a member, frame, block or stream is TRUNCATED_DATA.
 *
 * Threads: an index may be used by several threads at once (plan, count, readers); readers and
 * decoders are used by one thread at a time each.
 * ------------------------------------------------------------------------------------------ */
#define TAVRIK_ERROR_CORRUPT_DATA 9        /* compressed data that does not decode (CRC, size) */
#define TAVRIK_ERROR_TRUNCATED_DATA 10     /* compressed data that ends early */
#define TAVRIK_ERROR_UNSUPPORTED_FORMAT 11 /* a compression format this build cannot read */
#define TAVRIK_ERROR_STALE_INDEX 12        /* an index made from other data, or not an index */
#define TAVRIK_ERROR_STOPPED 13            /* a callback of the caller's asked to stop (ABI 1.11) */

/* Compression formats. Bit k of tavrik_compressed_formats() is set when this build reads
 * format k. */
#define TAVRIK_FORMAT_NONE 0u
#define TAVRIK_FORMAT_GZIP 1u /* one member, concatenated members, pigz output, BGZF */
#define TAVRIK_FORMAT_ZSTD 2u
#define TAVRIK_FORMAT_XZ 3u
#define TAVRIK_FORMAT_BZIP2 4u
#define TAVRIK_FORMAT_AUTO 255u /* by the magic bytes */

/* The formats this build reads: bit (1u << TAVRIK_FORMAT_GZIP) and so on. A build without a
 * codec library refuses that format with TAVRIK_ERROR_UNSUPPORTED_FORMAT and a message naming
 * it. Never fails, touches no state. */
TAVRIK_API uint32_t tavrik_compressed_formats(void);

/* Reads the first bytes of the input and writes its format to *out_format by the magic bytes:
 * gzip 1f 8b, zstd 28 b5 2f fd (or a skippable frame 5? 2a 4d 18 first), xz fd 37 7a 58 5a 00,
 * bzip2 "BZh" and a level digit; TAVRIK_FORMAT_NONE for anything else (an empty input too).
 * Detects formats this build cannot read as well. Returns 0, or -1: the input's messages as for
 * tavrik_plan(), "out_format is null", or a failure to open or read it. Clears the error. */
TAVRIK_API int32_t tavrik_detect_format(const tavrik_input* input, uint32_t* out_format);

/* An index of a compressed input. Opaque; may be used by several threads at once. */
typedef struct tavrik_index tavrik_index;

/* Builds the index of the input. format: TAVRIK_FORMAT_AUTO (by the magic) or the one
 * expected (another format is CORRUPT_DATA); spacing: decompressed bytes between the
 * checkpoints of a single gzip member (0: 8 MiB; at least 65536), and start points closer
 * than spacing / 16 are dropped (BGZF blocks, tiny frames); threads as
 * tavrik_record_rule.threads (0: the available cores). gzip data decoded on several threads is
 * held whole for that pass: a path or descriptor in mode TAVRIK_SOURCE_MMAP or _WINDOWED is
 * mapped for it (see SIGBUS above); in mode _PREAD, and from a reader, it is read into memory
 * (up to 4 GiB; larger data is decoded on one thread). Returns NULL on failure: the input's
 * messages, "input is not compressed" (kind ARGUMENT) for data of no known format,
 * UNSUPPORTED_FORMAT, CORRUPT_DATA, TRUNCATED_DATA, or a read failure. Clears the error. */
TAVRIK_API tavrik_index* tavrik_index_build(const tavrik_input* input, uint32_t format,
                                            uint64_t spacing, uint32_t threads);

/* Receives decompressed bytes: data[0 .. len) at decompressed offset decompressed_offset. The
 * bytes are valid during the call only. Returns 0 to go on, anything else to stop. */
typedef int32_t (*tavrik_write_fn)(void* context, uint64_t decompressed_offset, const uint8_t* data,
                                   size_t len);

/* Builds the index as tavrik_index_build() does and hands every decompressed byte of the input
 * to write_fn, in order, exactly once (ABI 1.11): the first read of a file and its index in one
 * pass. Calls come from the calling thread, one after another, each piece following the last
 * (a gzip file decoded to find its checkpoints is decoded once; other inputs are read from
 * their start points after the index is made). The library keeps neither pointer after the
 * call. Returns NULL on failure: the failures of tavrik_index_build(), "write_fn is null",
 * or kind STOPPED, "stopped by the caller at decompressed offset N", when write_fn returned
 * non-zero; bytes already handed on stay handed on. A failure of the data (CORRUPT_DATA,
 * TRUNCATED_DATA) can come after many bytes were handed on: they are then not to be trusted
 * as a whole. Clears the error. */
TAVRIK_API tavrik_index* tavrik_index_build_streaming(const tavrik_input* input, uint32_t format,
                                                      uint64_t spacing, uint32_t threads,
                                                      tavrik_write_fn write_fn, void* context);

/* Takes back an index saved by tavrik_index_save() for this input. Returns NULL on failure:
 * the input's messages, "data is null", or kind STALE_INDEX: "not an index (wrong magic)",
 * "index has format version V; this library reads version 1", "index is truncated",
 * "index is corrupt (checksum)", "index is stale: the input's size (or mtime, ctime, inode,
 * device) differs". Clears the error. */
TAVRIK_API tavrik_index* tavrik_index_load(const tavrik_input* input, const uint8_t* data,
                                           size_t size);

/* Writes the saved form to out[0 .. *out_size) and returns 0; -2 with *out_size set and no
 * error when capacity is too small (out may be NULL with capacity 0 to ask for the size);
 * -1 on failure ("index is null", "out_size is null", "out is null with non-zero capacity").
 * Clears the error. */
TAVRIK_API int32_t tavrik_index_save(const tavrik_index* index, uint8_t* out, size_t capacity,
                                     size_t* out_size);

/* Releases the index. NULL is accepted and ignored. Leaves the error alone. */
TAVRIK_API void tavrik_index_free(tavrik_index* index);

/* How the start points of an index were found. */
#define TAVRIK_STRUCTURE_CHECKPOINTS 0u /* decoded once: gzip checkpoints with windows */
#define TAVRIK_STRUCTURE_BLOCKS 1u      /* BGZF blocks, xz blocks, bzip2 blocks */
#define TAVRIK_STRUCTURE_MEMBERS 2u     /* gzip members, zstd frames */
#define TAVRIK_STRUCTURE_SINGLE 3u      /* one start point only (a single large zstd frame) */

/* What an index holds. Set struct_size to sizeof(tavrik_index_info). */
typedef struct tavrik_index_info {
    size_t struct_size;
    uint32_t format;            /* TAVRIK_FORMAT_* */
    uint32_t structure;         /* TAVRIK_STRUCTURE_* */
    uint64_t compressed_size;   /* bytes of the input */
    uint64_t decompressed_size; /* bytes it decompresses to */
    uint64_t start_points;      /* independent start points (checkpoints, blocks, frames) */
    uint64_t spacing;           /* the checkpoint spacing asked for */
    uint64_t saved_size;        /* bytes tavrik_index_save() writes */
} tavrik_index_info;

/* Fills *out and returns 0, or -1: "index is null", "out is null", "out.struct_size is too
 * small". Clears the error. */
TAVRIK_API int32_t tavrik_index_get_info(const tavrik_index* index, tavrik_index_info* out);

/* Plans requested_partitions record-aligned ranges of the decompressed data of the input the
 * index was built for: the ranges tavrik_plan() gives for the decompressed file with the same
 * rule. Returns 0, -2 or -1 as tavrik_plan() does, with its argument messages after "index is
 * null", and the compressed data's failures. Delimiter rules decompress only around each cut
 * (from the start point before it); CSV rules decompress everything once, the spans between
 * start points on rule.threads threads. Clears the error. */
TAVRIK_API int32_t tavrik_index_plan(const tavrik_index* index, const tavrik_input* input,
                                     size_t requested_partitions, const tavrik_record_rule* rule,
                                     ByteRange* out_ranges, size_t out_capacity, size_t* out_count);

/* Counts the records of the decompressed data as tavrik_count_records() counts those of the
 * decompressed file. Returns 0 with *out_count set, or -1. Clears the error. */
TAVRIK_API int32_t tavrik_index_count_records(const tavrik_index* index, const tavrik_input* input,
                                              const tavrik_record_rule* rule, uint64_t* out_count);

/* A self-contained checkpoint: the bytes a range reader needs to reach decompressed offset
 * `offset` without the index (what a task on another machine carries). Written to
 * out[0 .. *out_size); -2 with *out_size set when capacity is too small; -1 on failure
 * ("index is null", "out_size is null", "out is null with non-zero capacity",
 * "offset is past the end of the decompressed data"). Clears the error. */
TAVRIK_API int32_t tavrik_index_checkpoint(const tavrik_index* index, uint64_t offset, uint8_t* out,
                                           size_t capacity, size_t* out_size);

/* Streams exactly the decompressed bytes [start, end). */
typedef struct tavrik_range_reader tavrik_range_reader;

/* A reader of decompressed bytes [start, end) of the input, from a checkpoint made by
 * tavrik_index_checkpoint() for an offset at or before start (NULL: from the stream's start,
 * format by the magic; end UINT64_MAX: to the end of the data). The input is opened now and
 * kept open until the reader is freed. Returns NULL on failure: the input's messages,
 * "start is past end", "checkpoint is null with non-zero size", STALE_INDEX for a checkpoint
 * that is not one or that lies after start, UNSUPPORTED_FORMAT, or an open failure.
 * Clears the error. */
TAVRIK_API tavrik_range_reader* tavrik_range_reader_new(const tavrik_input* input,
                                                        const uint8_t* checkpoint,
                                                        size_t checkpoint_size, uint64_t start,
                                                        uint64_t end);

/* The same from the index's own start point before start. */
TAVRIK_API tavrik_range_reader* tavrik_index_range_reader(const tavrik_index* index,
                                                          const tavrik_input* input, uint64_t start,
                                                          uint64_t end);

/* Writes up to capacity next bytes of the range to buffer. Returns 0 with *out_read > 0 for
 * bytes, 0 with *out_read == 0 when the range is done (every byte was given), or -1:
 * "reader is null", "buffer is null with non-zero capacity", "out_read is null",
 * CORRUPT_DATA, TRUNCATED_DATA (data that ends before `end`, never a silent end), or a read
 * failure. After a failure the reader only fails. Clears the error. */
TAVRIK_API int32_t tavrik_range_reader_read(tavrik_range_reader* reader, uint8_t* buffer,
                                            size_t capacity, size_t* out_read);

/* Releases the reader and closes what it opened. NULL is ignored. Leaves the error alone. */
TAVRIK_API void tavrik_range_reader_free(tavrik_range_reader* reader);

/* A decoder of a compressed stream fed piece by piece (a pipe). */
typedef struct tavrik_decoder tavrik_decoder;

/* format: a TAVRIK_FORMAT_*, or AUTO to decide by the first bytes fed (data of no known
 * format then passes unchanged; TAVRIK_FORMAT_NONE always passes it unchanged). Returns NULL
 * for an unknown or unsupported format. Clears the error. */
TAVRIK_API tavrik_decoder* tavrik_decoder_new(uint32_t format);

/* Consumes input from in[0 .. in_len) (*in_used bytes) and writes decompressed output to
 * out[0 .. *out_written). Call again while it consumes or writes; in_len 0 drains what is
 * pending. Returns 0, or -1: argument messages, CORRUPT_DATA with the compressed offset (the
 * stream's offset, counting every byte fed). Concatenated members and frames are read through.
 * Clears the error. */
TAVRIK_API int32_t tavrik_decoder_feed(tavrik_decoder* decoder, const uint8_t* in, size_t in_len,
                                       size_t* in_used, uint8_t* out, size_t out_capacity,
                                       size_t* out_written);

/* Ends the stream: 0 when it ended after a whole member, frame or stream, -1 with
 * TRUNCATED_DATA when it stopped inside one (or output is still pending: drain it first).
 * Clears the error. */
TAVRIK_API int32_t tavrik_decoder_finish(tavrik_decoder* decoder);

/* The compressed format the decoder reads (TAVRIK_FORMAT_NONE while AUTO has seen too few
 * bytes to tell, or for data passed unchanged). Never fails; leaves the error alone. */
TAVRIK_API uint32_t tavrik_decoder_format(const tavrik_decoder* decoder);

TAVRIK_API void tavrik_decoder_free(tavrik_decoder* decoder);

/* ------------------------------------------------------------------------------------------
 * What this build has (ABI 1.10): the search and CSV kernels it holds, those this CPU can run
 * (a kernel runs only where the CPU has every feature it is compiled for) and those in use.
 * tavrik_capabilities() stays as it is; later libraries append fields here.
 * ------------------------------------------------------------------------------------------ */
#define TAVRIK_KERNEL_WORD 0u   /* portable code in 64-bit words: every CPU */
#define TAVRIK_KERNEL_SSE2 1u   /* x86-64 SSE2 */
#define TAVRIK_KERNEL_AVX2 2u   /* x86-64 AVX2 */
#define TAVRIK_KERNEL_AVX512 3u /* x86-64 AVX-512 (F, BW, VL) */

/* Set struct_size to sizeof(tavrik_build_info) before the call. */
typedef struct tavrik_build_info {
    size_t struct_size;
    uint32_t kernels_built;     /* bit (1u << TAVRIK_KERNEL_*) for each kernel compiled in */
    uint32_t kernels_usable;    /* the same for each this CPU can run */
    uint32_t search_kernel;     /* TAVRIK_KERNEL_* of the byte and pattern searches */
    uint32_t csv_kernel;        /* TAVRIK_KERNEL_* of the CSV readings (AVX-512 CPUs before Ice Lake
                                   search with AVX-512 and read CSV with AVX2) */
    const char* kernels_in_use; /* their name: "avx2", "avx512/csv-avx2"; a static string */
} tavrik_build_info;

/* Fills *out (the fields its struct_size covers; fields past what this library knows are
 * zeroed) and returns 0; -1 with "out is null" or "build_info.struct_size is too small". Clears
 * the error; any thread may call it at any time. */
TAVRIK_API int32_t tavrik_get_build_info(tavrik_build_info* out);

/* The name of a TAVRIK_KERNEL_* ("word", "sse2", "avx2", "avx512"), or NULL for another number.
 * A static string; never fails, touches no state. */
TAVRIK_API const char* tavrik_kernel_name(uint32_t kernel);

/* ------------------------------------------------------------------------------------------
 * Legacy functions of one source or one rule each (ABI 1.x before 1.10). They give exactly what
 * tavrik_plan(), tavrik_scan() and tavrik_partition() give for the same input and rule, and
 * cannot express an escape byte, doublequote=False or a number of threads. They stay for
 * programs written against them, and warn when used (see TAVRIK_DEPRECATED above).
 * ------------------------------------------------------------------------------------------ */

/* Plans like tavrik_plan_partition_ranges() through a descriptor that the caller has open, so
 * that the caller plans and then reads the very same file even if its path is renamed over
 * meanwhile. The descriptor must be readable; it is neither closed nor moved (only positional
 * reads and mappings are used) and may be used again afterwards. The same file rules apply:
 * only regular files, refused otherwise. Arguments and returns as tavrik_plan_partition_ranges(),
 * with "fd must be >= 0" in place of "path is null". Clears the error. */
TAVRIK_DEPRECATED("tavrik_plan() with tavrik_fd_input()")
TAVRIK_API int32_t tavrik_plan_partition_ranges_fd(int fd, size_t requested_partitions,
                                                   const uint8_t* delimiter, size_t delimiter_len,
                                                   uint32_t source_mode, size_t window_bytes,
                                                   ByteRange* out_ranges, size_t out_capacity,
                                                   size_t* out_count);

/* Plans requested_partitions record-aligned ranges of `size` bytes of data that the caller reads
 * through `read` (a remote object, a compressed store, a buffer): the same ranges as planning a
 * file of those bytes. Only the bytes around each cut point are asked for, in reads of at most
 * 1 MiB plus the delimiter length, usually one or two per cut; `context` is passed to every call
 * unchanged, on the calling thread, and never kept. Data that ends before `size` fails with
 * "range planning failed: file changed during planning".
 * Returns 0, -2 or -1 as tavrik_plan_partition_ranges() does. Argument checks, in order:
 * "read is null", "delimiter_len must be > 0", "delimiter is null",
 * "delimiter_len exceeds supported range", "out_count is null",
 * "out_ranges is null with non-zero capacity", "requested_partitions must be > 0". A failed read
 * gives "range planning failed: read failed at offset N: " and the OS description, and its
 * number through tavrik_last_os_error(). Clears the error. */
TAVRIK_DEPRECATED("tavrik_plan() with tavrik_reader_input()")
TAVRIK_API int32_t tavrik_plan_partition_ranges_reader(tavrik_read_fn read, void* context,
                                                       uint64_t size, size_t requested_partitions,
                                                       const uint8_t* delimiter,
                                                       size_t delimiter_len, ByteRange* out_ranges,
                                                       size_t out_capacity, size_t* out_count);

/* Chunking by CSV records. Returns the number of chunks, 0 for an empty file (no error) or on
 * failure: "handle is null", then the dialect's message, then an unterminated quoted field. The
 * table is replaced on success and unchanged on failure. Clears the error. */
TAVRIK_DEPRECATED("tavrik_scan() with tavrik_csv_rule()")
TAVRIK_API size_t tavrik_scan_chunks_csv(CEngineHandle* handle, size_t target_size, uint8_t quote,
                                         uint8_t separator);

/* Partitioning by CSV records, as tavrik_partition_records(). Fails, in this order, with
 * "handle is null", the dialect's message, then (for a non-empty file)
 * "requested_partitions must be > 0", then an unterminated quoted field. Clears the error. */
TAVRIK_DEPRECATED("tavrik_partition() with tavrik_csv_rule()")
TAVRIK_API size_t tavrik_partition_records_csv(CEngineHandle* handle, size_t requested_partitions,
                                               uint8_t quote, uint8_t separator);

/* Planning by CSV records for a path, a descriptor or a reader: arguments, returns and messages
 * as tavrik_plan_partition_ranges(), tavrik_plan_partition_ranges_fd() and
 * tavrik_plan_partition_ranges_reader(), with the dialect's messages in place of the delimiter's
 * and "range planning failed: unterminated quoted field: ..." for data that ends inside quotes.
 * Every mode reads the whole file once. */
TAVRIK_DEPRECATED("tavrik_plan() with tavrik_csv_rule()")
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv(const char* path, size_t requested_partitions,
                                                    uint8_t quote, uint8_t separator,
                                                    uint32_t source_mode, size_t window_bytes,
                                                    ByteRange* out_ranges, size_t out_capacity,
                                                    size_t* out_count);
TAVRIK_DEPRECATED("tavrik_plan() with tavrik_csv_rule()")
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_fd(int fd, size_t requested_partitions,
                                                       uint8_t quote, uint8_t separator,
                                                       uint32_t source_mode, size_t window_bytes,
                                                       ByteRange* out_ranges, size_t out_capacity,
                                                       size_t* out_count);
TAVRIK_DEPRECATED("tavrik_plan() with tavrik_csv_rule()")
TAVRIK_API int32_t tavrik_plan_partition_ranges_csv_reader(
    tavrik_read_fn read, void* context, uint64_t size, size_t requested_partitions, uint8_t quote,
    uint8_t separator, ByteRange* out_ranges, size_t out_capacity, size_t* out_count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVRIK_H */
