// The standard streams on a POSIX host: kept from the files the process opens, and written whole.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_retry.h"
#include "platform/posix_signal_set.h"
#include "platform/signals.h"

namespace orvane::platform {

void ProtectStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number, which is this one: the ones below are open.
    const int opened = RetryInterrupted([] { return ::open("/dev/null", O_RDWR | O_NOCTTY); });
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

FileHandle StandardStream(int stream) {
  if (::fcntl(stream, F_GETFD) == -1) return FileHandle{};
  return FileHandle{stream};
}

namespace {

// A stream in non-blocking mode that cannot take bytes now; POSIX lets the two numbers differ.
bool WouldBlock(int error) {
#if EAGAIN == EWOULDBLOCK
  return error == EAGAIN;
#else
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

#if defined(__linux__)
// Writes all of `text`, or gives up with EINTR when it would have to wait after an
// interrupting signal has arrived, also one that arrives just before such a wait: the
// signals are held back while one is looked for, and let in only while the stream is waited
// for (ppoll), so none can slip in between the look and the wait. A pipe, FIFO or socket
// that says it can take bytes takes a piece of PIPE_BUF bytes without waiting (a terminal
// may still wait inside the write, with the signals held back, until it takes the piece).
SysResult WriteAll(int fd, const char* text, std::size_t size) {
  struct stat st {};
  bool mayWait = ::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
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
      const int ready = ::ppoll(&out, 1, PendingInterrupt() != 0 ? &kNow : nullptr, &saved);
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
    // A stream in non-blocking mode (a terminal or pipe that another program set so, and
    // shares with this one) that is full: wait until it takes bytes again, as a blocking one
    // would inside the write. The marks and messages are owed to the reader, in order.
    if (n < 0 && WouldBlock(errno)) {
      mayWait = true;
      continue;
    }
    if (n < 0) {
      result = SysResult::Failure(errno);
      break;
    }
    if (n == 0) {
      result = SysResult::Failure(EIO);
      break;
    }
    // A stream may take part of a write (a terminal, a non-blocking pipe): the rest is
    // written next.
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
    if (n < 0 && WouldBlock(errno)) {
      struct pollfd out {
        fd, POLLOUT, 0
      };
      if (RetryInterrupted([&] { return ::poll(&out, 1, -1); }) < 0) {
        return SysResult::Failure(errno);
      }
      continue;
    }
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

}  // namespace orvane::platform
