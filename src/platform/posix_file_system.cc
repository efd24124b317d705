// The file-system interface on a POSIX host.
#include <dirent.h>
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
#include <sys/sysmacros.h>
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
#include "platform/posix_mapped_reading.h"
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

// FUSE's statfs type, the same for every daemon: which daemon it is (exfat-fuse, sshfs,
// bindfs), and so what its inode numbers and files are worth, only the mount table tells.
constexpr unsigned long kFuseMagic = 0x65735546UL;

// The FUSE daemons whose inode numbers serve what this tool asks of them: they have no second
// names (exfat-fuse and ntfs-3g mount as fuseblk; fusefat), and a name keeps its number while
// a file under it is open. Every other FUSE daemon, known or not (sshfs, gocryptfs, bindfs),
// gets its files looked at afresh.
bool InodeNumbersUnstableOn(unsigned long type, const std::string& mountType) {
  if (type != kFuseMagic) return false;
  return mountType != "fuseblk" && mountType != "fuse.fusefat";
}

FileInfo ToFileInfo(const struct statx& sx) {
  FileInfo info;
  if (S_ISREG(sx.stx_mode)) {
    info.type = FileInfo::Type::kRegular;
  } else if (S_ISDIR(sx.stx_mode)) {
    info.type = FileInfo::Type::kDirectory;
  } else if (S_ISLNK(sx.stx_mode)) {
    info.type = FileInfo::Type::kSymbolicLink;
  }
  // Encoded as stat encodes st_dev, so that both compare.
  info.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  info.inode = static_cast<std::uint64_t>(sx.stx_ino);
  info.size = static_cast<std::uint64_t>(sx.stx_size);
  info.permissions = static_cast<std::uint32_t>(sx.stx_mode & 07777);
  info.owner = static_cast<std::uint64_t>(sx.stx_uid);
  info.group = static_cast<std::uint64_t>(sx.stx_gid);
  info.linkCount = static_cast<std::uint64_t>(sx.stx_nlink);
  info.modified = FileTime{static_cast<std::int64_t>(sx.stx_mtime.tv_sec),
                           static_cast<std::int64_t>(sx.stx_mtime.tv_nsec)};
  info.changed = FileTime{static_cast<std::int64_t>(sx.stx_ctime.tv_sec),
                          static_cast<std::int64_t>(sx.stx_ctime.tv_nsec)};
  return info;
}

// statx that asks the file system itself, not the attributes the host keeps for the file.
// A kernel or an emulator without statx gets fstatat, which is all it has.
SysResult StatusAskedAfresh(int directory, const char* path, int flags, FileInfo* info) {
  struct statx sx {};
  if (::statx(directory, path, flags | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &sx) == 0) {
    *info = ToFileInfo(sx);
    return SysResult::Ok();
  }
  if (errno != ENOSYS) return LastError();
  struct stat st {};
  if (::fstatat(directory, path, &st, flags) != 0) return LastError();
  *info = ToFileInfo(st);
  return SysResult::Ok();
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

// What /proc/self/mountinfo tells of one mounted file system: its type as mounted
// ("fuse.sshfs", "overlay", "nfs4") and its own options ("upperdir=...").
struct MountEntry {
  std::string type;
  std::string superOptions;
};

// mountinfo writes a blank, a tab, a line end and a backslash in a field as three octal digits.
std::string UnescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The entry of the file system whose device number is `device`; false where there is none or
// mountinfo cannot be read. Every view of one file system (bind mounts) shows its type and
// options alike, so the first line with that device serves.
bool FindMount(dev_t device, MountEntry* entry) {
  FILE* file = std::fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return false;
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  bool found = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (!found && ::getline(&line, &capacity, file) > 0) {
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
      if (*c == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += *c;
      }
    }
    fields.push_back(field);
    // Fields: id, parent, major:minor, root, mount point, options, optional fields, "-",
    // type, source, the file system's own options.
    if (fields.size() < 10 || fields[2] != wanted) continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    const auto at = static_cast<std::size_t>(dash - fields.begin());
    if (at + 3 >= fields.size()) continue;
    entry->type = UnescapeMountField(fields[at + 1]);
    entry->superOptions = UnescapeMountField(fields[at + 3]);
    found = true;
  }
  ::free(line);
  (void)std::fclose(file);
  return found;
}

