// The fault-injecting file system used by the tests.
#include "support/faulty_file_system.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace orvane::testing {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

// Stands between a test and the file system in host_. A fallible call first passes through Enter,
// which numbers it within its Operation, runs the test's hook and looks for a planned error. With
// an error, most methods return it and leave host_ untouched, so nothing has happened on disk;
// otherwise the call goes on, sometimes with its size cut. Several methods may share one
// Operation, and a plan's number counts them together. The setters take no lock, so plans, hooks
// and limits belong before the calls that worker threads make.
const char* OperationName(Operation operation) {
  switch (operation) {
    case Operation::kStatus:
      return "status";
    case Operation::kOpen:
      return "open";
    case Operation::kCreate:
      return "create";
    case Operation::kRead:
      return "read";
    case Operation::kWrite:
      return "write";
    case Operation::kSync:
      return "sync";
    case Operation::kClose:
      return "close";
    case Operation::kOwner:
      return "owner";
    case Operation::kPermissions:
      return "permissions";
    case Operation::kLink:
      return "link";
    case Operation::kMove:
      return "move";
    case Operation::kReplace:
      return "replace";
    case Operation::kRemove:
      return "remove";
    case Operation::kSyncDirectory:
      return "sync-directory";
    case Operation::kWriteback:
      return "writeback";
    case Operation::kLock:
      return "lock";
    case Operation::kAttributes:
      return "attributes";
    case Operation::kDirect:
      return "direct";
    case Operation::kResize:
      return "resize";
    case Operation::kHostLock:
      return "host-lock";
    // No default label, so a compiler that warns of unhandled enumerators points at an operation
    // added without a name here.
    case Operation::kCount:
      break;
  }
  return "?";
}

// Returns the error of the first plan that fits, in the order they were added, or 0. With
// FailNth(kWrite, 2, EIO), the first write gets number 1 and 0, the second gets 2 and EIO, the
// third gets 3 and 0. A call that is made to fail still uses up its number.
int FaultyFileSystem::Enter(Operation operation, int* number) {
  int n = 0;
  {
#ifndef _WIN32
    std::lock_guard<std::mutex> lock(mutex_);
#endif
    // Taken under the lock and kept in a local, so two workers never share a number and the tests
    // below go by this call's own, even if others are counted meanwhile.
    n = ++counts_[static_cast<std::size_t>(operation)];
  }
  if (number != nullptr) *number = n;
  // Outside the lock: a hook may call this file system itself.
  if (hook_ && operation == hookOperation_ && n == hookAt_) hook_();
#ifndef _WIN32
  // Locked again because the loop sets the failure flags, which several workers may reach at once.
  std::lock_guard<std::mutex> lock(mutex_);
#endif
  // Searched after the hook has run, so a plan the hook adds can already fail this very call.
  for (const Plan& plan : plans_) {
    // The first match ends the search: a FailAll added before a FailNth of the same operation
    // hides it, and failedNth() then stays false.
    if (plan.operation == operation && (plan.nth == 0 || plan.nth == n)) {
      failedOnce_ = true;
      if (!plan.setting) failedNth_ = true;
      return plan.error;
    }
  }
  return 0;
}

SysResult FaultyFileSystem::Status(const std::string& path, FileInfo* info) {
  if (int e = Enter(Operation::kStatus)) return SysResult::Failure(e);
  return host_.Status(path, info);
}

SysResult FaultyFileSystem::Status(FileHandle file, FileInfo* info) {
  if (int e = Enter(Operation::kStatus)) return SysResult::Failure(e);
  return host_.Status(file, info);
}

SysResult FaultyFileSystem::OpenForReading(const std::string& path, FileHandle* file) {
  if (int e = Enter(Operation::kOpen)) return SysResult::Failure(e);
  return host_.OpenForReading(path, file);
}

SysResult FaultyFileSystem::CreateNew(const std::string& path, FileHandle* file) {
  if (int e = Enter(Operation::kCreate)) return SysResult::Failure(e);
  return host_.CreateNew(path, file);
}

