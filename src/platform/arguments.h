// The command line's words as the user typed them, in UTF-8 on every host.
#ifndef ORVANE_PLATFORM_ARGUMENTS_H_
#define ORVANE_PLATFORM_ARGUMENTS_H_

#include <string>
#include <vector>

namespace orvane::platform {

// The command line's words as the user typed them: `argv` on POSIX hosts; on Windows the
// process's wide command line, split by the usual rules and turned into UTF-8, so that a
// name in any characters reaches the file system unchanged and no wildcard is expanded.
std::vector<std::string> ArgumentsAsTyped(int argc, char** argv);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_ARGUMENTS_H_
