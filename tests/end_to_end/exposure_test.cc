// What the real executable's new files grant where a file system keeps other permissions than it
// was given: a stick that shows every file to everyone, a server's list that sshfs hides, an
// overlay in memory, another group, and names that would drive the terminal.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "platform/file_system.h"
#include "support/host_mounts.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::MountedImage;
using testing::Sample;
using testing::SampleConverted;
using testing::ToolOptions;
using testing::ToolRun;

const std::string kMarks = testing::kSampleMarks;
const std::string kRefusedCopy =
    "Cannot create the backup \"$$backup.ov\": the working directory's file system would let "
    "other users in where the data file does not; convert from a working directory on a disk "
    "that keeps permissions\n";

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in directory `path`, "." and ".." left out.
std::set<std::string> NamesIn(const std::string& path) {
  std::set<std::string> names;
  const std::string command = "ls -A '" + path + "'";
  FILE* ls = ::popen(command.c_str(), "r");
  if (ls == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, ls) != nullptr) {
    std::string name = line;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  (void)::pclose(ls);
  return names;
}

// Whether `path` holds the access list attribute.
bool HasAccessList(const std::string& path) {
  return ::lgetxattr(path.c_str(), platform::kAccessListAttribute, nullptr, 0) >= 0;
}

// A default access list for a directory: what every new file in it gets. The user 1234 may
// read and write; the owner's, group's and others' entries follow the mode a file is made with.
std::string DefaultListGivingUser1234() {
  std::string list("\x02\0\0\0", 4);
  const auto entry = [&](unsigned tag, unsigned permissions, std::uint32_t id) {
    testing::AppendAccessListEntry(&list, tag, permissions, id);
  };
  entry(0x01, 6, ~0u);
  entry(0x02, 6, 1234);
  entry(0x04, 4, ~0u);
  entry(0x10, 6, ~0u);
  entry(0x20, 0, ~0u);
  return list;
}

TEST(Exposure, ABackupCopyOnAStickThatShowsEveryFile0777IsRefusedBeforeAByteIsInIt) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "mounts exFAT through FUSE: natively only";
  // exfat-fuse, mounted by root, lets every user in (allow_other) and shows every file 0777
  // whatever fchmod asked. A copy of a private file there would be everybody's.
  testing::ScratchDirectory scratch;
  MountedImage image("exfat", scratch);
  if (!testing::MountedForTest(image)) return;
  const std::string stick = image.path();
  const struct {
    unsigned mode;
    bool refused;
  } cases[] = {{0600, true}, {0644, true}, {0640, true}, {0666, false}, {0777, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("a data file of mode 0" + std::to_string(c.mode >> 6) +
                 std::to_string(c.mode >> 3 & 7) + std::to_string(c.mode & 7) + " on the disk");
    testing::ScratchDirectory disk;
    disk.Write("data.ov", Sample(), c.mode);
    ASSERT_EQ(::chmod(disk.PathOf("data.ov").c_str(), c.mode), 0);
    ToolOptions options;
    options.workingDirectory = stick;
    const std::vector<std::string> arguments = {disk.PathOf("data.ov")};
    ToolRun run;
    std::string log;
    if (testing::CanTrace()) {
      const testing::TracedRun traced =
          testing::RunTraced(arguments, options, {"-e", "trace=write,pwrite64"});
      run = traced.run;
      log = traced.log;
    } else {
      run = testing::RunTool(arguments, options);
    }
    if (c.refused) {
      EXPECT_EQ(run.output, kMarks + kRefusedCopy + "Done...\n");
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_TRUE(ReadWhole(disk.PathOf("data.ov")) == Sample());
      EXPECT_EQ(ModeOf(disk.PathOf("data.ov")), c.mode);
      EXPECT_EQ(disk.List(), std::set<std::string>{"data.ov"});
      EXPECT_EQ(NamesIn(stick), std::set<std::string>{});
      // Not one byte went to the stick, not even for a moment.
      if (testing::CanTrace()) {
        EXPECT_FALSE(std::regex_search(log, std::regex("(write|pwrite64)\\(\\d+<" + stick))) << log;
        EXPECT_TRUE(std::regex_search(log, std::regex("write\\(\\d+<" + disk.path()))) << log;
      } else {
        testing::SkipPart("strace cannot run here: the writes are not looked at");
      }
    } else {
      // Everyone may read and write the data file already: the copy gives nobody more.
      EXPECT_EQ(run.output, kMarks + "Done...\n");
      EXPECT_EQ(run.exitStatus, kExitConverted);
      EXPECT_TRUE(ReadWhole(disk.PathOf("data.ov")) == SampleConverted());
      EXPECT_TRUE(ReadWhole(stick + "/$$backup.ov") == Sample());
      ASSERT_EQ(::unlink((stick + "/$$backup.ov").c_str()), 0);
    }
  }
  // A data file on the stick itself showed every user in already, as does its converted file:
  // it converts as on any disk, with no warning of lists (exFAT keeps none to hide).
  ASSERT_EQ(::mkdir((stick + "/W").c_str(), 0700), 0);
  {
    std::ofstream out(stick + "/W/data.ov", std::ios::binary);
    out << Sample();
  }
  ASSERT_EQ(ModeOf(stick + "/W/data.ov"), 0777u) << "exfat-fuse shows another mode";
  ToolOptions onTheStick;
  onTheStick.workingDirectory = stick + "/W";
  const ToolRun run = testing::RunTool({"data.ov"}, onTheStick);
  EXPECT_EQ(run.output, kMarks + "Done...\n");
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_TRUE(ReadWhole(stick + "/W/data.ov") == SampleConverted());
  EXPECT_TRUE(ReadWhole(stick + "/W/$$backup.ov") == Sample());
}

