// The run's two locks and what their failures mean.
#include "converter/run_lock.h"

#include <cerrno>

#include "platform/not_offered.h"

namespace orvane::converter {

Step RunLock::LockRoot(const std::string& directory, const std::string& fileName,
                       platform::OwnedFile* root, platform::FileInfo* info) {
  platform::FileHandle locked;
  const platform::SysResult r = fs_.LockFileSystemRoot(directory, &locked, info);
  if (r.ok()) {
    *root = platform::OwnedFile(fs_, locked);
    return std::nullopt;
  }
  if (r.error() == EWOULDBLOCK)
    return Failure{Action::kLock, fileName, 0, Reason::kFileSystemInUse};
  // A root that this user may not read, or a file system without locks: the run goes on with
  // what can be had.
  if (platform::NoLockHere(r.error()) || r.error() == EACCES) return std::nullopt;
  return StopFor(Action::kLock, directory, r);
}

Step RunLock::LockWorkingDirectory(const std::string& fileName) {
  if (fs_.IdentityUnreliable(".")) {
    if (Step stop = LockRoot(".", fileName, &workingRoot_, &workingRootInfo_)) return stop;
    if (workingRoot_.valid()) return std::nullopt;
  }
  platform::FileHandle locked;
  const platform::SysResult r = fs_.LockDirectory(".", &locked);
  if (r.ok()) {
    directory_ = platform::OwnedFile(fs_, locked);
    return std::nullopt;
  }
  if (r.error() == EWOULDBLOCK) return Failure{Action::kLock, fileName, 0, Reason::kDirectoryInUse};
  // A working directory that this user may enter but not read cannot be opened to be locked;
  // the data file's own lock still stands.
  if (platform::NoLockHere(r.error()) || r.error() == EACCES) return std::nullopt;
  return StopFor(Action::kLock, ".", r);
}

Step RunLock::LockDataFile(platform::FileHandle data, const std::string& fileName,
                           const std::string& dataDirectory) {
  const platform::SysResult r = fs_.LockExclusive(data);
  if (!r.ok() && !platform::NoLockHere(r.error())) {
    if (r.error() == EWOULDBLOCK)
      return Failure{Action::kLock, fileName, 0, Reason::kDataFileInUse};
    return StopFor(Action::kLock, fileName, r);
  }
  if (!fs_.IdentityUnreliable(dataDirectory)) return std::nullopt;
  // A process that locked one file through two descriptors would find its own first lock in
  // the way of the second. Where the data file lies on the working directory's file system,
  // the one lock on that root therefore serves both.
  platform::FileInfo here;
  if (workingRoot_.valid() && fs_.Status(dataDirectory, &here).ok() &&
      here.device == workingRootInfo_.device) {
    return std::nullopt;
  }
  platform::FileInfo info;
  return LockRoot(dataDirectory, fileName, &dataRoot_, &info);
}

void RunLock::Release() {
  directory_.reset();
  workingRoot_.reset();
  dataRoot_.reset();
}

}  // namespace orvane::converter
