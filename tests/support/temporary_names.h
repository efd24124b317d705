// Tells the tool's temporary files apart from every other name a test finds.
#ifndef ORVANE_TESTS_SUPPORT_TEMPORARY_NAMES_H_
#define ORVANE_TESTS_SUPPORT_TEMPORARY_NAMES_H_

#include <string>

#include "platform/file_system.h"
#include "platform/names.h"

namespace orvane::testing {

// The platform's prefix, six letters or digits, the platform's suffix.
inline bool IsTemporaryName(const std::string& name) {
  const std::size_t prefix = sizeof platform::kTemporaryPrefix - 1;
  const std::size_t suffix = sizeof platform::kTemporarySuffix - 1;
  return name.size() == prefix + 6 + suffix &&
         name.compare(0, prefix, platform::kTemporaryPrefix) == 0 &&
         name.compare(prefix + 6, suffix, platform::kTemporarySuffix) == 0;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_TEMPORARY_NAMES_H_
