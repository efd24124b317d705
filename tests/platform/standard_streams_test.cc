// Tests of the standard streams of a POSIX host.
#include "platform/standard_streams.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/in_child.h"

namespace orvane::platform {
namespace {

TEST(Process, ClosedStandardStreamsAreOpenedOnTheNullDevice) {
  EXPECT_TRUE(testing::InChild([] {
    ::close(STDIN_FILENO);
    ::close(STDERR_FILENO);
    ProtectStandardStreams();
    // A file opened now must not take a standard stream's number.
    const int fd = ::dup(STDOUT_FILENO);
    // Both are the null device itself: input that ends at once, output that goes nowhere.
    struct stat null {};
    struct stat in {};
    struct stat error {};
    if (::stat("/dev/null", &null) != 0 || ::fstat(STDIN_FILENO, &in) != 0 ||
        ::fstat(STDERR_FILENO, &error) != 0) {
      return false;
    }
    const bool onNull = S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev &&
                        S_ISCHR(error.st_mode) && error.st_rdev == null.st_rdev;
    char byte = 0;
    return fd > STDERR_FILENO && onNull && ::read(STDIN_FILENO, &byte, 1) == 0 &&
           ::write(STDERR_FILENO, "x", 1) == 1;
  }));
}

}  // namespace
}  // namespace orvane::platform
