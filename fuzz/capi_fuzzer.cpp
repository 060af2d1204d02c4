// The C interface as a host drives it: a sequence of calls decoded from the input (open, scans,
// partitions, fixed chunks, chunk access, planning in every mode, free) over a file held in a
// memfd and opened through /proc/self/fd. Every return value is checked against a reference
// model, the thread's error message is checked after every call (set exactly on failure, with
// the documented text), failed calls must leave the table and the caller's output untouched,
// chunk pointers must keep showing the same bytes until the handle is freed, and every input
// must end with no descriptor or mapping left behind.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tavrik.h"

using namespace tavrik::fuzz;
using tavrik::Ranges;
using Range = tavrik::ByteRange;

namespace {

constexpr size_t kMaxFile = 4096;
// This is 2^63 - 1, the longest delimiter length that gets past the range check; 2^63 is the first
// length refused for its size.
constexpr uint64_t kMaxDelimiterLen = 9223372036854775807ULL;
// The directory does not exist either, so opening this path fails with ENOENT, the error text that
// plan() expects.
constexpr const char* kMissing = "/nonexistent-tavrik-fuzz/none";

// An in-memory file with a path, so the library can open it by name without touching a disk.
// Nothing closes fd: the two instances are function statics that last as long as the process.
struct MemFile {
    int fd = -1;
    std::string path;
    explicit MemFile(const char* name) {
        // The name shows up in /proc/self/maps for each mapping of the file, which is what
        // count_mappings_of searches for.
        fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    // Replaces the whole contents. Truncating to zero first drops the tail of a longer previous
    // input, and pwrite at offset 0 then grows the file again. No mapping of the old contents may
    // still be in use here, since reading past the end of a shrunken file through one raises
    // SIGBUS.
    void set(const std::vector<uint8_t>& bytes) const {
        if (ftruncate(fd, 0) != 0) std::abort();
        if (!bytes.empty() &&
            pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            std::abort();
    }
};

// Compares field by field, as the C struct has no operator==. The size test comes first because
// this form of std::equal takes no end for b and would read past a shorter one.
bool same(const std::vector<::ByteRange>& a, const std::vector<::ByteRange>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](const ::ByteRange& x, const ::ByteRange& y) {
                                                  return x.start == y.start && x.end == y.end;
                                              });
}

// Counts lines of the process's memory map that contain needle. One file may account for several
// lines, so only zero says that nothing is left mapped.
int count_mappings_of(const char* needle) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) std::abort();
    int n = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strstr(line, needle) != nullptr) ++n;
    std::fclose(f);
    return n;
}

// The total includes the "." and ".." entries and the descriptor opendir itself holds, so it means
// something only when compared with another call's result.
int count_fds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

// What a handle's chunk table should hold.
struct Table {
    // List reads ranges; Fixed reads chunk_size and count and computes each range on demand; Empty
    // uses none of them.
    enum Kind { Empty, List, Fixed } kind = Empty;
    Ranges ranges;
    uint64_t chunk_size = 0;
    uint64_t count = 0;

    uint64_t size() const { return kind == List ? ranges.size() : kind == Fixed ? count : 0; }
    // Needs i < size(). The last fixed chunk is cut at the end of the file: with len 10 and
    // chunk_size 4, chunk 2 starts at 8 and ends at 8 + min(4, 2) = 10. Taking the minimum before
    // adding also keeps a chunk_size near 2^64 from overflowing the sum.
    Range at(uint64_t i, uint64_t len) const {
        if (kind == List) return ranges[i];
        const uint64_t start = i * chunk_size;
        return {start, start + std::min(chunk_size, len - start)};
    }
    static Table of(Ranges r) {
        Table t;
        if (!r.empty()) {
            t.kind = List;
            t.ranges = std::move(r);
        }
        return t;
    }
};

// The model of one handle: the library's answers are compared with table and bytes. A null h marks
// a free slot, whose other fields are all at their defaults.
struct Slot {
    CEngineHandle* h = nullptr;
    const std::vector<uint8_t>* bytes = nullptr; // the file's contents as opened
    Table table;
    // One chunk pointer handed out earlier: it must keep showing these bytes until the free.
    const uint8_t* kept = nullptr;
    // Offsets of kept within bytes; meaningful only while kept is not null.
    Range kept_range{};
};

