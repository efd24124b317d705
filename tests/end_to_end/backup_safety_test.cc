// The real executable never loses the backup without a fault: two runs at once, other spellings of
// its name, another user's file, access rights beyond the mode, standard streams into the data
// file, a backup held in memory.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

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
using testing::MountedImage;
using testing::RunTool;
using testing::ToolOptions;
using testing::ToolRun;

using testing::kNobody;
using testing::kNoGroup;
using testing::Sample;
using testing::SampleConverted;

const std::string kMarks = testing::kSampleMarks;

// Waits until `name` appears in `directory`, by a creation, a link or a rename, which
// `watch` (an inotify descriptor watching the directory for them) tells; false after 30 s.
bool WaitForName(int watch, const std::string& directory, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(directory + "/" + name)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    // The events themselves say nothing the name's existence does not: drain them.
    alignas(inotify_event) char events[4096];
    if ((ready.revents & POLLIN) != 0 && ::read(watch, events, sizeof events) < 0) return false;
  }
  return true;
}

// How the first run is held just after its backup got its name: inside that very call, as a
// slow disk would hold it, or stopped (SIGSTOP, as Ctrl-Z does); in both, until the second
// run is over.
enum class Held { kSlow, kStopped };

void PrintTo(Held held, std::ostream* out) { *out << (held == Held::kSlow ? "slow" : "stopped"); }

// Where the data file lies: on a disk, where the backup is a hard link, or on exFAT, where
// it is the rename of a synced copy onto the empty file that claimed the backup's name.
struct Place {
  const char* kind;
  const char* namingCall;
};

const Place kPlaces[] = {{"disk", "linkat"}, {"exfat", "rename"}};

class ASecondRunWhileTheFirstHoldsItsFreshBackup
    : public ::testing::TestWithParam<std::tuple<Held, std::size_t>> {};

TEST_P(ASecondRunWhileTheFirstHoldsItsFreshBackup, ChangesNothing) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The second run, started while the first is held, must not take that backup for a killed
  // run's and convert: the first run would then find the data file changed and take its
  // backup back, the only original.
  const Held held = std::get<0>(GetParam());
  const Place& place = kPlaces[std::get<1>(GetParam())];
  const struct {
    const char* from;  // The second run's working directory, below the data file's.
    const char* name;
    const char* reason;
  } seconds[] = {
      {"", "data.ov", "another conversion is running in this directory"},
      {"other", "../data.ov", "another conversion of it is running"},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(std::string(place.kind) + ", second run as " + second.name);
    testing::ScratchDirectory scratch;
    std::unique_ptr<MountedImage> image;
    if (std::string(place.kind) == "disk") {
      scratch.MakeDirectory("disk");
    } else {
      image = std::make_unique<MountedImage>(place.kind, scratch);
      if (!testing::MountedForTest(*image)) return;
    }
    const std::string root = scratch.PathOf(place.kind);
    const std::string at = std::string(place.kind) + "/";
    scratch.Write(at + "data.ov", Sample());
    scratch.MakeDirectory(at + "other");
    testing::ScratchDirectory logs;

    // strace runs beside the tool (-D), not as its parent: the tool is the test's own child,
    // and ending strace lets it go on from the held call as if the call had been slow. The
    // delay is only a bound, in case the test cannot end it.
    ToolOptions first;
    first.workingDirectory = root;
    first.wrapper = {
        "strace",
        "-D",
        "-qq",
        "-f",
        "-o",
        logs.PathOf("strace.log"),
        "-e",
        std::string("trace=") + place.namingCall,
        "-e",
        std::string("inject=") + place.namingCall +
            (held == Held::kStopped ? ":signal=SIGSTOP:when=1" : ":delay_exit=60000000:when=1")};
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, root.c_str(), IN_CREATE | IN_MOVED_TO), 0)
        << std::strerror(errno);
    testing::RunningTool running = testing::StartTool({"data.ov"}, first);
    const bool named = WaitForName(watch, root, "$$backup.ov");
    ::close(watch);
    ASSERT_TRUE(named);

    ToolOptions other;
    other.workingDirectory = root + "/" + second.from;
    const ToolRun refused = RunTool({second.name}, other);
    // Through FUSE each spelling of a directory has an identity of its own, so the lock is
    // on the file system's root, which every spelling leads up to.
    const std::string reason =
        image ? "another conversion is running on this file system" : second.reason;
    EXPECT_EQ(refused.output, "Cannot convert \""s + second.name + "\": " + reason + "\nDone...\n");
    EXPECT_EQ(refused.exitStatus, kExitNotConverted);

    const auto tool = static_cast<pid_t>(running.process);
    if (held == Held::kStopped) {
      // It goes on when it is told to, as after `fg`.
      ASSERT_EQ(::kill(tool, SIGCONT), 0);
    } else {
      // Its tracer ends, and with it the hold: the call returns, and the tool goes on.
      std::ifstream status("/proc/" + std::to_string(tool) + "/status");
      pid_t tracer = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0)
          tracer = static_cast<pid_t>(std::stol(line.substr(10)));
      }
      ASSERT_GT(tracer, 0);
      ASSERT_EQ(::kill(tracer, SIGKILL), 0);
    }
    const ToolRun finished = testing::FinishTool(running);
    EXPECT_EQ(finished.output, kMarks + "Done...\n");
    EXPECT_EQ(finished.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.Read(at + "data.ov"), SampleConverted());
    EXPECT_EQ(scratch.Read(at + "$$backup.ov"), Sample());
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      names.insert(std::filesystem::relative(entry.path(), root).string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"data.ov", "$$backup.ov", "other"}));
  }
}

