// Tests of the interrupting signals of a POSIX host: noting, deferral and retries.
#include "platform/signals.h"

#include <signal.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "platform/posix_retry.h"
#include "support/host_mounts.h"
#include "support/in_child.h"
#include "support/run_tool.h"

namespace orvane::platform {
namespace {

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
  EXPECT_TRUE(testing::InChild([] {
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
    // qemu-user keeps the host's highest real-time signal for itself and cannot hand it on:
    // the test shows as skipped, not passed, for the one signal left unchecked.
    if (signalNumber == SIGRTMAX && !testing::RunsNatively()) {
      testing::SkipPart("qemu-user cannot hand on the highest real-time signal");
      continue;
    }
    EXPECT_TRUE(testing::InChild([signalNumber] {
      InstallInterruptHandlers();
      return ::raise(signalNumber) == 0 && PendingInterrupt() == signalNumber;
    }));
  }
}

TEST(Process, AFileSizeLimitSignalIsIgnoredAndAnIgnoredSignalStaysIgnored) {
  EXPECT_TRUE(testing::InChild([] {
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

TEST(Process, TheSignalMaskIsAsItWasOnceTheHandlersAreSetAndAnIgnoredSignalIsDropped) {
  // The handlers are set with every signal blocked; the mask the process had comes back, and
  // a signal started ignored that comes afterwards is neither noted nor left waiting.
  EXPECT_TRUE(testing::InChild([] {
    ::signal(SIGHUP, SIG_IGN);
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);
    if (::sigprocmask(SIG_SETMASK, &before, nullptr) != 0) return false;
    InstallInterruptHandlers();
    sigset_t after;
    if (::sigprocmask(SIG_SETMASK, nullptr, &after) != 0) return false;
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&after, s) != sigismember(&before, s)) return false;
    }
    if (::raise(SIGHUP) != 0 || PendingInterrupt() != 0 || InterruptWaiting() != 0) return false;
    sigset_t waiting;
    sigemptyset(&waiting);
    return ::sigpending(&waiting) == 0 && sigismember(&waiting, SIGHUP) == 0 &&
           ::raise(SIGTERM) == 0 && PendingInterrupt() == SIGTERM;
  }));
}

TEST(Process, ASignalHeldBackIsSeenWaitingAndArrivesAfterwards) {
  EXPECT_TRUE(testing::InChild([] {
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

}  // namespace
}  // namespace orvane::platform
