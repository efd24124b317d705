// A file system held in memory: one input file served from a buffer, the converted output collected.
#ifndef ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace orvane::testing {

// Whatever name is asked for is the input file, except the backup name, which never exists.
// Every name operation succeeds. The conversion's own work can so be measured, or fuzzed,
// without a disk.
class MemoryFileSystem final : public platform::FileSystem {
 public:
  // `input` must outlive the file system. With `keepOutput` false the output is only counted.
  MemoryFileSystem(const unsigned char* input, std::size_t size, bool keepOutput);

  // Starts over: the input is read from its start again, and the output is empty.
  void Reset();
  const std::string& output() const { return output_; }
  std::size_t outputSize() const { return outputSize_; }

  platform::SysResult Status(const std::string& path, platform::FileInfo* info) override;
  platform::SysResult Status(platform::FileHandle file, platform::FileInfo* info) override;
  platform::SysResult OpenForReading(const std::string& path, platform::FileHandle* file) override;
  platform::SysResult CreateExclusive(const std::string& path, platform::FileHandle* file) override;
  platform::SysResult Read(platform::FileHandle file, void* buffer, std::size_t size,
                           std::size_t* got) override;
  platform::SysResult ReadAt(platform::FileHandle file, std::uint64_t offset, void* buffer,
                             std::size_t size, std::size_t* got) override;
  platform::SysResult Write(platform::FileHandle file, const void* data, std::size_t size) override;
  platform::SysResult Sync(platform::FileHandle file) override;
  platform::SysResult Close(platform::FileHandle file) override;
  platform::SysResult CopyOwnerAndPermissions(const platform::FileInfo& original,
                                              platform::FileHandle file) override;
  platform::SysResult LinkNoReplace(const std::string& existing, const std::string& newName) override;
  platform::SysResult MoveNoReplace(const std::string& from, const std::string& to) override;
  platform::SysResult Replace(const std::string& from, const std::string& to) override;
  platform::SysResult Remove(const std::string& path) override;
  platform::SysResult SyncDirectory(const std::string& path) override;

 private:
  const unsigned char* input_;
  std::size_t size_;
  bool keepOutput_;
  std::size_t position_ = 0;
  std::string output_;
  std::size_t outputSize_ = 0;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
