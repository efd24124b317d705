// Replaces a data file by a new file written beside it and keeps the original as the backup, so
// that every name always holds what it promises.
#ifndef ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_
#define ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_

#include <optional>
#include <string>
#include <vector>

#include "converter/buffered_io.h"
#include "converter/outcome.h"
#include "converter/run_lock.h"
#include "converter/step.h"
#include "platform/file_system.h"
#include "platform/owned_file.h"
#include "platform/signals.h"

namespace orvane::converter {

// The protocol, in the order the run calls it:
//   OpenOriginal  takes the run's locks, examines the data file and opens it for reading;
//   Prepare       checks the backup name and creates the new file beside the data file;
//   (the caller writes the new file's content through `replacement()`)
//   Complete      makes the new file durable, makes the backup, checks that nobody changed
//                 the data file meanwhile, and puts the new file in its place;
//   Release       closes everything and, unless Complete went through, removes what was made.
// A power cut, a kill or a failure at any point leaves the data file's name holding its
// original content or the whole new file, and the backup name nothing or the whole original.
class InPlaceReplacement {
 public:
  InPlaceReplacement(platform::FileSystem& fileSystem, const std::string& fileName)
      : fs_(fileSystem),
        fileName_(fileName),
        lock_(fileSystem),
        converted_(fileSystem),
        backup_(fileSystem),
        copy_(fileSystem) {}
  ~InPlaceReplacement() { (void)Release(); }
  InPlaceReplacement(const InPlaceReplacement&) = delete;
  InPlaceReplacement& operator=(const InPlaceReplacement&) = delete;

  Step OpenOriginal();
  // The data file, open for reading.
  platform::FileHandle original() const { return data_.get(); }
  // The data file as OpenOriginal found it.
  const platform::FileInfo& originalInfo() const { return original_; }

  // A backup name that is taken stops the run, unless it holds what a run of this tool that
  // was killed left there: a second name of the data file, or a complete copy of it. That
  // is kept as the backup, and the conversion goes on. `buffer` serves the comparison.
  Step Prepare(ByteBuffer& buffer);
  // The new file, open for writing, and its name.
  platform::FileHandle replacement() const { return converted_.handle(); }
  const std::string& replacementPath() const { return converted_.path(); }

  // Called once the new file's content has been handed to the host. `buffer` serves the
  // copy where the backup cannot be a second name of the data file.
  Step Complete(ByteBuffer& buffer);
  // What the user is to be warned of if the replacement stands, in the order it came up: the
  // backup held in memory, attributes the converted file or the backup copy could not keep,
  // a directory that could not be made durable after the replacement.
  const std::vector<Warning>& warnings() const { return warnings_; }
  // After a final rename that the file system did not answer: the backup and the converted
  // file, which the run keeps where they are.
  const std::vector<Leftover>& kept() const { return kept_; }

  // Closes what is open and, unless Complete went through, removes the new file and any
  // backup this run made. Tells of every file it could not remove.
  std::vector<Leftover> Release();

 private:
  Step AdoptExistingBackup(const platform::FileInfo& existing, ByteBuffer& buffer);
  // The directory the data file lies in, as a path that names it ("." for a bare name).
  std::string DataDirectory() const;
  // Whether the data file lies in the working directory, where the backup is made.
  Step InTheWorkingDirectory(bool* same);
  // Describes a new file made where the backup lies and given what a backup copy is given.
  Step LookAtANewFile(platform::FileInfo* info);
  Step HoldsTheSameBytes(const platform::FileInfo& existing, ByteBuffer& buffer, bool* same);
  Step CompareWithTheDataFile(platform::FileHandle backup, ByteBuffer& buffer, bool* same);
  // Gives a file just made the original's owner and takes from it any access list it
  // inherited; `step` names a failure.
  Step PrepareNewFile(platform::FileHandle file, const std::string& path, Action step);
  // Makes the names in `directory` durable; `entry` is a file in it, through which its file
  // system is synced where the directory itself cannot be opened.
  platform::SysResult SyncNames(const std::string& directory, const std::string& entry);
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
  // Refuses a file that grants somebody more than `asked` and the data file allowed, and
  // tells of one whose file system hides the list its server may have given it.
  Step CheckWhatItGrants(platform::FileHandle file, const std::string& path,
                         const std::string& shownName, Action step, std::uint32_t asked);
  // Syncs and closes a written file; the handle is spent.
  Step SyncAndClose(platform::OwnedFile& file, const std::string& path, const FinishSteps& steps);
  void WarnOfLost(const LostAttribute& lost) {
    Warning warning{WarningKind::kAttributeNotKept};
    warning.attribute = lost;
    warnings_.push_back(warning);
  }
  Step MakeBackup(ByteBuffer& buffer);
  Step CopyForBackup(ByteBuffer& buffer);
  Step NameTheCopy();
  Step CheckUnchanged();
  // Describes what `name` holds now, and the open data file: asked afresh where inode numbers
  // do not identify a file and the host's attributes may not be the file's own.
  platform::SysResult LookAtName(const std::string& name, platform::FileInfo* info);
  platform::SysResult LookAtData(platform::FileInfo* info);
  // The open data file still has the size and times that the run read.
  Step CheckContentUnchanged();
  Step InterruptedNow() const;
  // True when `path`, a listed spelling of the data file's name, shows the data file.
  bool ShowsTheDataFile(const std::string& path);
  // The final rename failed because the file system stopped answering: keeps both files.
  Failure FileSystemGone(int error);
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
  std::vector<Warning> warnings_;
  // Inode numbers do not identify files where the data file or the backup lies.
  bool freshLooks_ = false;
  // The converted file is whole and durable: if it must go, it is no longer unfinished.
  bool convertedFinished_ = false;
  // The data file's change time as the run's own work leaves it: a second name changes it.
  platform::FileTime expectedChange_;
  // The new file, under its temporary name until it replaces the data file.
  platform::TemporaryOutput converted_;
  // The backup's name as this run made it: a second name of the data file, or the copy's
  // name; `backupIsClaim_` while it is the empty file that claims the name for the copy.
  platform::TemporaryOutput backup_;
  // A copy of the data file, under a temporary name until it is named the backup.
  platform::TemporaryOutput copy_;
  // A backup that a killed run left: it stays whatever happens.
  bool backupAdopted_ = false;
  bool backupIsClaim_ = false;
  bool released_ = false;
  std::vector<Leftover> kept_;
  std::vector<Leftover> lateLeftovers_;
  // From the backup to the replaced data file, no signal may cut in between the steps.
  std::optional<platform::InterruptsDeferred> deferred_;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_
