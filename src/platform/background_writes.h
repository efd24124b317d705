// Writes made by worker threads while the caller prepares the next ones.
#ifndef ORVANE_PLATFORM_BACKGROUND_WRITES_H_
#define ORVANE_PLATFORM_BACKGROUND_WRITES_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/file_system.h"

namespace orvane::platform {

// Writes the `size` bytes at `data` to `offset` of `file`, of which the first `needed` must
// reach it (the rest is padding that the file will lose). A write that stops short before
// `needed` is taken up where it stopped while that place is a multiple of `alignment`, and
// fails otherwise.
SysResult WriteAllAt(FileSystem& fileSystem, FileHandle file, std::uint64_t offset,
                     const unsigned char* data, std::size_t size, std::size_t needed,
                     std::size_t alignment);

// Writes to one file, each handed over for one of a fixed number of slots (the caller's
// buffers) and made by a worker while the caller goes on. The workers run with every signal
// blocked, so that an interrupt reaches the caller's thread alone, as in a run without them.
class BackgroundWrites {
 public:
  BackgroundWrites(FileSystem& fileSystem, FileHandle file, std::size_t slots);
  // Waits for every write handed over, then ends the workers.
  ~BackgroundWrites();
  BackgroundWrites(const BackgroundWrites&) = delete;
  BackgroundWrites& operator=(const BackgroundWrites&) = delete;

  // Starts `workers` workers, which write as WriteAllAt does. Fails where no thread can be
  // had; nothing has been written then.
  SysResult Start(std::size_t workers, std::size_t alignment);
  // Hands over the write of the `size` bytes at `data` to `offset` of the file, of which the
  // first `needed` must reach it. `slot` must be free (WaitForSlot), and the bytes must stay
  // as they are until it is free again.
  void Submit(std::size_t slot, std::uint64_t offset, const unsigned char* data, std::size_t size,
              std::size_t needed);
  // Waits until the write handed over for `slot`, if any, is done. Fails with the first
  // failure of any write, once there has been one, and with EINTR when an interrupting signal
  // arrived while waiting: the writes in flight go on, and the destructor waits for them.
  SysResult WaitForSlot(std::size_t slot);
  // Waits until every write handed over is done; fails as WaitForSlot does.
  SysResult WaitForAll();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_BACKGROUND_WRITES_H_
