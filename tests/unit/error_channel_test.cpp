// The per-thread error channel and the call guard.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "ffi/guard.h"
#include "ffi/last_error.h"
#include "support/test_files.h"
#include "tavrik.h"

namespace tavrik {
namespace {

// Turns null, which stands for no error, into "<null>", so that the result is a valid string that
// can be compared.
std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

TEST(ErrorChannel, FreshThreadHasNoError) {
    std::string seen;
    // The join comes before the string is read, so the two threads never touch it at the same
    // time.
    std::thread([&] { seen = last_error(); }).join();
    EXPECT_EQ(seen, "<null>");
}

TEST(ErrorChannel, MessagesAreCutAt255Bytes) {
    // At 300 bytes the message loses its last 45. The 255-byte message further down is the longest
    // that is kept whole.
    const std::string long_message(300, 'x');
    set_error(long_message);
    EXPECT_EQ(last_error(), std::string(255, 'x'));
    set_error(std::string(255, 'y'));
    EXPECT_EQ(last_error(), std::string(255, 'y'));
    set_error("short");
    EXPECT_EQ(last_error(), "short"); // no tail of the longer message shows
    // An empty message clears the channel, and the getter then returns null, not a pointer to an
    // empty string.
    set_error("", 0);
    EXPECT_EQ(tavrik_last_error(), nullptr);
}

// Separates calls that leave the message alone (reading it, freeing null, asking for version or
// capabilities) from a guarded call, which clears it on success.
TEST(ErrorChannel, PersistsUntilTheNextGuardedCall) {
    EXPECT_EQ(tavrik_open(nullptr), nullptr);
    // Kept across the later calls to show that the pointer refers to the thread's buffer itself.
    // Callers that need the text after another guarded call must copy it.
    const char* p = tavrik_last_error();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "path is null");
    EXPECT_STREQ(tavrik_last_error(), "path is null"); // reading does not clear
    tavrik_free(nullptr);
    (void)tavrik_abi_version();
    (void)tavrik_capabilities();
    EXPECT_EQ(last_error(), "path is null");

    test::TempDir dir;
    // The temporary path string lives until the end of the full expression, so its c_str() stays
    // valid during the call.
    CEngineHandle* h = tavrik_open(dir.write("f", "abc\n").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tavrik_last_error(), nullptr);
    EXPECT_STREQ(p, ""); // the old pointer shows the cleared buffer
    tavrik_free(h);
}

// The main thread sets its message first. The new thread must start without one, and its own
// failure must not replace the main thread's text.
TEST(ErrorChannel, EachThreadSeesOnlyItsOwnMessage) {
    set_error("main thread message");
    std::string other_before, other_after;
    std::thread([&] {
        other_before = last_error();
        (void)tavrik_scan_fixed(nullptr, 1);
        other_after = last_error();
    }).join();
    EXPECT_EQ(other_before, "<null>");
    EXPECT_EQ(other_after, "handle is null");
    EXPECT_EQ(last_error(), "main thread message");
}

// Every guarded entry point, with the name its guard reports and a check of its failure value.
struct GuardedCall {
    // May differ from the name of the function called: tavrik_scan_chunks_ex reports itself as
    // tavrik_scan_chunks.
    const char* guard_name;
    std::function<bool(CEngineHandle*)> fails; // runs the call; true when it returned failure
};

// The lambdas that need the path capture it by value, so they stay valid after the argument is
// gone.
std::vector<GuardedCall> guarded_calls(const std::string& path) {
    // Static storage lets the lambdas use its address without a capture and keeps it valid after
    // this function returns.
    static const uint8_t nl = '\n';
    return {
        {"tavrik_open", [path](CEngineHandle*) { return tavrik_open(path.c_str()) == nullptr; }},
        {"tavrik_get_chunk",
         [](CEngineHandle* h) {
             CChunk c;
             return tavrik_get_chunk(h, 0, &c) == -1;
         }},
        {"tavrik_scan_chunks", [](CEngineHandle* h) { return tavrik_scan_chunks(h, 1) == 0; }},
        {"tavrik_scan_chunks",
         [](CEngineHandle* h) { return tavrik_scan_chunks_ex(h, 1, ';') == 0; }},
        {"tavrik_scan_chunks_pattern",
         [](CEngineHandle* h) { return tavrik_scan_chunks_pattern(h, 1, &nl, 1) == 0; }},
        {"tavrik_scan_fixed", [](CEngineHandle* h) { return tavrik_scan_fixed(h, 1) == 0; }},
        {"tavrik_partition_records",
         [](CEngineHandle* h) { return tavrik_partition_records(h, 2, '\n') == 0; }},
        {"tavrik_partition_records_pattern",
         [](CEngineHandle* h) { return tavrik_partition_records_pattern(h, 2, &nl, 1) == 0; }},
        {"tavrik_plan_partition_ranges",
         [path](CEngineHandle*) {
             // The check further down wants this 7 back, so a plan that fails in the guard must
             // not write the count.
             size_t count = 7;
             return tavrik_plan_partition_ranges(path.c_str(), 2, &nl, 1, TAVRIK_SOURCE_PREAD,
                                                 65536, nullptr, 0, &count) == -1 &&
                    count == 7;
         }},
    };
}

// The guard turns an internal failure into the failure value and "panic" message, and an
// allocation failure into the "out of memory" message, and leaves the table as it was.
TEST(CallGuard, ReportsInternalFailuresOfEveryEntryPoint) {
    test::TempDir dir;
    const std::string path = dir.write("f", "a\nb\nc\nd\n");
    CEngineHandle* h = tavrik_open(path.c_str());
    ASSERT_NE(h, nullptr);
    // With a target of 1 byte each of the four lines becomes its own chunk, so index 3 is the last
    // line and serves as the witness after each failure.
    ASSERT_EQ(tavrik_scan_chunks(h, 1), 4u);

    // Pairs an exception thrown from the guard with the message prefix it must turn into; the
    // guard's name completes the message.
    struct Injection {
        testing::GuardHook hook;
        const char* prefix;
    } injections[] = {
        {[](std::string_view) { throw std::runtime_error("boom"); }, "internal error: panic in "},
        {[](std::string_view) { throw std::bad_alloc(); }, "internal error: out of memory in "},
    };
    for (const auto& inj : injections) {
        for (const auto& call : guarded_calls(path)) {
            testing::set_guard_hook(inj.hook);
            const bool failed = call.fails(h);
            // Removed before the checks, because tavrik_get_chunk below is guarded too and would
            // fail with the hook still in place.
            testing::set_guard_hook(nullptr);
            EXPECT_TRUE(failed) << call.guard_name;
            // Has to come before the chunk is read, since a guarded call that succeeds clears the
            // message.
            EXPECT_EQ(last_error(), std::string(inj.prefix) + call.guard_name);
            // The table survived: chunk 3 is still the last line.
            CChunk c{};
            ASSERT_EQ(tavrik_get_chunk(h, 3, &c), 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), c.len), "d\n");
        }
    }
    tavrik_free(h);
}

TEST(CallGuard, EightDistinctGuardNames) {
    // Nine calls give eight names because two of them share tavrik_scan_chunks. The calls are only
    // listed here, not run, so the path need not exist.
    std::set<std::string> names;
    for (const auto& call : guarded_calls("x"))
        names.insert(call.guard_name);
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(names.count("tavrik_scan_chunks_ex"), 0u);
}

} // namespace
} // namespace tavrik