INSTANTIATE_TEST_SUITE_P(BackupSafety, ASecondRunWhileTheFirstHoldsItsFreshBackup,
                         ::testing::Combine(::testing::Values(Held::kSlow, Held::kStopped),
                                            ::testing::Range<std::size_t>(0, std::size(kPlaces))),
                         [](const ::testing::TestParamInfo<std::tuple<Held, std::size_t>>& held) {
                           return std::string(kPlaces[std::get<1>(held.param)].kind) +
                                  (std::get<0>(held.param) == Held::kStopped ? "_stopped"
                                                                             : "_slow");
                         });

TEST(BackupSafety, AnotherSpellingOfTheBackupsOwnEntryIsRefusedOnFileSystemsThatIgnoreCase) {
  // exFAT and FAT through FUSE answer to every case of a name and give each spelling its own
  // inode number: the backup's own entry then looks like another file with the same bytes.
  for (const char* kind : {"exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch);
    if (!testing::MountedForTest(image)) return;
    const std::string dir = std::string(kind) + "/Dir";
    scratch.MakeDirectory(dir);
    // Written plainly: fusefat refuses the mode that a scratch file is given.
    std::ofstream(scratch.PathOf(dir + "/$$backup.ov"), std::ios::binary) << Sample();
    for (const char* name : {"$$BACKUP.OV", "./$$Backup.Ov", "../DIR/$$backup.ov"}) {
      SCOPED_TRACE(name);
      ToolOptions options;
      options.workingDirectory = scratch.PathOf(dir);
      const ToolRun run = RunTool({name}, options);
      EXPECT_TRUE(std::regex_match(
          run.output, std::regex("Cannot create the backup \"\\$\\$backup\\.ov\": "
                                 "(it is the data file itself|File exists)\nDone\\.\\.\\.\n")))
          << run.output;
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_EQ(scratch.List().count(dir + "/$$backup.ov"), 1u);
      EXPECT_EQ(scratch.Read(dir + "/$$backup.ov"), Sample());
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.PathOf(dir)),
                              std::filesystem::directory_iterator()),
                1);
    }
  }
}

