// The command line's words on Windows, taken from the wide command line so that no name is lost.
#include <windows.h>
// The rest of the Windows headers need <windows.h> first.
#include <shellapi.h>

#include "platform/arguments.h"
#include "platform/windows_text.h"

namespace orvane::platform {

std::vector<std::string> ArgumentsAsTyped(int, char**) {
  // The runtime's argv is in the ANSI code page, which cannot hold every name; the wide
  // command line can. CommandLineToArgvW splits it the way every Windows program does:
  // blanks separate, double quotes group, and nothing is expanded.
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(words[i]));
  LocalFree(words);
  return arguments;
}

}  // namespace orvane::platform
