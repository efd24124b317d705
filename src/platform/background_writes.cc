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
    // A direct write must start at a multiple of the alignment. When a short write stopped
    // anywhere else, the host would refuse the rest with an error that says nothing of the
    // cause, so the write is reported as failed here.
    if (done < needed && alignment > 1 && done % alignment != 0) return SysResult::Failure(EIO);
  }
  return SysResult::Ok();
}

}  // namespace orvane::platform