// Runs one input's call sequence over two handle slots, so that handles with different tables can
// be open side by side. Each step decodes a call, makes it, and updates or checks the slot's
// model. It holds references to the data and the files, which must outlive it.
class Session {
  public:
    Session(Input& in, const std::vector<uint8_t>& data, const MemFile& data_file,
            const MemFile& empty_file)
        : in_(in), data_(data), data_file_(data_file), empty_file_(empty_file) {}

    // Stops after 64 steps or when the input runs out, whichever is first. Closing both slots
    // afterwards is what lets the caller treat any remaining descriptor or mapping as a leak.
    void run() {
        for (int steps = 0; steps < 64 && !in_.empty(); ++steps)
            step();
        for (Slot& s : slots_)
            close(s);
    }

  private:
    // Call this directly after the library call being checked, before another call can replace the
    // thread's message.
    void expect_ok(const char* what) {
        const char* e = tavrik_last_error();
        FUZZ_CHECK(e == nullptr, std::string(what) + ": unexpected error " + (e ? e : ""));
    }
    void expect_error(const char* what, const std::string& msg) {
        const char* e = tavrik_last_error();
        FUZZ_CHECK(e != nullptr && msg == e,
                   std::string(what) + ": got " + (e ? e : "(null)") + ", want " + msg);
    }

    Slot& pick_slot() { return slots_[in_.u8() & 1]; }
    // A handle argument: occasionally null, else the slot's (which may itself be null).
    CEngineHandle* pick_handle(Slot*& slot) {
        Slot& s = pick_slot();
        // When the argument is chosen to be null, slot becomes null too. A free slot also yields a
        // null handle but leaves slot set, so callers test both slot and slot->h before using the
        // model.
        slot = (in_.u8() % 8 == 0) ? nullptr : &s;
        return slot != nullptr ? slot->h : nullptr;
    }

    // A delimiter argument pair, valid most of the time.
    struct Delim {
        // The real storage, one to three bytes. ptr and len are what the library is told, and may
        // deliberately disagree with it.
        std::vector<uint8_t> bytes;
        const uint8_t* ptr;
        uint64_t len;
    };
    Delim pick_delimiter() {
        Delim d;
        const uint8_t mode = in_.u8();
        d.bytes = in_.bytes(1 + mode % 3);
        if (d.bytes.empty()) d.bytes.push_back('\n');
        d.ptr = d.bytes.data();
        d.len = d.bytes.size();
        // Bits 4 to 6 choose the defect, and half of their values leave the pair valid. For
        // example, mode 0xA0 takes 160 % 3 + 1 = 2 bytes and reaches case 2, where bit 7 makes the
        // length 2^63 + 1.
        switch ((mode >> 4) % 8) {
        case 0:
            d.len = 0;
            break;
        case 1:
            d.ptr = nullptr;
            break;
        case 2:
            // Far longer than the buffer, so the library has to refuse the length before reading
            // the bytes.
            d.len = kMaxDelimiterLen + 1 + (mode >> 7);
            break;
        case 3:
            // Both arguments are bad here, which tests that the zero length is reported ahead of
            // the null pointer.
            d.ptr = nullptr, d.len = 0;
            break;
        default:
            break;
        }
        // ptr points into the vector's heap storage, which keeps its address when the vector is
        // moved. Copying a Delim would leave the copy's ptr aimed at the original's storage.
        return d;
    }
    // The pattern test of the pattern forms and the planner, in its order; returns the message.
    static std::optional<std::string> delimiter_error(const Delim& d) {
        // The order matters: a pair with several defects must produce the message of the first
        // test that matches.
        if (d.len == 0) return "delimiter_len must be > 0";
        if (d.ptr == nullptr) return "delimiter is null";
        if (d.len > kMaxDelimiterLen) return "delimiter_len exceeds supported range";
        return std::nullopt;
    }

    // The kept pointer is checked while its handle is still alive, since the free ends its
    // validity. Resetting the slot clears the pointer and makes a second close do nothing.
    void close(Slot& s) {
        if (s.h == nullptr) return;
        check_kept(s);
        tavrik_free(s.h);
        s = Slot{};
    }

