// Two runs of the real executable at once through every view of one file system (another spelling,
// bind mounts, FUSE over FUSE, a root or a directory this user may not read, sshfs, gocryptfs):
// the second is refused and changes nothing.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/held_run.h"
#include "support/host_mounts.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/strace_log.h"
#include "support/traced_tool.h"
#include "support/view_mounts.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ScratchDirectory;
using testing::ToolOptions;
using testing::ToolRun;

// One view of the table: how the file system is laid out, and where each of the two runs
// works, as a user or a container would see it.
struct View {
  const char* name;
  // What the scratch directory needs, as shell commands run by root (mounts included), and
  // the programs they use.
  std::vector<const char*> programs;
  bool asNobody;
  // Relative to the scratch directory: where the data file is first written (as seen by
  // root, beneath every view), the first run's directory and name, the second's.
  const char* dataFile;
  const char* firstDirectory;
  const char* firstName;
  const char* secondDirectory;
  const char* secondName;
  // Another data file of the same bytes that the second run converts, or empty: the second
  // run is then on the first run's data file, spelled its own way.
  const char* secondFile;
  const char* reason;
  // sshfs and gocryptfs give a name a new inode number at each lookup, which the run may take
  // for another program's change: the first run may then end unconverted, changing nothing.
  bool firstMayBeRefused;
  // The call the first run is held at: its first rename, or where it may not get that far,
  // its first link (the backup's second name).
  bool holdAtTheLink = false;
  // The data files lie in another directory than the working directories.
  bool dataElsewhere = false;
};

const char* const kDirectory = "another conversion is running in this directory";
const char* const kFileSystem = "another conversion is running on this file system";

const View kViews[] = {
    {"direct_path",
     {},
     false,
     "disk/data.ov",
     "disk",
     "data.ov",
     "disk",
     "data.ov",
     "",
     kDirectory,
     false},
    {"exfat_another_spelling",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     false,
     "exfat/Data/data.ov",
     "exfat/Data",
     "data.ov",
     "exfat/DATA",
     "DATA.OV",
     "",
     kFileSystem,
     false},
    {"fat32_another_spelling",
     {"mkfs.vfat", "fusefat"},
     false,
     "fat32/Data/data.ov",
     "fat32/Data",
     "data.ov",
     "fat32/data",
     "Data.Ov",
     "",
     kFileSystem,
     false},
    {"exfat_data_file_from_another_file_system",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     false,
     "exfat/Data/data.ov",
     "exfat/Data",
     "data.ov",
     "disk",
     "../exfat/DATA/DATA.OV",
     "",
     kFileSystem,
     false},
    {"exfat_working_directory_another_spelling",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     false,
     "disk/a.ov",
     "exfat/Data",
     "../../disk/a.ov",
     "exfat/DATA",
     "../../disk/b.ov",
     "disk/b.ov",
     kFileSystem,
     false,
     false,
     true},
    {"bind_mount_of_the_root",
     {},
     false,
     "disk/data.ov",
     "disk",
     "data.ov",
     "bind",
     "data.ov",
     "",
     kDirectory,
     false},
    {"exfat_bind_mount_of_the_root",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     false,
     "exfat/Data/data.ov",
     "exfat/Data",
     "data.ov",
     "bind/Data",
     "data.ov",
     "",
     kFileSystem,
     false},
    {"bind_mount_of_a_subdirectory",
     {},
     false,
     "disk/Data/data.ov",
     "disk/Data",
     "data.ov",
     "bind",
     "data.ov",
     "",
     kDirectory,
     false},
    {"exfat_bind_mount_of_a_subdirectory",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
     false,
     "exfat/Data/data.ov",
     "exfat/Data",
     "data.ov",
     "bind",
     "DATA.OV",
     "",
     kFileSystem,
     false},
    {"bindfs_over_exfat",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup", "bindfs"},
     false,
     "exfat/Data/data.ov",
     "view/Data",
     "data.ov",
     "view/DATA",
     "data.ov",
     "",
     kFileSystem,
     false},
    {"unreadable_root",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup", "bindfs"},
     true,
     "top/exfat/Data/data.ov",
     "view/exfat/Data",
     "data.ov",
     "view/exfat/data",
     "DATA.OV",
     "",
     kFileSystem,
     false},
    {"enter_only",
     {},
     true,
     "drop/a.ov",
     "drop",
     "a.ov",
     "drop",
     "b.ov",
     "drop/b.ov",
     kDirectory,
     false},
    {"sshfs",
     {"sshfs", "/usr/lib/openssh/sftp-server"},
     false,
     "server/data.ov",
     "view",
     "data.ov",
     "view",
     "data.ov",
     "",
     kFileSystem,
     true,
     true},
    {"gocryptfs",
     {"gocryptfs"},
     false,
     "plain/data.ov",
     "plain",
     "data.ov",
     "plain",
     "data.ov",
     "",
     kFileSystem,
     true,
     true},
};