// With unreliable identity pretended, key "a" in process 1234 becomes "p1234.a". Locking and
// unlocking both derive the key here, so the pretence must not be switched on between the two, or
// the unlock would name another key than the lock took.
std::string FaultyFileSystem::HostWideKey(const std::string& key) const {
  // A key of the whole file system (names that may not identify files) is this process's
  // own: the tests that pretend so run side by side on one disk.
  if (!identityUnreliable_) return key;
#ifdef _WIN32
  return "p" + std::to_string(_getpid()) + "." + key;
#else
  return "p" + std::to_string(::getpid()) + "." + key;
#endif
}

SysResult FaultyFileSystem::LockHostWide(const std::string& key, FileHandle* lock) {
  // Recorded before the call can be refused and without the process prefix, so tests see each key
  // asked for as the run spelled it.
  hostWideKeys_.push_back(key);
  if (int e = Enter(Operation::kHostLock)) return SysResult::Failure(e);
  return host_.LockHostWide(HostWideKey(key), lock);
}

// Letting go counts as kHostLock too: in lock, unlock, lock, the second lock is number 3.
SysResult FaultyFileSystem::UnlockHostWide(const std::string& key, FileHandle lock) {
  // Letting go cannot be refused: the handle is spent whatever happens.
  (void)Enter(Operation::kHostLock);
  return host_.UnlockHostWide(HostWideKey(key), lock);
}

SysResult FaultyFileSystem::LockFileSystemRoot(const std::string& path, FileHandle* root,
                                               platform::FileInfo* info) {
  if (int e = Enter(Operation::kLock)) return SysResult::Failure(e);
  return host_.LockFileSystemRoot(path, root, info);
}

// Counts as kSyncDirectory, not kSync, so a plan against file syncs leaves it alone.
SysResult FaultyFileSystem::SyncFileSystemOf(const std::string& path) {
  if (int e = Enter(Operation::kSyncDirectory)) return SysResult::Failure(e);
  return host_.SyncFileSystemOf(path);
}

SysResult FaultyFileSystem::RemoveAttribute(FileHandle file, const std::string& name) {
  if (int e = Enter(Operation::kAttributes)) return SysResult::Failure(e);
  return host_.RemoveAttribute(file, name);
}

// Shares its count with CreateNew: after one of each, the next creation of either kind is number
// 3.
SysResult FaultyFileSystem::CreateTemporary(const std::string& directoryPart, std::string* path,
                                            FileHandle* file) {
  if (int e = Enter(Operation::kCreate)) return SysResult::Failure(e);
  return host_.CreateTemporary(directoryPart, path, file);
}

SysResult FaultyFileSystem::Read(FileHandle file, void* buffer, std::size_t size,
                                 std::size_t* got) {
  if (int e = Enter(Operation::kRead)) return SysResult::Failure(e);
  // Sees the size the caller asked for, before the limit cuts it; a read that is planned to fail
  // is not reported.
  if (watch_) watch_(SizedCall::kRead, size);
  // With a limit of 100, a request for 4096 bytes becomes 100 and one for 64 stays 64. Zero means
  // no limit.
  if (readLimit_ > 0) size = std::min(size, readLimit_);
  return host_.Read(file, buffer, size, got);
}

SysResult FaultyFileSystem::ReadAt(FileHandle file, std::uint64_t offset, void* buffer,
                                   std::size_t size, std::size_t* got) {
  if (int e = Enter(Operation::kRead)) return SysResult::Failure(e);
  if (readLimit_ > 0) size = std::min(size, readLimit_);
  return host_.ReadAt(file, offset, buffer, size, got);
}

// Shares the kWrite count with WriteAt: after one Write, the first WriteAt is number 2, and that
// is the number a plan or ShortenNthWrite needs to hit it.
SysResult FaultyFileSystem::Write(FileHandle file, const void* data, std::size_t size) {
  if (int e = Enter(Operation::kWrite)) return SysResult::Failure(e);
  if (watch_) watch_(SizedCall::kWrite, size);
  return host_.Write(file, data, size);
}

SysResult FaultyFileSystem::BeginDirectWrites(FileHandle file, std::size_t* alignment) {
  if (int e = Enter(Operation::kDirect)) return SysResult::Failure(e);
  if (pretendAlignment_ != 0) {
    // The host is not told, so the writes stay ordinary ones there and only WriteAt's own check
    // enforces the unit.
    pretending_ = true;
    *alignment = pretendAlignment_;
    return SysResult::Ok();
  }
  return host_.BeginDirectWrites(file, alignment);
}

