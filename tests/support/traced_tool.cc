// The tool under strace, for tests that fail or hold one of its system calls from outside.
#include "support/traced_tool.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/host_mounts.h"
#include "support/scratch_directory.h"

namespace orvane::testing {

bool CanTrace() { return kStraceWorks && RunsNatively() && HaveProgram("strace"); }

TracedRun RunTraced(const std::vector<std::string>& arguments, ToolOptions options,
                    const std::vector<std::string>& straceOptions) {
  // The log is read into the result before this local directory goes out of scope.
  ScratchDirectory logs;
  const std::string log = logs.PathOf("strace.log");
  // Replaces any wrapper the caller set, in this function's own copy of the options; -o keeps the
  // trace out of the tool's standard error.
  options.wrapper = {"strace", "-f", "-qq", "-y", "-o", log};
  options.wrapper.insert(options.wrapper.end(), straceOptions.begin(), straceOptions.end());
  TracedRun traced;
  traced.run = RunTool(arguments, options);
  std::ifstream in(log);
  traced.log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return traced;
}

std::vector<std::string> InjectedCalls(const std::string& log) {
  std::vector<std::string> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Matches anywhere in the line, so one ending "(INJECTED) (DELAYED)" counts too. Halves of a
    // call cut in two are not joined here, unlike in StraceCalls.
    if (line.find(" (INJECTED)") == std::string::npos) continue;
    // "1234  fsync(3</x>) = -1 EIO (...) (INJECTED)": the process id and its blanks go.
    const std::size_t call = line.find_first_not_of("0123456789 ");
    calls.push_back(call == std::string::npos ? line : line.substr(call));
  }
  return calls;
}

std::intptr_t TracedProcess(std::intptr_t tracer) {
  const std::string self = std::to_string(tracer);
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  // Stays 0 when the list cannot be opened or is empty; of several children, the first is taken.
  std::intptr_t tool = 0;
  children >> tool;
  return tool;
}

bool EndsWithin(std::intptr_t process, std::chrono::seconds limit) {
  const auto pid = static_cast<pid_t>(process);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // With WNOHANG, waitid also returns 0 when nothing has ended, so only si_pid tells; WNOWAIT
    // leaves the process collectable.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    // Checked after the wait, so even a zero limit looks once. A failing waitid is retried until
    // the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvane::testing