// The view's file systems, mounted for as long as this lives, and unmounted in the reverse
// order, also when the test fails.
class Layout {
 public:
  Layout(const View& view, const ScratchDirectory& scratch) : scratch_(scratch) {
    const std::string name = view.name;
    if (name == "direct_path") {
      scratch.MakeDirectory("disk");
    } else if (name == "exfat_another_spelling") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
    } else if (name == "fat32_another_spelling") {
      scratch.MakeDirectory("fat32");
      Run("truncate -s 64M '" + P("fat32.img") + "' && mkfs.vfat -F 32 '" + P("fat32.img") +
              "' >/dev/null && fusefat -o rw+ '" + P("fat32.img") + "' '" + P("fat32") + "'",
          "fat32");
      Run("mkdir '" + P("fat32/Data") + "'");
    } else if (name == "exfat_data_file_from_another_file_system") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
      scratch.MakeDirectory("disk");
    } else if (name == "exfat_working_directory_another_spelling") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
      scratch.MakeDirectory("disk");
    } else if (name == "bind_mount_of_the_root") {
      scratch.MakeDirectory("disk");
      Bind("disk", "bind");
    } else if (name == "exfat_bind_mount_of_the_root") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
      Bind("exfat", "bind");
    } else if (name == "bind_mount_of_a_subdirectory") {
      scratch.MakeDirectory("disk");
      scratch.MakeDirectory("disk/Data");
      Bind("disk/Data", "bind");
    } else if (name == "exfat_bind_mount_of_a_subdirectory") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
      Bind("exfat/Data", "bind");
    } else if (name == "bindfs_over_exfat") {
      Exfat("exfat", "");
      Run("mkdir '" + P("exfat/Data") + "'");
      Bindfs("exfat", "view");
    } else if (name == "unreadable_root") {
      // A tree whose top may be entered but not read, with a stick inside, as another user
      // sees it through a FUSE view.
      scratch.MakeDirectory("top");
      scratch.MakeDirectory("top/exfat");
      Exfat("top/exfat", "uid=65534,gid=65534");
      Run("mkdir '" + P("top/exfat/Data") + "' && chmod 0711 '" + P("top") + "'");
      Bindfs("top", "view");
    } else if (name == "enter_only") {
      // Another user's drop directory, which this user may enter and write to, not read.
      scratch.MakeDirectory("drop");
      Run("chmod 0733 '" + P("drop") + "'");
    } else if (name == "sshfs") {
      // The server is this host's own sftp-server, started directly: no daemon, no network.
      scratch.MakeDirectory("server");
      Mount(testing::MountedView::Kind::kSshfs, "server", "view");
    } else if (name == "gocryptfs") {
      scratch.MakeDirectory("cipher");
      Mount(testing::MountedView::Kind::kGocryptfs, "cipher", "plain");
    }
  }
  ~Layout() {
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo) (*undo)();
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // Empty when every command went through, else the first that did not.
  const std::string& failed() const { return failed_; }

  // Mounts gocryptfs again, so that what is read next is not the attribute cache's stale size
  // of a name just linked (which the run itself must not trust either).
  void Refresh(const View& view) {
    if (std::string(view.name) != "gocryptfs" || !failed_.empty()) return;
    views_.back().reset();
    if (::rmdir(P("plain").c_str()) != 0) {
      failed_ = "cannot make the mount point again";
      return;
    }
    views_.back() = std::make_unique<testing::MountedView>(testing::MountedView::Kind::kGocryptfs,
                                                           P("cipher"), P("plain"));
    if (!views_.back()->mounted()) failed_ = views_.back()->why();
  }

 private:
  std::string P(const std::string& relative) const { return scratch_.PathOf(relative); }

  // Runs `command` with no terminal and nothing of the test's output: a daemon it starts must
  // not keep the test's pipe open. `mountPoint`, when given, is unmounted at the end.
  void Run(const std::string& command, const std::string& mountPoint = "") {
    if (!failed_.empty()) return;
    if (!mountPoint.empty()) Undo("umount -l '" + P(mountPoint) + "'");
    if (std::system(("(" + command + ") </dev/null >/dev/null 2>&1").c_str()) != 0) {
      failed_ = command;
    }
  }
  void Undo(const std::string& command) {
    undo_.push_back(
        [command] { (void)std::system((command + " </dev/null >/dev/null 2>&1").c_str()); });
  }
  // Mounts a view of `from` at the new directory `to` as the other tests' views are mounted;
  // it is unmounted, and its daemon reaped, in its turn at the end.
  void Mount(testing::MountedView::Kind kind, const std::string& from, const std::string& to) {
    if (!failed_.empty()) return;
    views_.push_back(std::make_unique<testing::MountedView>(kind, P(from), P(to)));
    const std::size_t view = views_.size() - 1;
    undo_.push_back([this, view] { views_[view].reset(); });
    if (!views_[view]->mounted()) failed_ = views_[view]->why();
  }
  void Exfat(const std::string& at, const std::string& options) {
    scratch_.MakeDirectory(at);
    const std::string image = P(at + ".img");
    Undo("losetup -d \"$(cat '" + image + ".loop')\"");
    Run("truncate -s 64M '" + image + "' && mkfs.exfat '" + image +
            "' && device=$(losetup -f --show '" + image + "') && echo \"$device\" > '" + image +
            ".loop' && mount.exfat-fuse " + (options.empty() ? "" : "-o " + options + " ") +
            "\"$device\" '" + P(at) + "'",
        at);
  }
  void Bind(const std::string& from, const std::string& to) {
    Mount(testing::MountedView::Kind::kBind, from, to);
  }
  void Bindfs(const std::string& from, const std::string& to) {
    Mount(testing::MountedView::Kind::kBindfs, from, to);
  }

  const ScratchDirectory& scratch_;
  std::vector<std::unique_ptr<testing::MountedView>> views_;
  // What undoes each step that went through, in the order they went; undone in reverse.
  std::vector<std::function<void()>> undo_;
  std::string failed_;
};

