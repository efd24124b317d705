// One conversion at a time: locks on the working directory, where the backup lies, and on the
// data file, both on the host as a whole and on the file system itself.
#ifndef ORVANE_CONVERTER_RUN_LOCK_H_
#define ORVANE_CONVERTER_RUN_LOCK_H_

#include <string>
#include <vector>

#include "converter/step.h"
#include "platform/file_system.h"
#include "platform/owned_file.h"

namespace orvane::converter {

// Held for the whole run. A second run that finds any lock taken changes nothing: it could
// otherwise take the first run's fresh backup for a killed run's and convert, after which the
// first run, failing, would remove the only copy of the original. A file system or host
// without locks is no reason to refuse: the run goes on as it would have without them, but
// then nothing proves that no other run is alive, so it keeps no backup it finds.
//
// The host-wide locks are keyed by what every view of a file system shares (its device
// number, and the inode numbers where they identify): another spelling, a bind mount of the
// root or of a directory, a directory that may be entered but not read all lead to one key.
// The locks on the file system itself also exclude runs that do not share this host's locks.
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
  // Taken on the open data file, which `opened` describes, before a byte of it is read; and,
  // where the data file's file system gives each spelling its own identity, on that file
  // system's root.
  Step LockDataFile(platform::FileHandle data, const platform::FileInfo& opened,
                    const std::string& fileName, const std::string& dataDirectory);
  // Lets go of the data file's host-wide lock when the data file is closed, just before its
  // name is replaced, as the close lets go of the lock on the file itself: the inode number
  // in its key is the open file's only while the file is open (where the backup is a copy,
  // the original goes with its last name, and its number may be given to a file that another
  // run converts). A second run that starts now finds this run's working directory held, or
  // the converted file under the name, or a name that changed under it.
  void ReleaseTheReplacedDataFile();
  void Release();

  // True when every lock the run asked for was taken, so that no other run can be alive in
  // its working directory or on its data file: only then may a backup found there be a
  // killed run's.
  bool AllHeld() const { return allHeld_; }

 private:
  // Takes the host-wide lock for `key` unless this run holds it already (one process may
  // not lock one file twice); `*taken` says whether this call took it. `inUse` says who holds
  // it when another run does.
  Step LockHostWide(const std::string& key, const std::string& fileName, Reason inUse, bool* taken);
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
  struct HostWideLock {
    std::string key;
    platform::FileHandle lock;
  };
  std::vector<HostWideLock> hostWide_;
  // The key of the data file's own host-wide lock, where it is not the working directory's.
  std::string dataKey_;
  bool allHeld_ = true;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_RUN_LOCK_H_
