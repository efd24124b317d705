// Tests of the host file-system operations whose promises the conversion relies on.
#include "platform/file_system.h"

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

class HostFileSystemTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory scratch_;
  FileSystem& fs_ = HostFileSystem();
};

TEST_F(HostFileSystemTest, NoReplaceOperationsLeaveAnExistingNameAlone) {
  scratch_.Write("from", "new");
  scratch_.Write("to", "old");
  const SysResult link = fs_.LinkNoReplace(scratch_.PathOf("from"), scratch_.PathOf("to"));
  EXPECT_EQ(link.error(), EEXIST);
  const SysResult move = fs_.MoveNoReplace(scratch_.PathOf("from"), scratch_.PathOf("to"));
  // A host that cannot promise not to replace must say so rather than replace.
  EXPECT_TRUE(move.error() == EEXIST || move.error() == ENOTSUP) << move.error();
  EXPECT_EQ(scratch_.Read("to"), "old");
  EXPECT_EQ(scratch_.Read("from"), "new");
}

TEST_F(HostFileSystemTest, MoveNoReplaceMovesToAFreeName) {
  scratch_.Write("from", "content");
  const SysResult move = fs_.MoveNoReplace(scratch_.PathOf("from"), scratch_.PathOf("to"));
  if (move.error() == ENOTSUP) GTEST_SKIP() << "this file system cannot move without replacing";
  ASSERT_TRUE(move.ok()) << move.error();
  EXPECT_EQ(scratch_.List(), std::set<std::string>{"to"});
  EXPECT_EQ(scratch_.Read("to"), "content");
}

TEST_F(HostFileSystemTest, CreateExclusiveRefusesEveryExistingKindOfName) {
  scratch_.Write("file", "x");
  scratch_.MakeDirectory("dir");
  ASSERT_TRUE(fs_.LinkNoReplace(scratch_.PathOf("file"), scratch_.PathOf("hard")).ok());
  for (const char* name : {"file", "dir", "hard"}) {
    FileHandle handle;
    EXPECT_EQ(fs_.CreateExclusive(scratch_.PathOf(name), &handle).error(), EEXIST) << name;
    EXPECT_FALSE(handle.valid());
  }
  EXPECT_EQ(scratch_.Read("file"), "x");
}

TEST_F(HostFileSystemTest, SameFileSeesThroughSecondNames) {
  scratch_.Write("a", "1");
  scratch_.Write("b", "1");
  ASSERT_TRUE(fs_.LinkNoReplace(scratch_.PathOf("a"), scratch_.PathOf("a2")).ok());
  FileInfo a, a2, b;
  ASSERT_TRUE(fs_.Status(scratch_.PathOf("a"), &a).ok());
  ASSERT_TRUE(fs_.Status(scratch_.PathOf("a2"), &a2).ok());
  ASSERT_TRUE(fs_.Status(scratch_.PathOf("b"), &b).ok());
  EXPECT_TRUE(SameFile(a, a2));
  EXPECT_FALSE(SameFile(a, b));
}

TEST_F(HostFileSystemTest, WriteAndReadAtMoveEveryByte) {
  FileHandle out;
  ASSERT_TRUE(fs_.CreateExclusive(scratch_.PathOf("f"), &out).ok());
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(fs_.Write(out, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(fs_.Sync(out).ok());
  ASSERT_TRUE(fs_.Close(out).ok());
  FileHandle in;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("f"), &in).ok());
  std::string back(10, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(fs_.ReadAt(in, 299995, back.data(), back.size(), &got).ok());
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(back.substr(0, 5), bytes.substr(299995));
  ASSERT_TRUE(fs_.Close(in).ok());
  EXPECT_EQ(scratch_.Read("f"), bytes);
}

TEST(DirectoryPartOf, KeepsEverythingUpToTheLastSeparator) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"data.ov", ""},
      {"sub/data.ov", "sub/"},
      {"/abs/olute/data.ov", "/abs/olute/"},
      {"/data.ov", "/"},
      {"dir/", "dir/"},
      {"", ""},
#ifdef _WIN32
      {"sub\\data.ov", "sub\\"},
      {"C:data.ov", "C:"},
      {"C:\\a/b\\data.ov", "C:\\a/b\\"},
#else
      {"back\\slash.ov", ""},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryPartOf(c.path), c.directory) << c.path;
}

}  // namespace
}  // namespace orvane::platform