std::set<std::string> NamesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Runs the two runs of `view`; with `ownLockDirectory`, the second in a mount namespace of its
// own with an empty /run/lock, as in a container, where the host-wide lock is not shared and
// only the locks on the file system itself can keep it out.
void TwoRunsOn(const View& view, bool ownLockDirectory) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
#if !defined(SYS_rename)
  GTEST_SKIP() << "this host has no rename system call to hold the first run at";
#else
  if (::geteuid() != 0) GTEST_SKIP() << "mounting and running as another user need root";
  const char* ci = std::getenv("CI");
  const bool mustRun = ci != nullptr && std::string(ci) == "true";
  for (const char* program : view.programs) {
    if (testing::HaveProgram(program)) continue;
    if (mustRun) FAIL() << "CI runs as root with the packages installed, yet no " << program;
    GTEST_SKIP() << "needs " << program;
  }
  ScratchDirectory scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  Layout layout(view, scratch);
  if (!layout.failed().empty()) {
    if (mustRun) FAIL() << "cannot set up the view: " << layout.failed();
    GTEST_SKIP() << "cannot set up the view here: " << layout.failed();
  }
  // Written without the scratch directory's own mode, which FAT cannot keep.
  for (const char* file : {view.dataFile, view.secondFile}) {
    if (*file == '\0') continue;
    std::ofstream out(scratch.PathOf(file), std::ios::binary);
    out << testing::Sample();
    out.close();
    ASSERT_TRUE(out) << file;
    // Files that everyone may read and write: a backup copy on an exFAT stick mounted for
    // everyone then grants no more than its data file, and is not refused for that.
    (void)::chmod(scratch.PathOf(file).c_str(), 0666);
  }
  ScratchDirectory bin;
  ToolOptions first;
  ToolOptions second;
  first.workingDirectory = scratch.PathOf(view.firstDirectory);
  second.workingDirectory = scratch.PathOf(view.secondDirectory);
  if (ownLockDirectory) {
    if (!testing::HaveProgram("unshare")) {
      if (mustRun) FAIL() << "CI runs as root with the packages installed, yet no unshare";
      GTEST_SKIP() << "needs unshare";
    }
    second.wrapper = {"unshare",
                      "--mount",
                      "--propagation",
                      "private",
                      "sh",
                      "-c",
                      "mount -t tmpfs none /run/lock && exec \"$0\" \"$@\""};
  }
  if (view.asNobody) {
    for (const char* file : {view.dataFile, view.secondFile}) {
      if (*file == '\0') continue;
      // A stick mounted for nobody shows every file as nobody's, and keeps no owners.
      (void)::chown(scratch.PathOf(file).c_str(), testing::kNobody, testing::kNoGroup);
      struct stat st {};
      ASSERT_EQ(::stat(scratch.PathOf(file).c_str(), &st), 0);
      ASSERT_EQ(st.st_uid, testing::kNobody) << file;
    }
    first.beforeExec = testing::BecomeNobody;
    second.beforeExec = testing::BecomeNobody;
    first.executable = second.executable = testing::ToolCopyForAnyone(bin);
  }

  // The first run is held at its first rename: the backup has its name (a second name, or
  // the claim a copy is renamed onto), or the converted file is about to take the data
  // file's. Every lock it takes is held.
  testing::HeldRun held({view.firstName}, first, view.holdAtTheLink ? "linkat" : "rename",
                        view.holdAtTheLink ? SYS_linkat : SYS_rename);
  ASSERT_TRUE(held.WaitUntilHeld()) << "the first run did not reach the call it is held at";
  const std::string dataDirectory = scratch.PathOf(view.firstDirectory);
  const ToolRun refused = testing::RunTool({view.secondName}, second);
  EXPECT_EQ(refused.output,
            "Cannot convert \""s + view.secondName + "\": " + view.reason + "\nDone...\n");
  EXPECT_EQ(refused.exitStatus, kExitNotConverted);

  const ToolRun finished = held.Finish();
  layout.Refresh(view);
  ASSERT_EQ(layout.failed(), "");
  // Read beneath every view, where a view may keep a stale size or inode.
  const std::string firstFile = view.dataFile;
  std::set<std::string> expected = {"$$backup.ov"};
  if (!view.dataElsewhere) expected.insert(view.firstName);
  if (*view.secondFile != '\0') {
    if (!view.dataElsewhere) {
      expected.insert(std::filesystem::path(view.secondFile).filename().string());
    }
    EXPECT_EQ(scratch.Read(view.secondFile), testing::Sample());
  }
  const bool converted =
      finished.exitStatus == kExitConverted || finished.exitStatus == kExitConvertedWithWarning;
  if (converted || !view.firstMayBeRefused) {
    EXPECT_TRUE(converted) << finished.exitStatus << "\n" << finished.output;
    EXPECT_EQ(scratch.Read(firstFile), testing::SampleConverted());
    EXPECT_EQ(scratch.Read(std::string(view.firstDirectory) + "/$$backup.ov"), testing::Sample());
  } else {
    // Seen on this branch on sshfs and gocryptfs: the first run takes the name's new inode
    // number for another program's change, and changes nothing.
    std::printf("%s: the first run ended unconverted (exit %d), nothing changed\n", view.name,
                finished.exitStatus);
    EXPECT_EQ(finished.exitStatus, kExitNotConverted) << finished.output;
    EXPECT_EQ(scratch.Read(firstFile), testing::Sample());
    expected.erase("$$backup.ov");
  }
  EXPECT_EQ(NamesIn(dataDirectory), expected);
