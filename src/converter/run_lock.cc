// The run's locks and what their failures mean.
#include "converter/run_lock.h"

#include <cerrno>

#include "platform/not_offered.h"

namespace orvane::converter {

namespace {

std::string Hex(std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

// The host-wide key of the file or directory `info` describes: its file system's device
// number, the same on every view of it, and its inode number where inode numbers identify
// files there. Where they do not (FUSE, names that fold), the whole file system is the key.
std::string HostWideKey(const platform::FileInfo& info, bool identityHolds) {
  std::string key = "d" + Hex(info.device);
  if (identityHolds) key += "-i" + Hex(info.inode);
  return key;
}

// No lock of this kind can be had here at all, or not by this user: the run goes on without
// it, and keeps no backup it finds.
bool NoHostWideLockHere(int error) {
  return platform::NoLockHere(error) || error == EACCES || error == EPERM || error == EROFS;
}

}  // namespace

Step RunLock::LockHostWide(const std::string& key, const std::string& fileName, Reason inUse,
                           bool* taken) {
  *taken = false;
  for (const HostWideLock& held : hostWide_) {
    if (held.key == key) return std::nullopt;
  }
  platform::FileHandle lock;
  const platform::SysResult r = fs_.LockHostWide(key, &lock);
  if (r.ok()) {
    hostWide_.push_back({key, lock});
    *taken = true;
    return std::nullopt;
  }
  if (r.error() == EWOULDBLOCK) return Failure{Action::kLock, fileName, 0, inUse};
  if (NoHostWideLockHere(r.error())) {
    allHeld_ = false;
    return std::nullopt;
  }
  return StopFor(Action::kLock, fileName, r);
}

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
  // A root that this user may not read is no reason to refuse: the host-wide lock, keyed by
  // the file system's device, stands in for it. A file system without locks is one.
  if (platform::NoLockHere(r.error())) {
    allHeld_ = false;
    return std::nullopt;
  }
  if (r.error() == EACCES) return std::nullopt;
  return StopFor(Action::kLock, directory, r);
}

Step RunLock::LockWorkingDirectory(const std::string& fileName) {
  const bool unreliable = fs_.IdentityUnreliable(".");
  // Its status, not an open directory: status can be had where the directory may be entered
  // but not read, and whatever its file system's root allows.
  platform::FileInfo here;
  if (platform::SysResult r = fs_.Status(".", &here); !r.ok()) {
    return StopFor(Action::kLock, ".", r);
  }
  const Reason inUse = unreliable ? Reason::kFileSystemInUse : Reason::kDirectoryInUse;
  bool taken = false;
  if (Step stop = LockHostWide(HostWideKey(here, !unreliable), fileName, inUse, &taken)) {
    return stop;
  }
  // A run beneath a FUSE view, or on its server, shares none of the locks taken through it.
  if (fs_.ViewOfOtherFiles(".")) allHeld_ = false;
  if (unreliable) {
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
  // the host-wide lock on it and the data file's own lock still stand.
  if (platform::NoLockHere(r.error())) {
    allHeld_ = false;
    return std::nullopt;
  }
  if (r.error() == EACCES) return std::nullopt;
  return StopFor(Action::kLock, ".", r);
}

Step RunLock::LockDataFile(platform::FileHandle data, const platform::FileInfo& opened,
                           const std::string& fileName, const std::string& dataDirectory) {
  const platform::SysResult r = fs_.LockExclusive(data);
  if (!r.ok()) {
    if (!platform::NoLockHere(r.error())) {
      if (r.error() == EWOULDBLOCK)
        return Failure{Action::kLock, fileName, 0, Reason::kDataFileInUse};
      return StopFor(Action::kLock, fileName, r);
    }
    allHeld_ = false;
  }
  const bool unreliable = fs_.IdentityUnreliable(dataDirectory);
  const std::string key = HostWideKey(opened, !unreliable);
  const Reason inUse = unreliable ? Reason::kFileSystemInUse : Reason::kDataFileInUse;
  bool taken = false;
  if (Step stop = LockHostWide(key, fileName, inUse, &taken)) return stop;
  // Only a lock of the data file's own is let go with it, not the working directory's.
  if (taken) dataKey_ = key;
  if (fs_.ViewOfOtherFiles(dataDirectory)) allHeld_ = false;
  if (!unreliable) return std::nullopt;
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

void RunLock::ReleaseTheReplacedDataFile() {
  for (auto held = hostWide_.begin(); held != hostWide_.end(); ++held) {
    if (dataKey_.empty() || held->key != dataKey_) continue;
    (void)fs_.UnlockHostWide(held->key, held->lock);
    hostWide_.erase(held);
    break;
  }
  dataKey_.clear();
}

void RunLock::Release() {
  dataKey_.clear();
  directory_.reset();
  workingRoot_.reset();
  dataRoot_.reset();
  // The last taken goes first. A lock file that cannot be removed or closed loses nothing: it
  // is empty, and the lock goes with this process at the latest.
  while (!hostWide_.empty()) {
    (void)fs_.UnlockHostWide(hostWide_.back().key, hostWide_.back().lock);
    hostWide_.pop_back();
  }
}

}  // namespace orvane::converter
