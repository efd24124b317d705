// Reads strace's log of the real executable: whole calls out of interleaved threads' lines, and
// where an injected call fell.
#ifndef ORVANE_TESTS_SUPPORT_STRACE_LOG_H_
#define ORVANE_TESTS_SUPPORT_STRACE_LOG_H_

#include <string>
#include <vector>

namespace orvane::testing {

// The calls of a log in the order they ended, one line each. With `strace -f` every line
// starts with a thread's id, which is taken off; a call that another thread's line cut in two
// ("... <unfinished ...>", later "<... name resumed>...") is joined into one line where its
// second half stood, since only then is its outcome known. Lines of no call (a signal, an
// exit) are left out. Works alike with and without `-y` (descriptors shown as "4</path>").
std::vector<std::string> StraceCalls(const std::string& log);

// Where an injected call fell, and so which outcomes of the run are right.
enum class InjectedCallClass {
  kNotInjected,  // The log shows no injected call of that name: the run never made it.
  // Made by the program's loader, before the tool's own first call (its look at standard
  // input, `fcntl(0, F_GETFD)`): what a failure does then is the loader's.
  kByTheLoader,
  // One that the run may pass over, since nothing of the conversion depends on it: on a
  // standard stream (information only), or the close of a file the run only read.
  kNothingDependsOnIt,
  // Any other call before the converted file replaced the data file: the run must report
  // the failure and change nothing.
  kBeforeTheReplacement,
  // The converted file had already replaced the data file: the conversion stands.
  kAfterTheReplacement,
};

const char* InjectedCallClassName(InjectedCallClass kind);

struct InjectedCall {
  InjectedCallClass kind = InjectedCallClass::kNotInjected;
  std::string call;  // The injected call as StraceCalls gives it; empty when none.
};

// The first call of `syscall` (its name as strace shows it) that strace's fault injection
// failed in `log`, and where it fell. Injected failures of other calls, which a test may
// use as settings of the host (hard links refused), count as what they are: failed calls.
InjectedCall FindInjectedCall(const std::string& log, const std::string& syscall);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_STRACE_LOG_H_
