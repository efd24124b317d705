// A file system held in memory that knows what a power cut would keep: only synced content and
// synced names.
#ifndef ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
#define ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::testing {

// One directory, the working directory, with files in it. Every file's content has a
// durable part (as of its last sync) and every name a durable state (as of the last sync of
// the directory); what a power cut leaves is worked out from those. The conversion's own
// work can so be measured, fuzzed and cut off at any point without a disk.
class MemoryFileSystem final : public platform::FileSystem {
 public:
  // How the file system answers the two ways of making a name that never replaces.
  struct Kind {
    int linkError = 0;               // 0: hard links work; else every link fails so.
    bool noReplaceMoveWorks = true;  // false: the no-replace move fails with ENOTSUP.
    // A name through which a file is still open can be neither removed nor moved nor
    // replaced (EACCES): Windows refuses so for a file opened without delete sharing, and a
    // FUSE file system hides such a name under another until the file is closed, a name
    // that a power cut keeps.
    bool openNamesHeld = false;
    // Bits that every file given a mode keeps whatever it was given, as a server that sets
    // modes of its own, or a stick that shows every file to everyone, does.
    std::uint32_t permissionsAdded = 0;
  };

  MemoryFileSystem() = default;
  explicit MemoryFileSystem(Kind kind) : kind_(kind) {}

  // Puts a file under `name`, durable as if it had always been there.
  void Put(const std::string& name, std::string content, std::uint32_t permissions = 0644);
  // Changes the file under `name` in place, as another program writing into it would: the
  // change is durable at once, and the file's times move on.
  void ChangeInPlace(const std::string& name, std::string content);
  // The content under `name` now; fails the test if there is none.
  const std::string& Content(const std::string& name) const;
  bool Exists(const std::string& name) const { return names_.count(name) != 0; }
  std::vector<std::string> Names() const;

  // What a power cut right now could leave: for each combination of names (durable or as
  // they are) and content (durable, as it is, or the synced part and half of what came
  // after it), the files by name.
  std::vector<std::map<std::string, std::string>> WhatAPowerCutMayLeave() const;

  // Runs before every call of the interface, with the call's name.
  void OnEveryCall(std::function<void(const char*)> hook) { hook_ = std::move(hook); }
  // From now on a read into memory outside [begin, begin + size) fails with EFAULT, as the
  // host fails a read into memory the process does not have: so that a run that reads past
  // the end of its buffer fails instead of silently writing over whatever lies there.
  void KeepReadsWithin(const void* begin, std::size_t size) {
    readsBegin_ = static_cast<const unsigned char*>(begin);
    readsSize_ = size;
  }
  int calls() const { return calls_; }

  // From now on every file is offered for reading through mapped windows of at most `window`
  // bytes, each at a multiple of `alignment`. A window holds the file's bytes as they are when
  // it is mapped, in memory of its own, so that a load past it is caught by the sanitizers.
  void OfferMappings(std::size_t window, std::size_t alignment) {
    mappingWindow_ = window;
    mappingAlignment_ = alignment;
  }
  // Cuts the file under `name` short to `size` bytes beneath the live window, as another
  // program's truncate would: the window's bytes past the new end read zeros from now on, and
  // the loads are told as the host tells them (MappedLoads::kFileChanged).
  void CutShortBeneathWindow(const std::string& name, std::size_t size);
  // Makes the live window's bytes from `from` on (an offset in the file) read zeros, as pages
  // the host could not read do, the file unchanged (MappedLoads::kUnreadable).
  void FailWindowFrom(std::uint64_t from);
  // Makes every window asked for from now on fail with `error` (0: none fails), as a host
  // without room in the address space for one does.
  void FailWindows(int error) { windowError_ = error; }
  int windowsMapped() const { return windowsMapped_; }
  bool windowLive() const { return window_ != nullptr; }
  std::uint64_t windowOffset() const { return windowOffset_; }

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
  // The one directory can be opened to be locked, as on a host, and its handle closed again;
  // nobody else ever holds the lock.
  platform::SysResult LockDirectory(const std::string& path,
                                    platform::FileHandle* directory) override;
  // One host of its own: a key is held by one handle at a time, until that handle is closed.
  platform::SysResult LockHostWide(const std::string& key, platform::FileHandle* lock) override;
  bool MappingOffered(platform::FileHandle file, std::uint64_t size,
                      platform::MappingPlan* plan) override;
  platform::SysResult MapWindow(platform::FileHandle file, std::uint64_t offset, std::size_t size,
                                const unsigned char** data) override;
  platform::MappedLoads CheckMappedLoads(platform::FileHandle file, std::uint64_t size) override;
  void UnmapWindow(const unsigned char* data, std::size_t size) override;

 private:
  struct Inode {
    std::uint64_t number = 0;
    std::string content;
    std::string durable;
    std::uint32_t permissions = 0600;
    platform::FileTime modified;
    platform::FileTime changed;
  };
  using NameTable = std::map<std::string, std::shared_ptr<Inode>>;
  struct Open {
    std::shared_ptr<Inode> inode;
    std::uint64_t position = 0;
    std::string name;  // The name it was opened or created through.
  };

  void Enter(const char* call);
  platform::FileTime Tick();
  std::shared_ptr<Inode> Find(const std::string& path) const;
  Open* Handle(platform::FileHandle file);
  platform::FileInfo Describe(const Inode& inode) const;
  platform::SysResult NewFile(const std::string& name, platform::FileHandle* file);
  std::uint64_t LinkCount(const Inode& inode) const;
  // Whether the file system keeps `name` from going, as Kind::openNamesHeld tells.
  bool Held(const std::string& name) const;

  Kind kind_;
  NameTable names_;
  NameTable durableNames_;
  std::map<std::intptr_t, Open> open_;
  std::set<std::intptr_t> openDirectories_;
  std::map<std::intptr_t, std::string> hostWideLocks_;
  std::intptr_t nextHandle_ = 3;
  std::uint64_t nextInode_ = 2;  // 1 is the directory.
  std::int64_t clock_ = 0;
  int temporaries_ = 0;
  int calls_ = 0;
  std::function<void(const char*)> hook_;
  const unsigned char* readsBegin_ = nullptr;
  std::size_t readsSize_ = 0;
  std::size_t mappingWindow_ = 0;
  std::size_t mappingAlignment_ = 0;
  // The live window: its bytes, where in the file it starts, and what its loads found.
  std::unique_ptr<unsigned char[]> window_;
  std::size_t windowSize_ = 0;
  std::uint64_t windowOffset_ = 0;
  platform::MappedLoads windowLoads_ = platform::MappedLoads::kSound;
  int windowsMapped_ = 0;
  int windowError_ = 0;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_MEMORY_FILE_SYSTEM_H_
