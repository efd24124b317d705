// Tests of the process-wide matters of a POSIX host: interrupting signals, deferral and retries.
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "support/run_tool.h"

#include "platform/posix_retry.h"

namespace orvane::platform {
namespace {

// Runs `body` in a child process, where signal handlers may be installed freely, and tells
// whether it returned true.
bool InChild(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A call that a signal cuts short `failures` times before it succeeds.
struct Interruptible {
  int failures;
  int calls = 0;
  int operator()() {
    if (++calls <= failures) {
      errno = EINTR;
      return -1;
    }
    return 7;
  }
};

TEST(Process, AnInterruptedCallIsRetriedUnlessTheUserAskedToStop) {
  EXPECT_TRUE(InChild([] {
    InstallInterruptHandlers();
    Interruptible call{2};
    if (RetryInterrupted(std::ref(call)) != 7 || call.calls != 3) return false;
    // Once an interrupting signal has arrived, the first EINTR stands.
    if (::raise(SIGINT) != 0 || PendingInterrupt() != SIGINT) return false;
    Interruptible stopped{2};
    return RetryInterrupted(std::ref(stopped)) == -1 && errno == EINTR && stopped.calls == 1;
  }));
}

TEST(Process, EverySignalThatWouldEndTheProcessIsOnlyNoted) {
  for (const int signalNumber :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
        SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(signalNumber);
    // qemu-user keeps the host's highest real-time signal for itself and cannot hand it on.
    if (signalNumber == SIGRTMAX && !testing::RunsNatively()) continue;
    EXPECT_TRUE(InChild([signalNumber] {
      InstallInterruptHandlers();
      return ::raise(signalNumber) == 0 && PendingInterrupt() == signalNumber;
    }));
  }
}

TEST(Process, AFileSizeLimitSignalIsIgnoredAndAnIgnoredSignalStaysIgnored) {
  EXPECT_TRUE(InChild([] {
    ::signal(SIGHUP, SIG_IGN);  // As under nohup.
    InstallInterruptHandlers();
    struct sigaction hup {};
    struct sigaction xfsz {};
    ::sigaction(SIGHUP, nullptr, &hup);
    ::sigaction(SIGXFSZ, nullptr, &xfsz);
    return hup.sa_handler == SIG_IGN && xfsz.sa_handler == SIG_IGN && ::raise(SIGXFSZ) == 0 &&
           PendingInterrupt() == 0;
  }));
}

TEST(Process, ASignalHeldBackIsSeenWaitingAndArrivesAfterwards) {
  EXPECT_TRUE(InChild([] {
    InstallInterruptHandlers();
    {
      const InterruptsDeferred deferred;
      if (::raise(SIGUSR1) != 0) return false;
      if (PendingInterrupt() != 0 || InterruptWaiting() != SIGUSR1) return false;
    }
    if (PendingInterrupt() != SIGUSR1) return false;
    ForgetInterrupts();
    return PendingInterrupt() == 0 && InterruptWaiting() == 0;
  }));
}

TEST(Process, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  EXPECT_TRUE(InChild([] {
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    ProtectStandardStreams();
    // A file opened now must not take a standard stream's number.
    const int fd = ::dup(STDOUT_FILENO);
    return fd > STDERR_FILENO && ::write(STDERR_FILENO, "x", 1) == 1;
  }));
}

}  // namespace
}  // namespace orvane::platform
