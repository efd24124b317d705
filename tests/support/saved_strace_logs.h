// Reads back the strace logs of real runs kept in tests/support/strace_logs, for the tests of the
// readers of such logs.
#ifndef ORVANE_TESTS_SUPPORT_SAVED_STRACE_LOGS_H_
#define ORVANE_TESTS_SUPPORT_SAVED_STRACE_LOGS_H_

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace orvane::testing {

// The log `name`, as strace wrote it; a log that is missing or empty fails the test, since a
// reader fed nothing would find nothing wrong. The test that includes this defines
// ORVANE_SOURCE_DIR, the root of the source tree.
inline std::string SavedStraceLog(const std::string& name) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/tests/support/strace_logs/" + name,
                   std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SAVED_STRACE_LOGS_H_
