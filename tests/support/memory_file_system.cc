// The in-memory file system with its power-loss model, for the protocol's tests, the fuzzers and
// the benchmarks.
#include "support/memory_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/names.h"

namespace orvane::testing {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

namespace {

// "name" and "./name" are the same entry of the one directory; "" and "." the directory.
std::string Normalized(const std::string& path) {
  // Each leading "./" goes in turn, so "././a" ends as "a" and "./" as the empty string, while "."
  // is too short to match and stays. Nothing else is resolved: "a/../b" would be a key of its own.
  std::string name = path;
  while (name.size() >= 2 && name.compare(0, 2, "./") == 0) name.erase(0, 2);
  return name;
}

bool IsDirectory(const std::string& path) {
  const std::string name = Normalized(path);
  return name.empty() || name == "." || name == "./";
}

}  // namespace

// A name already taken gets a fresh inode, and handles open on the old one go on reading the old
// content. Enter is not called, so setting up files neither counts in calls() nor runs the hook.
void MemoryFileSystem::Put(const std::string& name, std::string content,
                           std::uint32_t permissions) {
  auto inode = std::make_shared<Inode>();
  inode->number = nextInode_++;
  inode->content = std::move(content);
  // Copied from the inode, since the parameter has been moved from by now.
  inode->durable = inode->content;
  inode->permissions = permissions;
  inode->modified = inode->changed = Tick();
  names_[Normalized(name)] = inode;
  // Both tables share the one inode, so a later Sync shows under the durable name too; only the
  // names themselves can drift apart.
  durableNames_[Normalized(name)] = inode;
}

// The inode stays the same, so other links to it and handles open on it see the new content, and a
// handle's read position does not move.
void MemoryFileSystem::ChangeInPlace(const std::string& name, std::string content) {
  const std::shared_ptr<Inode> inode = Find(name);
  if (!inode) {
    std::fprintf(stderr, "no file named %s\n", name.c_str());
    std::abort();
  }
  inode->content = std::move(content);
  inode->durable = inode->content;
  inode->modified = inode->changed = Tick();
}

// The reference is into the inode itself: it shows later writes to that file and must not outlive
// the inode.
const std::string& MemoryFileSystem::Content(const std::string& name) const {
  const auto found = names_.find(Normalized(name));
  if (found == names_.end()) {
    std::fprintf(stderr, "no file named %s\n", name.c_str());
    std::abort();
  }
  return found->second->content;
}

std::vector<std::string> MemoryFileSystem::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : names_) names.push_back(entry.first);
  return names;
}

// Two name tables times three states of content give six images, durable names first. One state of
// content is applied to all files of an image, so mixtures are not tried, and images may be equal
// when little is unsynced.
std::vector<std::map<std::string, std::string>> MemoryFileSystem::WhatAPowerCutMayLeave() const {
  std::vector<std::map<std::string, std::string>> images;
  for (const NameTable* names : {&durableNames_, &names_}) {
    for (int content = 0; content < 3; ++content) {
      std::map<std::string, std::string> image;
      for (const auto& [name, inode] : *names) {
        const std::string& now = inode->content;
        const std::string& synced = inode->durable;
        // Case 0 keeps the synced content and case 1 the current one. Case 2 keeps half of an
        // appended tail, rounded down: with 4 bytes synced and 10 now, 4 + 6 / 2 = 7 stay; a
        // single unsynced byte is lost.
        if (content == 0) {
          image[name] = synced;
        } else if (content == 1) {
          image[name] = now;
        } else if (now.size() >= synced.size() && now.compare(0, synced.size(), synced) == 0) {
          // Written after the last sync, kept in part.
          image[name] = now.substr(0, synced.size() + (now.size() - synced.size()) / 2);
        } else {
          // The content no longer begins with the synced part, for instance after
          // CutShortBeneathWindow, so there is no tail to halve.
          image[name] = synced;
        }
      }
      images.push_back(std::move(image));
    }
  }
  return images;
}

// Counting comes first, so a hook that asks calls() finds its own call included. The hook runs
// before the call checks or changes anything, so what it does to the files is what the call then
// meets.
void MemoryFileSystem::Enter(const char* call) {
  ++calls_;
  if (hook_) hook_(call);
}

