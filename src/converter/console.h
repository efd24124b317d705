// The tool's standard output: buffered, never a reason to stop, line by line on a terminal.
#ifndef ORVANE_CONVERTER_CONSOLE_H_
#define ORVANE_CONVERTER_CONSOLE_H_

#include <cstddef>
#include <string_view>

namespace orvane::converter {

// A conversion prints two bytes per item; writing each to the host would cost more than the
// conversion. Output is gathered and written in large pieces, or at every line end when a
// person watches a terminal. Once standard output fails (a closed pipe, a full device) the
// rest is dropped: the console is for information only, and the conversion goes on.
class Console {
 public:
  Console();
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Print(std::string_view text);
  void Flush();

  // True when nothing has been printed yet or the last byte printed was a line end.
  bool atLineStart() const { return atLineStart_; }

 private:
  void Append(std::string_view text);

  static constexpr std::size_t kCapacity = std::size_t{64} * 1024;
  char buffer_[kCapacity];
  std::size_t used_ = 0;
  bool lineBuffered_;
  bool broken_ = false;
  bool atLineStart_ = true;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_CONSOLE_H_
