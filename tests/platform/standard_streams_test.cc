// Tests of the standard streams of a POSIX host.
#include "platform/standard_streams.h"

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
    return fd > STDERR_FILENO && ::write(STDERR_FILENO, "x", 1) == 1;
  }));
}

}  // namespace
}  // namespace orvane::platform
