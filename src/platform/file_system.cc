// Host-independent helpers of the file-system interface.
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace orvane::platform {

// A file system with nothing of its own to lock or to keep beyond the content and the mode.
SysResult FileSystem::LockExclusive(FileHandle) { return SysResult::Ok(); }

SysResult FileSystem::LockDirectory(const std::string&, FileHandle*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::ReadAttributes(FileHandle, std::vector<ExtendedAttribute>* attributes) {
  attributes->clear();
  return SysResult::Ok();
}

SysResult FileSystem::WriteAttribute(FileHandle, const ExtendedAttribute&) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::RemoveAttribute(FileHandle, const std::string&) {
  return SysResult::Failure(ENOTSUP);
}

bool FileSystem::HeldInMemory(const std::string&) { return false; }

// A host that tells nothing of its file systems' kinds, and offers no more than the calls
// every file system has.
bool FileSystem::IdentityUnreliable(const std::string&) { return false; }

SysResult FileSystem::LockFileSystemRoot(const std::string&, FileHandle*, FileInfo*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::OpenedPath(FileHandle, std::string*) { return SysResult::Failure(ENOTSUP); }

SysResult FileSystem::AbsolutePath(const std::string&, std::string*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::SyncFileSystemOf(const std::string&) { return SysResult::Failure(ENOTSUP); }

// A host without these calls loses no content and no promise, only time and memory.
SysResult FileSystem::StartWriteback(FileHandle, std::uint64_t, std::uint64_t) {
  return SysResult::Ok();
}

SysResult FileSystem::FinishWriteback(FileHandle, std::uint64_t, std::uint64_t) {
  return SysResult::Ok();
}

void FileSystem::DropCached(FileHandle, std::uint64_t, std::uint64_t) {}

// A file system that only writes through the host's cache, at the file's position.
SysResult FileSystem::BeginDirectWrites(FileHandle, std::size_t*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::EndDirectWrites(FileHandle) { return SysResult::Ok(); }

SysResult FileSystem::WriteAt(FileHandle, std::uint64_t, const void*, std::size_t, std::size_t*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::Preallocate(FileHandle, std::uint64_t) { return SysResult::Failure(ENOTSUP); }

SysResult FileSystem::Truncate(FileHandle, std::uint64_t) { return SysResult::Failure(ENOTSUP); }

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
