// Host-independent helpers of the file-system interface.
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace orvane::platform {

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

std::string DirectoryPartOf(const std::string& path) {
#ifdef _WIN32
  // Both slashes separate, and "C:name" is a name in drive C's current directory.
  const std::size_t separator = path.find_last_of("/\\:");
#else
  const std::size_t separator = path.rfind('/');
#endif
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string LastNamePartOf(const std::string& path) {
  return path.substr(DirectoryPartOf(path).size());
}

bool IsTemporaryName(const std::string& name) {
  const std::size_t prefix = sizeof kTemporaryPrefix - 1;
  const std::size_t suffix = sizeof kTemporarySuffix - 1;
  return name.size() == prefix + 6 + suffix && name.compare(0, prefix, kTemporaryPrefix) == 0 &&
         name.compare(prefix + 6, suffix, kTemporarySuffix) == 0;
}

// A host without these calls loses no content and no promise, only time and memory.
SysResult FileSystem::StartWriteback(FileHandle, std::uint64_t, std::uint64_t) {
  return SysResult::Ok();
}

SysResult FileSystem::FinishWriteback(FileHandle, std::uint64_t, std::uint64_t) {
  return SysResult::Ok();
}

void FileSystem::DropCached(FileHandle, std::uint64_t, std::uint64_t) {}

bool LinkImpossible(int error) {
  // EXDEV: the two names lie on different file systems. EPERM: the file system has no hard
  // links (FAT, exFAT) or the host's policy refuses them (Linux's protected_hardlinks for a
  // file of another owner). EMLINK: the file has all the names it may have.
  return error == EXDEV || error == EPERM || error == EMLINK || Unsupported(error);
}

bool Unsupported(int error) {
  // ENOTSUP and EOPNOTSUPP are one number on some hosts (Linux) and two on others.
  static constexpr int kErrors[] = {ENOSYS, ENOTSUP, EOPNOTSUPP};
  return std::find(std::begin(kErrors), std::end(kErrors), error) != std::end(kErrors);
}

}  // namespace orvane::platform
