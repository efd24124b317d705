// Tests of the host file-system operations whose promises the conversion relies on.
#include "platform/file_system.h"

#include <cerrno>
#include <cstdint>
#include <optional>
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

TEST(FileSystemNames, SpellingsOfANameAreItsCaseAndItsShortForm) {
  const struct {
    const char* lastName;
    bool spells;
  } cases[] = {
      {"$$backup.ov", true},   {"$$BACKUP.OV", true},   {"$$Backup.oV", true},
      {"$$BACK~1.OV", true},   {"$$back~9.ov", true},   {"$$BACK~123.OV", true},
      {"$$backup.ov ", false}, {"$$backup.ovx", false}, {"$backup.ov", false},
      {"$$BACK~.OV", false},   {"$$BACK~A.OV", false},  {"$$BACKU~1.OV", false},
      {"$$BACK~1.OVX", false}, {"data.ov", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpellsName(c.lastName, "$$backup.ov"), c.spells) << c.lastName;
  }
}

TEST(FileSystemNames, SpellingsOfAPathAreTheCaseOfEachPartAndTheShortFormOfTheLast) {
  const struct {
    const char* a;
    const char* b;
    bool spells;
  } cases[] = {
      {"/mnt/stick/d.ov", "/mnt/stick/d.ov", true},
      {"/mnt/stick/D.OV", "/mnt/stick/d.ov", true},
      {"/MNT/Stick/d.ov", "/mnt/stick/D.ov", true},
      {"/mnt/stick/$$BACK~1.OV", "/mnt/stick/$$backup.ov", true},
      {"/mnt/stick/$$backup.ov", "/mnt/stick/$$BACK~2.OV", true},
      {"/mnt/stick/d.ov", "/mnt/stick/e.ov", false},
      {"/mnt/stick/d.ov", "/mnt/other/d.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stick/sub/d.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stickd.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stick/d.ov.tmp", false},
      // Latin, Greek and Cyrillic letters fold as exFAT folds them; a character of another
      // script may be another's case, and is taken for it.
      {"/mnt/st\xc3\xa9/d.ov", "/mnt/ST\xc3\x89/d.ov", true},              // é É
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/D\xc3\x89.OV", true},        // é É
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/d\xc3\xbc.ov", false},       // é ü
      {"/mnt/stick/\xc4\x8d.ov", "/mnt/stick/\xc4\x8c.ov", true},          // č Č
      {"/mnt/stick/\xc4\xba.ov", "/mnt/stick/\xc4\xb9.ov", true},          // ĺ Ĺ
      {"/mnt/stick/\xc5\xbe.ov", "/mnt/stick/\xc5\xbd.ov", true},          // ž Ž
      {"/mnt/stick/\xc3\xbf.ov", "/mnt/stick/\xc5\xb8.ov", true},          // ÿ Ÿ
      {"/mnt/stick/\xce\xb1.ov", "/mnt/stick/\xce\x91.ov", true},          // α Α
      {"/mnt/stick/\xd0\xb4.ov", "/mnt/stick/\xd0\x94.ov", true},          // д Д
      {"/mnt/stick/\xd1\x91.ov", "/mnt/stick/\xd0\x81.ov", true},          // ё Ё
      {"/mnt/stick/\xd0\xb4.ov", "/mnt/stick/\xd0\xb5.ov", false},         // д е
      {"/mnt/stick/\xce\xac.ov", "/mnt/stick/\xce\x86.ov", true},          // ά Ά, taken alike
      {"/mnt/stick/\xe4\xb8\x80.ov", "/mnt/stick/\xe4\xba\x8c.ov", true},  // taken alike
      {"/mnt/stick/\xe4\xb8\x80.ov", "/mnt/stick/a.ov", false},
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/de.ov", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpellsSamePath(c.a, c.b), c.spells) << c.a << " " << c.b;
  }
}

