// Opening, fixed chunking, chunk access and freeing through the C interface.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/test_files.h"
#include "tavrik.h"

namespace {

using tavrik::test::TempDir;

// Stands in "<null>" when no message is set, since building a std::string from a null pointer is
// undefined. A missing message then shows up as a readable mismatch, and the result is a copy that
// later library calls can't change.
std::string last_error() {
    const char* e = tavrik_last_error();
    return e != nullptr ? e : "<null>";
}

// Folds a failure into the returned text, so one comparison covers the return code, the message
// and the bytes. The chunk is copied by its length because the data is a slice of the file with no
// terminating NUL.
std::string chunk_text(const CEngineHandle* h, size_t i) {
    CChunk c{};
    if (tavrik_get_chunk(h, i, &c) != 0) return "<fail: " + last_error() + ">";
    return std::string(reinterpret_cast<const char*>(c.data), c.len);
}

TEST(HandleApi, ConstantsNeverChange) {
    TempDir dir;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(tavrik_abi_version(), 65547u);
        // The literal pins the number itself; this line checks that the built library and the
        // included header agree on it.
        EXPECT_EQ(tavrik_abi_version(), static_cast<uint32_t>(TAVRIK_ABI_VERSION));
        EXPECT_EQ(tavrik_capabilities(), 255u);
        // Puts a full open and free between the two passes, so the second pass shows that using
        // the library doesn't alter the values.
        tavrik_free(tavrik_open(dir.write("f", "x").c_str()));
    }
}

TEST(HandleApi, OpenFailures) {
    TempDir dir;
    EXPECT_EQ(tavrik_open(nullptr), nullptr);
    EXPECT_EQ(last_error(), "path is null");
    // A path that doesn't exist and one that names a directory get the same message; only a null
    // pointer has its own.
    for (const std::string& path : {dir.path() + "/missing", dir.path(), std::string()}) {
        EXPECT_EQ(tavrik_open(path.c_str()), nullptr) << path;
        EXPECT_EQ(last_error(), "failed to open or map file");
    }
}

