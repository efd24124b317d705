// Tests of the run's items taken many at a time: the same bytes, marks and calls to the observer
// wherever the reader's buffer, the writer's chunk, a group's count or the input ends.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/conversion_run.h"
#include "converter/messages.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;

// Every call the run makes to its observer, in order: "G" a group, "I<n>" n items told at
// once, "E" the end of the groups.
class CallRecorder final : public ConversionObserver {
 public:
  void GroupWritten() override { calls.push_back("G"); }
  void ItemWritten() override { calls.push_back("I1"); }
  void ItemsWritten(std::size_t count) override { calls.push_back("I" + std::to_string(count)); }
  void AllGroupsWritten() override { calls.push_back("E"); }
  std::vector<std::string> calls;
};

// The calls the observer must see for a run whose marks are `marks` (as the reference gives
// them, "\nM " a group and "A " an item): each group's items told at its end, and within a long
// group every kItemsToldAtOnce items, so that the items told are always the items written.
std::vector<std::string> CallsFor(const std::string& marks) {
  std::vector<std::string> calls;
  std::size_t items = 0;
  bool inGroup = false;
  const auto endGroup = [&] {
    if (!inGroup) return;
    for (; items >= kItemsToldAtOnce; items -= kItemsToldAtOnce) {
      calls.push_back("I" + std::to_string(kItemsToldAtOnce));
    }
    if (items > 0) calls.push_back("I" + std::to_string(items));
    items = 0;
  };
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (marks.compare(i, 3, "\nM ") == 0) {
      endGroup();
      calls.push_back("G");
      inGroup = true;
      i += 2;
    } else if (marks.compare(i, 2, "A ") == 0) {
      ++items;
      ++i;
    }
  }
  endGroup();
  calls.push_back("E");
  return calls;
}

testing::Item ItemNumber(int n) {
  // Texts of every length up to their widths, some with junk after the terminator, some
  // with none, so that each item's bytes differ from its neighbours'.
  const auto length = [n](int width, int salt) {
    return static_cast<std::size_t>((n * 7 + salt) % (width + 1));
  };
  std::string text1 = std::string(length(80, 0), 'a') + "\0junk"s;
  std::string text2(length(80, 3), static_cast<char>('b' + n % 20));
  std::string text3 = "n" + std::to_string(n) + std::string(length(88, 5), 'c');
  std::string text4 = n % 5 == 0 ? std::string(30, 'd') : std::string(length(29, 1), 'e');
  return {text1, text2, text3, text4, n, -n, n * 3, 7};
}

// About 1.8 MB in groups that put every kind of boundary in the items' way: a group longer
// than kItemsToldAtOnce, a count that runs past its items into the next group's bytes, counts
// of zero and below, many groups of one item, and a last group that claims the largest count
// with far fewer items after it.
const std::string& Original() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    int n = 0;
    const auto add = [&](std::int32_t count, int items) {
      testing::GroupWithItems group{
          {"group " + std::to_string(groups.size()), "\x01\x02"s, count, 1, 2, 3}, {}};
      for (int i = 0; i < items; ++i) group.items.push_back(ItemNumber(n++));
      groups.push_back(group);
    };
    add(5000, 5000);
    add(3, 3);
    add(10, 4);  // Takes the next group and what follows it as its last six items.
    add(2, 2);
    add(0, 0);
    add(-5, 0);
    for (int g = 0; g < 60; ++g) add(1, 1);
    add(700, 700);
    add(std::numeric_limits<std::int32_t>::max(), 300);
    return testing::DataFile099(groups);
  }();
  return file;
}

DirectWriteSettings ThroughTheCache() {
  DirectWriteSettings settings;
  settings.fromSize = std::numeric_limits<std::uint64_t>::max();
  return settings;
}

DirectWriteSettings Direct(std::size_t chunk, std::size_t inFlight) {
  DirectWriteSettings settings;
  settings.fromSize = 0;
  settings.chunk = chunk;
  settings.inFlight = inFlight;
  return settings;
}