// The value of option `name` among a mount's comma-separated options, or empty.
std::string MountOption(const std::string& options, const std::string& name) {
  std::size_t at = 0;
  while (at <= options.size()) {
    std::size_t end = options.find(',', at);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(at, end - at);
    if (option.rfind(name + "=", 0) == 0) return option.substr(name.size() + 1);
    at = end + 1;
  }
  return std::string();
}

constexpr unsigned long kOverlayMagic = 0x794c7630UL;
constexpr unsigned long kNfsMagic = 0x6969UL;

// True where files made through `path` go to memory: a tmpfs or ramfs, or an overlay whose
// upper layer, which takes every new file, lies on one (a live system's root, say).
bool NewFilesHeldInMemory(const std::string& path, int depth) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (KindOfFileSystem(type).heldInMemory) return true;
  if (type != kOverlayMagic || depth > 4) return false;
  struct stat st {};
  MountEntry mount;
  if (::stat(path.c_str(), &st) != 0 || !FindMount(st.st_dev, &mount)) return false;
  const std::string upper = MountOption(mount.superOptions, "upperdir");
  // An overlay without an upper layer takes no new files; one whose upper layer this process
  // cannot see (another mount namespace made it) cannot be told.
  return !upper.empty() && NewFilesHeldInMemory(upper, depth + 1);
}

// True where the open file lies on a network file system whose server may keep access lists
// that this host is not shown: sshfs (FUSE's subtype in mountinfo) and NFS, where the list
// calls answer "not supported".
bool ServerKeepsHiddenLists(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (type == kFuseMagic) {
    struct stat st {};
    MountEntry mount;
    if (::fstat(fd, &st) != 0 || !FindMount(st.st_dev, &mount) || mount.type != "fuse.sshfs") {
      return false;
    }
  } else if (type != kNfsMagic) {
    return false;
  }
  // FUSE answers a question for the list itself with ENODATA where the daemon keeps no lists;
  // the question for every attribute reaches the daemon, which says that it has none.
  if (::flistxattr(fd, nullptr, 0) < 0 && Unsupported(errno)) return true;
  return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0 && Unsupported(errno);
}
#else
void SyncBeyondFuse(int) {}
#endif

#if defined(__linux__)
// The mount type of the file system whose device is `device`, as /proc/self/mountinfo tells
// it ("fuseblk", "fuse.sshfs"), or empty where it cannot be found.
std::string MountTypeOf(dev_t device) {
  MountEntry mount;
  return FindMount(device, &mount) ? mount.type : std::string();
}

// FUSE file systems whose files are the daemon's own, on a disk or an image it was given: no
// other way leads to them while they are mounted. Every other FUSE mount (bindfs, sshfs,
// gocryptfs, one not known here) is taken for a view of files reached another way too.
bool FuseOwnsItsFiles(const std::string& mountType) {
  return mountType == "fuseblk" || mountType == "fuse.fusefat";
}
#endif

// Where every process of this host finds the same lock files: the host's own directory for
// them, which every user may write to (sticky, so that nobody removes another's).
constexpr char kHostWideLockDirectory[] = "/run/lock";

// The lock file's name for `key`, or empty when the key holds anything but letters, digits,
// '-' and '.', which could lead out of the directory or into another name.
std::string HostWideLockName(const std::string& key) {
  if (key.empty() || key[0] == '.') return {};
  for (const char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.') return {};
  }
  return "orvane-upgrade." + key + ".lock";
}

