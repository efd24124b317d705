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

// Runs `body` in a child process, where signal handlers may be installed and standard streams
// closed freely, and tells whether it returned true.
inline bool InChild(const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_IN_CHILD_H_
