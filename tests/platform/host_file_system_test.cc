// Tests of the host file-system operations whose promises the conversion relies on.
#include "platform/file_system.h"

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/names.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

// Runs the real host file system against files in a scratch directory, one directory for each
// test. Files are made through the scratch helper or CreateTemporary, worked on through fs_, and
// then read back through the scratch helper, so that an operation is not judged by its own report
// alone. Where a host or file system may lack an operation, the test accepts or skips that answer
// but still fails on other errors.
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
  // The link above was refused, so both names still stand as they were written and the move meets
  // the same taken name.
  const SysResult move = fs_.MoveNoReplace(scratch_.PathOf("from"), scratch_.PathOf("to"));
  // A host that cannot promise not to replace must say so rather than replace.
  EXPECT_TRUE(move.error() == EEXIST || move.error() == ENOTSUP) << move.error();
  EXPECT_EQ(scratch_.Read("to"), "old");
  EXPECT_EQ(scratch_.Read("from"), "new");
}

TEST_F(HostFileSystemTest, MoveNoReplaceMovesToAFreeName) {
  scratch_.Write("from", "content");
  const SysResult move = fs_.MoveNoReplace(scratch_.PathOf("from"), scratch_.PathOf("to"));
  // Only ENOTSUP skips; another error goes on to the assertion below and fails the test.
  if (move.error() == ENOTSUP) GTEST_SKIP() << "this file system cannot move without replacing";
  ASSERT_TRUE(move.ok()) << move.error();
  // The whole listing is compared, so a "from" left behind would show as well as a missing "to".
  EXPECT_EQ(scratch_.List(), std::set<std::string>{"to"});
  EXPECT_EQ(scratch_.Read("to"), "content");
}

TEST_F(HostFileSystemTest, CreateTemporaryMakesANewPrivateFileEveryTime) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string path;
    FileHandle handle;
    ASSERT_TRUE(fs_.CreateTemporary(scratch_.path() + "/", &path, &handle).ok());
    FileInfo info;
    ASSERT_TRUE(fs_.Status(handle, &info).ok());
    EXPECT_EQ(info.size, 0u);
#ifndef _WIN32
    // Readable and writable by the owner alone, as a POSIX mode; Windows has no such bits to
    // compare.
    EXPECT_EQ(info.permissions, 0600u);
#endif
    ASSERT_TRUE(fs_.Close(handle).ok());
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // path starts with the directory and the prefix.
    EXPECT_EQ(path.rfind(scratch_.path() + "/" + kTemporaryPrefix, 0), 0u) << path;
    names.insert(LastNamePartOf(path));
  }
  // A set drops duplicates, so 20 names mean that no name was given twice. The listing below then
  // shows that each file is still there and that nothing else was left.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(scratch_.List(), names);
}

// Files "a" and "b" have equal content and size, so only the identity of the file can tell them
// apart, while "a2" is a second link to "a".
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
  std::string path;
  ASSERT_TRUE(fs_.CreateTemporary(scratch_.path() + "/", &path, &out).ok());
  std::string bytes(300000, '\0');
  // The values repeat only every 256 bytes, since 7 is odd, so a piece shifted by any other
  // distance would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(fs_.Write(out, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(fs_.Sync(out).ok());
  ASSERT_TRUE(fs_.Close(out).ok());
  FileHandle in;
  ASSERT_TRUE(fs_.OpenForReading(path, &in).ok());
  std::string back(10, '\0');
  std::size_t got = 0;
  // The read asks for 10 bytes where 300000 - 299995 = 5 are left. Meeting the end of the file is
  // a success with a smaller count, not an error, so callers must look at got.
  ASSERT_TRUE(fs_.ReadAt(in, 299995, back.data(), back.size(), &got).ok());
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(back.substr(0, 5), bytes.substr(299995));
  ASSERT_TRUE(fs_.Close(in).ok());
  EXPECT_EQ(scratch_.Read(LastNamePartOf(path)), bytes);
}

