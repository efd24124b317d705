// The conversion worked out from the format's rules alone, to check the product's against.
#ifndef ORVANE_TESTS_SUPPORT_REFERENCE_CONVERSION_H_
#define ORVANE_TESTS_SUPPORT_REFERENCE_CONVERSION_H_

#include <cstdint>
#include <string>

namespace orvane::testing {

// What converting `file099` must give.
struct ReferenceConversion {
  bool refused = false;       // Not a 0.99 file: nothing is converted.
  std::string output;         // The whole 1.00 file.
  std::string marks;          // The progress marks, the final line end included.
  std::uint64_t dropped = 0;  // Bytes at the end that form no whole record.
};

ReferenceConversion ConvertReference(const std::string& file099);

// The sample data file of the end-to-end tests (SampleGroups), its converted form as
// ConvertReference builds it, and the marks the tool shows while converting it.
const std::string& Sample();
const std::string& SampleConverted();
inline constexpr char kSampleMarks[] = "\nM A A \nM \nM A A A \n";

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_REFERENCE_CONVERSION_H_