TEST(FileSystemNames, TheOwningGroupsBitsAreReadFromAStoredAccessList) {
  // Linux's stored form: version 2, then (tag, permissions, id) per entry, little-endian.
  const auto entry = [](unsigned tag, unsigned permissions, std::uint32_t id) {
    const char bytes[8] = {static_cast<char>(tag),         0,
                           static_cast<char>(permissions), 0,
                           static_cast<char>(id),          static_cast<char>(id >> 8),
                           static_cast<char>(id >> 16),    static_cast<char>(id >> 24)};
    return std::string(bytes, 8);
  };
  const std::string version("\x02\0\0\0", 4);
  const std::string list = version + entry(0x01, 6, ~0u) + entry(0x02, 6, 65534) +
                           entry(0x04, 4, ~0u) + entry(0x10, 6, ~0u) + entry(0x20, 4, ~0u);
  EXPECT_EQ(AccessListOwningGroupBits(list), std::optional<std::uint32_t>(4));
  EXPECT_EQ(AccessListOwningGroupBits(version + entry(0x04, 7, ~0u)),
            std::optional<std::uint32_t>(7));
  EXPECT_EQ(AccessListOwningGroupBits(version + entry(0x01, 6, ~0u)), std::nullopt);
  EXPECT_EQ(AccessListOwningGroupBits(std::string("\x01\0\0\0", 4) + entry(0x04, 4, ~0u)),
            std::nullopt);
  EXPECT_EQ(AccessListOwningGroupBits(list.substr(0, list.size() - 1)), std::nullopt);
  EXPECT_EQ(AccessListOwningGroupBits(""), std::nullopt);
}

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
    EXPECT_EQ(info.permissions, 0600u);
#endif
    ASSERT_TRUE(fs_.Close(handle).ok());
    EXPECT_EQ(path.rfind(scratch_.path() + "/" + kTemporaryPrefix, 0), 0u) << path;
    names.insert(LastNamePartOf(path));
  }
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(scratch_.List(), names);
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
  std::string path;
  ASSERT_TRUE(fs_.CreateTemporary(scratch_.path() + "/", &path, &out).ok());
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(fs_.Write(out, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(fs_.Sync(out).ok());
  ASSERT_TRUE(fs_.Close(out).ok());
  FileHandle in;
  ASSERT_TRUE(fs_.OpenForReading(path, &in).ok());
  std::string back(10, '\0');
  std::size_t got = 0;
  ASSERT_TRUE(fs_.ReadAt(in, 299995, back.data(), back.size(), &got).ok());
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(back.substr(0, 5), bytes.substr(299995));
  ASSERT_TRUE(fs_.Close(in).ok());
  EXPECT_EQ(scratch_.Read(LastNamePartOf(path)), bytes);
}

TEST(DirectoryPartOf, KeepsEverythingUpToTheLastSeparator) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"data.ov", ""},           {"sub/data.ov", "sub/"}, {"/abs/olute/data.ov", "/abs/olute/"},
      {"/data.ov", "/"},         {"dir/", "dir/"},        {"", ""},
#ifdef _WIN32
      {"sub\\data.ov", "sub\\"}, {"C:data.ov", "C:"},     {"C:\\a/b\\data.ov", "C:\\a/b\\"},
#else
      {"back\\slash.ov", ""},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryPartOf(c.path), c.directory) << c.path;
}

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
  if (locked.error() == ENOTSUP) return;  // Windows locks no directory.
  ASSERT_TRUE(locked.ok()) << locked.error();
  FileHandle again;
  EXPECT_EQ(fs_.LockDirectory(scratch_.path(), &again).error(), EWOULDBLOCK);
  EXPECT_FALSE(again.valid());
  ASSERT_TRUE(fs_.Close(directory).ok());
  ASSERT_TRUE(fs_.LockDirectory(scratch_.path(), &again).ok());
  ASSERT_TRUE(fs_.Close(again).ok());
}

TEST_F(HostFileSystemTest, ExtendedAttributesAreWrittenAndReadBackWhole) {
  scratch_.Write("file", "content");
  FileHandle file;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf("file"), &file).ok());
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
  for (const ExtendedAttribute& a : attributes) {
    if (a.name == name) values.push_back(a.value);
  }
  EXPECT_EQ(values, std::vector<std::string>{"the original's"});
}

}  // namespace
}  // namespace orvane::platform
