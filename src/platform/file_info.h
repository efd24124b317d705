// What the host tells of a file: its kind, identity, size, owners, mode and times.
#ifndef ORVANE_PLATFORM_FILE_INFO_H_
#define ORVANE_PLATFORM_FILE_INFO_H_

#include <cstdint>

namespace orvane::platform {

// A file time as the host keeps it, to its full resolution.
struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime& other) const {
    return seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
  bool operator!=(const FileTime& other) const { return !(*this == other); }
};

// What the converter needs to know of a file, as the host reports it.
struct FileInfo {
  enum class Type { kRegular, kDirectory, kSymbolicLink, kOther };
  Type type = Type::kOther;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // The permission bits, setuid, setgid and sticky included.
  std::uint64_t owner = 0;
  std::uint64_t group = 0;
  std::uint64_t linkCount = 0;  // How many names the file has.
  FileTime modified;            // Changes with the content.
  FileTime changed;             // Changes with the content, the names and the attributes.
};

// True when both describe the same file, whatever names led to it.
bool SameFile(const FileInfo& a, const FileInfo& b);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_FILE_INFO_H_
