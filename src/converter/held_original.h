// The data file as the run holds it, and what each file made from it is given and checked for.
#ifndef ORVANE_CONVERTER_HELD_ORIGINAL_H_
#define ORVANE_CONVERTER_HELD_ORIGINAL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "converter/outcome.h"
#include "converter/run_lock.h"
#include "converter/step.h"
#include "platform/file_system.h"
#include "platform/owned_file.h"

namespace orvane::converter {

// What a file shows where inode numbers identify nothing: a regular file on the same device, of
// the same size and modification time.
bool SameSizeAndTimes(const platform::FileInfo& a, const platform::FileInfo& b);

// The ground floor of the replacement: the data file, open, as OpenOriginal found it, and the
// steps that the converted file and the backup copy share. The backup's making builds on it, and
// the replacement protocol on that (backup_making.h, in_place_replacement.h).
class HeldOriginal {
 protected:
  HeldOriginal(platform::FileSystem& fileSystem, std::string fileName)
      : fs_(fileSystem), fileName_(std::move(fileName)), lock_(fileSystem) {}
  ~HeldOriginal() = default;
  HeldOriginal(const HeldOriginal&) = delete;
  HeldOriginal& operator=(const HeldOriginal&) = delete;

  // The directory the data file lies in, as a path that names it ("." for a bare name).
  std::string DataDirectory() const;
  Step InterruptedNow() const;
  // Gives a file just made the original's owner and takes from it any access list it
  // inherited; `step` names a failure.
  Step PrepareNewFile(platform::FileHandle file, const std::string& path, Action step);
  // What a failure is called at each step of finishing a written file.
  struct FinishSteps {
    Action permissions;
    Action sync;
    Action close;
  };
  // Gives the new file `file` the original's attributes and then its mode (`*given`), and
  // checks what it grants then. `shownName` is what the file is to the user.
  Step GiveAccess(platform::FileHandle file, const std::string& path, const std::string& shownName,
                  Action step, std::uint32_t* given);
  // Syncs and closes a written file; the handle is spent.
  Step SyncAndClose(platform::OwnedFile& file, const std::string& path, const FinishSteps& steps);
  // Describes what `name` holds now, and the open data file: asked afresh where inode numbers
  // do not identify a file and the host's attributes may not be the file's own.
  platform::SysResult LookAtName(const std::string& name, platform::FileInfo* info);
  platform::SysResult LookAtData(platform::FileInfo* info);
  // The open data file still has the size and times that the run read.
  Step CheckContentUnchanged();
  // Found while the backup is made or just before the rename, a change stops the replacement.
  Failure Changed() const {
    return Failure{Action::kReplaceDataFile, fileName_, 0, Reason::kDataFileChanged};
  }

  platform::FileSystem& fs_;
  const std::string fileName_;
  RunLock lock_;
  platform::OwnedFile data_;
  platform::FileInfo original_;
  std::vector<platform::ExtendedAttribute> attributes_;
  // What the user is to be warned of if the replacement stands, in the order it came up.
  std::vector<Warning> warnings_;
  // Inode numbers do not identify files where the data file or the backup lies.
  bool freshLooks_ = false;
  // The data file's change time as the run's own work leaves it: a second name changes it.
  platform::FileTime expectedChange_;

 private:
  // Refuses a file that grants somebody more than `asked` and the data file allowed, and
  // tells of one whose file system hides the list its server may have given it.
  Step CheckWhatItGrants(platform::FileHandle file, const std::string& path,
                         const std::string& shownName, Action step, std::uint32_t asked);
  void WarnOfLost(const LostAttribute& lost) {
    Warning warning{WarningKind::kAttributeNotKept};
    warning.attribute = lost;
    warnings_.push_back(warning);
  }
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_HELD_ORIGINAL_H_
