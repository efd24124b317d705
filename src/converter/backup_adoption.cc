// The rule that keeps a killed run's backup and nothing else.
#include "converter/backup_adoption.h"

#include <algorithm>

#include "converter/outcome.h"
#include "platform/names.h"

namespace orvane::converter {

using platform::FileInfo;

Verdict JudgeExistingBackup(const BackupCandidate& c) {
  if (platform::SpellsName(platform::LastNamePartOf(c.fileName), kBackupFileName)) {
    return c.dataFileInWorkingDirectory || platform::SameFile(c.existing, c.original)
               ? Verdict::kTheDataFileItself
               : Verdict::kTaken;
  }
  if (platform::SameFile(c.existing, c.original)) {
    // A file with one link has no second name, so the backup's name is the data file's own
    // entry, spelled another way.
    if (c.existing.linkCount < 2) return Verdict::kTheDataFileItself;
#ifdef _WIN32
    // Windows answers to short and differently cased names of one entry under one file
    // index, so a second name cannot be told from a spelling there.
    return Verdict::kSecondNameOfTheDataFile;
#else
    return Verdict::kKeepSecondName;
#endif
  }
  if (c.existing.type != FileInfo::Type::kRegular || c.existing.size != c.original.size) {
    return Verdict::kTaken;
  }
  // This tool's copy has one name. A file of the same bytes with another name too is a second
  // name of another file (a killed run's backup of another data file with the same bytes):
  // whatever is written into that file would change it, and it is no backup of this one.
  if (c.existing.linkCount > 1) return Verdict::kTaken;
  // This tool's copy belongs to the data file's owner and group and carries its mode, less
  // any setuid or setgid bit it could not keep: never another owner, never another group
  // (whose members the mode's group bits would admit), never a bit more.
  const auto showsAtMost = [&](const FileInfo& allowed) {
    const std::uint32_t wider = c.existing.permissions & ~allowed.permissions & 07777;
    return c.existing.owner == allowed.owner && c.existing.group == allowed.group && wider == 0;
  };
  if (showsAtMost(c.original)) return Verdict::kCompareTheBytes;
  // A file system that keeps no owners or modes (FAT, exFAT, NTFS without permissions) shows
  // this tool's own copy as it shows every new file: that much, and no more, is this tool's.
  if (c.newFileThere == nullptr) return Verdict::kAskWhatANewFileGets;
  return showsAtMost(*c.newFileThere) ? Verdict::kCompareTheBytes : Verdict::kTaken;
}

bool SameAccessList(const std::vector<platform::ExtendedAttribute>& backup,
                    const std::vector<platform::ExtendedAttribute>& original) {
  const auto list = [](const std::vector<platform::ExtendedAttribute>& attributes) {
    const auto found = std::find_if(attributes.begin(), attributes.end(), [](const auto& a) {
      return a.name == platform::kAccessListAttribute;
    });
    return found == attributes.end() ? nullptr : &found->value;
  };
  const std::string* ours = list(original);
  const std::string* theirs = list(backup);
  if (ours == nullptr || theirs == nullptr) return ours == theirs;
  return *ours == *theirs;
}

}  // namespace orvane::converter
