// What the RealFaults tests of the real executable share: their data files, the promises checked
// on what a run left, and runs of the tool under strace.
#include "end_to_end/real_faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/temporary_names.h"

namespace orvane::testing {

using namespace std::string_literals;

// The bytes are built on the first call and kept for the rest of the process, so later calls
// return a reference to the same string. Callers can compare whole files against it without
// building it again.
const std::string& Original() {
  static const std::string file = [] {
    testing::GroupWithItems group;
    // The third value is the announced item count, so it has to match the number of items the loop
    // below adds.
    group.group = {"limit"s, ""s, 5500, 1, 2, 3};
    for (int i = 0; i < 5500; ++i) {
      // The s suffix keeps the null byte inside the string: "x\0y"s has three characters, where a
      // plain literal would end after the x.
      group.items.push_back(
          {"i" + std::to_string(i), "x\0y"s, std::string(90, 'z'), "w"s, i, i, i, i});
    }
    return testing::DataFile099({group});
  }();
  return file;
}

const std::string& Converted() {
  // The expected bytes come from ConvertReference, not from a run of the tool.
  static const std::string file = testing::ConvertReference(Original()).output;
  return file;
}

const std::string& LargeOriginal() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 600; ++g) {
      testing::GroupWithItems group;
      // Groups 0, 50, 100 and so on up to 550 are left empty, so 12 of the 600 have no items and
      // the other 588 hold 100 each, 58800 items in all.
      group.group = {"large " + std::to_string(g), "\x07\x08"s, g % 50 == 0 ? 0 : 100, g, 3, -g};
      for (int i = 0; i < group.group.itemCount; ++i) {
        group.items.push_back({"i" + std::to_string(i) + "\0rest"s,
                               std::string(static_cast<std::size_t>(i % 64), 'p'), "third"s,
                               std::string(70, 'q'), i, g, -i, 9});
      }
      groups.push_back(group);
    }
    return testing::DataFile099(groups);
  }();
  return file;
}

const std::string& LargeConverted() {
  static const std::string file = testing::ConvertReference(LargeOriginal()).output;
  return file;
}

std::string Tail(const std::string& output) {
  // The sizes are unsigned, so a short output must not reach the subtraction, which would wrap:
  // 1000 characters start at 700, 120 start at 0.
  return output.substr(output.size() > 300 ? output.size() - 300 : 0);
}

std::set<std::string> Strays(const testing::ScratchDirectory& scratch, int* leftovers) {
  std::set<std::string> names = scratch.List();
  names.erase("data.ov");
  names.erase("$$backup.ov");
  *leftovers = 0;
  for (auto it = names.begin(); it != names.end();) {
    if (testing::IsTemporaryName(*it)) {
      ++*leftovers;
      // erase returns the iterator after the removed name; advancing the erased one would be
      // undefined.
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

bool ExpectPromisesHold(const testing::ScratchDirectory& scratch, bool leftoversAllowed,
                        const std::string& original, const std::string& converted) {
  int leftovers = 0;
  EXPECT_TRUE(Strays(scratch, &leftovers).empty());
  if (!leftoversAllowed) {
    EXPECT_EQ(leftovers, 0);
  }
  EXPECT_TRUE(scratch.Exists("data.ov")) << "the data file's name is empty";
  // The expectation above does not end the function, so a missing file is taken as empty here
  // instead of being read.
  const std::string data = scratch.Exists("data.ov") ? scratch.Read("data.ov") : std::string();
  const bool isConverted = data == converted;
  EXPECT_TRUE(isConverted || data == original) << "the data file is neither original nor converted";
  if (scratch.Exists("$$backup.ov")) {
    // Where nothing else claims a name, an empty file claims the backup's for a moment before
    // the whole copy is moved onto it; the data file is still the original then.
    const std::string backup = scratch.Read("$$backup.ov");
    // An empty backup passes beside the original data file, but fails once the data file is
    // converted.
    EXPECT_TRUE(backup == original || (backup.empty() && !isConverted))
        << "the backup is not the original";
  } else {
    EXPECT_FALSE(isConverted) << "the data file is converted, but there is no backup";
  }
  return isConverted;
}

ToolRun RunWithInjection(const testing::ScratchDirectory& scratch, const std::string& logDirectory,
                         const std::string& syscall, const std::string& action, int n,
                         bool* injected, testing::InjectedCall* where, std::string* fullLog) {
  // The log stays out of the scratch directory as long as the caller passes another one; inside
  // it, Strays would report it.
  const std::string log = logDirectory + "/strace.log";
  ToolOptions options;
  options.workingDirectory = scratch.path();
  // Every call the power-cut model needs, and the injected one.
  options.wrapper = {"strace", "-o", log};
  std::vector<std::string> trace = testing::CrashModelTraceOptions();
  // strace injects only into calls it traces, so the call is added to the last option, which must
  // be the list of traced calls.
  trace.back() += "," + syscall + ",fcntl";
  options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
  // For "fsync", "error=EIO" and 2 this gives "inject=fsync:error=EIO:when=2".
  options.wrapper.insert(options.wrapper.end(),
                         {"-e", "inject=" + syscall + ":" + action + ":when=" + std::to_string(n)});
  // Standard error as a device, not a file: the run then looks at no names before its own.
  options.beforeExec = [] {
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, 2) < 0) ::_exit(125);
  };
  const ToolRun run = RunTool({"data.ov"}, options);
  std::ifstream in(log);
  // An injected error is marked in the log, while a killing signal may show only as the process's
  // end, so both texts count.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *injected = text.find("INJECTED") != std::string::npos ||
              text.find("killed by SIGKILL") != std::string::npos;
  if (where != nullptr) *where = testing::FindInjectedCall(text, syscall);
  if (fullLog != nullptr) *fullLog = text;
  return run;
}

testing::CrashModelFiles PowerCutFiles(const testing::ScratchDirectory& scratch,
                                       const std::string& dataFile, const std::string& original,
                                       const std::string& converted) {
  testing::CrashModelFiles files;
  files.workingDirectory = scratch.path();
  files.dataFile = scratch.PathOf(dataFile);
  // The backup is looked for in the working directory even when the data file is in a
  // subdirectory, such as "sub/data.ov".
  files.backup = scratch.PathOf("$$backup.ov");
  files.originalSize = original.size();
  files.convertedSize = converted.size();
  files.mode = 0644;
  return files;
}

ToolRun RunLargeTraced(const testing::ScratchDirectory& scratch, const std::string& trace,
                       const std::vector<std::string>& extra, std::string* log) {
  // A separate directory keeps the log out of the listing of scratch. It lasts only for this call,
  // so the log is copied out before returning.
  testing::ScratchDirectory logs;
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.wrapper = {"strace",        "-f", "-qq", "-o", logs.PathOf("strace.log"), "-e",
                     "trace=" + trace};
  options.wrapper.insert(options.wrapper.end(), extra.begin(), extra.end());
  const ToolRun run = RunTool({"data.ov"}, options);
  *log = logs.Read("strace.log");
  return run;
}

}  // namespace orvane::testing
