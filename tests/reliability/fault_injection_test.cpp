// Fault injection at every system call and every allocation of every entry point.
//
// For each entry point and each k, the k-th system call fails (EIO, ENOMEM, EMFILE, EINTR, or a
// pread that returns less than asked), or the k-th allocation throws std::bad_alloc, first once
// and then persistently from k on; k grows until the call makes fewer than k such calls. Every
// run must end with the documented failure value and message, or with exactly the fault-free
// result where the fault is harmless (a failed madvise, munmap or close; a retried open; a short
// read that is completed by the next one). A failed call must leave the handle's chunk table as
// it was, and no run may leave a descriptor, a mapping or an allocation behind.
//
// This program replaces the global operator new, which is why it is not part of tavrik_tests.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/syscalls.h"
#include "support/test_files.h"
#include "tavrik.h"

// ---------------------------------------------------------------------------------------------
// Allocation accounting and failure. Each block carries a header that says whether it was
// allocated while a case ran, so that what the library still holds afterwards is counted exactly,
// apart from the test's and gtest's own allocations. State is per thread: only the test's own
// thread arms it.
namespace {

struct alignas(16) BlockHeader {
    uint64_t tracked;
    uint64_t unused;
};

struct AllocFault {
    bool armed = false;
    bool persistent = false;
    long k = 0;
    long seen = 0;
    long injected = 0;
};

thread_local AllocFault t_alloc;
thread_local bool t_tracking = false;
thread_local long t_tracked_live = 0; // blocks allocated during a case and not yet released

void* allocate(std::size_t n) {
    AllocFault& f = t_alloc;
    if (f.armed) {
        ++f.seen;
        if (f.seen == f.k || (f.persistent && f.seen > f.k)) {
            ++f.injected;
            throw std::bad_alloc();
        }
    }
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
    if (h == nullptr) throw std::bad_alloc();
    h->tracked = t_tracking;
    if (t_tracking) ++t_tracked_live;
    return h + 1;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    BlockHeader* h = static_cast<BlockHeader*>(p) - 1;
    if (h->tracked) --t_tracked_live;
    std::free(h);
}

} // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

