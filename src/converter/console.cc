// Buffered standard output.
#include "converter/console.h"

#include <algorithm>
#include <cstring>

#include "platform/process.h"

namespace orvane::converter {

// The first line end on a terminal is written out at once.
Console::Console()
    : buffer_{},
      onTerminal_(platform::StandardOutputIsTerminal()),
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
