// The file-system interface on a POSIX host.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "platform/direct_write_unit.h"
#include "platform/file_system.h"
#include "platform/file_system_kinds.h"
#include "platform/names.h"
#include "platform/not_offered.h"
#include "platform/posix_retry.h"

namespace orvane::platform {

// A 32-bit host has 64-bit offsets and times only when the build asks for them: without them a
// data file over 2 GiB could not even be opened, and times past 2038 could not be compared.
static_assert(sizeof(off_t) == 8,
              "file offsets must be 64 bits wide: build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "times must be 64 bits wide: build with _TIME_BITS=64");

namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file.native); }

SysResult LastError() { return SysResult::Failure(errno); }

FileTime ToFileTime(const struct timespec& t) {
  return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

FileInfo ToFileInfo(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileInfo::Type::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileInfo::Type::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileInfo::Type::kSymbolicLink;
  }
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.owner = static_cast<std::uint64_t>(st.st_uid);
  info.group = static_cast<std::uint64_t>(st.st_gid);
  info.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  info.modified = ToFileTime(st.st_mtim);
  info.changed = ToFileTime(st.st_ctim);
  return info;
}

#if defined(__linux__)
// What the table of kinds says of the file system that the open file lies on; the cautious
// answer where its type cannot be found out.
FileSystemKind KindOf(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return UnknownFileSystemKind();
  return KindOfFileSystem(static_cast<unsigned long>(fs.f_type));
}

FileSystemKind KindAt(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return UnknownFileSystemKind();
  return KindOfFileSystem(static_cast<unsigned long>(fs.f_type));
}

// Where a sync may stop short of the disk, the host's own sync of every file system follows
// it: it costs only time.
void SyncBeyondFuse(int fd) {
  if (KindOf(fd).needsHostSync) ::sync();
}

// Reads a value through a call that fills a buffer of a given size (such as listxattr): the
// call is first asked for the value's size, then for the value. The value may grow between the
// two calls, so the buffer is grown and the call tried again.
template <typename Call>
SysResult ReadGrowing(std::string* out, Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return LastError();
    out->assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) return SysResult::Ok();
    const ssize_t got = call(&(*out)[0], out->size());
    if (got >= 0) {
      out->resize(static_cast<std::size_t>(got));
      return SysResult::Ok();
    }
    if (errno != ERANGE) return LastError();
  }
  return SysResult::Failure(ERANGE);
}
#else
void SyncBeyondFuse(int) {}
#endif

class PosixFileSystem final : public FileSystem {
#if defined(__linux__)
  static SysResult SyncRange(FileHandle file, std::uint64_t offset, std::uint64_t size,
                             unsigned int flags) {
    if (RetryInterrupted([&] {
          return ::sync_file_range(Descriptor(file), static_cast<off_t>(offset),
                                   static_cast<off_t>(size), flags);
        }) == 0) {
      return SysResult::Ok();
    }
    // A kernel or an emulator without the call, or a file it does not apply to: the final
    // sync does all the writing, as it would have anyway.
    if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) return SysResult::Ok();
    return LastError();
  }
#endif

 public:
  SysResult Status(const std::string& path, FileInfo* info) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return LastError();
    *info = ToFileInfo(st);
    return SysResult::Ok();
  }

  SysResult Status(FileHandle file, FileInfo* info) override {
    struct stat st {};
    if (::fstat(Descriptor(file), &st) != 0) return LastError();
    *info = ToFileInfo(st);
    return SysResult::Ok();
  }

  SysResult OpenForReading(const std::string& path, FileHandle* file) override {
    // O_NONBLOCK keeps a FIFO that replaced the file after it was checked from hanging the
    // open; it changes nothing for a regular file.
    const int fd = RetryInterrupted([&] {
      return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) return LastError();
      // This tool reads every file once from start to end, so the host may read further ahead.
#if defined(POSIX_FADV_SEQUENTIAL)
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    file->native = fd;
    return SysResult::Ok();
  }

  SysResult CreateNew(const std::string& path, FileHandle* file) override {
    // O_EXCL: the name is claimed in one step, or not at all; a symbolic link under it counts
    // as taken and is not followed.
    const int fd = RetryInterrupted([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    0600);
    });
    if (fd < 0) return LastError();
    file->native = fd;
    return SysResult::Ok();
  }

  SysResult CreateTemporary(const std::string& directoryPart, std::string* path,
                            FileHandle* file) override {
    // mkostemps picks the name from the host's own random source, creates the file
    // exclusively, readable and writable by its owner only, and tries again on a clash.
    std::string pattern = directoryPart + kTemporaryPrefix + "XXXXXX" + kTemporarySuffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = RetryInterrupted([&] {
      return ::mkostemps(name.data(), static_cast<int>(sizeof kTemporarySuffix - 1), O_CLOEXEC);
    });
    if (fd < 0) return LastError();
    *path = name.data();
    file->native = fd;
    return SysResult::Ok();
  }

  SysResult Read(FileHandle file, void* buffer, std::size_t size, std::size_t* got) override {
    const ssize_t n = RetryInterrupted([&] { return ::read(Descriptor(file), buffer, size); });
    if (n < 0) return LastError();
    *got = static_cast<std::size_t>(n);
    return SysResult::Ok();
  }

  SysResult ReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t* got) override {
    const ssize_t n = RetryInterrupted(
        [&] { return ::pread(Descriptor(file), buffer, size, static_cast<off_t>(offset)); });
    if (n < 0) return LastError();
    *got = static_cast<std::size_t>(n);
    return SysResult::Ok();
  }

  SysResult Write(FileHandle file, const void* data, std::size_t size) override {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = RetryInterrupted([&] { return ::write(Descriptor(file), next, size); });
      if (n < 0) return LastError();
      // A regular file that takes no byte at all is full, whatever errno says.
      if (n == 0) return SysResult::Failure(ENOSPC);
      next += n;
      size -= static_cast<std::size_t>(n);
    }
    return SysResult::Ok();
  }

