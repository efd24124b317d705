// Process-wide matters of the host: the interrupting signals and the console's output stream.
#ifndef ORVANE_PLATFORM_PROCESS_H_
#define ORVANE_PLATFORM_PROCESS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::platform {

// The command line's words as the user typed them: `argv` on POSIX hosts; on Windows the
// process's wide command line, split by the usual rules and turned into UTF-8, so that a
// name in any characters reaches the file system unchanged and no wildcard is expanded.
std::vector<std::string> ArgumentsAsTyped(int argc, char** argv);

// Opens every closed standard stream (input, output, error) on the null device, so that no
// file the process opens later can take a standard stream's number and receive its output.
// Called first, before any file is opened.
void ProtectStandardStreams();

// Makes every signal that would end the process and can be caught (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, the user and timer signals, CPU-time limits and the rest) only note that it
// arrived, so that the run can clean up and then end by the same signal. A signal that the
// process was started with ignored (as under nohup) stays ignored. SIGXFSZ is ignored, so
// that a write beyond the file-size limit fails with EFBIG like any other failed write.
// Blocking calls are not restarted after one of them.
void InstallInterruptHandlers();

// The first interrupting signal that has arrived, or 0.
int PendingInterrupt();

// Like PendingInterrupt, but also sees a signal that is waiting for an InterruptsDeferred to
// end, so that the steps under one can stop before their point of no return.
int InterruptWaiting();

// Forgets the signals that have arrived: once the data file is replaced, the run ends as a
// finished run, whatever came during its last steps.
void ForgetInterrupts();

#ifdef _WIN32
// What the process does on a console control event (Ctrl-C, Ctrl-Break, a closing console):
// notes it as an interrupting signal. Windows calls it on a thread of its own.
int NoteConsoleControlEvent(unsigned long event);
#endif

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

// The open file behind standard output (1) or standard error (2), to be described by the
// host's file system; not valid when the stream is closed.
FileHandle StandardStream(int stream);

// Writes all of `text` to standard error, as WriteStandardOutput does to standard output.
SysResult WriteStandardError(const char* text, std::size_t size);

// Writes all of `text` to standard output, or fails. Standard output is a text stream: on
// Windows each "\n" goes out as "\r\n". Gives up at once, with EINTR, when an
// interrupting signal has arrived while the write waited.
SysResult WriteStandardOutput(const char* text, std::size_t size);

// The largest file this process may write (RLIMIT_FSIZE), or the largest number there is.
std::uint64_t FileSizeLimit();

// Memory that the host may write to a disk straight from: `size` bytes at an address that is a
// multiple of `alignment`, on large pages where the host has them, so that one large write
// is a few pieces of memory rather than a thousand. Null when none can be had.
unsigned char* AllocateAligned(std::size_t size, std::size_t alignment);
// Gives back what AllocateAligned gave; null is let be.
void FreeAligned(unsigned char* block);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_PROCESS_H_