TEST(BackupSafety, AByteIdenticalBackupIsKeptOnlyWhenItIsTheUsersOwnAndGrantsNoMore) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // In a directory that everybody may write to, with the sticky bit (as /tmp), another user
  // can plant a copy of your data file under the backup's name and later remove it.
  const struct {
    const char* why;
    uid_t owner;
    gid_t group;
    unsigned mode;
    bool accessList;  // The planted file lets the user nobody write through an access list.
    bool kept;
  } cases[] = {
      {"another user's", 0, kNoGroup, 0644, false, false},
      {"own, but the group may write it", kNobody, kNoGroup, 0664, false, false},
      {"own, but with an access list", kNobody, kNoGroup, 0644, true, false},
      {"own, but another group's, which may read it", kNobody, 0, 0644, false, false},
      {"own, as the tool makes it", kNobody, kNoGroup, 0644, false, true},
  };
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 01777), 0);
    scratch.Write("data.ov", Sample(), 0644);
    ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), kNobody, kNoGroup), 0);
    scratch.Write("$$backup.ov", Sample(), c.mode);
    ASSERT_EQ(::chown(scratch.PathOf("$$backup.ov").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(scratch.PathOf("$$backup.ov").c_str(), c.mode), 0);
    if (c.accessList) {
      const std::string list = testing::AccessListBytes();
      if (::setxattr(scratch.PathOf("$$backup.ov").c_str(), "system.posix_acl_access", list.data(),
                     list.size(), 0) != 0) {
        testing::SkipPart("no access lists here: "s + std::strerror(errno));
        continue;
      }
      // The list's mask shows as the group's bits: the mode stays as the data file's.
      ASSERT_EQ(::chmod(scratch.PathOf("$$backup.ov").c_str(), c.mode), 0);
    }
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = testing::BecomeNobody;
    options.executable = tool;
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(scratch.Read("$$backup.ov"), Sample());
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    if (c.kept) {
      EXPECT_EQ(run.output, kMarks + "Done...\n");
      EXPECT_EQ(run.exitStatus, kExitConverted);
      EXPECT_EQ(scratch.Read("data.ov"), SampleConverted());
    } else {
      EXPECT_EQ(run.output, "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_EQ(scratch.Read("data.ov"), Sample());
    }
  }
}

// The attributes of `path` that a test set, by name.
std::map<std::string, std::string> AttributesOf(const std::string& path) {
  std::map<std::string, std::string> found;
  for (const char* name : {"user.note", "system.posix_acl_access"}) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), name, value, sizeof value);
    if (n >= 0) found[name] = std::string(value, static_cast<std::size_t>(n));
  }
  return found;
}

