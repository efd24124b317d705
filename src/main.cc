// orvane-upgrade: converts one Orvane 0.99 data file to the 1.00 format, in place.
#include "converter/command_line.h"
#include "platform/arguments.h"
#include "platform/file_system.h"

#ifdef __MINGW32__
// The arguments come from the wide command line, never from the runtime's own argv, but the
// runtime must not expand wildcards in that argv either.
extern "C" {
int _dowildcard = 0;  // NOLINT(bugprone-reserved-identifier)
}
#endif

int main(int argc, char** argv) {
  return orvane::converter::RunCommandLine(orvane::platform::ArgumentsAsTyped(argc, argv),
                                           orvane::platform::HostFileSystem());
}