SysResult FaultyFileSystem::EndDirectWrites(FileHandle file) {
  if (int e = Enter(Operation::kDirect)) return SysResult::Failure(e);
  // The same test as in BeginDirectWrites, so the host is asked to end only what it was asked to
  // begin.
  if (pretendAlignment_ != 0) {
    pretending_ = false;
    return SysResult::Ok();
  }
  return host_.EndDirectWrites(file);
}

SysResult FaultyFileSystem::WriteAt(FileHandle file, std::uint64_t offset, const void* data,
                                    std::size_t size, std::size_t* wrote) {
  // Counted from its start, its hook included: a hook may stand for a slow disk.
  ++writesInFlight_;
  int n = 0;
  const int e = Enter(Operation::kWrite, &n);
  // Called without the lock and from the writing thread, so the watcher must bear concurrent
  // calls. Unlike in Write, it also sees writes that are planned to fail.
  if (watch_) watch_(SizedCall::kWriteAt, size);
  const auto misaligned = [&](std::uint64_t value) { return value % pretendAlignment_ != 0; };
  // Testing pretending_ first also keeps the lambda from dividing by a zero alignment. With a unit
  // of 512, offset 1024 passes but size 700 leaves 188, so the write is refused.
  const bool refused = pretending_ && (misaligned(offset) || misaligned(size) ||
                                       misaligned(reinterpret_cast<std::uintptr_t>(data)));
  // A planned error comes before a refusal for alignment, and that before shortening. There is no
  // early return, so the count of writes in flight always comes down again.
  const SysResult result = e != 0    ? SysResult::Failure(e)
                           : refused ? SysResult::Failure(EINVAL)
                           : n == shortenAt_
                               ? WriteShort(file, offset, data, std::min(size, shortenTo_), wrote)
                               : host_.WriteAt(file, offset, data, size, wrote);
  --writesInFlight_;
  return result;
}

SysResult FaultyFileSystem::WriteShort(FileHandle file, std::uint64_t offset, const void* data,
                                       std::size_t keep, std::size_t* wrote) {
  const SysResult r = host_.WriteAt(file, offset, data, keep, wrote);
  // Only EINVAL from the host suggests that the cut length broke its unit. While pretending, the
  // host was never switched to direct writes, so there is nothing to switch off.
  if (r.ok() || r.error() != EINVAL || pretending_) return r;
  // The host's own writes past its cache cannot stop inside a unit, as a short write of a
  // failing disk may: these few bytes go through the cache, which takes any length.
  if (SysResult end = host_.EndDirectWrites(file); !end.ok()) return end;
  // Held back until direct writes are on again, as the caller still counts on them. These switches
  // go straight to host_, so they do not use up kDirect numbers.
  const SysResult cached = host_.WriteAt(file, offset, data, keep, wrote);
  std::size_t alignment = 0;
  if (SysResult begin = host_.BeginDirectWrites(file, &alignment); !begin.ok()) return begin;
  return cached;
}

// Shares kResize with Truncate: for a file given its room and then cut once, the cut is number 2.
SysResult FaultyFileSystem::Preallocate(FileHandle file, std::uint64_t size) {
  if (int e = Enter(Operation::kResize)) return SysResult::Failure(e);
  return host_.Preallocate(file, size);
}

SysResult FaultyFileSystem::Truncate(FileHandle file, std::uint64_t size) {
  if (int e = Enter(Operation::kResize)) return SysResult::Failure(e);
  return host_.Truncate(file, size);
}

SysResult FaultyFileSystem::Sync(FileHandle file) {
  if (int e = Enter(Operation::kSync)) return SysResult::Failure(e);
  return host_.Sync(file);
}

SysResult FaultyFileSystem::Close(FileHandle file) {
  // A close that fails still releases the handle, as the host's does.
  const int e = Enter(Operation::kClose);
  const SysResult result = host_.Close(file);
  // The planned error wins over the host's own result.
  return e != 0 ? SysResult::Failure(e) : result;
}

SysResult FaultyFileSystem::CopyOwner(const FileInfo& original, FileHandle file) {
  if (int e = Enter(Operation::kOwner)) return SysResult::Failure(e);
  return host_.CopyOwner(original, file);
}