    void check_kept(const Slot& s) {
        if (s.kept == nullptr) return;
        FUZZ_CHECK(std::memcmp(s.kept, s.bytes->data() + s.kept_range.start,
                               s.kept_range.end - s.kept_range.start) == 0,
                   "a chunk pointer changed its bytes");
    }

    // The whole table through tavrik_get_chunk (its first and last entries for long ones) and
    // the first index past it.
    void check_table(Slot& s) {
        const uint64_t n = s.table.size();
        const uint64_t len = s.bytes->size();
        for (uint64_t i = 0; i < n; ++i) {
            // Long tables are sampled at both ends: with n = 100 the loop visits 0 to 31, jumps to
            // 68 and runs to 99. As n is above 64, the jump lands beyond 32 and the test cannot
            // match twice.
            if (i == 32 && n > 64) i = n - 32;
            CChunk c{};
            FUZZ_CHECK(tavrik_get_chunk(s.h, i, &c) == 0, "get_chunk " + std::to_string(i));
            expect_ok("get_chunk");
            const Range r = s.table.at(i, len);
            FUZZ_CHECK(c.len == r.end - r.start, "chunk length");
            FUZZ_CHECK(std::memcmp(c.data, s.bytes->data() + r.start, c.len) == 0, "chunk bytes");
            // The first non-empty chunk is always kept; later ones replace it depending on how
            // much input is left, which varies the choice without consuming any. Empty chunks are
            // skipped because they have no bytes to compare later.
            if (c.len != 0 && (s.kept == nullptr || in_.remaining() % 3 == 0)) {
                s.kept = c.data;
                s.kept_range = r;
            }
        }
        // Pointing the struct at itself gives a recognisable non-null value, so any write by the
        // failing call shows up. For an empty table n is 0, so this also tests index 0.
        CChunk sentinel{reinterpret_cast<const uint8_t*>(&sentinel), 12345};
        const CChunk before = sentinel;
        FUZZ_CHECK(tavrik_get_chunk(s.h, n, &sentinel) == -1);
        expect_error("get_chunk past the end", "chunk index out of bounds");
        FUZZ_CHECK(sentinel.data == before.data && sentinel.len == before.len);
    }

    // The outcome of a table-changing call: null handle, an argument error (table unchanged),
    // or a new table.
    void after_change(const char* what, Slot* slot, size_t got,
                      const std::optional<std::string>& err, const std::optional<Table>& next) {
        // A null handle is reported ahead of any argument error, so this comes before err is
        // looked at. There is no table to check in that case.
        if (slot == nullptr || slot->h == nullptr) {
            FUZZ_CHECK(got == 0);
            expect_error(what, "handle is null");
            return;
        }
        // On an argument error the model keeps its old table, so check_table below shows that the
        // failed call left the library's table alone.
        if (err) {
            FUZZ_CHECK(got == 0);
            expect_error(what, *err);
        } else {
            // next must hold a value whenever err is empty. A count of 0 can be a valid result as
            // well as a failure, and expect_ok is what tells the two apart.
            slot->table = *next;
            FUZZ_CHECK(got == slot->table.size(), std::string(what) + " count " +
                                                      std::to_string(got) + " want " +
                                                      std::to_string(slot->table.size()));
            expect_ok(what);
        }
        // This has to follow the message checks above, because check_table ends with a
        // deliberately failing call that sets a new message.
        check_table(*slot);
        check_kept(*slot);
    }

