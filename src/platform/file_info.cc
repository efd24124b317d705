// Comparing what the host tells of two files.
#include "platform/file_info.h"

namespace orvane::platform {

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace orvane::platform
