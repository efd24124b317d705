// The defaults of the file-system interface: what a host that lacks a call offers instead.
#include "platform/file_system.h"

#include <cerrno>
#include <cstdint>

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

bool FileSystem::AccessListsHidden(FileHandle) { return false; }

SysResult FileSystem::ReadAccessList(FileHandle, std::string* list) {
  list->clear();
  return SysResult::Ok();
}

// A host that tells nothing of its file systems' kinds, and offers no more than the calls
// every file system has.
bool FileSystem::IdentityUnreliable(const std::string&) { return false; }

bool FileSystem::InodeNumbersUnstable(const std::string&) { return false; }

// A host that keeps no attributes apart from its file systems' own answers.
SysResult FileSystem::FreshStatus(FileHandle file, FileInfo* info) { return Status(file, info); }

SysResult FileSystem::FreshStatus(const std::string& path, FileInfo* info) {
  return Status(path, info);
}

bool FileSystem::ViewOfOtherFiles(const std::string&) { return false; }

// A host with no place that every process shares for its locks.
SysResult FileSystem::LockHostWide(const std::string&, FileHandle*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::UnlockHostWide(const std::string&, FileHandle lock) { return Close(lock); }

SysResult FileSystem::LockFileSystemRoot(const std::string&, FileHandle*, FileInfo*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::OpenedPath(FileHandle, std::string*) { return SysResult::Failure(ENOTSUP); }

SysResult FileSystem::AbsolutePath(const std::string&, std::string*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::ListDirectory(const std::string&, std::vector<std::string>*) {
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

bool FileSystem::MappingOffered(FileHandle, std::uint64_t, MappingPlan*) { return false; }

SysResult FileSystem::MapWindow(FileHandle, std::uint64_t, std::size_t, const unsigned char**) {
  return SysResult::Failure(ENOTSUP);
}

MappedLoads FileSystem::CheckMappedLoads(FileHandle, std::uint64_t) { return MappedLoads::kSound; }

void FileSystem::UnmapWindow(const unsigned char*, std::size_t) {}

}  // namespace orvane::platform
