// The interrupting signals (console control events on Windows): noted, held back around the
// last steps of a run, and in the end let take the process as they would have.
#ifndef ORVANE_PLATFORM_SIGNALS_H_
#define ORVANE_PLATFORM_SIGNALS_H_

namespace orvane::platform {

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

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_SIGNALS_H_