SysResult FaultyFileSystem::SetPermissions(FileHandle file, std::uint32_t permissions) {
  if (int e = Enter(Operation::kPermissions)) return SysResult::Failure(e);
  return host_.SetPermissions(file, permissions);
}

SysResult FaultyFileSystem::LinkNoReplace(const std::string& existing, const std::string& newName) {
  if (int e = Enter(Operation::kLink)) return SysResult::Failure(e);
  return host_.LinkNoReplace(existing, newName);
}

SysResult FaultyFileSystem::LinkOpenFile(FileHandle file, const std::string& existing,
                                         const std::string& newName) {
  if (int e = Enter(Operation::kLink)) return SysResult::Failure(e);
  return host_.LinkOpenFile(file, existing, newName);
}

SysResult FaultyFileSystem::MoveNoReplace(const std::string& from, const std::string& to) {
  if (int e = Enter(Operation::kMove)) return SysResult::Failure(e);
  return host_.MoveNoReplace(from, to);
}

SysResult FaultyFileSystem::Replace(const std::string& from, const std::string& to) {
  if (int e = Enter(Operation::kReplace)) return SysResult::Failure(e);
  return host_.Replace(from, to);
}

SysResult FaultyFileSystem::Remove(const std::string& path) {
  // Read before Enter, so a hook that delays the removal cannot let writes finish unseen. The
  // maximum is a plain int without a lock, so removals must not run at the same time.
  writesAtRemoval_ = std::max(writesAtRemoval_, writesInFlight_.load());
  if (int e = Enter(Operation::kRemove)) return SysResult::Failure(e);
  return host_.Remove(path);
}

SysResult FaultyFileSystem::SyncDirectory(const std::string& path) {
  if (int e = Enter(Operation::kSyncDirectory)) return SysResult::Failure(e);
  return host_.SyncDirectory(path);
}

// Shares kLock with LockDirectory and LockFileSystemRoot, so the number to fail depends on the
// order in which a run takes all three kinds.
SysResult FaultyFileSystem::LockExclusive(FileHandle file) {
  if (int e = Enter(Operation::kLock)) return SysResult::Failure(e);
  return host_.LockExclusive(file);
}

SysResult FaultyFileSystem::LockDirectory(const std::string& path, FileHandle* directory) {
  if (int e = Enter(Operation::kLock)) return SysResult::Failure(e);
  return host_.LockDirectory(path, directory);
}

SysResult FaultyFileSystem::ReadAttributes(FileHandle file,
                                           std::vector<platform::ExtendedAttribute>* attributes) {
  if (int e = Enter(Operation::kAttributes)) return SysResult::Failure(e);
  return host_.ReadAttributes(file, attributes);
}

SysResult FaultyFileSystem::WriteAttribute(FileHandle file,
                                           const platform::ExtendedAttribute& attribute) {
  if (int e = Enter(Operation::kAttributes)) return SysResult::Failure(e);
  return host_.WriteAttribute(file, attribute);
}

SysResult FaultyFileSystem::StartWriteback(FileHandle file, std::uint64_t offset,
                                           std::uint64_t size) {
  if (int e = Enter(Operation::kWriteback)) return SysResult::Failure(e);
  // Recorded after the planned failure is ruled out but before the host answers: a refused call is
  // missing from rangeCalls(), one that fails in the host is listed.
  rangeCalls_.push_back({RangeCall::Kind::kStartWriteback, offset, size});
  return host_.StartWriteback(file, offset, size);
}

SysResult FaultyFileSystem::FinishWriteback(FileHandle file, std::uint64_t offset,
                                            std::uint64_t size) {
  if (int e = Enter(Operation::kWriteback)) return SysResult::Failure(e);
  rangeCalls_.push_back({RangeCall::Kind::kFinishWriteback, offset, size});
  return host_.FinishWriteback(file, offset, size);
}

// Returns nothing, so no error could be delivered; it skips Enter and shows up only in
// rangeCalls().
void FaultyFileSystem::DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) {
  rangeCalls_.push_back({RangeCall::Kind::kDropCached, offset, size});
  host_.DropCached(file, offset, size);
}

}  // namespace orvane::testing
