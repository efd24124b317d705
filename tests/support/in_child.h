// Runs a piece of a test in a child process of its own, for tests of process-wide state (POSIX).
#ifndef ORVANE_TESTS_SUPPORT_IN_CHILD_H_
#define ORVANE_TESTS_SUPPORT_IN_CHILD_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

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

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_IN_CHILD_H_