TEST(BackupSafety, AccessListsAndAttributesGoWithTheConvertedFileAndTheBackupCopy) {
  // The converted file and the backup copy carry exactly the original's attributes and list.
  // A directory's default access list gives every file made in it a list of its own, here one
  // that lets the user nobody read and write: never kept, where the original has none or
  // another.
  const std::map<std::string, std::string> attributes = {
      {"user.note", "kept\0whole\xff"s}, {"system.posix_acl_access", testing::AccessListBytes()}};
  const std::map<std::string, std::string> ownList = {
      {"system.posix_acl_access", testing::AccessListBytes(6)}};
  const std::map<std::string, std::string> none;
  const std::string inherited = testing::AccessListBytes();
  const struct {
    const char* why;
    bool dataOnTmpfs;  // The data file on another file system: the backup is a copy.
    const std::map<std::string, std::string>* original;
    bool defaultList;  // The directories where the new files are made have a default list.
  } cases[] = {
      {"second name", false, &attributes, false},
      {"copy on another file system", true, &attributes, false},
      {"second name, a default list, none of its own", false, &none, true},
      {"copy, a default list, none of its own", true, &none, true},
      {"second name, a default list, one of its own", false, &ownList, true},
      {"copy, a default list, one of its own", true, &ownList, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    std::unique_ptr<MountedImage> tmpfs;
    std::string data = "data.ov";
    if (c.dataOnTmpfs) {
      tmpfs = std::make_unique<MountedImage>("tmpfs", scratch);
      if (!testing::MountedForTest(*tmpfs)) GTEST_SKIP() << tmpfs->why();
      data = "tmpfs/data.ov";
    }
    scratch.Write(data, Sample(), c.original->empty() ? 0640 : 0644);
    for (const auto& [name, value] : *c.original) {
      if (::setxattr(scratch.PathOf(data).c_str(), name.c_str(), value.data(), value.size(), 0) !=
          0) {
        GTEST_SKIP() << "no attributes or access lists here: " << std::strerror(errno);
      }
    }
    // The default list goes on the directories after the data file is there, so that only
    // the tool's new files inherit it.
    for (const std::string& directory :
         {scratch.path(), c.dataOnTmpfs ? scratch.PathOf("tmpfs") : scratch.path()}) {
      if (c.defaultList && ::setxattr(directory.c_str(), "system.posix_acl_default",
                                      inherited.data(), inherited.size(), 0) != 0) {
        GTEST_SKIP() << "no default access lists here: " << std::strerror(errno);
      }
    }
    ASSERT_EQ(AttributesOf(scratch.PathOf(data)), *c.original);
    struct stat before {};
    ASSERT_EQ(::stat(scratch.PathOf(data).c_str(), &before), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = RunTool({data}, options);
    EXPECT_EQ(run.output, kMarks + "Done...\n");
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.Read(data), SampleConverted());
    EXPECT_EQ(scratch.Read("$$backup.ov"), Sample());
    for (const std::string& name : {data, "$$backup.ov"s}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(AttributesOf(scratch.PathOf(name)), *c.original);
      struct stat after {};
      ASSERT_EQ(::stat(scratch.PathOf(name).c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    }
    struct stat backup {};
    ASSERT_EQ(::stat(scratch.PathOf("$$backup.ov").c_str(), &backup), 0);
    EXPECT_EQ(backup.st_ino == before.st_ino, !c.dataOnTmpfs);
  }
}

TEST(BackupSafety, OwnerGroupAndEveryModeBitStayOnTheConvertedFileAndTheBackupCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
  const struct {
    const char* why;
    uid_t owner;
    gid_t group;
    unsigned mode;
  } files[] = {
      {"root's, another group's, setgid", 0, 100, 02664},
      {"another user's, sticky", kNobody, kNoGroup, 01644},
      {"another user's, setuid", kNobody, 0, 04750},
      {"private", 0, 0, 0600},
  };
  for (const bool copy : {false, true}) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(f.why) + (copy ? ", copy on another file system" : ", second name"));
      testing::ScratchDirectory scratch;
      std::unique_ptr<MountedImage> tmpfs;
      std::string data = "data.ov";
      if (copy) {
        tmpfs = std::make_unique<MountedImage>("tmpfs", scratch);
        if (!testing::MountedForTest(*tmpfs)) return;
        data = "tmpfs/data.ov";
      }
      scratch.Write(data, Sample());
      ASSERT_EQ(::chown(scratch.PathOf(data).c_str(), f.owner, f.group), 0);
      ASSERT_EQ(::chmod(scratch.PathOf(data).c_str(), f.mode), 0);
      ToolOptions options;
      options.workingDirectory = scratch.path();
      const ToolRun run = RunTool({data}, options);
      EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
      EXPECT_EQ(scratch.Read(data), SampleConverted());
      EXPECT_EQ(scratch.Read("$$backup.ov"), Sample());
      for (const std::string& name : {data, "$$backup.ov"s}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat(scratch.PathOf(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, f.owner);
        EXPECT_EQ(st.st_gid, f.group);
        EXPECT_EQ(st.st_mode & 07777, f.mode);
      }
    }
  }
}

TEST(BackupSafety, AStandardStreamThatIsTheDataFileOrTheBackupIsRefusedAndWrittenToNever) {
  const struct {
    const char* why;
    int stream;          // Which standard stream is appended to the file.
    const char* target;  // The file it is appended to.
    std::string output;  // What standard output shows.
    std::string error;   // What standard error shows.
  } cases[] = {
      {"output into the data file", 1, "data.ov", "",
       "Cannot convert \"data.ov\": standard output is the data file itself\n"},
      {"output into the backup", 1, "$$backup.ov", "",
       "Cannot convert \"data.ov\": standard output is the backup \"$$backup.ov\"\n"},
      {"error into the data file", 2, "data.ov",
       "Cannot convert \"data.ov\": standard error is the data file itself\nDone...\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    scratch.Write("data.ov", Sample());
    const bool backupThere = std::string(c.target) == "$$backup.ov";
    if (backupThere) scratch.Write("$$backup.ov", "precious"s);
    const std::string target = scratch.PathOf(c.target);
    const std::string errorLog = logs.PathOf("stderr");
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = [&] {
      const int error = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int file = ::open(target.c_str(), O_WRONLY | O_APPEND);
      if (error < 0 || file < 0 || ::dup2(error, 2) < 0 || ::dup2(file, c.stream) < 0) ::_exit(125);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(c.stream == 2 ? "" : logs.Read("stderr"), c.error);
    EXPECT_EQ(scratch.Read("data.ov"), Sample());
    if (backupThere) {
      EXPECT_EQ(scratch.Read("$$backup.ov"), "precious");
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    } else {
      EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    }
  }
}

TEST(BackupSafety, AWorkingDirectoryThatMayBeEnteredButNotReadIsNoReasonToFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // The user nobody may enter and write root's directory, but not read it, so it cannot be
  // opened to be synced: its file system is synced whole instead.
  const struct {
    const char* why;
    const char* name;  // As typed, from the working directory "work".
    const char* data;  // Where the data file lies, from the scratch directory.
    bool syncFails;    // The file system's sync fails (EIO), as a failing disk's would.
  } cases[] = {
      {"the data file in it", "data.ov", "work/data.ov", false},
      {"the data file elsewhere", "../mine/data.ov", "mine/data.ov", false},
      {"the data file in it, its file system's sync failing", "data.ov", "work/data.ov", true},
  };
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    scratch.MakeDirectory("work");
    scratch.MakeDirectory("mine");
    ASSERT_EQ(::chown(scratch.PathOf("mine").c_str(), kNobody, kNoGroup), 0);
    ASSERT_EQ(::chmod(scratch.PathOf("work").c_str(), 0733), 0);
    scratch.Write(c.data, Sample(), 0644);
    ASSERT_EQ(::chown(scratch.PathOf(c.data).c_str(), kNobody, kNoGroup), 0);
    ToolOptions options;
    options.workingDirectory = scratch.PathOf("work");
    options.beforeExec = testing::BecomeNobody;
    options.executable = tool;
    if (c.syncFails) {
      if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
      options.wrapper = {"strace",       "-qq",       "-f",
                         "-o",           "/dev/null", "-e",
                         "trace=syncfs", "-e",        "inject=syncfs:error=EIO:when=1"};
    }
    const ToolRun run = RunTool({c.name}, options);
    std::set<std::string> expected = {"work", "mine", c.data};
    if (c.syncFails) {
      // Told by the sync's own reason, not by the directory's refusal to be opened.
      EXPECT_EQ(run.output,
                kMarks + "Cannot sync the directory \".\": Input/output error\nDone...\n");
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_EQ(scratch.Read(c.data), Sample());
    } else {
      EXPECT_EQ(run.output, kMarks + "Done...\n");
      EXPECT_EQ(run.exitStatus, kExitConverted);
      EXPECT_EQ(scratch.Read(c.data), SampleConverted());
      EXPECT_EQ(scratch.Read("work/$$backup.ov"), Sample());
      expected.insert("work/$$backup.ov");
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
      names.insert(std::filesystem::relative(entry.path(), scratch.path()).string());
    }
    EXPECT_EQ(names, expected);
  }
}

TEST(BackupSafety, ABackupOnAFileSystemHeldInMemoryIsToldOf) {
  // The working directory on a tmpfs (as /tmp on newer systems), the data file on a disk:
  // after a restart the original would exist nowhere.
  testing::ScratchDirectory scratch;
  MountedImage tmpfs("tmpfs", scratch);
  if (!testing::MountedForTest(tmpfs)) return;
  testing::ScratchDirectory disk;
  disk.Write("data.ov", Sample());
  ToolOptions options;
  options.workingDirectory = tmpfs.path();
  const ToolRun run = RunTool({disk.PathOf("data.ov")}, options);
  EXPECT_EQ(run.output, kMarks +
                            "Warning: the backup \"$$backup.ov\" lies on a file system held in "
                            "memory and will not survive a restart; move it to a disk.\nDone...\n");
  EXPECT_EQ(run.exitStatus, kExitConvertedWithWarning);
  EXPECT_EQ(disk.Read("data.ov"), SampleConverted());
  EXPECT_EQ(scratch.Read("tmpfs/$$backup.ov"), Sample());
}

}  // namespace
}  // namespace orvane::converter
