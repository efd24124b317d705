// The in-memory file system for benchmarks and fuzzing.
#include "support/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "converter/conversion_run.h"

namespace orvane::testing {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

namespace {
constexpr std::intptr_t kInput = 3;
constexpr std::intptr_t kOutput = 4;
}  // namespace

MemoryFileSystem::MemoryFileSystem(const unsigned char* input, std::size_t size, bool keepOutput)
    : input_(input), size_(size), keepOutput_(keepOutput) {}

void MemoryFileSystem::Reset() {
  position_ = 0;
  output_.clear();
  outputSize_ = 0;
}

SysResult MemoryFileSystem::Status(const std::string& path, FileInfo* info) {
  if (path == converter::kBackupFileName) return SysResult::Failure(ENOENT);
  return Status(FileHandle{kInput}, info);
}

SysResult MemoryFileSystem::Status(FileHandle, FileInfo* info) {
  *info = FileInfo{};
  info->type = FileInfo::Type::kRegular;
  info->inode = 1;
  info->size = size_;
  info->permissions = 0600;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::OpenForReading(const std::string&, FileHandle* file) {
  file->native = kInput;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::CreateExclusive(const std::string&, FileHandle* file) {
  file->native = kOutput;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Read(FileHandle file, void* buffer, std::size_t size,
                                 std::size_t* got) {
  const SysResult result = ReadAt(file, position_, buffer, size, got);
  position_ += *got;
  return result;
}

SysResult MemoryFileSystem::ReadAt(FileHandle, std::uint64_t offset, void* buffer,
                                   std::size_t size, std::size_t* got) {
  const std::size_t start = std::min<std::uint64_t>(offset, size_);
  *got = std::min(size, size_ - start);
  if (*got > 0) std::memcpy(buffer, input_ + start, *got);
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Write(FileHandle, const void* data, std::size_t size) {
  if (keepOutput_) output_.append(static_cast<const char*>(data), size);
  outputSize_ += size;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Sync(FileHandle) { return SysResult::Ok(); }
SysResult MemoryFileSystem::Close(FileHandle) { return SysResult::Ok(); }
SysResult MemoryFileSystem::CopyOwnerAndPermissions(const FileInfo&, FileHandle) {
  return SysResult::Ok();
}
SysResult MemoryFileSystem::LinkNoReplace(const std::string&, const std::string&) {
  return SysResult::Ok();
}
SysResult MemoryFileSystem::MoveNoReplace(const std::string&, const std::string&) {
  return SysResult::Ok();
}
SysResult MemoryFileSystem::Replace(const std::string&, const std::string&) {
  return SysResult::Ok();
}
SysResult MemoryFileSystem::Remove(const std::string&) { return SysResult::Ok(); }
SysResult MemoryFileSystem::SyncDirectory(const std::string&) { return SysResult::Ok(); }

}  // namespace orvane::testing
