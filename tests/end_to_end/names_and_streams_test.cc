// The real executable where names and identities deceive: a final rename the file system does
// not answer, a reader that holds the data file under the name its directory lists, and standard
// streams into the data file through every view of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/temporary_names.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using testing::Sample;
using testing::SampleConverted;
using testing::ToolOptions;
using testing::ToolRun;

ToolOptions In(const std::string& directory) {
  ToolOptions options;
  options.workingDirectory = directory;
  return options;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<cannot be read>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of `directory` with its bytes.
std::map<std::string, std::string> Entries(const std::string& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries[it->path().filename().string()] = ReadFile(it->path().string());
  }
  if (error) entries["<the listing failed>"] = error.message();
  return entries;
}

std::string Names(const std::map<std::string, std::string>& entries) {
  std::string names;
  for (const auto& [name, bytes] : entries) names += " " + name;
  return names;
}

TEST(NamesAndStreams, ARenameThatFailsWithTheServerGoneKeepsBothFilesAndSaysWhere) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // sshfs whose connection breaks, or a FUSE daemon that dies in the rename: the rename may
  // have been done or not. Exit status 1 would say that the data file is as it was.
  const struct {
    const char* error;
    const char* text;
  } cases[] = {
      {"ENOTCONN", "Transport endpoint is not connected"},
      {"ECONNABORTED", "Software caused connection abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample());
    // On a disk the backup is a second name: the one rename is the final one.
    const testing::TracedRun traced =
        testing::RunTraced({"data.ov"}, In(scratch.path()),
                           {"-e", "trace=rename,renameat,renameat2", "-e",
                            std::string("inject=rename,renameat,renameat2:error=") + c.error});
    ASSERT_EQ(testing::InjectedCalls(traced.log).size(), 1u) << traced.log;
    EXPECT_EQ(traced.run.exitStatus, kExitFileSystemLost);
    const std::map<std::string, std::string> left = Entries(scratch.path());
    ASSERT_EQ(left.size(), 3u) << Names(left);
    std::string converted;
    for (const auto& [name, bytes] : left) {
      if (testing::IsTemporaryName(name)) converted = name;
    }
    ASSERT_FALSE(converted.empty()) << Names(left);
    EXPECT_TRUE(left.at("data.ov") == Sample());
    EXPECT_TRUE(left.at("$$backup.ov") == Sample());
    EXPECT_TRUE(left.at(converted) == SampleConverted());
    EXPECT_EQ(traced.run.output,
              std::string(testing::kSampleMarks) + "Cannot replace \"data.ov\": " + c.text +
                  "; the file system stopped answering, so what that name holds now is not "
                  "known\n"
                  "Kept: \"$$backup.ov\", the backup, which holds the data file as it was\n"
                  "Kept: \"" + converted +
                  "\", the converted file, unless the rename put it under the data file's name\n"
                  "Done...\n");
  }
}

}  // namespace
}  // namespace orvane::converter
