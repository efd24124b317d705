// Signals and the console on a POSIX host.
#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/posix_retry.h"

namespace orvane::platform {
namespace {

volatile sig_atomic_t pendingInterrupt = 0;

// Every signal whose default action ends the process and that a process may catch, except
// those that tell of a fault in the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS): after one of those nothing it would do can be trusted.
std::vector<int> InterruptSignals() {
  std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1,
                              SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};
#ifdef SIGIO
  signals.push_back(SIGIO);
#endif
#if defined(SIGPOLL) && (!defined(SIGIO) || SIGPOLL != SIGIO)
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGLOST
  signals.push_back(SIGLOST);
#endif
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  // The real-time signals end a process too; the C library keeps a few below SIGRTMIN.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
  return signals;
}

const std::vector<int>& Signals() {
  static const std::vector<int> signals = InterruptSignals();
  return signals;
}

extern "C" void NoteInterrupt(int signalNumber) {
  if (pendingInterrupt == 0) pendingInterrupt = signalNumber;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : Signals()) sigaddset(&set, signalNumber);
  return set;
}

static_assert(sizeof(sigset_t) <= 256, "InterruptsDeferred keeps a whole signal set");

}  // namespace

std::vector<std::string> ArgumentsAsTyped(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void ProtectStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is this one: the ones below are open.
    const int opened = RetryInterrupted([] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void InstallInterruptHandlers() {
  sigset_t all;
  sigfillset(&all);
  for (int signalNumber : Signals()) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    // While one signal is noted, the others wait: the first one is the one that counts.
    action.sa_mask = all;
    action.sa_flags = 0;  // No SA_RESTART: a blocked write must come back to let the run end.
    (void)sigaction(signalNumber, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGXFSZ, &ignore, nullptr);
}

int PendingInterrupt() { return pendingInterrupt; }

int InterruptWaiting() {
  if (pendingInterrupt != 0) return pendingInterrupt;
  sigset_t waiting;
  sigemptyset(&waiting);
  if (sigpending(&waiting) != 0) return 0;
  for (int signalNumber : Signals()) {
    if (sigismember(&waiting, signalNumber) == 1) return signalNumber;
  }
  return 0;
}

void ForgetInterrupts() { pendingInterrupt = 0; }

InterruptsDeferred::InterruptsDeferred() : savedMask_{} {
  const sigset_t set = InterruptSet();
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &set, &saved);
  std::memcpy(savedMask_, &saved, sizeof saved);
}

InterruptsDeferred::~InterruptsDeferred() {
  sigset_t saved;
  std::memcpy(&saved, savedMask_, sizeof saved);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void EndBySignal(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  (void)raise(signalNumber);
  // Only reached if the signal's default is not to end the process.
  _exit(128 + signalNumber);
}

void IgnoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

FileHandle StandardStream(int stream) {
  if (::fcntl(stream, F_GETFD) == -1) return FileHandle{};
  return FileHandle{stream};
}

namespace {

#if defined(__linux__)
// Writes all of `text`, or gives up with EINTR when it would have to wait after an
// interrupting signal has arrived, also one that arrives just before such a wait: the
// signals are held back while one is looked for, and let in only while the stream is waited
// for (ppoll), so none can slip in between the look and the wait. A pipe, FIFO or socket
// that says it can take bytes takes a piece of PIPE_BUF bytes without waiting (a terminal
// may still wait inside the write, with the signals held back, until it takes the piece).
SysResult WriteAll(int fd, const char* text, std::size_t size) {
  struct stat st {};
  const bool mayWait = ::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  const std::size_t piece = mayWait ? PIPE_BUF : size;
  const sigset_t interrupts = InterruptSet();
  sigset_t saved;
  sigprocmask(SIG_BLOCK, &interrupts, &saved);
  SysResult result = SysResult::Ok();
  while (size > 0) {
    if (mayWait) {
      // Once a signal has come, what the stream takes at once is still written (the marks
      // so far, the messages of the cleanup), but nothing is waited for any more.
      static const struct timespec kNow { 0, 0 };
      struct pollfd out {
        fd, POLLOUT, 0
      };
      const int ready = ::ppoll(&out, 1, pendingInterrupt != 0 ? &kNow : nullptr, &saved);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        result = SysResult::Failure(errno);
        break;
      }
      if (ready == 0) {
        result = SysResult::Failure(EINTR);
        break;
      }
    }
    const ssize_t n = ::write(fd, text, size < piece ? size : piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = SysResult::Failure(errno);
      break;
    }
    if (n == 0) {
      result = SysResult::Failure(EIO);
      break;
    }
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  return result;
}
#else
SysResult WriteAll(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = RetryInterrupted([&] { return ::write(fd, text, size); });
    if (n < 0) return SysResult::Failure(errno);
    if (n == 0) return SysResult::Failure(EIO);
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return SysResult::Ok();
}
#endif

}  // namespace

SysResult WriteStandardOutput(const char* text, std::size_t size) {
  return WriteAll(STDOUT_FILENO, text, size);
}

SysResult WriteStandardError(const char* text, std::size_t size) {
  return WriteAll(STDERR_FILENO, text, size);
}

std::uint64_t FileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned char* AllocateAligned(std::size_t size, std::size_t alignment) {
  void* block = nullptr;
  if (::posix_memalign(&block, alignment, size) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: a host without transparent huge pages gives small ones, which work too.
  (void)::madvise(block, size, MADV_HUGEPAGE);
#endif
  return static_cast<unsigned char*>(block);
}

void FreeAligned(unsigned char* block) { ::free(block); }

}  // namespace orvane::platform
