// Reads and writes whole files as another program would, with no mode of the tests' own: for
// files on FUSE views, where a scratch file's mode may be refused.
#ifndef ORVANE_TESTS_SUPPORT_PLAIN_FILES_H_
#define ORVANE_TESTS_SUPPORT_PLAIN_FILES_H_

#include <string>

namespace orvane::testing {

// The whole file, or "<cannot be read>" where it cannot be opened, so that a missing file
// never compares equal to an empty one.
std::string ReadFile(const std::string& path);

// Writes `bytes` as the file's whole content, made with the process's umask where missing.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_PLAIN_FILES_H_
