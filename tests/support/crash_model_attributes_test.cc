// Tests the power-cut model's reading of a new file's owner, mode and access list on the log of a
// real run, and the findings when one of them comes too late.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_model.h"
#include "support/saved_strace_logs.h"

namespace orvane::testing {
namespace {

// copy_with_owner_and_list_y.log: `strace -qq -y` with the model's calls around a run of the
// tool on examples/sample.ov (1628 bytes, 2108 converted) in /tmp/fw/attr/run, owned by
// 1234:4321, with an access list that makes its mode 0660; the first link failed (EPERM,
// injected), so the backup is a copy, made by root.
CrashModelFiles CopyRun() {
  CrashModelFiles files;
  files.workingDirectory = "/tmp/fw/attr/run";
  files.dataFile = "/tmp/fw/attr/run/data.ov";
  files.backup = "/tmp/fw/attr/run/$$backup.ov";
  files.originalSize = 1628;
  files.convertedSize = 2108;
  files.mode = 0660;
  files.owner = "1234:4321";
  files.creator = "0:0";
  return files;
}

// The lines of `log`, with line `from` (counting from 1) put after line `after`, as a run that
// made that call later would have.
std::string Moved(const std::string& log, std::size_t from, std::size_t after) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_LT(from, lines.size() + 1);
  EXPECT_LT(after, lines.size() + 1);
  const std::string line = lines[from - 1];
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(from - 1));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after - 1), line);
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  return joined;
}

std::string LineOf(const std::string& log, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < n; ++i) at = log.find('\n', at) + 1;
  return log.substr(at, log.find('\n', at) - at);
}

TEST(PowerCutModel, FindsANewFileWhoseAttributesCameAfterItsSync) {
  const std::string log = SavedStraceLog("copy_with_owner_and_list_y.log");
  // The lines the cases move: the copy's owner, its list, its sync.
  ASSERT_EQ(LineOf(log, 18).rfind("fchown(6</tmp/fw/attr/run/orvane-upgrade-Jr3qzg.tmp>", 0), 0u);
  ASSERT_EQ(LineOf(log, 19).rfind("fsetxattr(6</tmp/fw/attr/run/orvane-upgrade-Jr3qzg.tmp>", 0),
            0u);
  ASSERT_EQ(LineOf(log, 23), "fsync(6</tmp/fw/attr/run/orvane-upgrade-Jr3qzg.tmp>) = 0");
  ASSERT_EQ(LineOf(log, 10).rfind("fchown(5</tmp/fw/attr/run/orvane-upgrade-bNQWOO.tmp>", 0), 0u);
  ASSERT_EQ(LineOf(log, 27), "fsync(5</tmp/fw/attr/run/orvane-upgrade-bNQWOO.tmp>) = 0");
  // The calls of lines 25 to 38, after the copy is named the backup, to the end.
  const std::vector<std::string> calls = {"link",  "unlink", "fsync", "close",  "openat",
                                          "fsync", "close",  "close", "rename", "openat",
                                          "fsync", "close",  "close", "write"};
  // What the model finds after each line from `first` to the end.
  const auto fromLine = [&](std::size_t first, const std::string& finding) {
    std::vector<std::string> lines;
    for (std::size_t n = first; n <= 38; ++n) {
      lines.push_back("after line " + std::to_string(n) + " (" + calls[n - 25] + "): " + finding);
    }
    return lines;
  };
  const std::string copy = "the backup's name holds the backup copy with 1628 durable bytes, ";
  const std::string converted =
      "the data file's name holds the converted file with 2108 durable bytes, ";
  const struct {
    const char* why;
    std::string log;
    std::vector<std::string> broken;
  } cases[] = {
      {"the run as it was", log, {}},
      // No later sync of the copy: from its naming to the end, a cut may leave it root's.
      {"the copy's owner given after its sync", Moved(log, 18, 23),
       fromLine(25, copy + "mode 432, owner 0:0 where the original's is 1234:4321")},
      // Without its list, the copy keeps the mode it was made with.
      {"the copy's list given after its sync", Moved(log, 19, 23), fromLine(25, copy + "mode 384")},
      // From the rename on, the data file's name holds a file whose owner may be lost.
      {"the converted file's owner given after its sync", Moved(log, 10, 27),
       fromLine(33, converted + "mode 432, owner 0:0 where the original's is 1234:4321")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CheckEveryPowerCut(c.log, CopyRun()), c.broken);
  }
}

}  // namespace
}  // namespace orvane::testing
