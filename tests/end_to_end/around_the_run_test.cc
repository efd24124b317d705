// The real executable among what others do around it: a user who may not give files away, another
// file system that numbers its files alike, a FIFO put in the data file's place.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::kNobody;
using testing::kNoGroup;
using testing::MountedImage;
using testing::RunTool;
using testing::Sample;
using testing::SampleConverted;
using testing::ToolOptions;
using testing::ToolRun;

const std::string kMarks = testing::kSampleMarks;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A group that nobody is a member of for these runs, besides its own.
constexpr gid_t kSharedGroup = 100;

TEST(AroundTheRun, AUserWhoMayNotGiveTheFileAwayStillKeepsItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // nobody, also a member of a shared group, converts root's file of that group. It may not
  // give the new files to root, but it may give them the group, which it must: the converted
  // file and the backup copy (Linux refuses nobody a hard link to root's file) then mean for
  // the group what the original meant, and a setgid bit stays; setuid goes with the owner.
  const struct {
    unsigned mode;
    unsigned kept;  // The mode of the converted file and the backup copy.
  } modes[] = {{0640, 0640}, {02750, 02750}, {06750, 02750}};
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& m : modes) {
    SCOPED_TRACE("mode 0" + std::to_string(m.mode / 512) + std::to_string(m.mode / 64 % 8) +
                 std::to_string(m.mode / 8 % 8) + std::to_string(m.mode % 8));
    testing::ScratchDirectory scratch;
    ASSERT_EQ(::chown(scratch.path().c_str(), kNobody, kNoGroup), 0);
    scratch.Write("data.ov", Sample());
    const std::string data = scratch.PathOf("data.ov");
    ASSERT_EQ(::chown(data.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(::chmod(data.c_str(), m.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(data.c_str(), &before), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.executable = tool;
    options.beforeExec = [] {
      const gid_t groups[] = {kSharedGroup};
      if (::setgroups(1, groups) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)
        ::_exit(125);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.output, kMarks + "Done...\n");
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    for (const char* name : {"data.ov", "$$backup.ov"}) {
      SCOPED_TRACE(name);
      struct stat st {};
      ASSERT_EQ(::stat(scratch.PathOf(name).c_str(), &st), 0);
      EXPECT_NE(st.st_ino, before.st_ino);
      EXPECT_EQ(st.st_uid, kNobody);
      EXPECT_EQ(st.st_gid, kSharedGroup);
      EXPECT_EQ(st.st_mode & 07777, m.kept);
    }
  }
}

TEST(AroundTheRun, AFileOfAnotherFileSystemWithTheDataFilesInodeNumberIsAnotherFile) {
  // Two file systems number their files alike: a fresh tmpfs each, the data file on one and
  // the working directory on the other, where `$$backup.ov` has the data file's inode
  // number and a second name, as a killed run's second name of the data file would. It is
  // another file: the run must refuse, not keep it as the backup and so lose the original.
  testing::ScratchDirectory workScratch;
  testing::ScratchDirectory dataScratch;
  MountedImage work("tmpfs", workScratch, 4);
  MountedImage data("tmpfs", dataScratch, 4);
  if (!testing::MountedForTest(work) || !testing::MountedForTest(data)) {
    GTEST_SKIP() << work.why() << data.why();
  }
  const std::string dataFile = data.path() + "/data.ov";
  { std::ofstream(dataFile, std::ios::binary) << Sample(); }
  struct stat original {};
  ASSERT_EQ(::stat(dataFile.c_str(), &original), 0);
  // New files on the other one until one gets that number.
  const std::string theirs = "another program's file, not the data file";
  std::set<std::string> names;
  for (int n = 0;; ++n) {
    const std::string name = "file" + std::to_string(n);
    const std::string path = work.path() + "/" + name;
    { std::ofstream(path, std::ios::binary) << theirs; }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_NE(st.st_dev, original.st_dev);
    if (st.st_ino > original.st_ino) GTEST_SKIP() << "this host's tmpfs numbers files differently";
    if (st.st_ino < original.st_ino) {
      names.insert(name);
      continue;
    }
    ASSERT_EQ(::rename(path.c_str(), (work.path() + "/$$backup.ov").c_str()), 0);
    ASSERT_EQ(
        ::link((work.path() + "/$$backup.ov").c_str(), (work.path() + "/second name").c_str()), 0);
    names.insert("$$backup.ov");
    names.insert("second name");
    break;
  }
  ToolOptions options;
  options.workingDirectory = work.path();
  const ToolRun run = RunTool({dataFile}, options);
  EXPECT_EQ(run.output, "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_TRUE(ReadFile(dataFile) == Sample()) << "the data file is not as it was";
  EXPECT_EQ(ReadFile(work.path() + "/$$backup.ov"), theirs);
  std::set<std::string> left;
  for (const std::string& name : workScratch.List()) {
    if (name.rfind("tmpfs/", 0) == 0 && name.size() > 6) left.insert(name.substr(6));
  }
  EXPECT_EQ(left, names);
  EXPECT_EQ(dataScratch.List(), (std::set<std::string>{"tmpfs/", "tmpfs/data.ov"}));
}

TEST(AroundTheRun, AFifoPutInTheDataFilesPlaceAfterItsCheckIsRefusedWithoutWaitingForAWriter) {
  // Another program moves the data file away and puts a FIFO under its name in the moment
  // between the run's look at the name and its open of it: held there by strace, which
  // stops the tool (SIGSTOP) right after that look. Opening a FIFO waits for a writer, who
  // may never come; the run must open without waiting, see what it opened and refuse.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const auto traced = [](const testing::ScratchDirectory& scratch, const std::string& log,
                         const std::string& injection) {
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=newfstatat,openat"};
    if (!injection.empty()) options.wrapper.insert(options.wrapper.end(), {"-e", injection});
    // Standard error as a device: the run then looks at no names before its own.
    options.beforeExec = [] {
      const int devNull = ::open("/dev/null", O_WRONLY);
      if (devNull < 0 || ::dup2(devNull, 2) < 0) ::_exit(125);
    };
    return options;
  };
  testing::ScratchDirectory logs;
  // Which look at a name is the one just before the open: the last at "data.ov" before it.
  int look = 0;
  {
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample());
    ASSERT_EQ(RunTool({"data.ov"}, traced(scratch, logs.PathOf("plain.log"), "")).exitStatus,
              kExitConverted);
    std::istringstream lines(logs.Read("plain.log"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("openat(AT_FDCWD, \"data.ov\"", 0) == 0) break;
      if (line.rfind("newfstatat(", 0) != 0) continue;
      ++n;
      if (line.rfind("newfstatat(AT_FDCWD, \"data.ov\"", 0) == 0) look = n;
    }
  }
  ASSERT_GT(look, 0) << logs.Read("plain.log");

  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", Sample());
  const std::string log = logs.PathOf("held.log");
  testing::RunningTool running = testing::StartTool(
      {"data.ov"},
      traced(scratch, log, "inject=newfstatat:signal=SIGSTOP:when=" + std::to_string(look)));
  // strace logs the stop once the tool is stopped. The bound only keeps a broken run from
  // hanging the suite; a loaded machine takes a fraction of it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stopped = false;
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    stopped = ReadFile(log).find("--- stopped by SIGSTOP ---") != std::string::npos;
    if (!stopped) std::this_thread::yield();
  }
  ASSERT_TRUE(stopped) << ReadFile(log);
  const std::string self = std::to_string(running.process);
  pid_t tool = 0;
  std::ifstream(("/proc/" + self + "/task/" + self + "/children").c_str()) >> tool;
  ASSERT_GT(tool, 0);
  ASSERT_EQ(::rename(scratch.PathOf("data.ov").c_str(), scratch.PathOf("moved.ov").c_str()), 0);
  ASSERT_EQ(::mkfifo(scratch.PathOf("data.ov").c_str(), 0644), 0);
  ASSERT_EQ(::kill(tool, SIGCONT), 0);
  // Until the tool has ended, or waits in the open for a writer: then a writer comes, so
  // that the run can end at all.
  const std::string proc = "/proc/" + std::to_string(tool);
  bool waited = false;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline + std::chrono::seconds(60)) {
      ::kill(tool, SIGKILL);
      (void)testing::FinishTool(running);
      FAIL() << "the run neither ended nor waited for a writer";
    }
    std::string state;
    {
      std::ifstream stat(proc + "/stat");
      std::string field;
      for (int i = 0; i < 3 && stat >> field; ++i) state = field;
    }
    if (state.empty() || state == "Z" || state == "X") break;
    std::string channel;
    std::ifstream(proc + "/wchan") >> channel;
    if (channel == "wait_for_partner") {
      waited = true;
      const int writer = ::open(scratch.PathOf("data.ov").c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(writer, 0) << std::strerror(errno);
      const ToolRun released = testing::FinishTool(running);
      ::close(writer);
      ADD_FAILURE() << "the run waited in its open of the FIFO for a writer; once one came: "
                    << released.output;
      return;
    }
    std::this_thread::yield();
  }
  EXPECT_FALSE(waited);
  const ToolRun run = testing::FinishTool(running);
  EXPECT_EQ(run.output, "Cannot convert \"data.ov\": it is not a regular file\nDone...\n");
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "moved.ov"}));
  EXPECT_TRUE(scratch.Read("moved.ov") == Sample());
  struct stat st {};
  ASSERT_EQ(::lstat(scratch.PathOf("data.ov").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace orvane::converter
