// The file-system interface on a POSIX host.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "platform/file_system.h"

namespace orvane::platform {
namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file.native); }

SysResult LastError() { return SysResult::Failure(errno); }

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
  return info;
}

class PosixFileSystem final : public FileSystem {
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
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    file->native = fd;
    return SysResult::Ok();
  }

  SysResult CreateExclusive(const std::string& path, FileHandle* file) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  S_IRUSR | S_IWUSR);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    file->native = fd;
    return SysResult::Ok();
  }

  SysResult Read(FileHandle file, void* buffer, std::size_t size, std::size_t* got) override {
    for (;;) {
      const ssize_t n = ::read(Descriptor(file), buffer, size);
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return SysResult::Ok();
      }
      if (errno != EINTR) return LastError();
    }
  }

  SysResult ReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size,
                   std::size_t* got) override {
    for (;;) {
      const ssize_t n = ::pread(Descriptor(file), buffer, size, static_cast<off_t>(offset));
      if (n >= 0) {
        *got = static_cast<std::size_t>(n);
        return SysResult::Ok();
      }
      if (errno != EINTR) return LastError();
    }
  }

  SysResult Write(FileHandle file, const void* data, std::size_t size) override {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(Descriptor(file), next, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return LastError();
      }
      // A regular file that takes no byte at all is full, whatever errno says.
      if (n == 0) return SysResult::Failure(ENOSPC);
      next += n;
      size -= static_cast<std::size_t>(n);
    }
    return SysResult::Ok();
  }

  SysResult Sync(FileHandle file) override {
    for (;;) {
      if (::fsync(Descriptor(file)) == 0) return SysResult::Ok();
      if (errno != EINTR) return LastError();
    }
  }

  SysResult Close(FileHandle file) override {
    // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
    if (::close(Descriptor(file)) != 0 && errno != EINTR) return LastError();
    return SysResult::Ok();
  }

  SysResult CopyOwnerAndPermissions(const FileInfo& original, FileHandle file) override {
    // Owner and group first: changing them may clear the setuid and setgid bits. A process
    // that may not give the file away keeps it, and still tries to keep the group.
    const int fd = Descriptor(file);
    const auto owner = static_cast<uid_t>(original.owner);
    const auto group = static_cast<gid_t>(original.group);
    if (::fchown(fd, owner, group) != 0) {
      if (errno != EPERM) return LastError();
      if (::fchown(fd, static_cast<uid_t>(-1), group) != 0 && errno != EPERM) return LastError();
    }
    if (::fchmod(fd, static_cast<mode_t>(original.permissions)) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult LinkNoReplace(const std::string& existing, const std::string& newName) override {
    if (::link(existing.c_str(), newName.c_str()) != 0) return LastError();
    return SysResult::Ok();
  }

  SysResult MoveNoReplace(const std::string& from, const std::string& to) override {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  kRenameNoReplace) == 0) {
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
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    int error = 0;
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      // Some file systems cannot sync a directory and say so; their names are as durable as
      // they will ever be.
      if (errno != EINVAL && errno != ENOTSUP) error = errno;
      break;
    }
    if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
    return error == 0 ? SysResult::Ok() : SysResult::Failure(error);
  }
};

}  // namespace

FileSystem& HostFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace orvane::platform