    void step() {
        Slot* slot = nullptr;
        // One byte picks the operation. Record scans and partitions own two case labels each, so
        // they come up twice as often as the others.
        switch (in_.u8() % 13) {
        case 0: {
            Slot& s = pick_slot();
            // A handle still in the slot is freed first; overwriting it would lose the only
            // pointer to it and trip the leak checks.
            close(s);
            const bool empty = in_.u8() & 1;
            s.h = tavrik_open((empty ? empty_file_ : data_file_).path.c_str());
            FUZZ_CHECK(s.h != nullptr);
            expect_ok("open");
            s.bytes = empty ? &no_bytes_ : &data_;
            // The slot's table is still Empty, so this checks that a newly opened handle has no
            // chunks until a scan or partition fills it.
            check_table(s);
            break;
        }
        case 1:
            FUZZ_CHECK(tavrik_open(nullptr) == nullptr);
            expect_error("open", "path is null");
            break;
        case 2:
            FUZZ_CHECK(tavrik_open(kMissing) == nullptr);
            expect_error("open", "failed to open or map file");
            break;
        case 3: {
            // Freeing leaves the thread's message alone, whatever it is.
            const char* e = tavrik_last_error();
            // The text is copied so that the comparison is by content and not by pointer. A null
            // message and an empty one count as equal here.
            const std::string before = e ? e : "";
            if (in_.u8() & 1)
                tavrik_free(nullptr);
            else
                close(pick_slot());
            e = tavrik_last_error();
            FUZZ_CHECK(before == (e ? e : ""), "free touched the error message");
            FUZZ_CHECK(tavrik_abi_version() == TAVRIK_ABI_VERSION && tavrik_capabilities() == 255u);
            break;
        }
        case 4:
        case 5: {
            const bool ex = (in_.u8() & 1) != 0;
            CEngineHandle* h = pick_handle(slot);
            const uint64_t target = in_.size_like();
            // The plain form takes no delimiter, so the model is given a newline for it.
            const uint8_t d = ex ? in_.u8() : '\n';
            const size_t got =
                ex ? tavrik_scan_chunks_ex(h, target, d) : tavrik_scan_chunks(h, target);
            // No target is an error for these calls, not even 0. The reference is computed only
            // for a live handle, as a free slot has no bytes to read.
            after_change("scan_chunks", slot, got, std::nullopt,
                         slot && slot->h ? Table::of(naive_chunks(*slot->bytes, target, {d}))
                                         : Table{});
            break;
        }
        case 6: {
            CEngineHandle* h = pick_handle(slot);
            const uint64_t target = in_.size_like();
            const Delim d = pick_delimiter();
            // An odd target goes through the record-rule family, which must give the same.
            const tavrik_record_rule rule = tavrik_delimiter_rule(d.ptr, d.len);
            const size_t got = (target & 1) != 0
                                   ? tavrik_scan(h, target, &rule)
                                   : tavrik_scan_chunks_pattern(h, target, d.ptr, d.len);
            // The rule above is built from the same pointer and length, defects included, so both
            // call families must also agree on the error.
            const auto err = delimiter_error(d);
            after_change("scan_chunks_pattern", slot, got, err,
                         slot && slot->h && !err
                             ? Table::of(naive_chunks(*slot->bytes, target, d.bytes))
                             : Table{});
            break;
        }
        case 7: {
            CEngineHandle* h = pick_handle(slot);
            const uint64_t size = in_.size_like();
            const size_t got = tavrik_scan_fixed(h, size);
            Table t;
            // For an empty file t stays Empty, and the expected count is 0.
            if (slot && slot->h && !slot->bytes->empty()) {
                const uint64_t len = slot->bytes->size();
                t.kind = Table::Fixed;
                t.chunk_size = size == 0 ? 1 : size;
                // Rounds up without forming len + size - 1, which could overflow: 10 bytes in
                // chunks of 4 give 2 + 1 = 3. A size of 0 has already been treated as 1.
                t.count = len / t.chunk_size + (len % t.chunk_size != 0);
            }
            after_change("scan_fixed", slot, got, std::nullopt, t);
            break;
        }
        case 8:
        case 9: {
            const uint8_t how = in_.u8();
            const bool pattern = (how & 1) != 0;
            CEngineHandle* h = pick_handle(slot);
            const uint64_t count = in_.size_like();
            // In the byte form only d.bytes is used; its null ptr never reaches the library,
            // because the rule below takes d.bytes.data() instead.
            const Delim d = pattern ? pick_delimiter() : Delim{{in_.u8()}, nullptr, 1};
            const tavrik_record_rule rule =
                tavrik_delimiter_rule(pattern ? d.ptr : d.bytes.data(), pattern ? d.len : 1);
            const size_t got = (how & 2) != 0 ? tavrik_partition(h, count, &rule)
                               : pattern ? tavrik_partition_records_pattern(h, count, d.ptr, d.len)
                                         : tavrik_partition_records(h, count, d.bytes[0]);
            std::optional<std::string> err = pattern ? delimiter_error(d) : std::nullopt;
            const bool empty_file = slot && slot->h && slot->bytes->empty();
            // A delimiter error takes precedence over a zero count, and an empty file accepts a
            // zero count. plan() differs: there a zero count is an error for an empty file too.
            if (!err && !empty_file && count == 0) err = "requested_partitions must be > 0";
            after_change("partition_records", slot, got, err,
                         slot && slot->h && !err
                             ? Table::of(naive_partitions(*slot->bytes, count, d.bytes))
                             : Table{});
            break;
        }
        case 10: {
            CEngineHandle* h = pick_handle(slot);
            const uint8_t mode = in_.u8();
            uint64_t index = mode % 8;
            if (mode & 8) index = in_.size_like();
            // Moves the index to the end of the table or beyond: mode 17 with 5 chunks gives 1 + 5
            // = 6, and mode 16 gives 5, the first invalid index. The sum may wrap around, which
            // does no harm since the checks below use the final value.
            if (slot && slot->h && (mode & 16)) index += slot->table.size();
            CChunk out{reinterpret_cast<const uint8_t*>(&out), 777};
            const CChunk before = out;
            const bool null_out = (mode & 32) != 0 && (mode & 64) != 0;
            const int32_t got = tavrik_get_chunk(h, index, null_out ? nullptr : &out);
            // The branches follow the order in which the library must report: handle, output
            // pointer, index. Past this first one, slot is known to be non-null.
            if (h == nullptr) {
                FUZZ_CHECK(got == -1);
                expect_error("get_chunk", "handle is null");
            } else if (null_out) {
                FUZZ_CHECK(got == -1);
                expect_error("get_chunk", "out_chunk is null");
            } else if (index >= slot->table.size()) {
                FUZZ_CHECK(got == -1);
                expect_error("get_chunk", "chunk index out of bounds");
                FUZZ_CHECK(out.data == before.data && out.len == before.len);
            } else {
                FUZZ_CHECK(got == 0);
                expect_ok("get_chunk");
                const Range r = slot->table.at(index, slot->bytes->size());
                FUZZ_CHECK(out.len == r.end - r.start);
                FUZZ_CHECK(std::memcmp(out.data, slot->bytes->data() + r.start, out.len) == 0);
            }
            break;
        }
        case 11:
            plan();
            break;
        case 12:
            for (const Slot& s : slots_)
                check_kept(s);
            break;
        }
    }

