// Making the backup, or taking up the one a killed run left: the second name, the copy, its claim.
#ifndef ORVANE_CONVERTER_BACKUP_MAKING_H_
#define ORVANE_CONVERTER_BACKUP_MAKING_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "converter/buffered_io.h"
#include "converter/held_original.h"
#include "converter/outcome.h"
#include "converter/step.h"
#include "platform/file_system.h"
#include "platform/owned_file.h"
#include "platform/signals.h"

namespace orvane::converter {

// The backup's floor of the replacement, on the held data file: the replacement protocol calls
// AdoptExistingBackup while it prepares and MakeBackup while it completes, and removes in its
// Release what these made.
class BackupMaking : protected HeldOriginal {
 protected:
  BackupMaking(platform::FileSystem& fileSystem, std::string fileName)
      : HeldOriginal(fileSystem, std::move(fileName)), backup_(fileSystem), copy_(fileSystem) {}
  ~BackupMaking() = default;

  // A backup name that is taken (`existing`) stops the run, unless it holds what a run of this
  // tool that was killed left there: a second name of the data file, or a complete copy of it.
  // That is kept as the backup (`backupAdopted_`). `buffer` serves the comparison.
  Step AdoptExistingBackup(const platform::FileInfo& existing, ByteBuffer& buffer);
  // Gives the backup's name the data file: a second name where the file system makes one,
  // else a copy, written whole and synced under a temporary name before it is named.
  // Interrupting signals are held back (`deferred_`) except while the copy is written.
  Step MakeBackup(ByteBuffer& buffer);

  // The backup's name as this run made it: a second name of the data file, or the copy's
  // name; `backupIsClaim_` while it is the empty file that claims the name for the copy.
  platform::TemporaryOutput backup_;
  // A copy of the data file, under a temporary name until it is named the backup.
  platform::TemporaryOutput copy_;
  // A backup that a killed run left: it stays whatever happens.
  bool backupAdopted_ = false;
  bool backupIsClaim_ = false;
  // Files made for the backup that the run could not remove, although it goes on.
  std::vector<Leftover> lateLeftovers_;
  // From the backup to the replaced data file, no signal may cut in between the steps.
  std::optional<platform::InterruptsDeferred> deferred_;

 private:
  // Whether the data file lies in the working directory, where the backup is made.
  Step InTheWorkingDirectory(bool* same);
  // Describes a new file made where the backup lies and given what a backup copy is given.
  Step LookAtANewFile(platform::FileInfo* info);
  Step HoldsTheSameBytes(const platform::FileInfo& existing, ByteBuffer& buffer, bool* same);
  Step CompareWithTheDataFile(platform::FileHandle backup, ByteBuffer& buffer, bool* same);
  Step CopyForBackup(ByteBuffer& buffer);
  Step NameTheCopy();
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_BACKUP_MAKING_H_
