// Signals and the console on a POSIX host.
#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::platform {
namespace {

volatile sig_atomic_t pendingInterrupt = 0;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void NoteInterrupt(int signalNumber) {
  if (pendingInterrupt == 0) pendingInterrupt = signalNumber;
}

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signalNumber : kInterruptSignals) sigaddset(&set, signalNumber);
  return set;
}

static_assert(sizeof(sigset_t) <= 256, "InterruptsDeferred keeps a whole signal set");

}  // namespace

std::vector<std::string> ArgumentsAsTyped(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void InstallInterruptHandlers() {
  for (int signalNumber : kInterruptSignals) {
    struct sigaction previous {};
    if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // No SA_RESTART: a blocked write must come back to let the run end.
    sigaction(signalNumber, &action, nullptr);
  }
}

int PendingInterrupt() { return pendingInterrupt; }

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

SysResult WriteStandardOutput(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, text, size);
    if (n < 0) {
      if (errno == EINTR && pendingInterrupt == 0) continue;
      return SysResult::Failure(errno);
    }
    if (n == 0) return SysResult::Failure(EIO);
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return SysResult::Ok();
}

}  // namespace orvane::platform
