// When a backup name that is already taken may be kept as the backup of a run that was killed.
#ifndef ORVANE_CONVERTER_BACKUP_ADOPTION_H_
#define ORVANE_CONVERTER_BACKUP_ADOPTION_H_

#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/file_info.h"

namespace orvane::converter {

// What an existing backup name is taken for, from what is known without reading it.
enum class Verdict {
  kTheDataFileItself,        // The name given leads, or may lead, to the backup's own entry.
  kSecondNameOfTheDataFile,  // Refused where a second name cannot be told from a spelling.
  kTaken,                    // Something else: it stops the run.
  kKeepSecondName,           // A second name of the data file, as this tool's backup step makes.
  kCompareTheBytes,          // Could be this tool's copy: kept if it holds the data file's bytes.
  kAskWhatANewFileGets,      // Shows another owner, group or mode than the data file: it could
                             // still be this tool's copy where the file system gives every file
                             // its own (FAT, exFAT); asked again with `newFileThere`.
};

struct BackupCandidate {
  std::string fileName;             // The data file's name as given.
  bool dataFileInWorkingDirectory;  // Its directory is the working directory, by identity.
  platform::FileInfo existing;      // What the backup name holds.
  platform::FileInfo original;      // The data file, as opened.
  // What a new file that this tool makes beside the backup shows once it is given the data
  // file's owner, group and mode, as this tool's copy is; null until it was asked for.
  const platform::FileInfo* newFileThere = nullptr;
};

// The name decides first, on every host: a file system that answers to other spellings of
// one entry may give each spelling its own identity (FUSE does), so that identities alone
// would take the backup's own entry for another file. A file that this tool did not make for
// this user (another owner or group, wider access) is never kept: it may show the data file's
// owner, group and mode, or what a new file made there shows (a file system that gives every
// file the same owner and mode), never more than that.
Verdict JudgeExistingBackup(const BackupCandidate& candidate);

// True when `backup` grants nobody more through its access control list than `original`
// does: both have none, or both the same one.
bool SameAccessList(const std::vector<platform::ExtendedAttribute>& backup,
                    const std::vector<platform::ExtendedAttribute>& original);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_BACKUP_ADOPTION_H_
