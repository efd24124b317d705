// The interrupting signals on a POSIX host: noted, held back, and in the end let take the process.
#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/posix_signal_set.h"

namespace orvane::platform {
namespace {

volatile sig_atomic_t pendingInterrupt = 0;

// The signals given a handler: one the process was started with ignored is left out, so that
// the kernel's keeping it pending while the interrupts are deferred does not end the run.
sigset_t caughtSignals;

// Every signal whose default action ends the process and that a process may catch, except
// those that tell of a fault in the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS): after one of those nothing it would do can be trusted. The one
// SIGBUS that is no fault of the process, a load from a mapped window of the data file that
// another program cut short, is caught while a window is mapped, and only for that window
// (posix_mapped_reading.cc).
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

static_assert(sizeof(sigset_t) <= 256, "InterruptsDeferred keeps a whole signal set");

}  // namespace

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : Signals()) sigaddset(&set, signalNumber);
  return set;
}

void InstallInterruptHandlers() {
  sigset_t all;
  sigfillset(&all);
  sigemptyset(&caughtSignals);
  // Each handler is set by the call that also reads what it replaces: one call a signal, not
  // two, which is most of a small run's system calls. A signal the process was started with
  // ignored gets its ignoring back at once, and every signal waits meanwhile, so that one that
  // came between the two calls is dropped as the ignoring would have dropped it (setting
  // SIG_IGN discards a pending signal), never noted.
  sigset_t saved;
  const bool blocked = sigprocmask(SIG_BLOCK, &all, &saved) == 0;
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  // While one signal is noted, the others wait: the first one is the one that counts.
  action.sa_mask = all;
  action.sa_flags = 0;  // No SA_RESTART: a blocked write must come back to let the run end.
  for (int signalNumber : Signals()) {
    struct sigaction previous {};
    if (sigaction(signalNumber, &action, &previous) != 0) continue;
    if (previous.sa_handler == SIG_IGN) {
      (void)sigaction(signalNumber, &previous, nullptr);
      continue;
    }
    sigaddset(&caughtSignals, signalNumber);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGXFSZ, &ignore, nullptr);
  if (blocked) (void)sigprocmask(SIG_SETMASK, &saved, nullptr);
}

int PendingInterrupt() { return pendingInterrupt; }

int InterruptWaiting() {
  if (pendingInterrupt != 0) return pendingInterrupt;
  sigset_t waiting;
  sigemptyset(&waiting);
  if (sigpending(&waiting) != 0) return 0;
  for (int signalNumber : Signals()) {
    if (sigismember(&waiting, signalNumber) == 1 &&
        sigismember(&caughtSignals, signalNumber) == 1) {
      return signalNumber;
    }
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

}  // namespace orvane::platform
