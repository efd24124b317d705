// The tool's entry point: reads the command line, runs one conversion, prints and sets the exit
// status.
#ifndef ORVANE_CONVERTER_COMMAND_LINE_H_
#define ORVANE_CONVERTER_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::converter {

// The process's exit statuses. A run ended by a signal ends with that signal instead.
enum ExitStatus : int {
  kExitConverted = 0,             // The data file is converted; the backup holds the original.
  kExitNotConverted = 1,          // Refused or failed: nothing was changed.
  kExitUsage = 2,                 // The usage text was shown; nothing was touched.
  kExitConvertedWithWarning = 3,  // Converted, and a warning tells what needs a look.
  // The file system stopped answering in the final rename: the data file may hold the
  // original or the converted file; the lines above say where both are kept.
  kExitFileSystemLost = 4,
};

// Runs the tool for the command line's words as the platform delivers them (the program's
// name first) and returns the exit status. A run that a signal interrupts ends the process
// with that signal instead of returning. `fileSystem` is the host's, or a test's: only `main`
// chooses the host.
int RunCommandLine(const std::vector<std::string>& arguments, platform::FileSystem& fileSystem);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_COMMAND_LINE_H_
