// One conversion at a time: a lock on the working directory, where the backup lies, and one on the
// data file.
#ifndef ORVANE_CONVERTER_RUN_LOCK_H_
#define ORVANE_CONVERTER_RUN_LOCK_H_

#include <string>

#include "converter/step.h"
#include "platform/file_system.h"
#include "platform/owned_file.h"

namespace orvane::converter {

// Held for the whole run. A second run that finds either lock taken changes nothing: it
// could otherwise take the first run's fresh backup for a killed run's and convert, after
// which the first run, failing, would remove the only copy of the original. A file system
// without locks is no reason to refuse: the run goes on as it would have without them.
class RunLock {
 public:
  explicit RunLock(platform::FileSystem& fileSystem) : fs_(fileSystem) {}
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Taken before the data file is opened: the directory in which the backup is made. Where
  // the file system gives each spelling of a name its own identity, that directory spelled
  // another way would be another lock: the file system's root directory is locked instead.
  Step LockWorkingDirectory(const std::string& fileName);
  // Taken on the open data file, before a byte of it is read; and, where the data file's file
  // system gives each spelling its own identity, on that file system's root.
  Step LockDataFile(platform::FileHandle data, const std::string& fileName,
                    const std::string& dataDirectory);
  void Release();

 private:
  // Locks the root of the file system that `directory` lies on into `*root`, which stays
  // invalid where none can be had there (no locks, a root this user may not read).
  Step LockRoot(const std::string& directory, const std::string& fileName,
                platform::OwnedFile* root, platform::FileInfo* info);

  platform::FileSystem& fs_;
  platform::OwnedFile directory_;
  // The roots held where names do not tell files apart: the working directory's file
  // system's, and the data file's where that is another.
  platform::OwnedFile workingRoot_;
  platform::FileInfo workingRootInfo_;
  platform::OwnedFile dataRoot_;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_RUN_LOCK_H_