// ---------------------------------------------------------------------------------------------
// System-call failure through the library's table of system calls.
namespace {

using tavrik::sys::Calls;

enum Call {
    kOpen,
    kLseek,
    kFstat,
    kMmap,
    kMunmap,
    kMadvise,
    kPread,
    kClose,
    kFstatfs,
    kDup,
    kCallKinds
};
const char* const kCallNames[] = {"open",    "lseek", "fstat", "mmap",    "munmap",
                                  "madvise", "pread", "close", "fstatfs", "dup"};

struct SysFault {
    bool armed = false;
    bool persistent = false;
    long k = 0;
    int err = 0;   // errno to inject, or 0 for a short read
    long seen = 0; // calls that the fault targets
    long injected = 0;
    int first = kCallKinds;           // kind of the first injected failure
    int first_effective = kCallKinds; // the first whose failure the library does not ignore
    long eintr_in_a_row = 0;          // bounds a caller that retries EINTR forever
};

SysFault g_sys;

bool short_reads() {
    return g_sys.err == 0;
}

// Whether this call fails. Short reads target pread only; errno faults target every call.
bool inject(Call c) {
    SysFault& f = g_sys;
    if (!f.armed || (short_reads() && c != kPread)) return false;
    ++f.seen;
    if (!(f.seen == f.k || (f.persistent && f.seen > f.k))) return false;
    if (f.err == EINTR && ++f.eintr_in_a_row > 100) return false;
    ++f.injected;
    if (f.first == kCallKinds) f.first = c;
    // Results of releases and advice are ignored, and the file system type only refines the
    // checks, so a failing fstatfs does not stop anything either.
    const bool ignored = c == kMunmap || c == kClose || c == kMadvise || c == kFstatfs;
    if (!ignored && f.first_effective == kCallKinds) f.first_effective = c;
    return true;
}

template <class T> T fail_with(T value) {
    errno = g_sys.err;
    return value;
}

const Calls& real() {
    return tavrik::sys::real_calls();
}

int f_open(const char* path, int flags) {
    return inject(kOpen) ? fail_with(-1) : real().open(path, flags);
}
off_t f_lseek(int fd, off_t off, int whence) {
    return inject(kLseek) ? fail_with(off_t{-1}) : real().lseek(fd, off, whence);
}
int f_fstat(int fd, struct stat* st) {
    return inject(kFstat) ? fail_with(-1) : real().fstat(fd, st);
}
void* f_mmap(void* a, size_t n, int prot, int flags, int fd, off_t off) {
    return inject(kMmap) ? fail_with(MAP_FAILED) : real().mmap(a, n, prot, flags, fd, off);
}
// munmap and close release their resource and then report failure, as close does on EINTR:
// the library must ignore the result, and the test must not leak through its own injection.
int f_munmap(void* a, size_t n) {
    const int r = real().munmap(a, n);
    return inject(kMunmap) ? fail_with(-1) : r;
}
int f_madvise(void* a, size_t n, int advice) {
    return inject(kMadvise) ? fail_with(-1) : real().madvise(a, n, advice);
}
ssize_t f_pread(int fd, void* buf, size_t n, off_t off) {
    if (!inject(kPread)) return real().pread(fd, buf, n, off);
    if (short_reads()) return real().pread(fd, buf, n > 1 ? n / 2 : n, off);
    return fail_with(ssize_t{-1});
}
int f_close(int fd) {
    const int r = real().close(fd);
    return inject(kClose) ? fail_with(-1) : r;
}
int f_fstatfs(int fd, struct statfs* st) {
    return inject(kFstatfs) ? fail_with(-1) : real().fstatfs(fd, st);
}
int f_dup(int fd) {
    return inject(kDup) ? fail_with(-1) : real().dup_cloexec(fd);
}

// Ends injection; each scenario calls it right after the library call, before it builds the
// strings of its outcome.
void stop_faults() {
    g_sys.armed = false;
    t_alloc.armed = false;
    t_tracking = false;
}

// ---------------------------------------------------------------------------------------------

std::string os_text(int e) {
    return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

std::string error_text() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "";
}

// What a run of an entry point produced: its result summarised as text, the error message, and
// the handle's table afterwards (empty for calls without a handle).
struct Outcome {
    std::string result;
    std::string error;
    std::string table;
};

// The documented failure of a system-call fault, or nullopt where the call must succeed anyway.
using SysExpectation = std::function<std::optional<std::string>(const SysFault&)>;

struct Scenario {
    std::string name;
    std::string guard;          // the guard name in "internal error: out of memory in ..."
    std::string failure_result; // the result text of a failed call
    std::function<void()> prepare;
    std::function<Outcome()> run;
    SysExpectation on_sys_fault;
    std::function<std::string()> table; // snapshot of the handle's table, or empty
    std::function<void()> reset;        // brings the handle back to its prepared table
};

std::string snapshot(const CEngineHandle* h) {
    std::string s;
    for (size_t i = 0;; ++i) {
        CChunk c{};
        if (tavrik_get_chunk(h, i, &c) != 0) break;
        s +=
            std::to_string(reinterpret_cast<uintptr_t>(c.data)) + "+" + std::to_string(c.len) + ";";
    }
    return s;
}

class FaultInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string data;
        for (int i = 0; i < 400; ++i)
            data += "record " + std::to_string(i * 7919 % 1000) + "\r\n";
        data_path_ = dir_.write("data.csv", data);
        std::string big;
        while (big.size() < (1200u << 10))
            big += data;
        big_path_ = dir_.write("big.csv", big);
        empty_path_ = dir_.write("empty.csv", "");
        missing_path_ = dir_.path() + "/missing.csv";
        tavrik::sys::calls() = Calls{f_open,    f_lseek, f_fstat, f_mmap,    f_munmap,
                                     f_madvise, f_pread, f_close, f_fstatfs, f_dup};
    }
    void TearDown() override {
        tavrik::sys::calls() = real();
        std::printf("[   INFO   ] %ld fault-injection cases\n", cases_);
    }

    // Runs one case; returns false when the fault was never reached (k is past the last call).
    bool run_case(const Scenario& s, const Outcome& clean, const std::string& what) {
        s.prepare();
        const std::string table_before = s.table ? s.table() : "";
        const int fds = tavrik::test::count_open_fds();
        const int maps = tavrik::test::count_mappings_of(dir_.path());
        t_tracked_live = 0;

        bool reached = false;
        {
            g_sys.armed = g_sys.k != 0;
            t_alloc.armed = t_alloc.k != 0;
            t_tracking = true;
            const Outcome got = s.run();
            stop_faults();
            reached = g_sys.injected != 0 || t_alloc.injected != 0;

            std::optional<std::string> want_error;
            if (t_alloc.injected != 0)
                want_error = "internal error: out of memory in " + s.guard;
            else if (g_sys.injected != 0)
                want_error = s.on_sys_fault(g_sys);

            SCOPED_TRACE(s.name + ", " + what +
                         (g_sys.injected != 0
                              ? std::string(", first failed call: ") + kCallNames[g_sys.first]
                              : std::string()));
            if (want_error) {
                EXPECT_EQ(got.error, *want_error);
                EXPECT_EQ(got.result, s.failure_result);
                EXPECT_EQ(got.table, table_before) << "a failed call changed the table";
            } else {
                EXPECT_EQ(got.error, "");
                EXPECT_EQ(got.result, clean.result);
                EXPECT_EQ(got.table, clean.table);
            }
        }
        if (s.reset) s.reset();
        EXPECT_EQ(t_tracked_live, 0) << s.name << " " << what << ": allocations leaked";
        EXPECT_EQ(tavrik::test::count_open_fds(), fds)
            << s.name << " " << what << ": descriptors leaked";
        EXPECT_EQ(tavrik::test::count_mappings_of(dir_.path()), maps)
            << s.name << " " << what << ": mappings leaked";
        if (reached) ++cases_;
        return reached;
    }

    // Every k, once and persistently, for every kind of fault.
    void exercise(const Scenario& s) {
        s.prepare();
        const Outcome clean = s.run();
        ASSERT_EQ(clean.error, "") << s.name << " fails without faults";
        if (s.reset) s.reset();

        for (bool persistent : {false, true}) {
            for (long k = 1;; ++k) {
                t_alloc = AllocFault{false, persistent, k};
                const bool reached = run_case(s, clean, "allocation " + std::to_string(k));
                t_alloc = AllocFault{};
                if (!reached) break;
            }
            for (int err : {EIO, ENOMEM, EMFILE, EINTR, 0}) {
                for (long k = 1;; ++k) {
                    g_sys = SysFault{};
                    g_sys.persistent = persistent;
                    g_sys.k = k;
                    g_sys.err = err;
                    const bool reached = run_case(
                        s, clean,
                        std::string(err == 0 ? "short read" : std::strerror(err)) + " at call " +
                            std::to_string(k) + (persistent ? " on" : " once"));
                    g_sys = SysFault{};
                    if (!reached || ::testing::Test::HasFailure()) break;
                }
            }
        }
    }

    // A scenario over a handle opened outside the injection, whose table starts as fixed chunks.
    Scenario on_handle(const std::string& name, const std::string& guard,
                       std::function<size_t(CEngineHandle*)> call, bool big = false) {
        Scenario s;
        s.name = name;
        s.guard = guard;
        s.failure_result = "0";
        CEngineHandle* const* h = big ? &big_handle_ : &handle_;
        s.prepare = [this] {
            if (handle_ == nullptr) handle_ = tavrik_open(data_path_.c_str());
            if (big_handle_ == nullptr) big_handle_ = tavrik_open(big_path_.c_str());
            tavrik_scan_fixed(handle_, 1000);
            tavrik_scan_fixed(big_handle_, 1000);
        };
        s.run = [h, call] {
            const size_t r = call(*h);
            stop_faults();
            Outcome o;
            o.result = std::to_string(r);
            o.error = error_text();
            o.table = snapshot(*h);
            return o;
        };
        // These calls make no system calls at all; any that they did make must not fail them.
        s.on_sys_fault = [](const SysFault&) { return std::nullopt; };
        s.table = [h] { return snapshot(*h); };
        s.reset = [h] { tavrik_scan_fixed(*h, 1000); };
        return s;
    }

    Scenario plan(uint32_t mode) {
        Scenario s;
        s.name = "tavrik_plan_partition_ranges mode " + std::to_string(mode);
        s.guard = "tavrik_plan_partition_ranges";
        s.failure_result = "-1 count 4242 []";
        s.prepare = [] {};
        s.run = [this, mode] {
            ByteRange out[16] = {};
            size_t count = 4242;
            static const uint8_t crlf[] = {'\r', '\n'};
            const int32_t r = tavrik_plan_partition_ranges(data_path_.c_str(), 5, crlf, 2, mode,
                                                           65536, out, 16, &count);
            stop_faults();
            Outcome o;
            o.result = std::to_string(r) + " count " + std::to_string(count) + " [";
            for (size_t i = 0; r == 0 && i < count; ++i)
                o.result += std::to_string(out[i].start) + "-" + std::to_string(out[i].end) + " ";
            o.result += "]";
            o.error = error_text();
            return o;
        };
        s.on_sys_fault = [mode](const SysFault& f) -> std::optional<std::string> {
            const std::string prefix = "range planning failed: ";
            const int c = f.first_effective;
            if (c == kCallKinds) return std::nullopt;
            if (c == kPread && f.err == 0) return std::nullopt; // completed
            // The whole-file mode words every failure to open, size or map as tavrik_open().
            if (mode == TAVRIK_SOURCE_MMAP && c != kPread)
                return prefix + "failed to open or map file";
            return prefix + os_text(f.err);
        };
        return s;
    }

    void TearDownHandle() {
        tavrik_free(handle_);
        tavrik_free(big_handle_);
        handle_ = big_handle_ = nullptr;
    }

    tavrik::test::TempDir dir_;
    std::string data_path_;
    std::string big_path_;
    std::string empty_path_;
    std::string missing_path_;
    CEngineHandle* handle_ = nullptr;
    CEngineHandle* big_handle_ = nullptr; // over 1 MiB: large scans may read instead of map
    long cases_ = 0;
};

