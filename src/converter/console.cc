// Buffered standard output.
#include "converter/console.h"

#include <algorithm>
#include <cstring>

#include "platform/standard_streams.h"

namespace orvane::converter {

// The first line end on a terminal is written out at once. The buffer is not cleared: only
// the bytes before `used_` are ever read, and clearing 64 KiB would cost a small run a tenth
// of its instructions and a fault for every page.
// cppcheck-suppress uninitMemberVar
Console::Console()
    : onTerminal_(platform::StandardOutputIsTerminal()),
      lastWrite_(std::chrono::steady_clock::now() - kTerminalInterval) {}

Console::~Console() { Flush(); }

void Console::Print(std::string_view text) {
  if (text.empty()) return;
  atLineStart_ = text.back() == '\n';
  if (broken_) return;
  Append(text);
  // Only a terminal asks for the time, and only at a line end.
  if (onTerminal_ && text.find('\n') != std::string_view::npos &&
      std::chrono::steady_clock::now() - lastWrite_ >= kTerminalInterval) {
    Flush();
  }
}

void Console::PrintRepeated(std::string_view text, std::size_t times) {
  if (text.empty() || times == 0) return;
  // A line end may write out what was gathered, on a terminal: each one is printed by itself.
  if (text.find('\n') != std::string_view::npos) {
    for (std::size_t i = 0; i < times; ++i) Print(text);
    return;
  }
  atLineStart_ = false;
  if (broken_) return;
  // The buffer is filled, and written out when full, exactly as `times` calls of Append would
  // do it, only faster. `phase` is the position in `text` of the next byte to copy.
  const std::size_t unit = text.size();
  std::size_t left = unit * times;
  std::size_t phase = 0;
  while (left > 0) {
    if (used_ == kCapacity) {
      Flush();
      if (broken_) return;
    }
    const std::size_t n = std::min(kCapacity - used_, left);
    char* out = buffer_ + used_;
    // First the rest of a copy of `text` that the last fill cut off, then whole copies. The
    // first whole copy comes from `text`; after it, each step copies the copies already in the
    // buffer, so that the number of copies doubles with each memcpy.
    const std::size_t head = std::min(n, unit - phase);
    std::memcpy(out, text.data() + phase, head);
    std::size_t done = head;
    if (done < n) {
      const std::size_t first = std::min(n - done, unit);
      std::memcpy(out + done, text.data(), first);
      std::size_t copies = first;  // Bytes from out + head on: a whole number of copies while < n.
      done += first;
      while (done < n) {
        const std::size_t more = std::min(n - done, copies);
        std::memcpy(out + done, out + head, more);
        done += more;
        copies += more;
      }
    }
    phase = (phase + n) % unit;
    used_ += n;
    left -= n;
  }
}

void Console::Append(std::string_view text) {
  while (!text.empty()) {
    if (used_ == kCapacity) {
      Flush();
      if (broken_) return;
    }
    const std::size_t n = std::min(kCapacity - used_, text.size());
    std::memcpy(buffer_ + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void Console::Flush() {
  // Nothing is gathered once the output has failed.
  if (used_ == 0) return;
  if (!platform::WriteStandardOutput(buffer_, used_).ok()) broken_ = true;
  used_ = 0;
  if (onTerminal_) lastWrite_ = std::chrono::steady_clock::now();
}

}  // namespace orvane::converter