// Ten bytes in chunks of 4 give 4, 4 and a short 2, while eight bytes give exactly two with no
// empty chunk after them. A chunk size of 0 acts as 1. SIZE_MAX must give one chunk, which a
// round-up such as (size + chunk - 1) / chunk would get wrong by overflowing.
TEST(HandleApi, FixedChunks) {
    TempDir dir;
    struct Case {
        std::string data;
        size_t chunk_size;
        std::vector<std::string> want;
    } cases[] = {
        {"0123456789", 4, {"0123", "4567", "89"}},
        {"01234567", 4, {"0123", "4567"}},
        {"0123456789", 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {"0123456789", 10, {"0123456789"}},
        {"0123456789", SIZE_MAX, {"0123456789"}},
        {"", 4, {}},
    };
    for (const auto& c : cases) {
        CEngineHandle* h = tavrik_open(dir.write("f", c.data).c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tavrik_scan_fixed(h, c.chunk_size), c.want.size());
        // A count of 0 is also what a failed scan returns, so for the empty file only the absent
        // message proves success. It also shows that the out-of-bounds error left by the previous
        // case has been cleared.
        EXPECT_EQ(tavrik_last_error(), nullptr);
        for (size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(chunk_text(h, i), c.want[i]);
        // The index equal to the count is the first invalid one, so this pins the end of the
        // table.
        EXPECT_EQ(chunk_text(h, c.want.size()), "<fail: chunk index out of bounds>");
        tavrik_free(h);
    }
}

// The size and the chunk offsets come from the handle without touching chunk pointers; each
// failure leaves its output untouched.
TEST(HandleApi, FileSizeAndRanges) {
    TempDir dir;
    CEngineHandle* h = tavrik_open(dir.write("f", "ab\ncd\nef").c_str());
    ASSERT_NE(h, nullptr);
    uint64_t size = 0;
    EXPECT_EQ(tavrik_file_size(h, &size), 0);
    EXPECT_EQ(size, 8u);
    ByteRange r{7, 7};
    EXPECT_EQ(tavrik_get_range(h, 0, &r), -1) << "no table yet";
    EXPECT_EQ(last_error(), "chunk index out of bounds");
    // A target of 1 byte still runs each chunk on to its newline: "ab\n", "cd\n", then "ef", which
    // ends with the file. The starts are therefore 0, 3 and 6, the i * 3 checked below.
    ASSERT_EQ(tavrik_scan_chunks(h, 1), 3u);
    for (size_t i = 0; i < 3; ++i) {
        CChunk c{};
        ASSERT_EQ(tavrik_get_chunk(h, i, &c), 0);
        ASSERT_EQ(tavrik_get_range(h, i, &r), 0);
        EXPECT_EQ(r.end - r.start, c.len);
        EXPECT_EQ(r.start, i * 3);
    }
    // Scanning again replaces the table: 8 bytes in chunks of 5 give 0 to 5 and 5 to 8, so index 1
    // now means a different range than before.
    ASSERT_EQ(tavrik_scan_fixed(h, 5), 2u);
    ASSERT_EQ(tavrik_get_range(h, 1, &r), 0);
    EXPECT_EQ(r.start, 5u);
    EXPECT_EQ(r.end, 8u);

    // The successful calls above overwrote both outputs, so they are set to known values again
    // before the failing calls; otherwise the "untouched" checks at the end would prove nothing.
    r = ByteRange{7, 7};
    size = 7;
    EXPECT_EQ(tavrik_file_size(nullptr, &size), -1);
    EXPECT_EQ(last_error(), "handle is null");
    EXPECT_EQ(tavrik_file_size(h, nullptr), -1);
    EXPECT_EQ(last_error(), "out_size is null");
    EXPECT_EQ(tavrik_get_range(nullptr, 0, &r), -1);
    EXPECT_EQ(last_error(), "handle is null");
    EXPECT_EQ(tavrik_get_range(h, 0, nullptr), -1);
    EXPECT_EQ(last_error(), "out_range is null");
    // Index 2 was valid for the three line chunks but not for the two fixed ones now in the table.
    EXPECT_EQ(tavrik_get_range(h, 2, &r), -1);
    EXPECT_EQ(last_error(), "chunk index out of bounds");
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(r.start, 7u);
    EXPECT_EQ(tavrik_last_os_error(), 0);
    tavrik_free(h);
}

// The OS reason of a failed open is set and cleared with the message.
TEST(HandleApi, OsErrorTravelsWithTheMessage) {
    TempDir dir;
    EXPECT_EQ(tavrik_open((dir.path() + "/missing").c_str()), nullptr);
    EXPECT_EQ(tavrik_last_os_error(), ENOENT);
    EXPECT_EQ(tavrik_last_os_error(), ENOENT) << "reading clears nothing";
    // A successful open has to reset the code to 0, or the ENOENT from above would be taken for a
    // failure of this call.
    CEngineHandle* h = tavrik_open(dir.write("f", "x").c_str());
    EXPECT_EQ(tavrik_last_os_error(), 0);
    EXPECT_EQ(tavrik_open(nullptr), nullptr);
    EXPECT_EQ(tavrik_last_os_error(), 0) << "not an OS failure";
    tavrik_free(h);
}

// Each failure of tavrik_get_chunk, in its order of precedence, leaves *out_chunk untouched.
TEST(HandleApi, GetChunkFailures) {
    TempDir dir;
    CEngineHandle* h = tavrik_open(dir.write("f", "ab\ncd\n").c_str());
    ASSERT_NE(h, nullptr);
    // The pointer is only compared, never dereferenced; it just has to differ from what a real
    // call would store.
    const CChunk sentinel{reinterpret_cast<const uint8_t*>(0x1234), 99};
    // The rows overlap their faults to fix the order of the checks: the first has a null handle
    // and a null output and must report the handle, the third has a null output and a huge index
    // and must report the output.
    struct Case {
        const CEngineHandle* handle;
        size_t index;
        bool null_out;
        const char* message;
    } cases[] = {
        {nullptr, 0, true, "handle is null"},
        {nullptr, 0, false, "handle is null"},
        {h, SIZE_MAX, true, "out_chunk is null"},
        {h, 0, false, "chunk index out of bounds"}, // fresh handle: table empty
    };
    for (const auto& c : cases) {
        CChunk out = sentinel;
        EXPECT_EQ(tavrik_get_chunk(c.handle, c.index, c.null_out ? nullptr : &out), -1);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(out.data, sentinel.data);
        EXPECT_EQ(out.len, sentinel.len);
    }
    // Six bytes in chunks of 4 make two chunks, so index 2 is now out of bounds on a filled table,
    // not only on an empty one.
    ASSERT_EQ(tavrik_scan_fixed(h, 4), 2u);
    CChunk out = sentinel;
    EXPECT_EQ(tavrik_get_chunk(h, 2, &out), -1);
    EXPECT_EQ(out.len, sentinel.len);
    EXPECT_EQ(tavrik_scan_fixed(nullptr, 4), 0u);
    EXPECT_EQ(last_error(), "handle is null");
    tavrik_free(h);
}

// mmap refuses a length of zero, so an empty file is a case of its own: it must yield a usable
// handle, not the null of a failed open.
TEST(HandleApi, EmptyFileOpensWithoutChunks) {
    TempDir dir;
    CEngineHandle* h = tavrik_open(dir.write("empty", "").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(chunk_text(h, 0), "<fail: chunk index out of bounds>");
    EXPECT_EQ(tavrik_scan_fixed(h, 0), 0u);
    // The lookup before the scan left a message, so null here means that a scan finding nothing
    // counts as a success and clears it.
    EXPECT_EQ(tavrik_last_error(), nullptr);
    EXPECT_EQ(chunk_text(h, 0), "<fail: chunk index out of bounds>");
    tavrik_free(h);
}

// Chunk pointers point into the mapping, which never moves: they keep showing the same bytes
// after later scans replace the table.
TEST(HandleApi, ChunkPointersOutliveLaterScans) {
    TempDir dir;
    CEngineHandle* h = tavrik_open(dir.write("f", "aaa\nbbb\nccc\n").c_str());
    ASSERT_EQ(tavrik_scan_chunks(h, 1), 3u);
    CChunk second{};
    ASSERT_EQ(tavrik_get_chunk(h, 1, &second), 0);
    // Twelve bytes in chunks of 5 give 5, 5 and 2, so entry 1 no longer describes "bbb\n", while
    // the chunk fetched earlier still does.
    ASSERT_EQ(tavrik_scan_fixed(h, 5), 3u);
    EXPECT_EQ(chunk_text(h, 0), "aaa\nb");
    ASSERT_EQ(tavrik_partition_records(h, 2, '\n'), 2u);
    // Must come before the free, which ends the mapping that the pointer refers to.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data), second.len), "bbb\n");
    tavrik_free(h);
}

// Failed and successful opens, scans and frees leave no descriptor or mapping behind.
TEST(HandleApi, NothingLeaksAcrossOpenAndFree) {
    TempDir dir;
    // The distinctive file name is what the mapping count searches for, so other mappings of the
    // process don't disturb it.
    const std::string path = dir.write("leak-check", std::string(100000, 'x') + "\n");
    const int fds = tavrik::test::count_open_fds();
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(tavrik_open((dir.path() + "/missing").c_str()), nullptr);
        // Opening a directory read-only succeeds at the system level, so this failure can come
        // after a descriptor has been obtained, unlike the missing path above.
        EXPECT_EQ(tavrik_open(dir.path().c_str()), nullptr);
        CEngineHandle* h = tavrik_open(path.c_str());
        ASSERT_NE(h, nullptr);
        // Exactly one also proves that the handles of earlier rounds have released their mappings.
        EXPECT_EQ(tavrik::test::count_mappings_of("leak-check"), 1);
        (void)tavrik_scan_chunks(h, 10);
        (void)tavrik_partition_records(h, 0, '\n');
        tavrik_free(h);
    }
    // Compared with the count taken before the loop, as the test process has descriptors of its
    // own.
    EXPECT_EQ(tavrik::test::count_open_fds(), fds);
    EXPECT_EQ(tavrik::test::count_mappings_of("leak-check"), 0);
}

} // namespace
