// Loaded into the tool (LD_PRELOAD): a standard output that takes 1 to 7 bytes a write and
// refuses every third write with EAGAIN, as a full stream in non-blocking mode does.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<unsigned long> calls{0};
std::atomic<unsigned long> refused{0};
std::atomic<unsigned long> shortened{0};

// What the stream did, for the test to see that it did it: written when the tool ends, to the
// file that ORVANE_STINGY_LOG names.
struct Report {
  ~Report() {
    const char* path = std::getenv("ORVANE_STINGY_LOG");
    if (path == nullptr) return;
    char line[128];
    const int n = std::snprintf(line, sizeof line, "writes %lu refused %lu shortened %lu\n",
                                calls.load(), refused.load(), shortened.load());
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd < 0 || n <= 0) return;
    if (::syscall(SYS_write, fd, line, static_cast<std::size_t>(n)) < 0) {
      // Nothing to tell it to: the test sees no report and fails.
    }
    ::syscall(SYS_close, fd);
  }
} report;

}  // namespace

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
  if (fd != STDOUT_FILENO || size == 0) return ::syscall(SYS_write, fd, data, size);
  const unsigned long call = ++calls;
  if (call % 3 == 0) {
    ++refused;
    errno = EAGAIN;
    return -1;
  }
  const std::size_t taken = 1 + call % 7;
  if (taken < size) ++shortened;
  return ::syscall(SYS_write, fd, data, taken < size ? taken : size);
}
