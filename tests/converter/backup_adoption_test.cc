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
  const FileInfo data = File(10, 1000, 0644, 2);
  const FileInfo secondName = File(10, 1000, 0644, 2);
  const FileInfo copy = File(11, 1000, 0644);
  const struct {
    const char* why;
    std::string fileName;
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
      // The same bytes under a second name of another file: a killed run's backup of a data
      // file that happens to hold what this one holds.
      {"second name of another file", "data.ov", true, File(11, 1000, 0644, 2), Verdict::kTaken},
      {"another owner", "data.ov", true, File(11, 0, 0644), Verdict::kTaken},
      {"group may write", "data.ov", true, File(11, 1000, 0664), Verdict::kTaken},
      {"others may read more", "data.ov", true, File(11, 1000, 0646), Verdict::kTaken},
      {"setgid added", "data.ov", true, File(11, 1000, 02644), Verdict::kTaken},
      {"another size", "data.ov", true, File(11, 1000, 0644, 1, 99), Verdict::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A disk that keeps owners and modes: a new file made there shows what it was given.
    BackupCandidate candidate{c.fileName, c.inWorkingDirectory, c.existing, data};
    Verdict verdict = JudgeExistingBackup(candidate);
    if (verdict == Verdict::kAskWhatANewFileGets) {
      candidate.newFileThere = &data;
      verdict = JudgeExistingBackup(candidate);
    }
    EXPECT_EQ(verdict, c.verdict);
  }
  // Inode numbers repeat across file systems (tmpfs and FUSE both count from 2): the same
  // number on another device is another file.
  FileInfo elsewhere = File(10, 1000, 0644, 1);
  elsewhere.device = 8;
  EXPECT_EQ(JudgeExistingBackup({"data.ov", true, elsewhere, data}), Verdict::kCompareTheBytes);
  FileInfo directory = copy;
  directory.type = FileInfo::Type::kDirectory;
  EXPECT_EQ(JudgeExistingBackup({"data.ov", true, directory, data}), Verdict::kTaken);
}

TEST(BackupAdoption, ACopyThatGrantsMoreThanANewFileThereGetsIsNeverTakenUp) {
  // The data file: owner 1000, group 100, 0640. On a file system that keeps no owners or modes
  // (exFAT through exfat-fuse shows every file 0777 and root's; fusefat 0700), this tool's own
  // copy shows what every new file there shows: that, and never more, may be kept.
  FileInfo data = File(10, 1000, 0640);
  data.group = 100;
  const auto file = [](std::uint64_t owner, std::uint64_t group, std::uint32_t permissions) {
    FileInfo info = File(11, owner, permissions);
    info.group = group;
    return info;
  };
  const struct {
    const char* why;
    FileInfo existing;
    FileInfo newFile;  // What a new file made there shows once given the data file's.
    Verdict verdict;
  } cases[] = {
      {"exFAT: every file 0777 and root's", file(0, 0, 0777), file(0, 0, 0777),
       Verdict::kCompareTheBytes},
      {"fusefat: every file 0700", file(0, 0, 0700), file(0, 0, 0700), Verdict::kCompareTheBytes},
      {"narrower than a new file", file(0, 0, 0600), file(0, 0, 0700), Verdict::kCompareTheBytes},
      {"wider than a new file", file(0, 0, 0777), file(0, 0, 0700), Verdict::kTaken},
      {"setuid beyond a new file", file(0, 0, 04777), file(0, 0, 0777), Verdict::kTaken},
      {"another owner than a new file gets", file(1001, 0, 0700), file(0, 0, 0700),
       Verdict::kTaken},
      {"another group than a new file gets", file(0, 5, 0700), file(0, 0, 0700), Verdict::kTaken},
      // A disk that keeps modes: a new file shows the data file's, and a wider one is refused.
      {"a disk, wider than the data file", file(1000, 100, 0644), data, Verdict::kTaken},
      {"a disk, another owner", file(1001, 100, 0640), data, Verdict::kTaken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    BackupCandidate candidate{"data.ov", true, c.existing, data};
    // Not kept on what it shows alone: another owner, group or mode than the data file's.
    EXPECT_EQ(JudgeExistingBackup(candidate), Verdict::kAskWhatANewFileGets);
    candidate.newFileThere = &c.newFile;
    EXPECT_EQ(JudgeExistingBackup(candidate), c.verdict);
  }
  // What the data file itself shows needs no look at a new file.
  EXPECT_EQ(JudgeExistingBackup({"data.ov", true, file(1000, 100, 0640), data}),
            Verdict::kCompareTheBytes);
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
