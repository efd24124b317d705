// Process-wide matters of the host: the interrupting signals and the console's output stream.
#ifndef ORVANE_PLATFORM_PROCESS_H_
#define ORVANE_PLATFORM_PROCESS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::platform {

// The command line's words as the user typed them: `argv` on POSIX hosts; on Windows the
// process's wide command line, split by the usual rules and turned into UTF-8, so that a
// name in any characters reaches the file system unchanged and no wildcard is expanded.
std::vector<std::string> ArgumentsAsTyped(int argc, char** argv);

// Makes SIGINT, SIGTERM and SIGHUP only note that they arrived, so that the run can clean
// up and then end by the same signal. A signal that the process was started with ignored
// (as under nohup) stays ignored. Blocking calls are not restarted after one of them.
void InstallInterruptHandlers();

// The first interrupting signal that has arrived, or 0.
int PendingInterrupt();

// While one of these lives, the interrupting signals wait: the steps it covers run to their
// end, and a signal that came meanwhile is noted when it goes.
class InterruptsDeferred {
 public:
  InterruptsDeferred();
  ~InterruptsDeferred();
  InterruptsDeferred(const InterruptsDeferred&) = delete;
  InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;

 private:
  unsigned char savedMask_[256];  // Large enough for any host's signal set.
};

// Ends the process as the signal would have ended it had it not been caught.
[[noreturn]] void EndBySignal(int signalNumber);

// A reader that goes away must not stop the tool: writes to a closed pipe fail with EPIPE.
void IgnoreBrokenPipe();

// True when standard output is a terminal, where a person watches the marks as they come.
bool StandardOutputIsTerminal();

// Writes all of `text` to standard output, or fails. Standard output is a text stream: on
// Windows each "\n" goes out as "\r\n". Gives up at once, with EINTR, when an
// interrupting signal has arrived while the write waited.
SysResult WriteStandardOutput(const char* text, std::size_t size);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_PROCESS_H_