// A counter stands in for time: each tick is later than the last, so two changes in a row can't
// share a time, and runs repeat exactly.
platform::FileTime MemoryFileSystem::Tick() { return platform::FileTime{0, ++clock_}; }

// Shared ownership is handed out so that a caller can erase the name and still use the inode.
std::shared_ptr<MemoryFileSystem::Inode> MemoryFileSystem::Find(const std::string& path) const {
  const auto found = names_.find(Normalized(path));
  return found == names_.end() ? nullptr : found->second;
}

// The pointer stays good while other handles come and go, as map nodes do not move, but not past
// the Close of this one. Directory and lock handles live in other tables, so here they give null
// and the file calls answer EBADF.
MemoryFileSystem::Open* MemoryFileSystem::Handle(FileHandle file) {
  const auto found = open_.find(file.native);
  return found == open_.end() ? nullptr : &found->second;
}

// Counted afresh from the current names: 2 after a link, 0 for a file removed while still open.
std::uint64_t MemoryFileSystem::LinkCount(const Inode& inode) const {
  std::uint64_t count = 0;
  for (const auto& entry : names_) count += entry.second.get() == &inode ? 1u : 0u;
  return count;
}

FileInfo MemoryFileSystem::Describe(const Inode& inode) const {
  FileInfo info;
  info.type = FileInfo::Type::kRegular;
  info.device = 1;
  info.inode = inode.number;
  info.size = inode.content.size();
  info.permissions = inode.permissions;
  info.linkCount = LinkCount(inode);
  info.modified = inode.modified;
  info.changed = inode.changed;
  return info;
}

SysResult MemoryFileSystem::Status(const std::string& path, FileInfo* info) {
  Enter("status");
  // Asked before Find, because the directory is known by its spelling and has no inode object.
  if (IsDirectory(path)) {
    *info = FileInfo{};
    info->type = FileInfo::Type::kDirectory;
    info->device = 1;
    info->inode = 1;
    return SysResult::Ok();
  }
  const std::shared_ptr<Inode> inode = Find(path);
  if (!inode) return SysResult::Failure(ENOENT);
  *info = Describe(*inode);
  return SysResult::Ok();
}

// Goes by the inode, so it still answers after the name has been removed or given to another file.
SysResult MemoryFileSystem::Status(FileHandle file, FileInfo* info) {
  Enter("status");
  const Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  *info = Describe(*open->inode);
  return SysResult::Ok();
}

SysResult MemoryFileSystem::OpenForReading(const std::string& path, FileHandle* file) {
  Enter("open");
  const std::shared_ptr<Inode> inode = Find(path);
  if (!inode) return SysResult::Failure(IsDirectory(path) ? EISDIR : ENOENT);
  file->native = nextHandle_++;
  // The name is kept for Held, which refuses to let go of names that files were opened through.
  open_[file->native] = Open{inode, 0, Normalized(path)};
  return SysResult::Ok();
}

// Leaves Enter to its callers, so that CreateTemporary counts as one call however many names it
// tries.
SysResult MemoryFileSystem::NewFile(const std::string& name, FileHandle* file) {
  if (IsDirectory(name) || names_.count(Normalized(name)) != 0) return SysResult::Failure(EEXIST);
  // There are no subdirectories, so a name with a slash left in it has a parent that does not
  // exist.
  if (Normalized(name).find('/') != std::string::npos) return SysResult::Failure(ENOENT);
  auto inode = std::make_shared<Inode>();
  inode->number = nextInode_++;
  inode->modified = inode->changed = Tick();
  // Only the current table learns the name. Until SyncDirectory a power cut may lose the file, and
  // after it, but without a Sync of the file, may leave it empty.
  names_[Normalized(name)] = inode;
  file->native = nextHandle_++;
  open_[file->native] = Open{inode, 0, Normalized(name)};
  return SysResult::Ok();
}

SysResult MemoryFileSystem::CreateNew(const std::string& path, FileHandle* file) {
  Enter("create");
  return NewFile(path, file);
}

