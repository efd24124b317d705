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

// A directory made on a mounted file system, where a failure must not end the test.
bool MakeDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::create_directory(path, error);
}

// Written plainly: fusefat refuses the mode that a scratch file is given.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(NamesAndStreams, AReaderKeepsTheListedNameWhateverSpellingTheUserTyped) {
  // Another program (the application, a viewer) holds the data file open under the name its
  // directory lists; the user types another case of it, or of the working directory. Renaming
  // over it by the typed spelling kills exfat-fuse, and the name is gone from the stick.
  const struct {
    const char* why;
    const char* kind;
    const char* directory;  // As made.
    const char* name;       // As made, and held open.
    const char* workIn;     // The working directory, as typed.
    const char* typed;      // The argument.
  } rows[] = {
      {"the name in capitals", "exfat", "data", "d.ov", "data", "D.OV"},
      {"the working directory in capitals", "exfat", "data", "d.ov", "DATA", "d.ov"},
      {"both, the directory in the path", "exfat", "data", "d.ov", ".", "DATA/D.OV"},
      {"Greek with a final sigma", "exfat", "data", "\xcf\x80\xce\xb5\xce\xbb\xce\xac\xcf\x84\xce\xb5\xcf\x82.ov",
       "data", "\xce\xa0\xce\x95\xce\x9b\xce\x86\xce\xa4\xce\x95\xce\xa3.OV"},
      {"the name in capitals", "fat32", "data", "d.ov", "data", "D.OV"},
      {"the working directory in capitals", "fat32", "data", "d.ov", "DATA", "d.ov"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + ", " + row.why);
    testing::ScratchDirectory scratch;
    testing::MountedImage image(row.kind, scratch);
    if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
    const std::string root = image.path();
    const std::string directory = root + "/" + row.directory;
    ASSERT_TRUE(MakeDirectory(directory));
    WriteFile(directory + "/" + row.name, Sample());
    const int reader = ::open((directory + "/" + row.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ToolRun run = testing::RunTool({row.typed}, In(root + "/" + row.workIn));
    // What the reader holds is the original, whatever happened to the names.
    std::string held(Sample().size() + 1, '\0');
    const ssize_t got = ::pread(reader, &held[0], held.size(), 0);
    ::close(reader);
    EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
    EXPECT_EQ(run.output, std::string(testing::kSampleMarks) + "Done...\n");
    EXPECT_EQ(got, static_cast<ssize_t>(Sample().size()));
    if (got >= 0) held.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(held == Sample());
    // The backup lies in the working directory, which is the data file's here, or the root.
    std::map<std::string, std::string> expected = {{row.name, SampleConverted()}};
    if (std::string(row.workIn) == ".") {
      EXPECT_TRUE(ReadFile(root + "/$$backup.ov") == Sample());
    } else {
      expected["$$backup.ov"] = Sample();
    }
    const std::map<std::string, std::string> left = Entries(directory);
    EXPECT_TRUE(left == expected) << "left:" << Names(left);
  }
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