// Opens the lock file `path`, making it where it is missing. Another user may have made it,
// or put something else under its name: it is only opened to be read, never followed, and
// must be a regular file (EEXIST otherwise). 0644 lets every user open it to lock it. A host
// without the directory keeps no such locks (ENOTSUP).
SysResult OpenHostWideLockFile(const std::string& path, int* fd) {
  constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  *fd = RetryInterrupted([&] { return ::open(path.c_str(), kOpen); });
  if (*fd < 0 && errno == ENOENT) {
    *fd = RetryInterrupted([&] { return ::open(path.c_str(), kOpen | O_CREAT | O_EXCL, 0644); });
    if (*fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return SysResult::Failure(ENOTSUP);
    // Made by another run since the name was looked up: it is opened on the next round.
    if (*fd < 0 && errno == EEXIST) return SysResult::Failure(EAGAIN);
    if (*fd < 0) return LastError();
    // The creation mode passed through the umask.
    if (::fchmod(*fd, 0644) != 0) {
      const SysResult failed = LastError();
      ::close(*fd);
      (void)::unlink(path.c_str());
      return failed;
    }
  }
  if (*fd < 0) return errno == ENOTDIR ? SysResult::Failure(ENOTSUP) : LastError();
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const SysResult failed = LastError();
    ::close(*fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return SysResult::Failure(EEXIST);
  }
  return SysResult::Ok();
}

// Whether `path` still leads to the open file `fd`: EAGAIN when it no longer does.
SysResult NameLeadsTo(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  if (::lstat(path.c_str(), &named) != 0) {
    return errno == ENOENT ? SysResult::Failure(EAGAIN) : LastError();
  }
  if (::fstat(fd, &opened) != 0) return LastError();
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return SysResult::Failure(EAGAIN);
  }
  return SysResult::Ok();
}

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

#if defined(__linux__)
  bool MappingOffered(FileHandle file, std::uint64_t size, MappingPlan* plan) override {
    const int fd = Descriptor(file);
    if (!KindOf(fd).mapsSoundly || SigbusBlocked() || !AllCached(fd, size, kMappingWindow)) {
      return false;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || kMappingWindow % static_cast<std::size_t>(page) != 0) return false;
    plan->window = kMappingWindow;
    plan->alignment = static_cast<std::size_t>(page);
    return true;
  }

  SysResult MapWindow(FileHandle file, std::uint64_t offset, std::size_t size,
                      const unsigned char** data) override {
    return MapGuardedWindow(Descriptor(file), offset, size, data);
  }

  MappedLoads CheckMappedLoads(FileHandle file, std::uint64_t size) override {
    return CheckGuardedLoads(Descriptor(file), size);
  }

  void UnmapWindow(const unsigned char* data, std::size_t size) override {
    UnmapGuardedWindow(data, size);
  }
