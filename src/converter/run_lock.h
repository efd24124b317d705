// One conversion at a time: a lock on the working directory, where the backup lies, and one on the data file.
#ifndef ORVANE_CONVERTER_RUN_LOCK_H_
#define ORVANE_CONVERTER_RUN_LOCK_H_

#include <string>

#include "converter/step.h"
#include "platform/file_system.h"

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

  // Taken before the data file is opened: the directory in which the backup is made.
  Step LockWorkingDirectory(const std::string& fileName);
  // Taken on the open data file, before a byte of it is read.
  Step LockDataFile(platform::FileHandle data, const std::string& fileName);
  void Release();

 private:
  platform::FileSystem& fs_;
  platform::FileHandle directory_;
};

// True when a lock could not be had because the host or the file system offers none here,
// not because somebody else holds it.
bool NoLockHere(int error);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_RUN_LOCK_H_
