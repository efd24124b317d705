// Replaces a data file by a new file written beside it and keeps the original as the backup, so
// that every name always holds what it promises.
#ifndef ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_
#define ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_

#include <optional>
#include <string>
#include <vector>

#include "converter/backup_making.h"
#include "converter/buffered_io.h"
#include "converter/outcome.h"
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
class InPlaceReplacement : private BackupMaking {
 public:
  InPlaceReplacement(platform::FileSystem& fileSystem, const std::string& fileName)
      : BackupMaking(fileSystem, fileName), converted_(fileSystem) {}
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
  // Makes the names in `directory` durable; `entry` is a file in it, through which its file
  // system is synced where the directory itself cannot be opened.
  platform::SysResult SyncNames(const std::string& directory, const std::string& entry);
  Step CheckUnchanged();
  // True when `path`, a listed spelling of the data file's name, shows the data file.
  bool ShowsTheDataFile(const std::string& path);
  // The final rename failed because the file system stopped answering: keeps both files.
  Failure FileSystemGone(int error);

  // The converted file is whole and durable: if it must go, it is no longer unfinished.
  bool convertedFinished_ = false;
  // The new file, under its temporary name until it replaces the data file.
  platform::TemporaryOutput converted_;
  bool released_ = false;
  std::vector<Leftover> kept_;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_IN_PLACE_REPLACEMENT_H_
