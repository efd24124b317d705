// The command line's words on a POSIX host, which hands them over as typed.
#include "platform/arguments.h"

namespace orvane::platform {

std::vector<std::string> ArgumentsAsTyped(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace orvane::platform