// The lock belongs to the opening, not to the process: both handles are this process's own, and
// the second is still refused at once instead of waiting.
TEST_F(HostFileSystemTest, ALockHeldThroughOneOpeningRefusesAnother) {
  scratch_.Write("data.ov", "content");
  FileHandle first;
  FileHandle second;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("data.ov"), &first).ok());
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("data.ov"), &second).ok());
  ASSERT_TRUE(fs_.LockExclusive(first).ok());
  EXPECT_EQ(fs_.LockExclusive(second).error(), EWOULDBLOCK);
  // Closing the holder lets the lock go.
  ASSERT_TRUE(fs_.Close(first).ok());
  EXPECT_TRUE(fs_.LockExclusive(second).ok());
  ASSERT_TRUE(fs_.Close(second).ok());

  FileHandle directory;
  const SysResult locked = fs_.LockDirectory(scratch_.path(), &directory);
#ifdef _WIN32
  // Windows locks no directory, and says so; a POSIX host that said so would lock nothing.
  EXPECT_EQ(locked.error(), ENOTSUP);
#else
  ASSERT_TRUE(locked.ok()) << locked.error();
  FileHandle again;
  EXPECT_EQ(fs_.LockDirectory(scratch_.path(), &again).error(), EWOULDBLOCK);
  // A refused lock hands out no handle, so there is nothing to close before again is used for the
  // next try.
  EXPECT_FALSE(again.valid());
  ASSERT_TRUE(fs_.Close(directory).ok());
  ASSERT_TRUE(fs_.LockDirectory(scratch_.path(), &again).ok());
  ASSERT_TRUE(fs_.Close(again).ok());
#endif
}

TEST_F(HostFileSystemTest, ExtendedAttributesAreWrittenAndReadBackWhole) {
  scratch_.Write("file", "content");
  FileHandle file;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("file"), &file).ok());
  // The length is given because the value holds a zero byte. The 14 bytes are 6 + 1 + 5 + 1 and
  // the literal's own closing zero, so a reader that stops at a zero byte, or trims one from the
  // end, would fail.
  const std::string value("binary\0value\xff", 14);
  const SysResult written = fs_.WriteAttribute(file, {"user.orvane-test", value});
  if (!written.ok()) {
    (void)fs_.Close(file);
    GTEST_SKIP() << "no user attributes here: " << written.error();
  }
  std::vector<ExtendedAttribute> attributes;
  ASSERT_TRUE(fs_.ReadAttributes(file, &attributes).ok());
  ASSERT_TRUE(fs_.Close(file).ok());
  bool found = false;
  // The file may carry attributes that the host gave it, so the test looks for its own name and
  // ignores the others.
  for (const ExtendedAttribute& a : attributes) {
    if (a.name == "user.orvane-test") {
      found = true;
      EXPECT_EQ(a.value, value);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(HostFileSystemTest, AnAttributeTheFileHasAlreadyTakesTheNewValue) {
  // A new file may carry attributes from its making (a security label, say): the original's
  // value replaces what is there, and a name that is taken is no reason to fail.
  scratch_.Write("file", "content");
  FileHandle file;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("file"), &file).ok());
  const std::string name = "user.orvane-test";
  const SysResult first = fs_.WriteAttribute(file, {name, "given when made"});
  if (!first.ok()) {
    (void)fs_.Close(file);
    GTEST_SKIP() << "no user attributes here: " << first.error();
  }
  const SysResult second = fs_.WriteAttribute(file, {name, "the original's"});
  EXPECT_TRUE(second.ok()) << second.error();
  std::vector<ExtendedAttribute> attributes;
  ASSERT_TRUE(fs_.ReadAttributes(file, &attributes).ok());
  ASSERT_TRUE(fs_.Close(file).ok());
  std::vector<std::string> values;
  // Every value under the name is collected, so an old value kept beside the new one would fail as
  // surely as one not replaced.
  for (const ExtendedAttribute& a : attributes) {
    if (a.name == name) values.push_back(a.value);
  }
  EXPECT_EQ(values, std::vector<std::string>{"the original's"});
}

}  // namespace
}  // namespace orvane::platform
