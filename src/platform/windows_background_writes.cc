// Background writes on Windows: made at once in the caller's thread, which keeps the same promises.
#include "platform/background_writes.h"

#include <cerrno>

namespace orvane::platform {

// Submit makes each write before it returns, so the waits have nothing to wait for and only report
// the first failure, which State keeps for all slots.
struct BackgroundWrites::State {
  State(FileSystem& fs, FileHandle f) : fileSystem(fs), file(f) {}
  FileSystem& fileSystem;
  FileHandle file;
  std::size_t alignment = 1;
  int failure = 0;
};

BackgroundWrites::BackgroundWrites(FileSystem& fileSystem, FileHandle file, std::size_t)
    : state_(std::make_unique<State>(fileSystem, file)) {}

BackgroundWrites::~BackgroundWrites() = default;

SysResult BackgroundWrites::Start(std::size_t, std::size_t alignment) {
  // An alignment of 0 is stored as 1; a failure from before is not cleared here.
  state_->alignment = alignment == 0 ? 1 : alignment;
  return SysResult::Ok();
}

void BackgroundWrites::Submit(std::size_t, std::uint64_t offset, const unsigned char* data,
                              std::size_t size, std::size_t needed) {
  if (state_->failure != 0) return;
  const SysResult r =
      WriteAllAt(state_->fileSystem, state_->file, offset, data, size, needed, state_->alignment);
  // A failed result never carries error 0, so 0 can stand for no failure yet.
  if (!r.ok()) state_->failure = r.error();
}

SysResult BackgroundWrites::WaitForSlot(std::size_t) {
  return state_->failure == 0 ? SysResult::Ok() : SysResult::Failure(state_->failure);
}

// Any slot number would do, since WaitForSlot ignores it.
SysResult BackgroundWrites::WaitForAll() { return WaitForSlot(0); }

}  // namespace orvane::platform
