// Tests the power-cut model on logs of the real executable: the states it finds broken, and the
// names a run left unsynced.
#include "support/crash_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/saved_strace_logs.h"

namespace orvane::testing {
namespace {

// The logs of tests/support/strace_logs were written by `strace -y` around runs of the tool on
// examples/sample.ov (1628 bytes, 2108 once converted, mode 0644) in /tmp/fw/cap/run.

// The log without the line that starts with `call`, as a run that left that call out.
std::string Without(const std::string& log, const std::string& call) {
  const std::size_t at = log.find("\n" + call);
  EXPECT_NE(at, std::string::npos) << call;
  if (at == std::string::npos) return log;
  return log.substr(0, at) + log.substr(log.find('\n', at + 1));
}

CrashModelFiles SampleRun() {
  CrashModelFiles files;
  files.workingDirectory = "/tmp/fw/cap/run";
  files.dataFile = "/tmp/fw/cap/run/data.ov";
  files.backup = "/tmp/fw/cap/run/$$backup.ov";
  files.originalSize = 1628;
  files.convertedSize = 2108;
  files.mode = 0644;
  return files;
}

TEST(PowerCutModel, FindsWhatEachRunLeftOpenToAPowerCut) {
  const std::string converted = SavedStraceLog("nothing_injected_y.log");
  const struct {
    const char* why;
    std::string log;
    std::vector<std::string> broken;    // CheckEveryPowerCut's findings.
    std::vector<std::string> unsynced;  // NamesNotDurableAtTheEnd's.
  } cases[] = {
      {"a run that converted", converted, {}, {}},
      {"a run that failed at the converted file's close and took it back",
       SavedStraceLog("converted_close_y.log"),
       {},
       {}},
      {"a run that failed after naming a copy as the backup and took both back",
       SavedStraceLog("copy_renamed_then_directory_sync_y.log"),
       {},
       {}},
      // The data file's directory could not be synced after the rename: the conversion is
      // whole, but a power cut may still take it back.
      {"a run whose last sync failed",
       SavedStraceLog("directory_sync_after_rename_y.log"),
       {},
       {"renamed /tmp/fw/cap/run/orvane-upgrade-XAJOkS.tmp to /tmp/fw/cap/run/data.ov"}},
      // The same run with a sync left out.
      {"no sync of the working directory after the backup's link",
       Without(converted, "fsync(5</tmp/fw/cap/run>)"),
       // Until the directory's sync after the rename, which makes the link durable too.
       {"after line 28 (rename): the data file is converted and there is no backup",
        "after line 29 (openat): the data file is converted and there is no backup"},
       {}},
      {"no sync of the converted file",
       Without(converted, "fsync(5</tmp/fw/cap/run/orvane-upgrade-LoNzyy.tmp>)"),
       // From the rename on, to the end: no later sync is of the file's content.
       {"after line 28 (rename): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384",
        "after line 29 (openat): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384",
        "after line 30 (fsync): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384",
        "after line 31 (close): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384",
        "after line 32 (close): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384",
        "after line 33 (write): the data file's name holds the converted file with 0 durable "
        "bytes, mode 384"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(CheckEveryPowerCut(c.log, SampleRun()), c.broken);
    EXPECT_EQ(NamesNotDurableAtTheEnd(c.log, SampleRun()), c.unsynced);
  }
}

}  // namespace
}  // namespace orvane::testing