// sshfs to this machine: sftp-server is started directly by a stand-in for ssh, so that no
// sshd and no network are needed. The daemon runs in the foreground as a child of the test,
// with its output going nowhere, and is unmounted, killed and reaped whatever happens.
class SshfsMount {
 public:
  SshfsMount(const testing::ScratchDirectory& scratch, const std::string& server)
      : mountPoint_(scratch.PathOf("sshfs")) {
    scratch.MakeDirectory("sshfs");
    const std::string sftp = "/usr/lib/openssh/sftp-server";
    if (::geteuid() != 0 || !testing::HaveProgram("sshfs") || !testing::HaveProgram(sftp.c_str())) {
      why_ = "needs root, sshfs and openssh-sftp-server";
      return;
    }
    const std::string ssh = scratch.PathOf("ssh-stand-in");
    {
      std::ofstream out(ssh);
      out << "#!/bin/sh\nexec " << sftp << "\n";
    }
    ::chmod(ssh.c_str(), 0755);
    daemon_ = ::fork();
    if (daemon_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string command = "ssh_command=" + ssh;
      const std::string from = "localhost:" + server;
      ::execlp("sshfs", "sshfs", "-f", "-o", command.c_str(), from.c_str(), mountPoint_.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The mount shows in mountinfo once the daemon answers; 20 s at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string mounts = ReadWhole("/proc/self/mountinfo");
      if (mounts.find(" " + mountPoint_ + " ") != std::string::npos &&
          mounts.find("fuse.sshfs") != std::string::npos) {
        mounted_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        why_ = "sshfs ended before it mounted";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "sshfs did not mount within 20 s";
  }
  ~SshfsMount() {
    if (mounted_) (void)::umount2(mountPoint_.c_str(), MNT_DETACH);
    if (daemon_ > 0) {
      // It ends at the unmount, or at SIGTERM; SIGKILL after 5 s, so that no wait is endless.
      ::kill(daemon_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(daemon_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(daemon_, SIGKILL);
          ::waitpid(daemon_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  SshfsMount(const SshfsMount&) = delete;
  SshfsMount& operator=(const SshfsMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  pid_t daemon_ = -1;
  bool mounted_ = false;
  std::string why_;
};

TEST(Exposure, AServersDefaultAccessListThroughSshfsIsWarnedOf) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "mounts sshfs: natively only";
  // The server's directory gives every new file a list that lets user 1234 read and write.
  // Through sshfs the client sees no lists at all, so the run can neither see nor remove the
  // one the server gives the converted file: it converts, and says so.
  testing::ScratchDirectory scratch;
  testing::ScratchDirectory server;
  testing::ScratchDirectory work;
  const std::string list = DefaultListGivingUser1234();
  if (::setxattr(server.path().c_str(), "system.posix_acl_default", list.data(), list.size(), 0) !=
      0) {
    GTEST_SKIP() << "no access lists on the scratch disk: " << std::strerror(errno);
  }
  server.Write("d.ov", Sample(), 0640);
  ASSERT_EQ(::removexattr(server.PathOf("d.ov").c_str(), platform::kAccessListAttribute), 0);
  ASSERT_EQ(::chmod(server.PathOf("d.ov").c_str(), 0640), 0);
  SshfsMount sshfs(scratch, server.path());
  if (!sshfs.mounted()) {
    const char* ci = std::getenv("CI");
    if (::geteuid() == 0 && ci != nullptr && std::string(ci) == "true") FAIL() << sshfs.why();
    GTEST_SKIP() << sshfs.why();
  }
  ToolOptions options;
  options.workingDirectory = work.path();
  const std::string data = sshfs.path() + "/d.ov";
  const ToolRun run = testing::RunTool({data}, options);
  EXPECT_EQ(run.output,
            kMarks + "Warning: the file is converted, but the access control list of \"" + data +
                "\" could not be checked: its file system does not show one, and its "
                "server may have given it one; check it on the server (getfacl)\n"
                "Done...\n");
  EXPECT_EQ(run.exitStatus, kExitConvertedWithWarning);
  EXPECT_TRUE(ReadWhole(server.PathOf("d.ov")) == SampleConverted());
  EXPECT_TRUE(ReadWhole(work.PathOf("$$backup.ov")) == Sample());
  EXPECT_EQ(ModeOf(work.PathOf("$$backup.ov")), 0640u);
  // The warning is not for nothing: on the server, the converted file did get a list.
  EXPECT_TRUE(HasAccessList(server.PathOf("d.ov")));
  EXPECT_EQ(NamesIn(server.path()), std::set<std::string>{"d.ov"});
}

TEST(Exposure, ABackupInAnOverlayWhoseUpperLayerIsHeldInMemoryIsWarnedOf) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "mounts an overlay: natively only";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A live system's root: an overlay whose upper layer, where every new file goes, is a
  // tmpfs. The data file lies on the disk; the backup, made in the overlay, is in memory.
  testing::ScratchDirectory scratch;
  testing::ScratchDirectory disk;
  for (const char* d : {"lower", "memory", "merged"}) scratch.MakeDirectory(d);
  const std::string memory = scratch.PathOf("memory");
  ASSERT_EQ(::mount("tmpfs", memory.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((memory + "/upper").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((memory + "/work").c_str(), 0755), 0);
  const std::string merged = scratch.PathOf("merged");
  const std::string options = "lowerdir=" + scratch.PathOf("lower") + ",upperdir=" + memory +
                              "/upper,workdir=" + memory + "/work";
  if (::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) {
    const int error = errno;
    (void)::umount(memory.c_str());
    FAIL() << "cannot mount an overlay: " << std::strerror(error);
  }
  struct statfs kind {};
  EXPECT_EQ(::statfs(merged.c_str(), &kind), 0);
  EXPECT_EQ(static_cast<unsigned long>(kind.f_type), 0x794c7630UL) << "not an overlay";
  disk.Write("data.ov", Sample());
  ToolOptions run;
  run.workingDirectory = merged;
  const ToolRun result = testing::RunTool({disk.PathOf("data.ov")}, run);
  EXPECT_EQ(result.output, kMarks +
                               "Warning: the backup \"$$backup.ov\" lies on a file system held in "
                               "memory and will not survive a restart; move it to a disk.\n"
                               "Done...\n");
  EXPECT_EQ(result.exitStatus, kExitConvertedWithWarning);
  EXPECT_TRUE(ReadWhole(disk.PathOf("data.ov")) == SampleConverted());
  EXPECT_TRUE(ReadWhole(merged + "/$$backup.ov") == Sample());
  EXPECT_TRUE(ReadWhole(memory + "/upper/$$backup.ov") == Sample());
  EXPECT_EQ(::umount(merged.c_str()), 0);
  EXPECT_EQ(::umount(memory.c_str()), 0);
}

TEST(Exposure, AnotherGroupGetsWhatItsMembersHadAsOthers) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "runs the tool through setpriv: natively only";
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  if (!testing::HaveProgram("setpriv")) GTEST_SKIP() << "needs setpriv (util-linux)";
  // Root's file in nobody's directory, converted by nobody: the new files are nobody's, of
  // nobody's group. That group gets the original's bits for others, which its members had
  // as others already; only where root's group had more is anybody told of a loss.
  const struct {
    unsigned mode;
    unsigned converted;
    bool warned;
  } cases[] = {{0644, 0644, false}, {0666, 0666, false}, {0606, 0666, false}, {0664, 0644, true},
               {0654, 0644, true},  {0604, 0644, false}, {0674, 0644, true}};
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    testing::ScratchDirectory scratch;
    ASSERT_EQ(::chown(scratch.path().c_str(), testing::kNobody, testing::kNoGroup), 0);
    scratch.Write("data.ov", Sample(), c.mode);
    ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(scratch.PathOf("data.ov").c_str(), c.mode), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.executable = tool;
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const ToolRun run = testing::RunTool({"data.ov"}, options);
    // A file that nobody may read and write may be linked (fs.protected_hardlinks): then the
    // backup is the original itself, and only the converted file is new.
    const bool linked = (c.mode & 0006) == 0006;
    std::string warnings;
    for (const char* file : {"data.ov", "$$backup.ov"}) {
      if (!c.warned || (linked && file != "data.ov"s)) continue;
      warnings += "Warning: the file is converted, but \""s + file +
                  "\" could not keep the group of the original; its group permissions were "
                  "narrowed to those of other users\n";
    }
    EXPECT_EQ(run.output, kMarks + warnings + "Done...\n");
    EXPECT_EQ(run.exitStatus, c.warned ? kExitConvertedWithWarning : kExitConverted);
    EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    struct stat converted {};
    ASSERT_EQ(::stat(scratch.PathOf("data.ov").c_str(), &converted), 0);
    EXPECT_EQ(converted.st_uid, testing::kNobody);
    EXPECT_EQ(converted.st_gid, testing::kNoGroup);
    EXPECT_EQ(converted.st_mode & 07777, c.converted);
    EXPECT_EQ(ModeOf(scratch.PathOf("$$backup.ov")), linked ? c.mode : c.converted);
  }
}

TEST(Exposure, BothFormsOfTheEightBitCsiInANameAreShownAsEscapes) {
  // 0x9b is the CSI of a terminal that takes 8-bit controls, U+009B (0xc2 0x9b) that of one
  // in UTF-8 mode: "\x9b" "2J" would clear the screen. Each is shown as its escape.
  testing::ScratchDirectory scratch;
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {{"x\x9b"
                "2J.ov",
                "x\\x9b2J.ov"},
               {"x\xc2\x9b"
                "2J.ov",
                "x\\xc2\\x9b2J.ov"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = testing::RunTool({c.name}, options);
    EXPECT_EQ(run.output, testing::ConsoleText("Cannot open \"" + c.shown +
                                               "\": No such file or directory\nDone...\n"));
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(run.output.find('\x9b'), std::string::npos);
  }
}

TEST(Exposure, AnInheritedAccessListThatCannotBeRemovedStopsTheRun) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The directory gives every new file a list that lets user 1234 in; the data file (0640, no
  // list) does not. Where that list cannot be looked at or taken off the converted file, the
  // run stops before a byte is in it: user 1234 must not read what the original kept from it.
  const struct {
    const char* why;
    const char* injection;  // Empty: nothing fails.
  } cases[] = {
      {"nothing fails", ""},
      {"the removal fails", "inject=fremovexattr:error=EIO:when=1"},
      {"the look at the new file's attributes fails", "inject=flistxattr:error=EIO:when=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    const std::string list = DefaultListGivingUser1234();
    if (::setxattr(scratch.path().c_str(), "system.posix_acl_default", list.data(), list.size(),
                   0) != 0) {
      GTEST_SKIP() << "no access lists on the scratch disk: " << std::strerror(errno);
    }
    scratch.Write("data.ov", Sample(), 0640);
    ASSERT_EQ(::removexattr(scratch.PathOf("data.ov").c_str(), platform::kAccessListAttribute), 0);
    ASSERT_EQ(::chmod(scratch.PathOf("data.ov").c_str(), 0640), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    std::vector<std::string> strace = {"-e", "trace=flistxattr,fremovexattr"};
    if (*c.injection != '\0') strace.insert(strace.end(), {"-e", c.injection});
    const testing::TracedRun traced = testing::RunTraced({"data.ov"}, options, strace);
    if (*c.injection == '\0') {
      EXPECT_EQ(traced.run.output, kMarks + "Done...\n");
      EXPECT_EQ(traced.run.exitStatus, kExitConverted);
      EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
      EXPECT_FALSE(HasAccessList(scratch.PathOf("data.ov")));
      EXPECT_EQ(ModeOf(scratch.PathOf("data.ov")), 0640u);
      EXPECT_NE(traced.log.find("fremovexattr("), std::string::npos) << traced.log;
      continue;
    }
    const std::vector<std::string> injected = testing::InjectedCalls(traced.log);
    ASSERT_EQ(injected.size(), 1u) << traced.log;
    EXPECT_TRUE(std::regex_search(injected[0],
                                  std::regex("<[^>]*/" + testing::TemporaryNamePattern() + ">")))
        << injected[0];
    EXPECT_TRUE(std::regex_match(
        traced.run.output,
        std::regex("Cannot set the permissions of the converted file \"" +
                   testing::TemporaryNamePattern() + "\": Input/output error\nDone...\n")))
        << traced.run.output;
    EXPECT_EQ(traced.run.exitStatus, kExitNotConverted);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == Sample());
  }
}

}  // namespace
}  // namespace orvane::converter
