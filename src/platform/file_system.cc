// Host-independent helpers of the file-system interface.
#include "platform/file_system.h"

namespace orvane::platform {

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace orvane::platform