#endif
}

class ASecondRunOnAnyView : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ASecondRunOnAnyView, IsRefusedAndChangesNothing) { TwoRunsOn(kViews[GetParam()], false); }

// The views where the file system's own locks keep two runs apart by themselves: the
// directory's and the data file's on a disk, the root's where names do not identify files.
const char* const kOwnLocksViews[] = {
    "direct_path", "exfat_another_spelling", "fat32_another_spelling",
    "exfat_data_file_from_another_file_system", "exfat_working_directory_another_spelling"};

class ASecondRunWithoutTheHostsLocks : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ASecondRunWithoutTheHostsLocks, IsStillRefusedByTheFileSystemsOwn) {
  for (const View& view : kViews) {
    if (std::string(view.name) == kOwnLocksViews[GetParam()]) return TwoRunsOn(view, true);
  }
  FAIL() << "no view " << kOwnLocksViews[GetParam()];
}

// The data file's host-wide lock is keyed by its inode number, which is the data file's only
// while the run holds the file open: where the backup is a copy, the original goes with the
// rename, and its number may go to a file that another run then finds locked. So the lock goes
// first, then the data file is closed, then its name is replaced; on both ways of making the
// backup, read from the real executable's calls.
TEST(Views, TheDataFilesLockGoesBeforeTheDataFileIsClosedAndItsNameReplaced) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "the backup a copy" : "the backup a second name");
    ScratchDirectory scratch;
    ScratchDirectory logs;
    scratch.Write("data.ov", testing::Sample());
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace",
                       "-qq",
                       "-y",
                       "-o",
                       logs.PathOf("strace.log"),
                       "-e",
                       "trace=openat,close,unlink,rename,linkat"};
    if (copy) options.wrapper.insert(options.wrapper.end(), {"-e", "inject=linkat:error=EPERM"});
    const ToolRun run = testing::RunTool({"data.ov"}, options);
    ASSERT_EQ(run.exitStatus, kExitConverted) << run.output;
    // The lock files in the order they were made: the working directory's, then the data
    // file's. Then where each of the three steps stands among the calls.
    std::vector<std::string> locks;
    std::size_t lockGone = 0, dataClosed = 0, replaced = 0;
    const std::vector<std::string> calls = testing::StraceCalls(logs.Read("strace.log"));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const std::string& call = calls[i];
      const std::size_t at = call.find("\"/run/lock/");
      if (call.rfind("openat(", 0) == 0 && at != std::string::npos &&
          call.find(") = -1") == std::string::npos) {
        locks.push_back(call.substr(at + 1, call.find('"', at + 1) - at - 1));
      }
      if (locks.size() == 2 && call == "unlink(\"" + locks[1] + "\") = 0") lockGone = i;
      if (call.rfind("close(", 0) == 0 && call.find("/data.ov>)") != std::string::npos) {
        dataClosed = i;
      }
      if (call.rfind("rename(", 0) == 0 && call.find("\"data.ov\") = 0") != std::string::npos) {
        replaced = i;
      }
    }
    ASSERT_EQ(locks.size(), 2u) << logs.Read("strace.log");
    EXPECT_NE(lockGone, 0u) << logs.Read("strace.log");
    EXPECT_LT(lockGone, dataClosed) << logs.Read("strace.log");
    EXPECT_LT(dataClosed, replaced) << logs.Read("strace.log");
    EXPECT_EQ(scratch.Read("data.ov"), testing::SampleConverted());
  }
}