TEST_F(FaultInjection, OpenAndFree) {
    for (const std::string* path : {&data_path_, &empty_path_}) {
        Scenario s;
        s.name = "tavrik_open " + *path;
        s.guard = "tavrik_open";
        s.failure_result = "null";
        s.prepare = [] {};
        s.run = [path] {
            // The free runs under injection too; it leaves the error message alone.
            CEngineHandle* h = tavrik_open(path->c_str());
            tavrik_free(h);
            stop_faults();
            return Outcome{h != nullptr ? "handle" : "null", error_text(), ""};
        };
        s.on_sys_fault = [](const SysFault& f) -> std::optional<std::string> {
            if (f.first_effective == kCallKinds) return std::nullopt;
            return "failed to open or map file";
        };
        exercise(s);
    }
}

TEST_F(FaultInjection, ScansAndPartitions) {
    static const uint8_t crlf[] = {'\r', '\n'};
    const std::vector<Scenario> scenarios = {
        on_handle("tavrik_scan_chunks", "tavrik_scan_chunks",
                  [](CEngineHandle* h) { return tavrik_scan_chunks(h, 100); }),
        on_handle(
            "tavrik_scan_chunks over 1 MiB", "tavrik_scan_chunks",
            [](CEngineHandle* h) { return tavrik_scan_chunks(h, 100); }, true),
        on_handle("tavrik_scan_chunks_ex", "tavrik_scan_chunks",
                  [](CEngineHandle* h) { return tavrik_scan_chunks_ex(h, 1, '\n'); }),
        on_handle("tavrik_scan_chunks_pattern", "tavrik_scan_chunks_pattern",
                  [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 50, crlf, 2); }),
        on_handle("tavrik_partition_records", "tavrik_partition_records",
                  [](CEngineHandle* h) { return tavrik_partition_records(h, 7, '\n'); }),
        on_handle(
            "tavrik_partition_records_pattern", "tavrik_partition_records_pattern",
            [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 1000, crlf, 2); }),
        on_handle("tavrik_scan_fixed", "tavrik_scan_fixed",
                  [](CEngineHandle* h) { return tavrik_scan_fixed(h, 3); }),
        on_handle("tavrik_get_chunk", "tavrik_get_chunk",
                  [](CEngineHandle* h) {
                      CChunk c{};
                      return static_cast<size_t>(tavrik_get_chunk(h, 2, &c) + 1);
                  }),
    };
    for (const Scenario& s : scenarios) {
        exercise(s);
        if (HasFailure()) break;
    }
    TearDownHandle();
}

