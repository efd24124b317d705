// The tool's standard output: buffered, never a reason to stop, and on a terminal written out often
// enough to watch.
#ifndef ORVANE_CONVERTER_CONSOLE_H_
#define ORVANE_CONVERTER_CONSOLE_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "converter/tunables.h"

namespace orvane::converter {

// A conversion prints two bytes per item; writing each to the host would cost more than the
// conversion. Output is gathered and written in large pieces. On a terminal, a write per line
// would still cost more than the conversion (a terminal is slow to take text, a Windows
// console slower still), so there a line end writes out what was gathered only when
// `kTerminalInterval` has passed since the last write: a person sees the progress move
// smoothly, and the terminal is written to a few dozen times a second at most. Once standard
// output fails (a closed pipe, a full device) the rest is dropped: the console is for
// information only, and the conversion goes on.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Print(std::string_view text);
  // Prints `text` `times` times, as that many calls of Print would, without a call for each.
  void PrintRepeated(std::string_view text, std::size_t times);
  // Writes out what was gathered. Callers flush before anything that may take a while (the
  // final syncs, a message, the end of the process), so that what was printed is seen.
  void Flush();

  static constexpr std::chrono::milliseconds kTerminalInterval{50};

  // True when nothing has been printed yet or the last byte printed was a line end.
  bool atLineStart() const { return atLineStart_; }

 private:
  void Append(std::string_view text);

  static constexpr std::size_t kCapacity = kConsoleBufferSize;
  char buffer_[kCapacity];
  std::size_t used_ = 0;
  bool onTerminal_;
  std::chrono::steady_clock::time_point lastWrite_;
  bool broken_ = false;
  bool atLineStart_ = true;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_CONSOLE_H_