#if defined(__linux__) && defined(O_DIRECT)
  SysResult BeginDirectWrites(FileHandle file, std::size_t* alignment) override {
    const int fd = Descriptor(file);
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return LastError();
    if (!KindOfFileSystem(static_cast<unsigned long>(fs.f_type)).directWrites) {
      return SysResult::Failure(ENOTSUP);
    }
    DirectWriteFacts facts;
    facts.fileSystemBlock = fs.f_bsize > 0 ? static_cast<std::uint64_t>(fs.f_bsize) : 0;
#if defined(STATX_DIOALIGN)
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
        (sx.stx_mask & STATX_DIOALIGN) != 0) {
      facts.told = true;
      facts.offsetAlignment = sx.stx_dio_offset_align;
      facts.memoryAlignment = sx.stx_dio_mem_align;
    }
#endif
    // Where the kernel does not tell, the device's sectors do: a disk of 4 KiB sectors takes
    // no direct write of less.
    if (!facts.told) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return LastError();
      facts.deviceLogicalBlock = DeviceLogicalBlock(major(st.st_dev), minor(st.st_dev));
    }
    const std::size_t unit = DirectWriteUnit(facts);
    if (unit == 0) return SysResult::Failure(ENOTSUP);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return LastError();
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return LastError();
    *alignment = unit;
    return SysResult::Ok();
  }

  SysResult EndDirectWrites(FileHandle file) override {
    const int fd = Descriptor(file);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return LastError();
    if ((flags & O_DIRECT) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult Preallocate(FileHandle file, std::uint64_t size) override {
    if (RetryInterrupted(
            [&] { return ::fallocate(Descriptor(file), 0, 0, static_cast<off_t>(size)); }) != 0) {
      return LastError();
    }
    return SysResult::Ok();
  }
#endif

  SysResult WriteAt(FileHandle file, std::uint64_t offset, const void* data, std::size_t size,
                    std::size_t* wrote) override {
    const ssize_t n = RetryInterrupted(
        [&] { return ::pwrite(Descriptor(file), data, size, static_cast<off_t>(offset)); });
    if (n < 0) return LastError();
    *wrote = static_cast<std::size_t>(n);
    return SysResult::Ok();
  }

  SysResult Truncate(FileHandle file, std::uint64_t size) override {
    if (RetryInterrupted([&] { return ::ftruncate(Descriptor(file), static_cast<off_t>(size)); }) !=
        0) {
      return LastError();
    }
    return SysResult::Ok();
  }

  SysResult Sync(FileHandle file) override {
    if (RetryInterrupted([&] { return ::fsync(Descriptor(file)); }) != 0) return LastError();
    SyncBeyondFuse(Descriptor(file));
    return SysResult::Ok();
  }

  SysResult LockExclusive(FileHandle file) override {
    if (RetryInterrupted([&] { return ::flock(Descriptor(file), LOCK_EX | LOCK_NB); }) == 0) {
      return SysResult::Ok();
    }
    if (errno == EAGAIN) return SysResult::Failure(EWOULDBLOCK);
    return LastError();
  }

  SysResult LockDirectory(const std::string& path, FileHandle* directory) override {
    const int fd = RetryInterrupted(
        [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0) return LastError();
    const SysResult locked = LockExclusive(FileHandle{fd});
    if (!locked.ok()) {
      ::close(fd);
      return locked;
    }
    directory->native = fd;
    return SysResult::Ok();
  }

  SysResult LockFileSystemRoot(const std::string& path, FileHandle* root, FileInfo* info) override {
#if defined(O_PATH)
    // Names that need only be entered, not read, on the way up.
    constexpr int kWalk = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int kWalk = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    int here = RetryInterrupted([&] { return ::open(path.c_str(), kWalk); });
    if (here < 0) return LastError();
    struct stat hereStatus {};
    if (::fstat(here, &hereStatus) != 0) {
      const SysResult failed = LastError();
      ::close(here);
      return failed;
    }
    // Walk up while ".." lies on the same file system and is another directory. The top is
    // reached from every spelling of every name on that file system, so a lock on it excludes
    // a run that spells the names differently.
    for (;;) {
      const int up = RetryInterrupted([&] { return ::openat(here, "..", kWalk); });
      if (up < 0) {
        const SysResult failed = LastError();
        ::close(here);
        return failed;
      }
      struct stat upStatus {};
      if (::fstat(up, &upStatus) != 0) {
        const SysResult failed = LastError();
        ::close(up);
        ::close(here);
        return failed;
      }
      if (upStatus.st_dev != hereStatus.st_dev || upStatus.st_ino == hereStatus.st_ino) {
        ::close(up);
        break;
      }
      ::close(here);
      here = up;
      hereStatus = upStatus;
    }
    const int fd = RetryInterrupted(
        [&] { return ::openat(here, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY); });
    ::close(here);
    if (fd < 0) return LastError();
    const SysResult locked = LockExclusive(FileHandle{fd});
    if (!locked.ok()) {
      ::close(fd);
      return locked;
    }
    *info = ToFileInfo(hereStatus);
    root->native = fd;
    return SysResult::Ok();
  }

  SysResult AbsolutePath(const std::string& path, std::string* absolute) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return LastError();
    *absolute = resolved;
    ::free(resolved);
    return SysResult::Ok();
  }

#if defined(__linux__)
  bool IdentityUnreliable(const std::string& path) override { return KindAt(path).namesMayLie; }

  SysResult OpenedPath(FileHandle file, std::string* path) override {
    // The kernel keeps the name each descriptor was opened under, spelling included.
    const std::string self = "/proc/self/fd/" + std::to_string(Descriptor(file));
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(self.c_str(), &target[0], target.size());
    if (n < 0) return LastError();
    if (static_cast<std::size_t>(n) == target.size()) return SysResult::Failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    // Not a name on any file system: a pipe, a socket, a removed file.
    if (target.empty() || target[0] != '/') return SysResult::Failure(ENOTSUP);
    *path = target;
    return SysResult::Ok();
  }

  SysResult SyncFileSystemOf(const std::string& path) override {
    const int fd = RetryInterrupted([&] {
      return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) return LastError();
    int error = 0;
    if (::syncfs(fd) != 0) error = errno;
    if (error == 0) SyncBeyondFuse(fd);
    if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
    return error == 0 ? SysResult::Ok() : SysResult::Failure(error);
  }

  SysResult RemoveAttribute(FileHandle file, const std::string& name) override {
    if (::fremovexattr(Descriptor(file), name.c_str()) != 0) return LastError();
    return SysResult::Ok();
  }
#endif

#if defined(__linux__)
  SysResult ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes) override {
    attributes->clear();
    const int fd = Descriptor(file);
    std::string names;
    if (SysResult r =
            ReadGrowing(&names, [fd](char* b, std::size_t n) { return ::flistxattr(fd, b, n); });
        !r.ok()) {
      return Unsupported(r.error()) ? SysResult::Ok() : r;
    }
    for (std::size_t at = 0; at < names.size();) {
      const std::size_t end = names.find('\0', at);
      if (end == std::string::npos) break;
      ExtendedAttribute attribute{names.substr(at, end - at), {}};
      at = end + 1;
      const char* name = attribute.name.c_str();
      SysResult r = ReadGrowing(&attribute.value, [fd, name](char* b, std::size_t n) {
        return ::fgetxattr(fd, name, b, n);
      });
      // An attribute removed since the list was read is no longer the file's.
      if (!r.ok() && r.error() == ENODATA) continue;
      if (!r.ok()) return r;
      attributes->push_back(std::move(attribute));
    }
    return SysResult::Ok();
  }

  SysResult WriteAttribute(FileHandle file, const ExtendedAttribute& attribute) override {
    if (::fsetxattr(Descriptor(file), attribute.name.c_str(), attribute.value.data(),
                    attribute.value.size(), 0) != 0) {
      return LastError();
    }
    return SysResult::Ok();
  }

  bool HeldInMemory(const std::string& path) override { return KindAt(path).heldInMemory; }
#endif

#if defined(__linux__)
  SysResult StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    return SyncRange(file, offset, size, SYNC_FILE_RANGE_WRITE);
  }

  SysResult FinishWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    // Waiting before the write as well catches pages that were already being written when
    // the range was started and were changed again since. Once the range is clean, dropping it
    // frees memory.
    if (SysResult r = SyncRange(
            file, offset, size,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        !r.ok()) {
      return r;
    }
    DropCached(file, offset, size);
    return SysResult::Ok();
  }
#endif

#if defined(POSIX_FADV_DONTNEED)
  void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size) override {
    (void)::posix_fadvise(Descriptor(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                          POSIX_FADV_DONTNEED);
  }
#endif

  SysResult Close(FileHandle file) override {
    // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
    if (::close(Descriptor(file)) != 0 && errno != EINTR) return LastError();
    return SysResult::Ok();
  }

  SysResult CopyOwner(const FileInfo& original, FileHandle file) override {
    const int fd = Descriptor(file);
    FileInfo now;
    if (SysResult r = Status(file, &now); !r.ok()) return r;
    if (now.owner == original.owner && now.group == original.group) return SysResult::Ok();
    const auto owner = static_cast<uid_t>(original.owner);
    const auto group = static_cast<gid_t>(original.group);
    if (::fchown(fd, owner, group) == 0) return SysResult::Ok();
    // A file system that keeps no owners (FAT through FUSE, for one) says so: the file then
    // has what it can have, which is no reason to give up a conversion.
    if (Unsupported(errno)) return SysResult::Ok();
    if (errno != EPERM) return LastError();
    // A process that may not give the file away keeps it, and still tries to keep the
    // group, which it may set to any group of its own.
    if (now.group == original.group) return SysResult::Ok();
    if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM && !Unsupported(errno)) {
      return LastError();
    }
    return SysResult::Ok();
  }

  SysResult SetPermissions(FileHandle file, std::uint32_t permissions) override {
    FileInfo now;
    if (SysResult r = Status(file, &now); !r.ok()) return r;
    if (now.permissions == permissions) return SysResult::Ok();
    if (::fchmod(Descriptor(file), static_cast<mode_t>(permissions)) == 0) return SysResult::Ok();
    if (Unsupported(errno)) return SysResult::Ok();
    return LastError();
  }

  SysResult LinkNoReplace(const std::string& existing, const std::string& newName) override {
    if (::link(existing.c_str(), newName.c_str()) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult LinkOpenFile(FileHandle file, const std::string& existing,
                         const std::string& newName) override {
#if defined(__linux__)
    // /proc/self/fd/N leads to the open file itself, whatever its name leads to now.
    const std::string self = "/proc/self/fd/" + std::to_string(Descriptor(file));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, newName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return SysResult::Ok();
    }
    // Without /proc (a chroot, a container) the name is all there is.
    if (errno != ENOENT) return LastError();
#else
    (void)file;
#endif
    return LinkNoReplace(existing, newName);
  }

  SysResult MoveNoReplace(const std::string& from, const std::string& to) override {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return SysResult::Ok();
    }
    // A kernel or file system without the flag cannot promise not to replace.
    if (errno == EINVAL || errno == ENOSYS) return SysResult::Failure(ENOTSUP);
    return LastError();
#else
    (void)from;
    (void)to;
    return SysResult::Failure(ENOTSUP);
#endif
  }

  SysResult Replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult SyncDirectory(const std::string& path) override {
    const int fd =
        RetryInterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return LastError();
    int error = 0;
    if (RetryInterrupted([&] { return ::fsync(fd); }) != 0) {
      // Some file systems cannot sync a directory and say so; their names are as durable as
      // they will ever be.
      if (errno != EINVAL && errno != ENOTSUP) error = errno;
    }
    if (error == 0) SyncBeyondFuse(fd);
    if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
    return error == 0 ? SysResult::Ok() : SysResult::Failure(error);
  }
};

}  // namespace

std::uint64_t DeviceLogicalBlock(unsigned major, unsigned minor) {
  const std::string device =
      "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  // A partition has no queue of its own: its disk's is one directory up.
  for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    const int fd = RetryInterrupted(
        [&] { return ::open((device + queue).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY); });
    if (fd < 0) continue;
    char text[32] = {};
    const ssize_t n = RetryInterrupted([&] { return ::read(fd, text, sizeof text - 1); });
    (void)::close(fd);
    if (n <= 0) continue;
    std::uint64_t size = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      size = size * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (size > (std::uint64_t{1} << 32)) return 0;
    }
    return size;
  }
  return 0;
}

FileSystem& HostFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace orvane::platform
