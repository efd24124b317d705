// Host-independent helpers of the file-system interface.
#include "platform/file_system.h"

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

}  // namespace orvane::platform
