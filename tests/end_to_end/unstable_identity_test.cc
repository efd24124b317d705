// The real executable where inode numbers identify nothing (sshfs gives each name of a file its
// own, gocryptfs answers a new name with the encrypted file's size), and a killed run's backup copy
// taken up on file systems that show every file with one owner and mode (exFAT, FAT32).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/fuse_views.h"
#include "support/held_run.h"
#include "support/host_mounts.h"
#include "support/plain_files.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using testing::FuseView;
using testing::MountedImage;
using testing::RunTool;
using testing::Sample;
using testing::ToolOptions;
using testing::ToolRun;

void AppendFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Every file directly in `directory` by its name, with its bytes; a temporary name of the tool
// is listed as "<temporary>", so that a leftover shows whatever its random part.
std::map<std::string, std::string> Files(const std::string& directory) {
  std::map<std::string, std::string> files;
  std::error_code error;
  const std::regex temporary(testing::TemporaryNamePattern());
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name = it->path().filename().string();
    if (std::regex_match(name, temporary)) name = "<temporary>";
    files[name] += ReadFile(it->path().string());
  }
  if (error) files["<the listing failed>"] = error.message();
  return files;
}

// libfuse keeps a file whose name was replaced while it was open under a hidden name of its own
// until the kernel tells the daemon that the file was closed, which it does after the close has
// returned. Waits at most 20 s for those names in `directory` to go; false if one stays.
bool HiddenNamesGo(const std::string& directory) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    bool hidden = false;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (it->path().filename().string().rfind(".fuse_hidden", 0) == 0) hidden = true;
    }
    if (!hidden) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A listing in a few lines: each file by its name, size and which of `known` it is.
std::string Describe(const std::map<std::string, std::string>& files,
                     const std::map<std::string, std::string>& known) {
  std::string text;
  for (const auto& [name, bytes] : files) {
    text += "\n  " + name + ": " + std::to_string(bytes.size()) + " bytes";
    for (const auto& [label, content] : known) {
      if (bytes == content) text += ", " + label;
    }
  }
  return text;
}

std::uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

const testing::ReferenceConversion& Converted() {
  static const testing::ReferenceConversion reference = testing::ConvertReference(Sample());
  return reference;
}

// What another program saves meanwhile: other bytes, and another size, since sshfs shows
// whole seconds and no change time of its own (a save of the same size within the second is
// the limit that the README states).
const std::string& Saved() {
  static const std::string file = testing::DataFile099(testing::ManyItems(3));
  return file;
}

class UnstableIdentity : public ::testing::TestWithParam<const char*> {};

TEST_P(UnstableIdentity, ADataFileIsConverted) {
  // Every run here used to end with "it was changed during the conversion": sshfs gave the
  // backup's second name an inode number of its own, gocryptfs showed it with the encrypted
  // file's size. The data file in the working directory (the backup is its second name), and
  // the data file given from a working directory on the disk (the backup is a copy there).
  for (const bool fromTheDisk : {false, true}) {
    SCOPED_TRACE(fromTheDisk ? "working on the disk" : "working in the view");
    testing::ScratchDirectory scratch;
    FuseView view(GetParam(), scratch);
    if (!testing::MountedForTest(view)) GTEST_SKIP() << view.why();
    testing::ScratchDirectory disk;
    WriteFile(view.path() + "/d.ov", Sample());
    ASSERT_EQ(::chmod((view.path() + "/d.ov").c_str(), 0640), 0);
    ToolOptions options;
    options.workingDirectory = fromTheDisk ? disk.path() : view.path();
    const std::string name = fromTheDisk ? view.path() + "/d.ov" : "d.ov";
    const ToolRun run = RunTool({name}, options);
    // sshfs shows no access lists, while its server may give each new file one: the run says
    // that it could not check the converted file's.
    std::string warnings;
    if (!view.serverPath().empty()) {
      warnings = "Warning: the file is converted, but the access control list of \"" + name +
                 "\" could not be checked: its file system does not show one, and its server "
                 "may have given it one; check it on the server (getfacl)\n";
    }
    EXPECT_EQ(run.output, Converted().marks + warnings + "Done...\n");
    EXPECT_EQ(run.exitStatus, warnings.empty() ? kExitConverted : kExitConvertedWithWarning);
    const std::map<std::string, std::string> known = {{"the original", Sample()},
                                                      {"converted", Converted().output}};
    std::map<std::string, std::string> inView = {{"d.ov", Converted().output}};
    std::map<std::string, std::string> onDisk;
    (fromTheDisk ? onDisk : inView)["$$backup.ov"] = Sample();
    EXPECT_TRUE(Files(view.path()) == inView) << Describe(Files(view.path()), known);
    EXPECT_TRUE(Files(disk.path()) == onDisk) << Describe(Files(disk.path()), known);
    EXPECT_EQ(ModeOf(view.path() + "/d.ov"), 0640u);
    EXPECT_EQ(ModeOf((fromTheDisk ? disk.path() : view.path()) + "/$$backup.ov"), 0640u);
    // sshfs: the server holds the same files under their own names.
    if (!view.serverPath().empty()) {
      EXPECT_TRUE(Files(view.serverPath()) == inView) << Describe(Files(view.serverPath()), known);
    }
  }
}

