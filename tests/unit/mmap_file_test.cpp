// The whole-file mapping owner.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "mmap/mmap_file.h"
#include "support/test_files.h"

namespace tavrik {
namespace {

TEST(MmapFile, ShapesAndContents) {
    test::TempDir dir;
    // mmap rejects a length of zero, so an empty file is represented by a valid object with no
    // mapping and no descriptor. Callers must accept a null pointer here as success.
    auto empty = MmapFile::open(dir.write("empty", "").c_str());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->ptr(), nullptr);
    EXPECT_EQ(empty->len(), 0u);
    EXPECT_EQ(empty->fd(), -1);
    EXPECT_TRUE(empty->contents().empty());

    auto one = MmapFile::open(dir.write("one", "z").c_str());
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->len(), 1u);
    EXPECT_EQ(one->contents()[0], 'z');

    EXPECT_FALSE(MmapFile::open((dir.path() + "/missing").c_str()).has_value());
}

// Descriptors are close-on-exec, so they never leak into programs a threaded host starts.
TEST(MmapFile, DescriptorIsCloseOnExec) {
    test::TempDir dir;
    auto map = MmapFile::open(dir.write("f", "abc").c_str());
    ASSERT_TRUE(map.has_value());
    EXPECT_NE(fcntl(map->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(MmapFile, TwoOpensAreIndependent) {
    test::TempDir dir;
    const std::string path = dir.write("shared-file", "hello\n");
    auto a = MmapFile::open(path.c_str());
    {
        auto b = MmapFile::open(path.c_str());
        // Stops the test before either optional is dereferenced without a value.
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->ptr(), b->ptr());
        EXPECT_NE(a->fd(), b->fd());
        EXPECT_EQ(test::count_mappings_of("shared-file"), 2);
    }
    // Leaving the inner scope destroyed b, which must remove its own mapping only; a still reads
    // its bytes on the next line.
    EXPECT_EQ(test::count_mappings_of("shared-file"), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->ptr()), a->len()), "hello\n");
    // The move hands over the mapping and nulls the source pointer, so two objects never own the
    // same mapping.
    MmapFile moved = std::move(*a);
    EXPECT_EQ(a->ptr(), nullptr);
    EXPECT_EQ(moved.len(), 6u);
}

} // namespace
} // namespace tavrik
