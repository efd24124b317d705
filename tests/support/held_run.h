// A run of the real executable that strace holds on entry to a system call, before the call is
// made, until the test lets it go: two runs at once without leaving the race to chance.
#ifndef ORVANE_TESTS_SUPPORT_HELD_RUN_H_
#define ORVANE_TESTS_SUPPORT_HELD_RUN_H_

#include <string>
#include <vector>

#include "support/run_tool.h"

namespace orvane::testing {

class HeldRun {
 public:
  // Starts the tool with `arguments` under strace, which holds it on entry to its first call
  // of `syscall` (named as `strace` names it; `number` is that call's number on this host).
  // strace runs beside the tool, not as its parent (-D), so that the run's own exit status
  // is what Finish gives.
  HeldRun(const std::vector<std::string>& arguments, ToolOptions options,
          const std::string& syscall, long number);
  // A run still held is let go and waited for, so that no test leaves one behind.
  ~HeldRun();
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;

  // Waits until the run is held at the call. False when it ended first, or did not get there
  // within a minute.
  bool WaitUntilHeld();
  // Lets the held call be made and the run go on, no longer traced, to its end.
  ToolRun Finish();

 private:
  RunningTool tool_;
  long number_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_HELD_RUN_H_