TEST_P(UnstableIdentity, AChangeByAnotherProgramIsFoundAndNothingIsReplaced) {
  // Another program saves the data file while the run is held by strace on entry to the call
  // that gives the backup its second name (before it), or to the first sync (working in the
  // view: the converted file's, after the second name is made; working on the disk: the backup
  // copy's, before it is named). Without inode numbers to go by, the run must still find the
  // change and leave the other program's file as the only one.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string kind = GetParam();
  const struct {
    const char* at;
    long number;
  } holds[] = {{"linkat", SYS_linkat}, {"fsync", SYS_fsync}};
  const struct {
    const char* why;
    bool onTheServer;  // Through the server's own path (sshfs only), not through the view.
    bool newFile;      // A new file renamed onto the name, not a write into the file.
  } changes[] = {
      {"written into through the view", false, false},
      {"a new file saved under the name through the view", false, true},
      {"written into on the server", true, false},
      {"a new file saved under the name on the server", true, true},
  };
  for (const bool fromTheDisk : {false, true}) {
    for (const auto& hold : holds) {
      for (const auto& change : changes) {
        SCOPED_TRACE(std::string(fromTheDisk ? "working on the disk" : "working in the view") +
                     ", held at " + hold.at + ", " + change.why);
        testing::ScratchDirectory scratch;
        FuseView view(kind, scratch);
        if (!testing::MountedForTest(view)) GTEST_SKIP() << view.why();
        if (change.onTheServer && view.serverPath().empty()) continue;
        testing::ScratchDirectory disk;
        const std::string where = change.onTheServer ? view.serverPath() : view.path();
        WriteFile(view.path() + "/d.ov", Sample());
        ToolOptions options;
        options.workingDirectory = fromTheDisk ? disk.path() : view.path();
        const std::string name = fromTheDisk ? view.path() + "/d.ov" : "d.ov";
        testing::HeldRun run({name}, options, hold.at, hold.number);
        ASSERT_TRUE(run.WaitUntilHeld()) << "the run never reached " << hold.at;
        std::string expected;
        if (change.newFile) {
          WriteFile(where + "/saved.tmp", Saved());
          ASSERT_EQ(::rename((where + "/saved.tmp").c_str(), (where + "/d.ov").c_str()), 0);
          expected = Saved();
        } else {
          AppendFile(where + "/d.ov", Saved());
          expected = Sample() + Saved();
        }
        const ToolRun finished = run.Finish();
        EXPECT_EQ(finished.output, Converted().marks + "Cannot convert \"" + name +
                                       "\": it was changed during the conversion\nDone...\n");
        EXPECT_EQ(finished.exitStatus, kExitNotConverted);
        EXPECT_TRUE(HiddenNamesGo(view.path())) << "libfuse kept a hidden name for 20 s";
        // The server's files, where there is one: the view may still show what it read before
        // the server's file changed.
        const std::map<std::string, std::string> left =
            Files(view.serverPath().empty() ? view.path() : view.serverPath());
        const std::map<std::string, std::string> known = {{"the original", Sample()},
                                                          {"converted", Converted().output},
                                                          {"the other program's", expected}};
        EXPECT_TRUE(left == (std::map<std::string, std::string>{{"d.ov", expected}}))
            << "left:" << Describe(left, known);
        EXPECT_TRUE(Files(disk.path()).empty())
            << "on the disk:" << Describe(Files(disk.path()), known);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Views, UnstableIdentity, ::testing::Values("sshfs", "gocryptfs"),
                         [](const auto& parameter) { return std::string(parameter.param); });

// The kill comes at the second fsync: the first made the backup copy durable, and the copy
// has its name by then. True when `log`, strace's of fsync and the naming calls, shows that.
bool KilledOnceTheCopyIsNamed(const std::string& log) {
  return std::regex_search(
      log, std::regex(R"((rename|link|renameat2)\([^\n]*"\$\$backup\.ov"[^\n]*\) += 0\n(.*\n)*)"
                      R"([^\n]*\+\+\+ killed by SIGKILL)"));
}

TEST(ResumeOnTheCopyPathLog, AKillOnceTheCopyIsNamedIsToldFromAnStraceLog) {
  // Lines as strace 6 writes them for the tool killed on fusefat.
  const std::string named =
      "15259 linkat(AT_FDCWD, \"/proc/self/fd/3\", AT_FDCWD, \"$$backup.ov\", AT_SYMLINK_FOLLOW) "
      "= -1 EXDEV (Invalid cross-device link)\n"
      "15259 fsync(6)                          = 0\n"
      "15259 link(\"orvane-upgrade-6U7qO1.tmp\", \"$$backup.ov\") = -1 EPERM (Operation not "
      "permitted)\n"
      "15259 rename(\"orvane-upgrade-6U7qO1.tmp\", \"$$backup.ov\") = 0\n"
      "15259 fsync(5)                          = ?\n"
      "15259 +++ killed by SIGKILL +++\n";
  EXPECT_TRUE(KilledOnceTheCopyIsNamed(named));
  const std::string onDisk =
      "20 link(\"orvane-upgrade-6U7qO1.tmp\", \"$$backup.ov\") = 0\n"
      "20 fsync(5) = ?\n20 +++ killed by SIGKILL +++\n";
  EXPECT_TRUE(KilledOnceTheCopyIsNamed(onDisk));
  const std::string notNamed =
      "15259 fsync(6)                          = ?\n"
      "15259 +++ killed by SIGKILL +++\n";
  EXPECT_FALSE(KilledOnceTheCopyIsNamed(notNamed));
  const std::string refused =
      "15259 rename(\"orvane-upgrade-6U7qO1.tmp\", \"$$backup.ov\") = -1 EEXIST (File exists)\n"
      "15259 +++ killed by SIGKILL +++\n";
  EXPECT_FALSE(KilledOnceTheCopyIsNamed(refused));
  EXPECT_FALSE(
      KilledOnceTheCopyIsNamed("15259 rename(\"orvane-upgrade-6U7qO1.tmp\", \"$$backup.ov\") = "
                               "0\n15259 +++ exited with 0 +++\n"));
}

class ResumeOnTheCopyPath : public ::testing::TestWithParam<const char*> {};

TEST_P(ResumeOnTheCopyPath, TheNextRunTakesUpAKilledRunsCompleteCopy) {
  // The working directory on one file system and the data file on another, so that the backup
  // is a copy; the run is killed once the copy is whole and named. exFAT shows that copy 0777
  // and FAT 0700, as every file there, whatever the data file's mode: the next run must still
  // take it up, judged against what a new file made there shows.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string kind = GetParam();
  testing::ScratchDirectory scratch;
  testing::ScratchDirectory disk;
  // The disk's own case: the data file on a tmpfs, the working directory on the disk.
  MountedImage image(kind == "disk" ? "tmpfs" : kind, scratch);
  if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
  const std::string working = kind == "disk" ? disk.path() : image.path();
  const std::string data = kind == "disk" ? image.path() : disk.path();
  WriteFile(data + "/d.ov", Sample());
  // On exFAT mounted for everyone, a copy of a file that others may not write is refused
  // before a byte is in it: only a file that grants what the stick shows leaves a copy there.
  const unsigned mode = kind == "exfat" ? 0666 : 0644;
  ASSERT_EQ(::chmod((data + "/d.ov").c_str(), mode), 0);
  const std::string name = data + "/d.ov";

  testing::ScratchDirectory logs;
  ToolOptions killed;
  killed.workingDirectory = working;
  killed.wrapper = {"strace",
                    "-f",
                    "-qq",
                    "-o",
                    logs.PathOf("strace.log"),
                    "-e",
                    "trace=fsync,rename,renameat2,link,linkat",
                    "-e",
                    "inject=fsync:signal=SIGKILL:when=2"};
  const ToolRun first = RunTool({name}, killed);
  const std::string log = logs.Read("strace.log");
  ASSERT_TRUE(KilledOnceTheCopyIsNamed(log)) << log;
  EXPECT_EQ(Files(working), (std::map<std::string, std::string>{{"$$backup.ov", Sample()}}));

  ToolOptions options;
  options.workingDirectory = working;
  const ToolRun next = RunTool({name}, options);
  EXPECT_EQ(next.output, Converted().marks + "Done...\n");
  EXPECT_EQ(next.exitStatus, kExitConverted);
  const std::map<std::string, std::string> known = {{"the original", Sample()},
                                                    {"converted", Converted().output}};
  EXPECT_EQ(Files(working), (std::map<std::string, std::string>{{"$$backup.ov", Sample()}}))
      << Describe(Files(working), known);
  // The killed run's converted file stays beside the data file, as a SIGKILL may leave it.
  std::map<std::string, std::string> left = Files(data);
  EXPECT_EQ(left.count("d.ov") == 1 ? left["d.ov"] : "", Converted().output);
  left.erase("d.ov");
  EXPECT_TRUE(left.empty() ||
              left == (std::map<std::string, std::string>{{"<temporary>", Converted().output}}))
      << Describe(left, known);
  EXPECT_EQ(ModeOf(name), mode);
}

TEST(TakingUpACopy, ACopyThatGrantsMoreThanANewFileThereGetsIsNeverTakenUp) {
  // On a disk that keeps modes and owners, a new file made there shows what it was given:
  // a copy of the data file's bytes that shows more is another program's, and stops the run
  // without a change. (On exFAT and FAT every file shows the same, and none can show more.)
  const struct {
    const char* why;
    std::uint32_t mode;
    unsigned owner;
  } copies[] = {
      {"its group may write", 0664, 0},
      {"others may read and write", 0666, 0},
      {"setuid", 04644, 0},
      {"another owner", 0644, 65534},
  };
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.why);
    if (copy.owner != 0 && ::geteuid() != 0) {
      testing::SkipPart("giving a file away needs root");
      continue;
    }
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory disk;
    MountedImage image("tmpfs", scratch);
    if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
    const std::string name = image.path() + "/d.ov";
    WriteFile(name, Sample());
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    disk.Write("$$backup.ov", Sample(), copy.mode);
    ASSERT_EQ(::chmod(disk.PathOf("$$backup.ov").c_str(), copy.mode), 0);
    if (copy.owner != 0) {
      ASSERT_EQ(::chown(disk.PathOf("$$backup.ov").c_str(), copy.owner, copy.owner), 0);
    }
    ToolOptions options;
    options.workingDirectory = disk.path();
    const ToolRun run = RunTool({name}, options);
    EXPECT_EQ(run.output, "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(Files(disk.path()), (std::map<std::string, std::string>{{"$$backup.ov", Sample()}}));
    EXPECT_EQ(Files(image.path()), (std::map<std::string, std::string>{{"d.ov", Sample()}}));
    EXPECT_EQ(ModeOf(disk.PathOf("$$backup.ov")), copy.mode);
  }
}

INSTANTIATE_TEST_SUITE_P(UnstableIdentity, ResumeOnTheCopyPath,
                         ::testing::Values("disk", "exfat", "fat32"),
                         [](const auto& parameter) { return std::string(parameter.param); });

}  // namespace
}  // namespace orvane::converter
