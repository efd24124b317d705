// The run's two locks and what their failures mean.
#include "converter/run_lock.h"

#include <cerrno>

namespace orvane::converter {

bool NoLockHere(int error) {
  // ENOLCK: the file system keeps no locks (some network and FUSE file systems); EINVAL: it
  // takes none of this kind.
  return error == ENOLCK || error == EINVAL || platform::Unsupported(error);
}

Step RunLock::LockWorkingDirectory(const std::string& fileName) {
  const platform::SysResult r = fs_.LockDirectory(".", &directory_);
  if (r.ok()) return std::nullopt;
  if (r.error() == EWOULDBLOCK) return Failure{ConversionStep::kDirectoryInUse, fileName, 0};
  // A working directory that this user may enter but not read cannot be opened to be locked;
  // the data file's own lock still stands.
  if (NoLockHere(r.error()) || r.error() == EACCES) return std::nullopt;
  return StopFor(ConversionStep::kLock, ".", r);
}

Step RunLock::LockDataFile(platform::FileHandle data, const std::string& fileName) {
  const platform::SysResult r = fs_.LockExclusive(data);
  if (r.ok() || NoLockHere(r.error())) return std::nullopt;
  if (r.error() == EWOULDBLOCK) return Failure{ConversionStep::kDataFileInUse, fileName, 0};
  return StopFor(ConversionStep::kLock, fileName, r);
}

void RunLock::Release() {
  if (directory_.valid()) (void)fs_.Close(directory_);
  directory_ = platform::FileHandle{};
}

}  // namespace orvane::converter