    // Planning works on a path and needs no handle, so the slots are not involved. The arguments
    // are decoded first, then the expected error is worked out from them, and last the outputs are
    // compared with the model.
    void plan() {
        const uint8_t which = in_.u8();
        const char* path = nullptr;
        const std::vector<uint8_t>* bytes = &no_bytes_;
        switch (which % 8) {
        case 0:
            path = nullptr;
            break;
        case 1:
            path = kMissing;
            break;
        case 2:
            path = empty_file_.path.c_str();
            break;
        default:
            path = data_file_.path.c_str(), bytes = &data_;
            break;
        }
        const uint64_t count = in_.size_like();
        const Delim d = pick_delimiter();
        const uint8_t m = in_.u8();
        uint32_t mode = m % 3;
        // Three set bits replace the valid mode with an invalid one: m = 0x3C gives 3, and m =
        // 0x1C gives UINT32_MAX.
        if ((m & 0x1c) == 0x1c) mode = (m & 0x20) ? 3u : UINT32_MAX;
        // The values cluster around 65536, the smallest window accepted in mode 1. In modes 0 and
        // 2 even a window of 0 must not cause an error.
        static constexpr uint64_t kWindows[] = {65536, 65535, 4096,  1 << 20,
                                                70000, 0,     65537, UINT64_MAX};
        const uint64_t window = kWindows[(m >> 5) & 7];
        const uint8_t o = in_.u8();
        // The fill values make any unwanted write visible.
        std::vector<::ByteRange> out(o % 16, ::ByteRange{0xAA, 0xBB});
        ::ByteRange* out_ranges = (o & 0x10) && out.empty() ? nullptr : out.data();
        size_t capacity = out.size();
        // A null array with capacity 1 or 2 is an error, whereas null with capacity 0, as for o =
        // 0x10, is a valid way to ask only for the count. out keeps its elements and is still
        // compared afterwards.
        if ((o & 0x60) == 0x60) out_ranges = nullptr, capacity = 1 + (o >> 7);
        size_t out_count = 4242;
        const bool null_count = (o & 0x80) && (o & 0x10);
        const std::vector<::ByteRange> before = out;

        // An odd count goes through the record-rule family, which must give the same.
        const tavrik_input input = tavrik_path_input(path, mode, window);
        const tavrik_record_rule rule = tavrik_delimiter_rule(d.ptr, d.len);
        const int32_t got =
            (count & 1) != 0
                ? tavrik_plan(&input, count, &rule, out_ranges, capacity,
                              null_count ? nullptr : &out_count)
                : tavrik_plan_partition_ranges(path, count, d.ptr, d.len, mode, window, out_ranges,
                                               capacity, null_count ? nullptr : &out_count);

        // The chain mirrors the library's order of checks, so the first match names the message
        // when several arguments are bad. The missing file comes last because it is noticed only
        // on opening. Mode 0 reports a fixed text for it, and the other modes report the system's
        // error.
        std::optional<std::string> err;
        if (path == nullptr)
            err = "path is null";
        else if (auto e = delimiter_error(d))
            err = e;
        else if (null_count)
            err = "out_count is null";
        else if (out_ranges == nullptr && capacity != 0)
            err = "out_ranges is null with non-zero capacity";
        else if (count == 0)
            err = "requested_partitions must be > 0";
        else if (mode > 2)
            err = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
        else if (mode == 1 && window < 65536)
            err = "range planning failed: window_bytes must be at least 64 KiB";
        else if (path == std::string(kMissing) && mode == 0)
            err = "range planning failed: failed to open or map file";
        else if (path == std::string(kMissing))
            err = "range planning failed: " + std::string(std::strerror(ENOENT)) + " (os error 2)";
        if (err) {
            FUZZ_CHECK(got == -1, "plan returned " + std::to_string(got) + ", want -1 " + *err);
            expect_error("plan", *err);
            FUZZ_CHECK(out_count == 4242, "plan wrote out_count on failure");
            FUZZ_CHECK(same(out, before), "plan wrote out_ranges on failure");
            return;
        }
        const Ranges want = naive_partitions(*bytes, count, d.bytes);
        // out_count must be right even when the array is too small, so that the caller can learn
        // the size it needs.
        FUZZ_CHECK(out_count == want.size(),
                   "plan count " + std::to_string(out_count) + " want " + describe(want));
        // Checked before the capacity test because -2 is not treated as a failure: it must leave
        // no error message.
        expect_ok("plan");
        if (want.size() > capacity) {
            FUZZ_CHECK(got == -2);
            FUZZ_CHECK(same(out, before), "plan wrote out_ranges with too small an array");
            return;
        }
        FUZZ_CHECK(got == 0, "plan returned " + std::to_string(got));
        for (size_t i = 0; i < out.size(); ++i) {
            // Entries beyond the planned ranges must still hold their fill values.
            const Range w = i < want.size() ? want[i] : Range{before[i].start, before[i].end};
            FUZZ_CHECK(out[i].start == w.start && out[i].end == w.end,
                       "plan range " + std::to_string(i) + " want " + describe(want));
        }
    }

