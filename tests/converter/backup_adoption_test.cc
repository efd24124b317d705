// The rule that decides whether a taken backup name may be kept: by the name first, then by
// identity, owner and access.
#include "converter/backup_adoption.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::converter {
namespace {

using platform::ExtendedAttribute;
using platform::FileInfo;

// Builds a regular file on device 7, so two results with the same inode stand for one file. The
// defaults, one link and 100 bytes, let a case spell out only what it changes.
FileInfo File(std::uint64_t inode, std::uint64_t owner, std::uint32_t permissions,
              std::uint64_t links = 1, std::uint64_t size = 100) {
  FileInfo info;
  info.type = FileInfo::Type::kRegular;
  info.device = 7;
  info.inode = inode;
  info.owner = owner;
  info.permissions = permissions;
  info.linkCount = links;
  info.size = size;
  return info;
}

TEST(BackupAdoption, TheNameDecidesFirstThenIdentityOwnerAndAccess) {
  // Two links on inode 10 let an entry with that inode be a real second name. The same inode with
  // a link count of 1 can only be the data file reached by another path.
  const FileInfo data = File(10, 1000, 0644, 2);
  const FileInfo secondName = File(10, 1000, 0644, 2);
  // Another inode but the same owner, mode and size: nothing short of the bytes can tell it from a
  // good backup, so each refusal below comes from the one thing its case changes.
  const FileInfo copy = File(11, 1000, 0644);
  const struct {
    const char* why;
    std::string fileName;
    // Decides between two refusals for a backup-like name: `$$BACKUP.OV` is the data file itself
    // here, but merely taken elsewhere.
    bool inWorkingDirectory;
    FileInfo existing;
    Verdict verdict;
  } cases[] = {
      // A file system that gives each spelling its own identity makes the backup's own entry
      // look like a copy: the name alone must refuse it.
      {"other case, here", "$$BACKUP.OV", true, copy, Verdict::kTheDataFileItself},
      {"other case, elsewhere", "../DIR/$$Backup.Ov", false, copy, Verdict::kTaken},
      {"exact name elsewhere", "sub/$$backup.ov", false, copy, Verdict::kTaken},
      {"short form", "$$BACK~1.OV", true, copy, Verdict::kTheDataFileItself},
      {"short form, two digits", "$$back~12.ov", true, copy, Verdict::kTheDataFileItself},
      {"one name, reached another way", "link-to-dir/data.ov", false, File(10, 1000, 0644, 1),
       Verdict::kTheDataFileItself},
#ifdef _WIN32
      {"second name", "data.ov", true, secondName, Verdict::kSecondNameOfTheDataFile},
#else
      {"second name", "data.ov", true, secondName, Verdict::kKeepSecondName},
#endif
      {"copy of the same owner and mode", "data.ov", true, copy, Verdict::kCompareTheBytes},
      {"copy without the setuid bit", "data.ov", true, File(11, 1000, 0644),
       Verdict::kCompareTheBytes},
      {"narrower copy", "data.ov", true, File(11, 1000, 0600), Verdict::kCompareTheBytes},
      {"another owner", "data.ov", true, File(11, 0, 0644), Verdict::kTaken},
      {"group may write", "data.ov", true, File(11, 1000, 0664), Verdict::kTaken},
      {"others may read more", "data.ov", true, File(11, 1000, 0646), Verdict::kTaken},
      {"setgid added", "data.ov", true, File(11, 1000, 02644), Verdict::kTaken},
      {"another size", "data.ov", true, File(11, 1000, 0644, 1, 99), Verdict::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Permissions are judged by added bits, not by equality: 0600 adds nothing to 0644 and goes on
    // to the byte comparison, while 0664 adds 0020 and is refused.
    EXPECT_EQ(JudgeExistingBackup({c.fileName, c.inWorkingDirectory, c.existing, data}), c.verdict);
  }
  // Inode numbers repeat across file systems (tmpfs and FUSE both count from 2): the same
  // number on another device is another file.
  FileInfo elsewhere = secondName;
  // Inode 10 and both links stay as they were, so the device alone turns a second name into a
  // separate file.
  elsewhere.device = 8;
  EXPECT_EQ(JudgeExistingBackup({"data.ov", true, elsewhere, data}), Verdict::kCompareTheBytes);
  FileInfo directory = copy;
  // As a regular file this entry would reach the byte comparison; the type alone refuses it.
  directory.type = FileInfo::Type::kDirectory;
  EXPECT_EQ(JudgeExistingBackup({"data.ov", true, directory, data}), Verdict::kTaken);
}

TEST(BackupAdoption, AnAccessListMustBeTheDataFilesOwn) {
  const std::vector<ExtendedAttribute> none;
  // The access list comes second, so a lookup that stopped at the first attribute would fail
  // below.
  const std::vector<ExtendedAttribute> list = {{"user.note", "x"},
                                               {platform::kAccessListAttribute, "A"}};
  const std::vector<ExtendedAttribute> other = {{platform::kAccessListAttribute, "B"}};
  const std::vector<ExtendedAttribute> userOnly = {{"user.note", "y"}};
  EXPECT_TRUE(SameAccessList(none, none));
  // Attributes other than the access list don't count, and two files without a list agree.
  EXPECT_TRUE(SameAccessList(userOnly, none));
  EXPECT_TRUE(SameAccessList(list, {{platform::kAccessListAttribute, "A"}}));
  EXPECT_FALSE(SameAccessList(other, list));
  // A list on one side only is a difference, checked in both directions so that neither argument's
  // absence passes as a match.
  EXPECT_FALSE(SameAccessList(list, none));
  EXPECT_FALSE(SameAccessList(none, list));
}

}  // namespace
}  // namespace orvane::converter