// How the run reads and writes: reads cut to a size, so that the reader's buffer ends at a
// different place in a record each time, and chunks of the writer (whole units of direct
// writes) whose ends fall at different places in the records too.
struct Way {
  const char* name;
  std::size_t readLimit;  // 0: reads as large as the run asks.
  DirectWriteSettings settings;
};

const Way kWays[] = {
    {"cache", 0, ThroughTheCache()},
    {"cacheReadsOf4099", 4099, ThroughTheCache()},
    {"cacheReadsOf65537", 65537, ThroughTheCache()},
    {"directSmallestChunk", 0, Direct(4096, 1)},
    {"directChunksOf12KiBReadsOf1000", 1000, Direct(12288, 2)},
    {"directChunksOf64KiBReadsOf7001", 7001, Direct(65536, 3)},
    {"directShipped", 0, Direct(kDirectWriteChunk, kDirectWritesInFlight)},
};

// Where the data file ends: whole, or cut inside the long group at an item's end and inside
// an item, in the last group inside an item and a byte before it, and at the version word.
std::vector<std::size_t> Lengths() {
  const std::size_t whole = Original().size();
  const std::size_t firstItem = 4 + 48;
  return {whole,
          whole - 1,
          whole - 148,
          whole - 295,
          whole - 296,
          firstItem + 296 * 4096,
          firstItem + 296 * 4096 + 100,
          firstItem + 296 * 2500 - 1,
          4};
}

class EveryBoundary : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EveryBoundary, GivesTheReferenceBytesMarksAndCalls) {
  const Way& way = kWays[GetParam()];
  for (const std::size_t length : Lengths()) {
    SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(length) + " bytes");
    const std::string original = Original().substr(0, length);
    const testing::ReferenceConversion expected = testing::ConvertReference(original);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", original);
    if (way.readLimit != 0) run.fs.LimitReadSize(way.readLimit);
    CallRecorder calls;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", calls, run.fs, way.settings);
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted)
        << FailureLine(outcome.action, outcome.reason, outcome.path, outcome.error);
    EXPECT_EQ(testing::DroppedBytes(outcome), expected.dropped);
    // Compared whole, and where it first differs, so that a failure says where.
    const std::string converted = run.scratch.Read("data.ov");
    EXPECT_EQ(converted.size(), expected.output.size());
    std::size_t differs = 0;
    while (differs < converted.size() && differs < expected.output.size() &&
           converted[differs] == expected.output[differs]) {
      ++differs;
    }
    EXPECT_TRUE(converted == expected.output) << "first differs at byte " << differs;
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), original);
    EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    EXPECT_EQ(calls.calls, CallsFor(expected.marks));
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(ConversionRunBatches, EveryBoundary,
                         ::testing::Range<std::size_t>(0, std::size(kWays)),
                         [](const ::testing::TestParamInfo<std::size_t>& way) {
                           return std::string(kWays[way.param].name);
                         });

// The reference's marks for a file whose groups are known give the calls worked out by hand:
// the test above checks the run against CallsFor, so CallsFor is checked here on its own.
TEST(ConversionRunBatches, TheCallsForMarksAreWorkedOutAsTheRuleSays) {
  std::string marks = "\nM A A \nM \nM ";
  for (std::size_t i = 0; i < kItemsToldAtOnce * 2 + 5; ++i) marks += "A ";
  marks += "\nM A \n";
  const std::vector<std::string> expected = {"G",
                                             "I2",
                                             "G",
                                             "G",
                                             "I" + std::to_string(kItemsToldAtOnce),
                                             "I" + std::to_string(kItemsToldAtOnce),
                                             "I5",
                                             "G",
                                             "I1",
                                             "E"};
  EXPECT_EQ(CallsFor(marks), expected);
  EXPECT_EQ(CallsFor("\n"), std::vector<std::string>{"E"});
}

}  // namespace
}  // namespace orvane::converter
