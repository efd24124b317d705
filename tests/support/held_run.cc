// Holds a run of the tool with strace's delayed system call, and lets it go by ending strace, which
// then detaches from it.
#include "support/held_run.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvane::testing {
namespace {

// Far longer than any test holds a run: strace lets it go when it is ended, not when this
// runs out, which only keeps a forgotten run from waiting for ever.
constexpr char kHoldMicroseconds[] = "300000000";

// The first field of /proc/PID/stat after the name: R, S, t, Z and so on.
char StateOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name is in parentheses and may hold blanks: the state follows the last ')'.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

long TracerOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10));
  }
  return 0;
}

// The number of the system call that `pid` is in, or -1 when it is in none.
long SyscallOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

}  // namespace

HeldRun::HeldRun(const std::vector<std::string>& arguments, ToolOptions options,
                 const std::string& syscall, long number)
    : number_(number) {
  // -I1: strace takes SIGTERM as a request to detach, which it otherwise blocks when its
  // log goes to a file. Its log is of no use here.
  options.wrapper = {
      "strace", "-D",
      "-I1",    "-qq",
      "-o",     "/dev/null",
      "-e",     "trace=" + syscall,
      "-e",     "inject=" + syscall + ":delay_enter=" + kHoldMicroseconds + ":when=1"};
  tool_ = StartTool(arguments, options);
}

HeldRun::~HeldRun() {
  if (tool_.process != -1) (void)Finish();
}

bool HeldRun::WaitUntilHeld() {
  if (tool_.process == -1) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const char state = StateOf(tool_.process);
    if (state == 'Z' || state == 'X' || state == '?') return false;
    // Stopped by its tracer inside the call: strace delays it on entry, before it is made.
    if (state == 't' && SyscallOf(tool_.process) == number_ && TracerOf(tool_.process) != 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

ToolRun HeldRun::Finish() {
  if (tool_.process == -1) return ToolRun{};
  const long tracer = TracerOf(tool_.process);
  if (tracer != 0) (void)::kill(static_cast<pid_t>(tracer), SIGTERM);
  return FinishTool(tool_);
}

}  // namespace orvane::testing
