// Runs the real executable under strace, which fails or holds the system calls a test names, reads
// back strace's log and watches the process while it is held.
#ifndef ORVANE_TESTS_SUPPORT_TRACED_TOOL_H_
#define ORVANE_TESTS_SUPPORT_TRACED_TOOL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace orvane::testing {

// True where strace can run the tool: natively, without a sanitizer, with strace installed.
bool CanTrace();

struct TracedRun {
  ToolRun run;
  std::string log;  // strace's log: one call a line, each with its process id and file names.
};

// Runs the tool with `arguments` under `strace -f -qq -y`, followed by `straceOptions` (such
// as "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"), as `options` say.
TracedRun RunTraced(const std::vector<std::string>& arguments, ToolOptions options,
                    const std::vector<std::string>& straceOptions);

// The calls of `log` that strace failed or changed as told, each without its process id.
std::vector<std::string> InjectedCalls(const std::string& log);

// The process that strace, started by StartTool as `tracer`, runs: the tool; 0 while there is
// none yet.
std::intptr_t TracedProcess(std::intptr_t tracer);

// Waits at most `limit` for `process`, started by StartTool, to end. It is not collected:
// FinishTool still does that. False when it is still running.
bool EndsWithin(std::intptr_t process, std::chrono::seconds limit);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_TRACED_TOOL_H_
