// Tests that a run's work is bounded by the bytes of its input: a count a file states is never a
// number of reads to try.
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::Operation;

constexpr std::int32_t kLargestCount = 2147483647;

// Many groups of a few items before the last, so that the input takes several refills of the
// reader's buffer (256 KiB at most).
std::vector<testing::GroupWithItems> GroupsBefore(int groups) {
  std::vector<testing::GroupWithItems> all;
  for (int g = 0; g < groups; ++g) {
    testing::GroupWithItems group{{"g" + std::to_string(g), ""s, 3, g, 0, 0}, {}};
    for (int i = 0; i < 3; ++i) {
      group.items.push_back({"item" + std::to_string(i), "x"s, ""s, "y"s, g, i, 0, 0});
    }
    all.push_back(group);
  }
  return all;
}

struct WorkCase {
  const char* name;
  int groupsBefore;
  int itemsThere;   // Whole items after the group that claims the largest count.
  std::size_t cut;  // Bytes of one more item after them: a record the file ends inside.
};

class ConversionRunWork : public ::testing::TestWithParam<WorkCase> {};

// The bound is the reads the bytes need, one per buffer's worth (and one more for a read cut
// short), and the reads that find the end: one for the item the file ends in or before, one
// for the group after it. A run that asks for records past the end goes over it at once: the
// read after the bound fails, and the run with it, instead of looping for the count stated.
TEST_P(ConversionRunWork, ALargestItemCountCostsNoMoreReadsThanTheBytesThere) {
  const WorkCase& c = GetParam();
  std::vector<testing::GroupWithItems> groups = GroupsBefore(c.groupsBefore);
  testing::GroupWithItems last{{"last"s, ""s, kLargestCount, 0, 0, 0}, {}};
  for (int i = 0; i < c.itemsThere; ++i) {
    last.items.push_back({"a" + std::to_string(i), ""s, ""s, ""s, i, 2, 3, 4});
  }
  groups.push_back(last);
  const std::string original =
      testing::DataFile099(groups) +
      testing::Item099Bytes({"cut"s, ""s, ""s, ""s, 9, 9, 9, 9}).substr(0, c.cut);
  const testing::ReferenceConversion expected = testing::ConvertReference(original);

  testing::ScratchConversion run;
  run.scratch.Write("data.ov", original);
  constexpr std::size_t kBufferSize = std::size_t{1} << 18;
  const int bound = static_cast<int>(original.size() / kBufferSize) + 2 + 2;
  run.fs.FailNth(Operation::kRead, bound + 1, EIO);
  const ConversionOutcome outcome = run.Convert();
  EXPECT_FALSE(run.fs.failed()) << "more than " << bound << " reads for " << original.size()
                                << " bytes";
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(testing::DroppedBytes(outcome), expected.dropped);
  EXPECT_EQ(run.marks.marks, expected.marks);
  EXPECT_EQ(run.scratch.Read("data.ov"), expected.output);
  EXPECT_EQ(run.scratch.Read("$$backup.ov"), original);
  std::printf("%s: %zu bytes, %d reads (bound %d)\n", c.name, original.size(),
              run.fs.calls(Operation::kRead), bound);
}

INSTANTIATE_TEST_SUITE_P(
    TruncatedFiles, ConversionRunWork,
    ::testing::Values(WorkCase{"no_item_after_the_group", 0, 0, 0},
                      WorkCase{"two_items_then_the_end", 0, 2, 0},
                      WorkCase{"two_items_and_part_of_a_third", 0, 2, 100},
                      WorkCase{"after_a_megabyte_of_groups", 1000, 2, 295},
                      WorkCase{"after_a_megabyte_cut_in_the_first_item", 1000, 0, 1}),
    [](const ::testing::TestParamInfo<WorkCase>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace orvane::converter