// Record ends of a stream whose delimiter straddles its pieces. A failed feed must change
// nothing: fed again once the faults stop, the reading ends exactly as a clean one.
TEST_F(FaultInjection, StreamingRecordEnds) {
    static const uint8_t sep[] = {'\r', '\n', '\r', '\n'};
    static tavrik_record_ends* ends = nullptr;
    // Nothing here allocates while faults are armed but the library.
    auto read_all = []() -> Outcome {
        Outcome o;
        uint64_t all[16];
        size_t n = 0;
        // The first piece ends a record and then holds bytes back; the second completes a
        // delimiter from held bytes.
        for (const char* piece : {"ab\r\n\r\nx\r\n", "\r\n", "ef\r", "\n\r\n"}) {
            const auto* p = reinterpret_cast<const uint8_t*>(piece);
            const size_t len = std::strlen(piece);
            size_t found = 0, consumed = 0;
            if (tavrik_record_ends_feed(ends, p, len, all + n, 4, &found, &consumed) != 0) {
                stop_faults();
                if (o.error.empty()) o.error = error_text();
                EXPECT_EQ(tavrik_record_ends_feed(ends, p, len, all + n, 4, &found, &consumed), 0);
            }
            n += found;
        }
        stop_faults();
        tavrik_record_ends_free(ends);
        ends = nullptr;
        for (size_t i = 0; i < n; ++i)
            o.result += std::to_string(all[i]) + " ";
        return o;
    };
    const tavrik_record_rule rule = tavrik_delimiter_rule(sep, 4);
    Scenario created;
    created.name = "tavrik_record_ends_new";
    created.guard = "tavrik_record_ends_new";
    created.failure_result = "null";
    created.prepare = [] {};
    created.run = [rule] {
        tavrik_record_ends* e = tavrik_record_ends_new(&rule);
        stop_faults();
        const Outcome o{e != nullptr ? "object" : "null", error_text(), ""};
        tavrik_record_ends_free(e);
        return o;
    };
    created.on_sys_fault = [](const SysFault&) { return std::nullopt; };
    exercise(created);

    Scenario fed;
    fed.name = "tavrik_record_ends_feed";
    fed.guard = "tavrik_record_ends_feed";
    fed.failure_result = "6 11 17 ";
    fed.prepare = [rule] { ends = tavrik_record_ends_new(&rule); };
    fed.run = read_all;
    fed.on_sys_fault = [](const SysFault&) { return std::nullopt; };
    exercise(fed);
}

TEST_F(FaultInjection, PlanInEveryMode) {
    for (uint32_t mode : {0u, 1u, 2u}) {
        exercise(plan(mode));
        if (HasFailure()) break;
    }
}

} // namespace
