// Console control events on Windows, noted as the interrupting signals of a POSIX host are.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "platform/signals.h"

namespace orvane::platform {
namespace {

std::atomic<int> pendingInterrupt{0};
// Set once the run has cleaned up, so that a closing console waits for the cleanup.
HANDLE cleanedUp = nullptr;

BOOL WINAPI NoteControlEvent(DWORD event) {
  NoteConsoleControlEvent(event);
  return TRUE;
}

}  // namespace

// Ctrl-C and Ctrl-Break are noted and the run ends itself; for a console that closes, or a
// session that ends, the process is ended as soon as this returns, so it waits (within the
// few seconds Windows grants) for the cleanup.
int NoteConsoleControlEvent(unsigned long event) {
  const int signalNumber = event == CTRL_C_EVENT       ? SIGINT
                           : event == CTRL_BREAK_EVENT ? SIGBREAK
                                                       : SIGTERM;
  int expected = 0;
  pendingInterrupt.compare_exchange_strong(expected, signalNumber);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (cleanedUp != nullptr) WaitForSingleObject(cleanedUp, 4000);
  }
  return signalNumber;
}

void InstallInterruptHandlers() {
  if (cleanedUp == nullptr) cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(NoteControlEvent, TRUE);
}

int PendingInterrupt() { return pendingInterrupt.load(); }

// Console events are never held back (see below), so nothing else can be waiting.
int InterruptWaiting() { return pendingInterrupt.load(); }

void ForgetInterrupts() { pendingInterrupt.store(0); }

// Console events only set a flag that the run reads between steps, never within the final
// ones, so there is nothing to hold back here.
InterruptsDeferred::InterruptsDeferred() : savedMask_{} {}
InterruptsDeferred::~InterruptsDeferred() = default;

void EndBySignal(int) {
  if (cleanedUp != nullptr) SetEvent(cleanedUp);
  // The status Windows itself gives a console process ended by Ctrl-C.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void IgnoreBrokenPipe() {
  // Windows has no SIGPIPE: a write to a closed pipe fails, and the console stops printing.
}

}  // namespace orvane::platform
