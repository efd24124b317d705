// Runs a piece of a test in a child process of its own, for tests of process-wide state (POSIX).
#ifndef ORVANE_TESTS_SUPPORT_IN_CHILD_H_
#define ORVANE_TESTS_SUPPORT_IN_CHILD_H_

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

namespace orvane::testing {

// The wait status of a child that exited with 125: what a child that could not be set up,
// or never started, or was never seen to end, counts as.
inline constexpr int kNotSetUp = 125 << 8;

// Waits for `child` and returns its wait status; kNotSetUp when it cannot be waited for.
inline int WaitForChild(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kNotSetUp;
  }
  return status;
}

// Runs `body` in a child process, where signal handlers may be installed and standard streams
// closed freely, and tells whether it returned true.
inline bool InChild(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  // A child that never ran, or was never seen to end, proved nothing.
  if (child < 0) return false;
  if (child == 0) ::_exit(body() ? 0 : 1);
  return WaitForChild(child) == 0;
}

// Runs `body` in a child process in `directory`, its standard output into `output`, and
// returns its wait status: its exit status is what `body` returns, 125 where the child could
// not be set up.
inline int InChild(const std::string& directory, const std::function<int()>& body,
                   const std::string& output = "/dev/null") {
  // What this process buffered is written once, not again by the child as well.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::chdir(directory.c_str()) != 0) ::_exit(125);
    ::_exit(body());
  }
  return child < 0 ? kNotSetUp : WaitForChild(child);
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_IN_CHILD_H_
