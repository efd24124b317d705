// What every host's background writes share: one write carried through to its last byte.
#include "platform/background_writes.h"

#include <cerrno>

namespace orvane::platform {

SysResult WriteAllAt(FileSystem& fileSystem, FileHandle file, std::uint64_t offset,
                     const unsigned char* data, std::size_t size, std::size_t needed,
                     std::size_t alignment) {
  std::size_t done = 0;
  while (done < needed) {
    std::size_t wrote = 0;
    if (SysResult r = fileSystem.WriteAt(file, offset + done, data + done, size - done, &wrote);
        !r.ok()) {
      return r;
    }
    // A regular file that takes no byte at all is full, whatever errno says.
    if (wrote == 0) return SysResult::Failure(ENOSPC);
    done += wrote;
    // The rest of a short direct write could only go from a place the host accepts; from
    // anywhere else the host would refuse it with an error that names no cause.
    if (done < needed && alignment > 1 && done % alignment != 0) return SysResult::Failure(EIO);
  }
  return SysResult::Ok();
}

}  // namespace orvane::platform
