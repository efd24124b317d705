// orvane-upgrade: converts one Orvane 0.99 data file to the 1.00 format, in place.
#include <string>
#include <vector>

#include "converter/command_line.h"
#include "platform/process.h"

#ifdef __MINGW32__
// The arguments come from the wide command line, never from the runtime's own argv, but the
// runtime must not expand wildcards in that argv either.
extern "C" {
int _dowildcard = 0;  // NOLINT(bugprone-reserved-identifier)
}
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = orvane::platform::ArgumentsAsTyped(argc, argv);
  std::vector<const char*> words;
  words.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  words.push_back(nullptr);
  return orvane::converter::RunCommandLine(static_cast<int>(arguments.size()), words.data());
}