    Input& in_;
    const std::vector<uint8_t>& data_;
    const MemFile& data_file_;
    const MemFile& empty_file_;
    // Stands for the empty file's contents. Slots point at this member, so a Session must stay
    // where it was constructed.
    const std::vector<uint8_t> no_bytes_;
    std::array<Slot, 2> slots_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both files are created on the first input, before descriptors are counted, so they appear in
    // both counts and never look like a leak.
    static const MemFile data_file("tavrik-fuzz-data");
    static const MemFile empty_file("tavrik-fuzz-empty");
    Input in(data, size);
    // The first two bytes set the file size, from 0 to 4096: a value of 5000 gives 5000 % 4097 =
    // 903. What follows the file's bytes drives the session.
    const std::vector<uint8_t> bytes = in.bytes(in.u16() % (kMaxFile + 1));
    data_file.set(bytes);
    const int fds_before = count_fds();
    {
        Session session(in, bytes, data_file, empty_file);
        session.run();
    }
    FUZZ_CHECK(count_fds() == fds_before, "descriptor leaked");
    // The text is the common prefix of both memfd names. The fuzzer never maps these files itself,
    // so any match comes from a mapping the library left behind.
    FUZZ_CHECK(count_mappings_of("tavrik-fuzz-") == 0, "mapping leaked");
    return 0;
}
