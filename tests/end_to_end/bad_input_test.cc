// The real executable on a truncated file whose last group claims the largest item count: seen
// from outside, its reads of the data file stay as few as its bytes need.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

using namespace std::string_literals;

// strace counts the reads of the data file alone (`-P`) and kills the tool at the tenth: a
// run that asked for the items the count claims would be killed there instead of reading on
// for 2^31 records. The file's 744 bytes need one read, and the end two more (the item the
// file ends in, the group after it).
TEST(RealFaults, AHugeItemCountInATruncatedFileCostsNoMoreReadsThanItsBytes) {
  if (!CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  GroupWithItems huge{{"huge"s, ""s, 2147483647, 0, 0, 0},
                      {{"a"s, ""s, ""s, ""s, 1, 2, 3, 4}, {"b"s, ""s, ""s, ""s, 5, 6, 7, 8}}};
  const std::string content =
      DataFile099({huge}) + Item099Bytes({"cut"s, ""s, ""s, ""s}).substr(0, 100);
  const ReferenceConversion expected = ConvertReference(content);
  ScratchDirectory scratch;
  ScratchDirectory logs;
  scratch.Write("data.ov", content);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     logs.PathOf("strace.log"),
                     "-P",
                     scratch.PathOf("data.ov"),
                     "-e",
                     "trace=read",
                     "-e",
                     "inject=read:signal=SIGKILL:when=10"};
  const ToolRun run = RunTool({"data.ov"}, options);
  const std::string log = logs.Read("strace.log");
  ASSERT_EQ(run.signal, 0) << "the run was killed at its tenth read of the data file:\n" << log;
  EXPECT_EQ(run.exitStatus, converter::kExitConvertedWithWarning);
  EXPECT_EQ(run.output, expected.marks + "Warning: " + std::to_string(expected.dropped) +
                            " bytes at the end of the file form no whole record and "
                            "were not converted.\nDone...\n");
  EXPECT_EQ(scratch.Read("data.ov"), expected.output);
  EXPECT_EQ(scratch.Read("$$backup.ov"), content);
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  // The log is the test's evidence that it counted the right file: it must show the reads.
  std::size_t reads = 0;
  for (std::size_t at = log.find("read("); at != std::string::npos;
       at = log.find("read(", at + 1)) {
    ++reads;
  }
  EXPECT_EQ(reads, 3u) << log;
}

}  // namespace
}  // namespace orvane::testing