SysResult MemoryFileSystem::CreateTemporary(const std::string& directoryPart, std::string* path,
                                            FileHandle* file) {
  Enter("create");
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Like the host's, it tries names until one is free.
  for (;;) {
    std::string letters;
    // The counter is written in base 36, lowest digit first, so names repeat from run to run: 1
    // gives "baaaaa", 36 "abaaaa" and 37 "bbaaaa". It moves on with each attempt, so a taken name
    // is not tried again at once.
    for (int n = ++temporaries_, i = 0; i < 6; ++i, n /= 36) letters += kAlphabet[n % 36];
    *path = directoryPart + platform::kTemporaryPrefix + letters + platform::kTemporarySuffix;
    const SysResult result = NewFile(*path, file);
    if (result.error() != EEXIST) return result;
  }
}

SysResult MemoryFileSystem::Read(FileHandle file, void* buffer, std::size_t size,
                                 std::size_t* got) {
  Open* open = Handle(file);
  if (open == nullptr) {
    // ReadAt is not reached on this path, so the call is announced here; on the other path ReadAt
    // announces it, and either way it counts once.
    Enter("read");
    return SysResult::Failure(EBADF);
  }
  const SysResult result = ReadAt(file, open->position, buffer, size, got);
  // A failed read leaves the position alone, so it can be tried again; at the end of the file the
  // read succeeds with 0 bytes.
  if (result.ok()) open->position += *got;
  return result;
}

