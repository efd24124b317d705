// Host-independent helpers of the file-system interface.
#include "platform/file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace orvane::platform {

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

std::string DirectoryPartOf(const std::string& path) {
#ifdef _WIN32
  // Both slashes separate, and "C:name" is a name in drive C's current directory.
  const std::size_t separator = path.find_last_of("/\\:");
#else
  const std::size_t separator = path.rfind('/');
#endif
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string LastNamePartOf(const std::string& path) {
  return path.substr(DirectoryPartOf(path).size());
}

namespace {

// ASCII letters only: the file systems that fold case agree on those, and a name in another
// character set is compared byte for byte.
bool SameButForCase(const std::string& a, const std::string& b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool SpellsName(const std::string& lastName, const std::string& name) {
  const auto same = SameButForCase;
  if (same(lastName, name)) return true;
  // An 8.3 short form: the first six characters of the base, "~", a number, and the first
  // three of the extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string base = name.substr(0, std::min<std::size_t>(dot, 6));
  const std::string extension = name.substr(dot, 4);
  if (lastName.size() < base.size() + 2 + extension.size()) return false;
  if (!same(lastName.substr(0, base.size()), base) || lastName[base.size()] != '~') return false;
  const std::size_t digitsEnd = lastName.size() - extension.size();
  if (!same(lastName.substr(digitsEnd), extension) || digitsEnd == base.size() + 1) return false;
  for (std::size_t i = base.size() + 1; i < digitsEnd; ++i) {
    if (lastName[i] < '0' || lastName[i] > '9') return false;
  }
  return true;
}

bool SpellsSamePath(const std::string& a, const std::string& b) {
  return SameButForCase(DirectoryPartOf(a), DirectoryPartOf(b)) &&
         (SpellsName(LastNamePartOf(a), LastNamePartOf(b)) ||
          SpellsName(LastNamePartOf(b), LastNamePartOf(a)));
}

std::optional<std::uint32_t> AccessListOwningGroupBits(const std::string& value) {
  // Linux stores a list as a little-endian version word (2), then entries of a 16-bit tag,
  // 16-bit permission bits and a 32-bit id; the owning group's entry has tag 0x04.
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  constexpr unsigned kOwningGroupTag = 0x04;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])); };
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return std::nullopt;
  if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 2) return std::nullopt;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    const std::uint32_t tag = byte(at) | byte(at + 1) << 8;
    if (tag == kOwningGroupTag) return (byte(at + 2) | byte(at + 3) << 8) & 07;
  }
  return std::nullopt;
}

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

// A host that tells nothing of its file systems' kinds, and offers no more than the calls
// every file system has.
bool FileSystem::IdentityUnreliable(const std::string&) { return false; }

SysResult FileSystem::LockFileSystemRoot(const std::string&, FileHandle*, FileInfo*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::OpenedPath(FileHandle, std::string*) { return SysResult::Failure(ENOTSUP); }

SysResult FileSystem::AbsolutePath(const std::string&, std::string*) {
  return SysResult::Failure(ENOTSUP);
}

SysResult FileSystem::SyncFileSystemOf(const std::string&) { return SysResult::Failure(ENOTSUP); }

bool LinkImpossible(int error) {
  // EXDEV: the two names lie on different file systems. EPERM: the file system has no hard
  // links (FAT, exFAT) or the host's policy refuses them (Linux's protected_hardlinks for a
  // file of another owner). EMLINK: the file has all the names it may have.
  return error == EXDEV || error == EPERM || error == EMLINK || Unsupported(error);
}

bool Unsupported(int error) {
  // ENOTSUP and EOPNOTSUPP are one number on some hosts (Linux) and two on others.
  static constexpr int kErrors[] = {ENOSYS, ENOTSUP, EOPNOTSUPP};
  return std::find(std::begin(kErrors), std::end(kErrors), error) != std::end(kErrors);
}

}  // namespace orvane::platform
