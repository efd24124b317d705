// The original's attributes on a new file, and a mode that never grants more where its access list
// is lost.
#include "converter/access_rights.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/other_user.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using platform::ExtendedAttribute;
using testing::Operation;

TEST(AccessRights, WhatCannotBeKeptIsToldAndALostAccessListNarrowsTheGroup) {
  const struct {
    const char* why;
    int error;  // What every attribute write meets; 0: none fails.
    std::vector<ExtendedAttribute> attributes;
    std::uint32_t permissions;  // The mode the file is to get, before and after.
    std::uint32_t narrowed;
    std::vector<std::string> lost;  // The names told as lost, in order.
    bool failed;
  } cases[] = {
      {"no attributes", EOPNOTSUPP, {}, 0664, 0664, {}, false},
      {"a file system without attributes",
       EOPNOTSUPP,
       {{"user.note", "n"}, {platform::kAccessListAttribute, testing::AccessListBytes(4)}},
       0664,
       0644,
       {"user.note", platform::kAccessListAttribute},
       false},
      {"not allowed",
       EPERM,
       {{platform::kAccessListAttribute, testing::AccessListBytes(0)}},
       02674,
       02604,
       {platform::kAccessListAttribute},
       false},
      {"the owning group may do all the mask allows",
       EACCES,
       {{platform::kAccessListAttribute, testing::AccessListBytes(6)}},
       0664,
       0664,
       {platform::kAccessListAttribute},
       false},
      {"an access list that cannot be read",
       ENOTSUP,
       {{platform::kAccessListAttribute, "junk"}},
       0674,
       0604,
       {platform::kAccessListAttribute},
       false},
      {"only a user attribute lost",
       ENOTSUP,
       {{"user.note", "n"}},
       0664,
       0664,
       {"user.note"},
       false},
      {"a failing disk", EIO, {{"user.note", "n"}}, 0664, 0664, {}, true},
      {"a full disk", ENOSPC, {{"user.note", "n"}}, 0664, 0664, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("file", "content");
    testing::FaultyFileSystem fs;
    fs.FailAll(Operation::kAttributes, c.error);
    platform::FileHandle file;
    ASSERT_TRUE(fs.OpenForReading(scratch.PathOf("file"), &file).ok());
    std::uint32_t permissions = c.permissions;
    std::vector<LostAttribute> lost;
    const platform::SysResult r =
        CopyAccessRights(fs, file, c.attributes, "data.ov", &permissions, &lost);
    (void)fs.Close(file);
    EXPECT_EQ(!r.ok(), c.failed);
    if (c.failed) {
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    EXPECT_EQ(permissions, c.narrowed);
    ASSERT_EQ(lost.size(), c.lost.size());
    for (std::size_t i = 0; i < lost.size(); ++i) {
      EXPECT_EQ(lost[i].file, "data.ov");
      EXPECT_EQ(lost[i].name, c.lost[i]);
      EXPECT_EQ(lost[i].error, c.error);
      EXPECT_EQ(lost[i].accessList, c.lost[i] == platform::kAccessListAttribute);
    }
  }
}

TEST(AccessRights, WhatTheNewFileHasAlreadyIsNotSetAgain) {
  // A label that its directory gave the new file, the same as the original's: setting it once
  // more could be refused for nothing.
  testing::ScratchDirectory scratch;
  scratch.Write("file", "content");
  platform::FileSystem& host = platform::HostFileSystem();
  platform::FileHandle file;
  ASSERT_TRUE(host.OpenForReading(scratch.PathOf("file"), &file).ok());
  const ExtendedAttribute label{"user.orvane-label", "same"};
  if (!host.WriteAttribute(file, label).ok()) {
    (void)host.Close(file);
    GTEST_SKIP() << "no user attributes here";
  }
  testing::FaultyFileSystem fs;
  fs.FailNth(Operation::kAttributes, 2, EIO);  // The first call reads, a second would write.
  std::uint32_t permissions = 0644;
  std::vector<LostAttribute> lost;
  const platform::SysResult r = CopyAccessRights(fs, file, {label}, "data.ov", &permissions, &lost);
  (void)host.Close(file);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fs.calls(Operation::kAttributes), 1);
  EXPECT_TRUE(lost.empty());
}

TEST(AccessRights, AnAttributeTheNewFileHasWithAnotherValueTakesTheOriginals) {
  // A label that its directory gave the new file, other than the original's: the original's
  // replaces it. (An inherited access list is gone before this; other labels are not.)
  testing::ScratchDirectory scratch;
  scratch.Write("file", "content");
  platform::FileSystem& host = platform::HostFileSystem();
  platform::FileHandle file;
  ASSERT_TRUE(host.OpenForReading(scratch.PathOf("file"), &file).ok());
  if (!host.WriteAttribute(file, {"user.orvane-label", "the directory's"}).ok()) {
    (void)host.Close(file);
    GTEST_SKIP() << "no user attributes here";
  }
  const ExtendedAttribute original{"user.orvane-label", "the original's"};
  std::uint32_t permissions = 0644;
  std::vector<LostAttribute> lost;
  const platform::SysResult r =
      CopyAccessRights(host, file, {original}, "data.ov", &permissions, &lost);
  std::vector<ExtendedAttribute> after;
  ASSERT_TRUE(host.ReadAttributes(file, &after).ok());
  (void)host.Close(file);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(lost.empty());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, original.name);
  EXPECT_EQ(after[0].value, original.value);
}

TEST(AccessRights, AnInheritedAccessListGoesBeforeAByteIsWritten) {
  // A new file that got a list from its directory keeps it only where it is the original's.
  const std::string inherited = testing::AccessListBytes(4);
  const struct {
    const char* why;
    std::vector<ExtendedAttribute> original;
    int removeError;  // What removing the list meets; 0: it goes.
    bool listAfter;
    int failure;
  } cases[] = {
      {"the original has none", {}, 0, false, 0},
      {"the original has another",
       {{platform::kAccessListAttribute, testing::AccessListBytes(6)}},
       0,
       false,
       0},
      {"the original has the same", {{platform::kAccessListAttribute, inherited}}, 0, true, 0},
      {"removed meanwhile", {}, ENODATA, true, 0},
      {"a failing disk", {}, EIO, true, EIO},
      {"not allowed", {}, EPERM, true, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("file", "");
    platform::FileSystem& host = platform::HostFileSystem();
    platform::FileHandle file;
    ASSERT_TRUE(host.OpenForReading(scratch.PathOf("file"), &file).ok());
    if (!host.WriteAttribute(file, {platform::kAccessListAttribute, inherited}).ok()) {
      (void)host.Close(file);
      GTEST_SKIP() << "no access lists here";
    }
    testing::FaultyFileSystem fs;
    // The first call reads the file's attributes, the second removes the list.
    if (c.removeError != 0) fs.FailNth(Operation::kAttributes, 2, c.removeError);
    const platform::SysResult r = DropInheritedAccessList(fs, file, c.original);
    std::vector<ExtendedAttribute> after;
    ASSERT_TRUE(host.ReadAttributes(file, &after).ok());
    (void)host.Close(file);
    EXPECT_EQ(r.ok() ? 0 : r.error(), c.failure);
    const bool listAfter = !after.empty() && after[0].name == platform::kAccessListAttribute;
    EXPECT_EQ(listAfter, c.listAfter);
    EXPECT_EQ(fs.calls(Operation::kAttributes), c.original.empty() || !c.listAfter ? 2 : 1);
  }
}

}  // namespace
}  // namespace orvane::converter