#endif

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

  SysResult LockHostWide(const std::string& key, FileHandle* lock) override {
    const std::string name = HostWideLockName(key);
    if (name.empty()) return SysResult::Failure(EINVAL);
    const std::string path = std::string(kHostWideLockDirectory) + "/" + name;
    // A run that held the lock removes its file before letting go, so a lock taken on a file
    // whose name went meanwhile excludes nobody: it is taken again on the file now there.
    // Each round needs another run to have come and gone; eight are far more than that.
    for (int round = 0; round < 8; ++round) {
      int fd = -1;
      SysResult r = OpenHostWideLockFile(path, &fd);
      if (!r.ok() && r.error() == EAGAIN) continue;
      if (!r.ok()) return r;
      if (RetryInterrupted([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        r = SysResult::Failure(errno == EAGAIN ? EWOULDBLOCK : errno);
        ::close(fd);
        return r;
      }
      r = NameLeadsTo(path, fd);
      if (r.ok()) {
        lock->native = fd;
        return r;
      }
      ::close(fd);
      if (r.error() != EAGAIN) return r;
    }
    return SysResult::Failure(EWOULDBLOCK);
  }

  SysResult UnlockHostWide(const std::string& key, FileHandle lock) override {
    // Removed while still held, and only while its name leads to it: a run that opened it
    // meanwhile finds, once it has the lock, that the name went, and takes it again. A file
    // that another user made stays (the directory is sticky); it is empty and harmless.
    const std::string name = HostWideLockName(key);
    if (!name.empty()) {
      const std::string path = std::string(kHostWideLockDirectory) + "/" + name;
      if (NameLeadsTo(path, Descriptor(lock)).ok()) (void)::unlink(path.c_str());
    }
    return Close(lock);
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

  bool InodeNumbersUnstable(const std::string& path) override { struct statfs fs { };
    if (::statfs(path.c_str(), &fs) != 0) return true;
    const auto type = static_cast<unsigned long>(fs.f_type);
    if (type != kFuseMagic) return false;
    // Which FUSE daemon it is, the mount table tells by the device number.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return InodeNumbersUnstableOn(type, MountTypeOf(st.st_dev));
  }

  SysResult FreshStatus(FileHandle file, FileInfo* info) override {
    return StatusAskedAfresh(Descriptor(file), "", AT_EMPTY_PATH, info);
  }

  SysResult FreshStatus(const std::string& path, FileInfo* info) override {
    FileInfo named;
    if (SysResult r = Status(path, &named); !r.ok()) return r;
    if (named.type != FileInfo::Type::kRegular) {
      *info = named;
      return SysResult::Ok();
    }
    // An open makes sshfs ask its server for the file's attributes again, which a look at
    // the name alone may answer from its own cache for many seconds.
    const int fd = RetryInterrupted([&] {
      return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    });
    if (fd < 0) {
      // A file this user may not read is still asked after past the host's attributes.
      if (errno == EACCES) {
        return StatusAskedAfresh(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info);
      }
      return LastError();
    }
    const SysResult r = StatusAskedAfresh(fd, "", AT_EMPTY_PATH, info);
    ::close(fd);
    return r;
  }

  bool ViewOfOtherFiles(const std::string& path) override { struct statfs fs { };
    if (::statfs(path.c_str(), &fs) != 0) return true;
    if (static_cast<unsigned long>(fs.f_type) != kFuseMagic) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return !FuseOwnsItsFiles(MountTypeOf(st.st_dev));
  }

  SysResult OpenedPath(FileHandle file, std::string* path) override {
    // The kernel keeps the name each descriptor was opened under, spelling included.
    const std::string self = "/proc/self/fd/" + std::to_string(Descriptor(file));
    // On the stack, not a string cleared first: each run asks this for every standard stream.
    char target[4096];
    const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
    if (n < 0) return LastError();
    if (static_cast<std::size_t>(n) == sizeof target) return SysResult::Failure(ENAMETOOLONG);
    // Not a name on any file system: a pipe, a socket, a removed file.
    if (n == 0 || target[0] != '/') return SysResult::Failure(ENOTSUP);
    path->assign(target, static_cast<std::size_t>(n));
    return SysResult::Ok();
  }

  SysResult ListDirectory(const std::string& path, std::vector<std::string>* names) override {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) return LastError();
    names->clear();
    int error = 0;
    for (;;) {
      // readdir tells its end and its failure apart only by errno.
      errno = 0;
      const struct dirent* entry = ::readdir(directory);
      if (entry == nullptr) {
        error = errno;
        break;
      }
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    if (::closedir(directory) != 0 && error == 0) error = errno;
    return error == 0 ? SysResult::Ok() : SysResult::Failure(error);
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

  bool HeldInMemory(const std::string& path) override { return NewFilesHeldInMemory(path, 0); }

  SysResult ReadAccessList(FileHandle file, std::string* list) override {
    const int fd = Descriptor(file);
    const SysResult r = ReadGrowing(
        list, [fd](char* b, std::size_t n) { return ::fgetxattr(fd, kAccessListAttribute, b, n); });
    if (r.ok()) return r;
    list->clear();
    // No list, or a file system that keeps none: nothing is granted through one.
    return r.error() == ENODATA || Unsupported(r.error()) ? SysResult::Ok() : r;
  }

  bool AccessListsHidden(FileHandle file) override {
    return ServerKeepsHiddenLists(Descriptor(file));
  }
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