SysResult MemoryFileSystem::ReadAt(FileHandle file, std::uint64_t offset, void* buffer,
                                   std::size_t size, std::size_t* got) {
  Enter("read");
  const Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  if (readsBegin_ != nullptr) {
    // Compared as addresses, since the pointers need not point into one array.
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    const auto begin = reinterpret_cast<std::uintptr_t>(readsBegin_);
    // Subtracting instead of adding keeps the test from wrapping around. With 100 bytes allowed
    // from 1000, a read at 1090 may ask for 10 bytes but not 20. The size asked for counts, even
    // if the file holds less.
    if (at < begin || at - begin > readsSize_ || size > readsSize_ - (at - begin)) {
      return SysResult::Failure(EFAULT);
    }
  }
  const std::string& content = open->inode->content;
  // An offset past the end is clamped to it and reads 0 bytes. The minimum is taken in 64 bits,
  // before the cast could cut the offset.
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(offset, content.size()));
  *got = std::min(size, content.size() - start);
  if (*got > 0) std::memcpy(buffer, content.data() + start, *got);
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Write(FileHandle file, const void* data, std::size_t size) {
  Enter("write");
  Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  // Writing appends whatever the handle's position, which only Read uses. The durable part stays
  // behind until Sync.
  open->inode->content.append(static_cast<const char*>(data), size);
  open->inode->modified = open->inode->changed = Tick();
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Sync(FileHandle file) {
  Enter("sync");
  Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  // Covers what was written through other handles to the same inode too, but not the name, which
  // needs SyncDirectory.
  open->inode->durable = open->inode->content;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Close(FileHandle file) {
  Enter("close");
  // All handles are numbered by one counter, so at most one of the three tables holds this one and
  // the sum is 1 or 0. Closing a host-wide lock's handle is what frees its key; a second close
  // fails.
  return open_.erase(file.native) + openDirectories_.erase(file.native) +
                     hostWideLocks_.erase(file.native) ==
                 1
             ? SysResult::Ok()
             : SysResult::Failure(EBADF);
}

// Owners are not modelled, so only the handle is checked.
SysResult MemoryFileSystem::CopyOwner(const FileInfo&, FileHandle file) {
  Enter("owner");
  return Handle(file) != nullptr ? SysResult::Ok() : SysResult::Failure(EBADF);
}

SysResult MemoryFileSystem::SetPermissions(FileHandle file, std::uint32_t permissions) {
  Enter("permissions");
  Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  // With 0044 added, a file given 0600 ends up as 0644, and Status reports that rather than what
  // was asked for.
  open->inode->permissions = permissions | kind_.permissionsAdded;
  open->inode->changed = Tick();
  return SysResult::Ok();
}

SysResult MemoryFileSystem::LinkNoReplace(const std::string& existing, const std::string& newName) {
  Enter("link");
  if (kind_.linkError != 0) return SysResult::Failure(kind_.linkError);
  const std::shared_ptr<Inode> inode = Find(existing);
  if (!inode) return SysResult::Failure(ENOENT);
  // The new name must be free, even if it already leads to the same inode.
  if (IsDirectory(newName) || Find(newName)) return SysResult::Failure(EEXIST);
  names_[Normalized(newName)] = inode;
  inode->changed = Tick();
  return SysResult::Ok();
}

// The inode comes from the handle and the existing name is ignored, so this works even when that
// name is gone.
SysResult MemoryFileSystem::LinkOpenFile(FileHandle file, const std::string&,
                                         const std::string& newName) {
  Enter("link");
  if (kind_.linkError != 0) return SysResult::Failure(kind_.linkError);
  const Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  if (IsDirectory(newName) || Find(newName)) return SysResult::Failure(EEXIST);
  names_[Normalized(newName)] = open->inode;
  open->inode->changed = Tick();
  return SysResult::Ok();
}

SysResult MemoryFileSystem::MoveNoReplace(const std::string& from, const std::string& to) {
  Enter("move");
  if (!kind_.noReplaceMoveWorks) return SysResult::Failure(ENOTSUP);
  const std::shared_ptr<Inode> inode = Find(from);
  if (!inode) return SysResult::Failure(ENOENT);
  // Moving a name onto itself ends here as well, since the target exists.
  if (IsDirectory(to) || Find(to)) return SysResult::Failure(EEXIST);
  if (Held(from)) return SysResult::Failure(EACCES);
  names_.erase(Normalized(from));
  names_[Normalized(to)] = inode;
  inode->changed = Tick();
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Replace(const std::string& from, const std::string& to) {
  Enter("replace");
  const std::shared_ptr<Inode> inode = Find(from);
  if (!inode) return SysResult::Failure(ENOENT);
  if (IsDirectory(to)) return SysResult::Failure(EISDIR);
  if (Held(from) || Held(to)) return SysResult::Failure(EACCES);
  // Erasing before assigning matters when both names are the same: the other order would delete
  // the file. The durable table still has the old state, so a power cut may bring back what was
  // replaced.
  names_.erase(Normalized(from));
  names_[Normalized(to)] = inode;
  inode->changed = Tick();
  return SysResult::Ok();
}

SysResult MemoryFileSystem::Remove(const std::string& path) {
  Enter("remove");
  const std::shared_ptr<Inode> inode = Find(path);
  if (!inode) return SysResult::Failure(ENOENT);
  if (Held(path)) return SysResult::Failure(EACCES);
  // The durable table keeps the name until SyncDirectory, so the file may be back after a power
  // cut.
  names_.erase(Normalized(path));
  inode->changed = Tick();
  return SysResult::Ok();
}

bool MemoryFileSystem::Held(const std::string& name) const {
  if (!kind_.openNamesHeld) return false;
  const std::string normalized = Normalized(name);
  // Names are compared, not inodes: another link to an open file can still be removed.
  for (const auto& entry : open_) {
    if (entry.second.name == normalized) return true;
  }
  return false;
}

SysResult MemoryFileSystem::SyncDirectory(const std::string& path) {
  Enter("sync-directory");
  if (!IsDirectory(path)) return SysResult::Failure(ENOTDIR);
  // Makes creations, moves and removals so far durable together. The inodes are shared, not
  // copied, so unsynced content remains unsynced.
  durableNames_ = names_;
  return SysResult::Ok();
}

SysResult MemoryFileSystem::LockDirectory(const std::string& path, FileHandle* directory) {
  Enter("lock");
  if (!IsDirectory(path)) return SysResult::Failure(ENOTDIR);
  directory->native = nextHandle_++;
  openDirectories_.insert(directory->native);
  return SysResult::Ok();
}

SysResult MemoryFileSystem::LockHostWide(const std::string& key, FileHandle* lock) {
  Enter("lock");
  for (const auto& held : hostWideLocks_) {
    // Refused at once rather than waited for, even when the same caller holds the key. Keys are
    // compared as given, without Normalized.
    if (held.second == key) return SysResult::Failure(EWOULDBLOCK);
  }
  lock->native = nextHandle_++;
  hostWideLocks_.emplace(lock->native, key);
  return SysResult::Ok();
}

bool MemoryFileSystem::MappingOffered(FileHandle file, std::uint64_t size,
                                      platform::MappingPlan* plan) {
  Enter("mapping offered");
  // An empty file is not offered, as MapWindow refuses a size of 0; the plan is left untouched on
  // refusal.
  if (mappingWindow_ == 0 || Handle(file) == nullptr || size == 0) return false;
  plan->window = mappingWindow_;
  plan->alignment = mappingAlignment_;
  return true;
}

SysResult MemoryFileSystem::MapWindow(FileHandle file, std::uint64_t offset, std::size_t size,
                                      const unsigned char** data) {
  Enter("map window");
  const Open* open = Handle(file);
  if (open == nullptr) return SysResult::Failure(EBADF);
  // One window lives at a time; the next needs UnmapWindow first.
  if (window_ != nullptr) return SysResult::Failure(EBUSY);
  if (windowError_ != 0) return SysResult::Failure(windowError_);
  // The zero test must come before the remainder, which would divide by it. With an alignment of
  // 4096, offset 8192 passes and 5000 does not.
  if (size == 0 || mappingAlignment_ == 0 || offset % mappingAlignment_ != 0) {
    return SysResult::Failure(EINVAL);
  }
  // As a host's, a window may reach past the end of a file cut short since the reader found
  // it: its loads there read zeros and are told as a change.
  const std::string& content = open->inode->content;
  window_ = std::make_unique<unsigned char[]>(size);
  // For a file of 10000 bytes, a window of 4096 at 8192 gets 1808 bytes of content and 2288 zeros,
  // and so is told as changed.
  const std::size_t there =
      offset >= content.size()
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(size, content.size() - offset));
  std::memset(window_.get(), 0, size);
  if (there > 0)
    std::memcpy(window_.get(), content.data() + static_cast<std::size_t>(offset), there);
  windowSize_ = size;
  windowOffset_ = offset;
  windowLoads_ = there < size ? platform::MappedLoads::kFileChanged : platform::MappedLoads::kSound;
  ++windowsMapped_;
  *data = window_.get();
  return SysResult::Ok();
}

// Read after the hook has run, so damage the hook does is already seen. The answer is that of the
// window last mapped, and unmapping does not reset it.
platform::MappedLoads MemoryFileSystem::CheckMappedLoads(FileHandle, std::uint64_t) {
  Enter("check mapped loads");
  return windowLoads_;
}

void MemoryFileSystem::UnmapWindow(const unsigned char* data, std::size_t size) {
  Enter("unmap window");
  if (data != window_.get() || size != windowSize_) {
    std::fprintf(stderr, "a window unmapped that was not the live one\n");
    std::abort();
  }
  window_.reset();
  windowSize_ = 0;
}

// Works without a live window too, then cutting only the file. A window is not tied to a name, so
// with one live the name must be that of the mapped file. The durable part keeps its length.
void MemoryFileSystem::CutShortBeneathWindow(const std::string& name, std::size_t size) {
  std::shared_ptr<Inode> inode = Find(name);
  if (inode == nullptr || size >= inode->content.size()) {
    std::fprintf(stderr, "no file named %s to cut short to %zu bytes\n", name.c_str(), size);
    std::abort();
  }
  inode->content.resize(size);
  inode->modified = Tick();
  inode->changed = inode->modified;
  if (window_ == nullptr) return;
  // For a window of 4096 at 8192, a cut to 10000 keeps 1808 bytes, a cut to 5000 keeps none, and a
  // cut to 12288 or more does not touch it.
  if (size < windowOffset_ + windowSize_) {
    const auto keep = static_cast<std::size_t>(size > windowOffset_ ? size - windowOffset_ : 0);
    std::memset(window_.get() + keep, 0, windowSize_ - keep);
    windowLoads_ = platform::MappedLoads::kFileChanged;
  }
}

void MemoryFileSystem::FailWindowFrom(std::uint64_t from) {
  if (window_ == nullptr || from < windowOffset_ || from - windowOffset_ >= windowSize_) {
    std::fprintf(stderr, "no live window holds offset %llu\n",
                 static_cast<unsigned long long>(from));
    std::abort();
  }
  // For a window starting at 8192, failing from 9000 keeps the first 808 bytes. Content and times
  // stay as they are, so only CheckMappedLoads tells of it.
  const auto keep = static_cast<std::size_t>(from - windowOffset_);
  std::memset(window_.get() + keep, 0, windowSize_ - keep);
  windowLoads_ = platform::MappedLoads::kUnreadable;
}

}  // namespace orvane::testing
