// The host's file system, or one held in memory, with a seam: the Nth call of a chosen kind fails
// with a chosen error.
#ifndef ORVANE_TESTS_SUPPORT_FAULTY_FILE_SYSTEM_H_
#define ORVANE_TESTS_SUPPORT_FAULTY_FILE_SYSTEM_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#ifndef _WIN32
#include <mutex>
#endif
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::testing {

enum class Operation {
  kStatus,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kSync,
  kClose,
  kOwner,
  kPermissions,
  kLink,
  kMove,
  kReplace,
  kRemove,
  kSyncDirectory,
  kWriteback,   // Starting or finishing the writeback of a range.
  kLock,        // Locking the working directory or the data file.
  kAttributes,  // Reading or writing extended attributes.
  kDirect,      // Turning direct writes on or off.
  kResize,      // Giving a file its room beforehand, or cutting it to its size.
  kHostLock,    // Taking a lock that the whole host shares, or letting it go.
  kCount,       // Not an operation: the number of them.
};

const char* OperationName(Operation operation);

class FaultyFileSystem final : public platform::FileSystem {
 public:
  FaultyFileSystem() : host_(platform::HostFileSystem()) {}
  // The same seam over `under`, such as a file system in memory, where what a test checks
  // needs no disk: every call goes to it instead of the host's.
  explicit FaultyFileSystem(platform::FileSystem& under) : host_(under) {}

  // Makes call number `n` (counting from 1) of `operation` fail with `error`, once. Plans
  // for several operations may stand side by side.
  void FailNth(Operation operation, int n, int error) {
    plans_.push_back({operation, n, error, false});
  }
  // Makes call number `n` of `operation` fail with `error`, as a setting of the file system
  // that every run meets (Linux's protected hard links refuse the first link, not the
  // copy's): not counted by failedNth().
  void FailNthAsSetting(Operation operation, int n, int error) {
    plans_.push_back({operation, n, error, true});
  }
  // Makes every call of `operation` fail with `error`.
  void FailAll(Operation operation, int error) { plans_.push_back({operation, 0, error, true}); }
  // Runs `hook` just before call number `n` of `operation`, which then goes ahead.
  void BeforeNth(Operation operation, int n, std::function<void()> hook) {
    hookOperation_ = operation;
    hookAt_ = n;
    hook_ = std::move(hook);
  }
  // Makes write number `n` at an offset (WriteAt) take only its first `keep` bytes, once, and
  // say so, as a short write does: the bytes after them stay as they were.
  void ShortenNthWrite(int n, std::size_t keep) {
    shortenAt_ = n;
    shortenTo_ = keep;
  }
  // Answers a request for direct writes itself, with this unit of alignment, as a file system
  // that takes them but keeps them in its cache does; a write at an offset that is not
  // aligned in its place, its length and its memory then fails with EINVAL, as a direct write
  // would. For hosts and emulators that give no direct writes of their own.
  void PretendDirectWrites(std::size_t alignment) { pretendAlignment_ = alignment; }
  // The most writes at an offset that were still going on when a removal began: a file must
  // not be written once its removal has started.
  int writesInFlightAtRemoval() const { return writesAtRemoval_; }
  // Runs `watch` with the size asked for at the start of every read, write and write at an
  // offset, from whichever thread makes it, before the call goes on.
  enum class SizedCall { kRead, kWrite, kWriteAt };
  void WatchSizes(std::function<void(SizedCall, std::size_t)> watch) { watch_ = std::move(watch); }
  // No read delivers more than this, as a pipe or a slow device might.
  void LimitReadSize(std::size_t limit) { readLimit_ = limit; }

  int calls(Operation operation) const { return counts_[static_cast<std::size_t>(operation)]; }

  // The writeback and cache calls that reached the host, in order.
  struct RangeCall {
    enum class Kind { kStartWriteback, kFinishWriteback, kDropCached };
    Kind kind;
    std::uint64_t offset;
    std::uint64_t size;
    bool operator==(const RangeCall& other) const {
      return kind == other.kind && offset == other.offset && size == other.size;
    }
  };
  const std::vector<RangeCall>& rangeCalls() const { return rangeCalls_; }
  // True once a planned failure has been delivered.
  bool failed() const { return failedOnce_; }
  // True once a failure planned by FailNth (not FailAll) has been delivered.
  bool failedNth() const { return failedNth_; }

  platform::SysResult Status(const std::string& path, platform::FileInfo* info) override;
  platform::SysResult Status(platform::FileHandle file, platform::FileInfo* info) override;
  platform::SysResult OpenForReading(const std::string& path, platform::FileHandle* file) override;
  platform::SysResult CreateNew(const std::string& path, platform::FileHandle* file) override;
  platform::SysResult CreateTemporary(const std::string& directoryPart, std::string* path,
                                      platform::FileHandle* file) override;
  platform::SysResult Read(platform::FileHandle file, void* buffer, std::size_t size,
                           std::size_t* got) override;
  platform::SysResult ReadAt(platform::FileHandle file, std::uint64_t offset, void* buffer,
                             std::size_t size, std::size_t* got) override;
  platform::SysResult Write(platform::FileHandle file, const void* data, std::size_t size) override;
  platform::SysResult Sync(platform::FileHandle file) override;
  platform::SysResult Close(platform::FileHandle file) override;
  platform::SysResult CopyOwner(const platform::FileInfo& original,
                                platform::FileHandle file) override;
  platform::SysResult SetPermissions(platform::FileHandle file, std::uint32_t permissions) override;
  platform::SysResult LinkNoReplace(const std::string& existing,
                                    const std::string& newName) override;
  platform::SysResult LinkOpenFile(platform::FileHandle file, const std::string& existing,
                                   const std::string& newName) override;
  platform::SysResult MoveNoReplace(const std::string& from, const std::string& to) override;
  platform::SysResult Replace(const std::string& from, const std::string& to) override;
  platform::SysResult Remove(const std::string& path) override;
  platform::SysResult SyncDirectory(const std::string& path) override;
  platform::SysResult StartWriteback(platform::FileHandle file, std::uint64_t offset,
                                     std::uint64_t size) override;
  platform::SysResult FinishWriteback(platform::FileHandle file, std::uint64_t offset,
                                      std::uint64_t size) override;
  void DropCached(platform::FileHandle file, std::uint64_t offset, std::uint64_t size) override;
  platform::SysResult LockExclusive(platform::FileHandle file) override;
  platform::SysResult LockDirectory(const std::string& path,
                                    platform::FileHandle* directory) override;
  platform::SysResult ReadAttributes(platform::FileHandle file,
                                     std::vector<platform::ExtendedAttribute>* attributes) override;
  platform::SysResult WriteAttribute(platform::FileHandle file,
                                     const platform::ExtendedAttribute& attribute) override;
  bool HeldInMemory(const std::string& path) override {
    return path == heldInMemory_ || host_.HeldInMemory(path);
  }
  // Answers `path`, as the run spells it, as lying on a file system held in memory.
  void PretendHeldInMemory(const std::string& path) { heldInMemory_ = path; }
  platform::SysResult ReadAccessList(platform::FileHandle file, std::string* list) override {
    return host_.ReadAccessList(file, list);
  }
  bool AccessListsHidden(platform::FileHandle file) override {
    return host_.AccessListsHidden(file);
  }
  bool IdentityUnreliable(const std::string& path) override {
    return identityUnreliable_ || host_.IdentityUnreliable(path);
  }
  bool ViewOfOtherFiles(const std::string& path) override { return host_.ViewOfOtherFiles(path); }
  // Answers every path as lying where names may not identify files (FUSE, folding names), so
  // that the run locks the file system's root.
  void PretendIdentityUnreliable() { identityUnreliable_ = true; }
  platform::SysResult LockHostWide(const std::string& key, platform::FileHandle* lock) override;
  platform::SysResult UnlockHostWide(const std::string& key, platform::FileHandle lock) override;
  // The keys of the host-wide locks asked for, in order.
  const std::vector<std::string>& hostWideKeys() const { return hostWideKeys_; }
  platform::SysResult LockFileSystemRoot(const std::string& path, platform::FileHandle* root,
                                         platform::FileInfo* info) override;
  platform::SysResult OpenedPath(platform::FileHandle file, std::string* path) override {
    return host_.OpenedPath(file, path);
  }
  platform::SysResult AbsolutePath(const std::string& path, std::string* absolute) override {
    return host_.AbsolutePath(path, absolute);
  }
  platform::SysResult ListDirectory(const std::string& path,
                                    std::vector<std::string>* names) override {
    return host_.ListDirectory(path, names);
  }
  platform::SysResult SyncFileSystemOf(const std::string& path) override;
  platform::SysResult RemoveAttribute(platform::FileHandle file, const std::string& name) override;
  // Direct writes, as the host has them or not. WriteAt may come from several threads.
  platform::SysResult BeginDirectWrites(platform::FileHandle file, std::size_t* alignment) override;
  platform::SysResult EndDirectWrites(platform::FileHandle file) override;
  platform::SysResult WriteAt(platform::FileHandle file, std::uint64_t offset, const void* data,
                              std::size_t size, std::size_t* wrote) override;
  platform::SysResult Preallocate(platform::FileHandle file, std::uint64_t size) override;
  platform::SysResult Truncate(platform::FileHandle file, std::uint64_t size) override;

 private:
  // Counts the call; returns the planned error when this call is to fail, else 0. `*n` is
  // the call's number.
  int Enter(Operation operation, int* n = nullptr);
  // The key given to the host for `key`.
  std::string HostWideKey(const std::string& key) const;
  // Writes only the first `keep` bytes at `offset`, for ShortenNthWrite.
  platform::SysResult WriteShort(platform::FileHandle file, std::uint64_t offset, const void* data,
                                 std::size_t keep, std::size_t* wrote);

#ifndef _WIN32
  // The background writes call WriteAt from their workers (on Windows they make no threads).
  std::mutex mutex_;
#endif

  platform::FileSystem& host_;  // The file system underneath: the host's unless one was given.
  std::array<int, static_cast<std::size_t>(Operation::kCount)> counts_{};
  struct Plan {
    Operation operation;
    int nth;  // 0: every call.
    int error;
    bool setting;  // Part of the file system's nature, not the failure under test.
  };
  std::vector<Plan> plans_;
  std::vector<RangeCall> rangeCalls_;
  std::vector<std::string> hostWideKeys_;
  bool identityUnreliable_ = false;
  std::string heldInMemory_;
  bool failedOnce_ = false;
  bool failedNth_ = false;
  Operation hookOperation_ = Operation::kCount;
  int hookAt_ = 0;
  std::function<void()> hook_;
  std::function<void(SizedCall, std::size_t)> watch_;
  std::size_t readLimit_ = 0;
  std::atomic<int> writesInFlight_{0};
  int writesAtRemoval_ = 0;
  std::size_t pretendAlignment_ = 0;
  std::atomic<bool> pretending_{false};
  int shortenAt_ = 0;
  std::size_t shortenTo_ = 0;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_FAULTY_FILE_SYSTEM_H_