// A run on a.ov killed once its backup is a second name of a.ov leaves $$backup.ov with b.ov's
// bytes too, where the two files are alike: a run on b.ov must not keep it, since every write
// into a.ov changes it. Once b.ov is converted, its original would be lost with such a write.
TEST(Views, AKilledRunsSecondNameOfAnotherFileIsNoBackupOfAFileWithTheSameBytes) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  ScratchDirectory scratch;
  scratch.Write("a.ov", testing::Sample());
  scratch.Write("b.ov", testing::Sample());
  ToolOptions killed;
  killed.workingDirectory = scratch.path();
  killed.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=fsync:signal=SIGKILL:when=1"};
  (void)testing::RunTool({"a.ov"}, killed);
  struct stat a {};
  struct stat backup {};
  ASSERT_EQ(::stat(scratch.PathOf("a.ov").c_str(), &a), 0);
  ASSERT_EQ(::stat(scratch.PathOf("$$backup.ov").c_str(), &backup), 0)
      << "the killed run left no backup";
  ASSERT_EQ(a.st_ino, backup.st_ino) << "the killed run's backup is no second name of a.ov";
  ToolOptions options;
  options.workingDirectory = scratch.path();
  const ToolRun run = testing::RunTool({"b.ov"}, options);
  EXPECT_EQ(run.output, "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_EQ(scratch.Read("b.ov"), testing::Sample());
  EXPECT_EQ(scratch.Read("a.ov"), testing::Sample());
  EXPECT_EQ(scratch.Read("$$backup.ov"), testing::Sample());
}

// A killed run's complete copy under the backup's name is kept only where the locks prove that
// no other run is alive: not through a FUSE view of files that a run beneath it, or on the
// server, may be converting without any lock this one could see.
TEST(Views, AKilledRunsBackupIsKeptOnlyWhereNoViewHidesAnotherRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!testing::RunsNatively()) GTEST_SKIP() << "FUSE daemons do not run under the emulator";
  const char* ci = std::getenv("CI");
  const bool mustRun = ci != nullptr && std::string(ci) == "true";
  const struct {
    const char* view;
    bool kept;
  } cases[] = {
      {"direct_path", true},
      {"exfat_another_spelling", true},
      {"bindfs_over_exfat", false},
      {"sshfs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    const View* found = nullptr;
    for (const View& view : kViews) {
      if (std::string(view.name) == c.view) found = &view;
    }
    ASSERT_NE(found, nullptr);
    const View& view = *found;
    bool missing = false;
    for (const char* program : view.programs) {
      if (testing::HaveProgram(program)) continue;
      if (mustRun)
        ADD_FAILURE() << "CI runs as root with the packages installed, yet no " << program;
      testing::SkipPart(std::string("needs ") + program);
      missing = true;
    }
    if (missing) continue;
    ScratchDirectory scratch;
    Layout layout(view, scratch);
    if (!layout.failed().empty()) {
      if (mustRun) ADD_FAILURE() << "cannot set up the view: " << layout.failed();
      testing::SkipPart("cannot set up the view here: " + layout.failed());
      continue;
    }
    const std::string beneath = std::filesystem::path(view.dataFile).parent_path().string();
    for (const std::string name : {"data.ov", "$$backup.ov"}) {
      std::ofstream out(scratch.PathOf(beneath + "/" + name), std::ios::binary);
      out << testing::Sample();
      out.close();
      ASSERT_TRUE(out) << name;
    }
    ToolOptions options;
    options.workingDirectory = scratch.PathOf(view.firstDirectory);
    const ToolRun run = testing::RunTool({"data.ov"}, options);
    if (c.kept) {
      EXPECT_TRUE(run.exitStatus == kExitConverted || run.exitStatus == kExitConvertedWithWarning)
          << run.exitStatus << "\n"
          << run.output;
      EXPECT_EQ(scratch.Read(view.dataFile), testing::SampleConverted());
    } else {
      EXPECT_EQ(run.output, "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_EQ(scratch.Read(view.dataFile), testing::Sample());
    }
    EXPECT_EQ(scratch.Read(beneath + "/$$backup.ov"), testing::Sample());
    EXPECT_EQ(NamesIn(scratch.PathOf(beneath)), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Views, ASecondRunWithoutTheHostsLocks,
                         ::testing::Range<std::size_t>(0, std::size(kOwnLocksViews)),
                         [](const ::testing::TestParamInfo<std::size_t>& view) {
                           return std::string(kOwnLocksViews[view.param]);
                         });

INSTANTIATE_TEST_SUITE_P(Views, ASecondRunOnAnyView,
                         ::testing::Range<std::size_t>(0, std::size(kViews)),
                         [](const ::testing::TestParamInfo<std::size_t>& view) {
                           return std::string(kViews[view.param].name);
                         });

}  // namespace
}  // namespace orvane::converter
