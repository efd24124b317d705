// The real executable's extended attributes and access lists when the host fails them: a read or a
// write that fails stops the run, one that cannot be kept is told and narrows the mode, an
// inherited list gives way to the original's, an unreadable backup is never kept.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "platform/file_system.h"
#include "platform/names.h"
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
using testing::Sample;
using testing::SampleConverted;
using testing::ToolOptions;
using testing::ToolRun;

const std::string kMarks = testing::kSampleMarks;
const std::string kAccessList = platform::kAccessListAttribute;
const std::string kNote = "user.note";
const std::string kNoteValue = "kept\0whole\xff"s;

// Every extended attribute of `path` that a test may set, by name.
std::map<std::string, std::string> AttributesOf(const std::string& path) {
  std::map<std::string, std::string> found;
  for (const std::string& name : {kNote, kAccessList}) {
    char value[256];
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (n >= 0) found[name] = std::string(value, static_cast<std::size_t>(n));
  }
  return found;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Gives `path` an attribute, or says why the host will not.
::testing::AssertionResult Set(const std::string& path, const std::string& name,
                               const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "cannot set " << name << " on " << path << ": " << std::strerror(errno);
}

ToolOptions In(const testing::ScratchDirectory& scratch) {
  ToolOptions options;
  options.workingDirectory = scratch.path();
  return options;
}

// The one call that strace was told to fail, which must be on `file` (a name's last part, or
// a regular expression for one).
void ExpectInjectedOn(const std::string& log, const std::string& call, const std::string& file) {
  const std::vector<std::string> injected = testing::InjectedCalls(log);
  ASSERT_EQ(injected.size(), 1u) << log;
  EXPECT_TRUE(
      std::regex_search(injected[0], std::regex("^" + call + "\\(\\d+<[^>]*/" + file + ">")))
      << injected[0];
}

void ExpectNothingChanged(const testing::ScratchDirectory& scratch) {
  EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  EXPECT_TRUE(scratch.Read("data.ov") == Sample());
}

TEST(TracedTool, TheCallsThatStraceFailedAreFoundWithTheirFiles) {
  // Lines as strace 6 writes them with -f and -y, for process ids of four and of five digits.
  const std::string log =
      "23016 flistxattr(4</tmp/x5/data.ov>, NULL, 0) = 10\n"
      "23016 fgetxattr(4</tmp/x5/data.ov>, \"user.note\", \"hi\", 2) = 2\n"
      "23016 fsetxattr(5</tmp/x5/orvane-upgrade-15OVLP.tmp>, \"user.note\", \"hi\", 2, 0) = -1 EIO "
      "(Input/output error) (INJECTED)\n"
      "7326  linkat(AT_FDCWD, \"/proc/self/fd/4\", AT_FDCWD, \"$$backup.ov\", AT_SYMLINK_FOLLOW) = "
      "-1 EPERM "
      "(Operation not permitted) (INJECTED)\n"
      "7326  link(\"orvane-upgrade-5EA27D.tmp\", \"$$backup.ov\") = 0\n";
  const std::vector<std::string> injected = testing::InjectedCalls(log);
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0].rfind("fsetxattr(5</tmp/x5/orvane-upgrade-15OVLP.tmp>", 0), 0u)
      << injected[0];
  EXPECT_EQ(injected[1].rfind("linkat(AT_FDCWD,", 0), 0u) << injected[1];
  EXPECT_TRUE(std::regex_search(
      injected[0], std::regex("^fsetxattr\\(\\d+<[^>]*/" + testing::TemporaryNamePattern() + ">")));
  EXPECT_FALSE(std::regex_search(injected[0], std::regex("^fsetxattr\\(\\d+<[^>]*/data\\.ov>")));
}

TEST(AttributeFaults, AnAttributeOfTheDataFileThatCannotBeReadStopsTheRun) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The size of the list of names, the list, the size of the one attribute and its value are
  // four calls; a disk that fails any of them must not give a converted file without that
  // attribute. A file system that keeps no attributes at all is another matter: the file has
  // none to keep.
  const struct {
    const char* why;
    const char* injection;
    const char* call;
    bool converts;
  } cases[] = {
      {"the size of the list cannot be read", "inject=flistxattr:error=EIO:when=1", "flistxattr",
       false},
      {"the list cannot be read", "inject=flistxattr:error=EIO:when=2", "flistxattr", false},
      {"the size of a value cannot be read", "inject=fgetxattr:error=EIO:when=1", "fgetxattr",
       false},
      {"a value cannot be read", "inject=fgetxattr:error=EIO:when=2", "fgetxattr", false},
      {"a file system without attributes", "inject=flistxattr:error=EOPNOTSUPP:when=1",
       "flistxattr", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample());
    if (!Set(scratch.PathOf("data.ov"), kNote, kNoteValue))
      GTEST_SKIP() << "no user attributes here";
    const testing::TracedRun traced = testing::RunTraced(
        {"data.ov"}, In(scratch), {"-e", "trace=flistxattr,fgetxattr", "-e", c.injection});
    ExpectInjectedOn(traced.log, c.call, "data\\.ov");
    if (c.converts) {
      EXPECT_EQ(traced.run.output, kMarks + "Done...\n");
      EXPECT_EQ(traced.run.exitStatus, kExitConverted);
      EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
      EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
      continue;
    }
    EXPECT_EQ(traced.run.output, "Cannot read \"data.ov\": Input/output error\nDone...\n");
    EXPECT_EQ(traced.run.exitStatus, kExitNotConverted);
    ExpectNothingChanged(scratch);
    EXPECT_EQ(AttributesOf(scratch.PathOf("data.ov")),
              (std::map<std::string, std::string>{{kNote, kNoteValue}}));
  }
}

TEST(AttributeFaults, AnAttributeThatAFailingOrFullDiskCannotTakeStopsTheRun) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // Unlike a file system that keeps no attributes of a kind, a failing or full disk is a
  // failed step: the converted file, or the backup's copy, would lack what the original has.
  const struct {
    const char* why;
    std::vector<std::string> injections;
    const char* action;
    const char* reason;
  } cases[] = {
      {"the converted file, a failing disk",
       {"-e", "inject=fsetxattr:error=EIO:when=1"},
       "set the permissions of the converted file",
       "Input/output error"},
      {"the converted file, a full disk",
       {"-e", "inject=fsetxattr:error=ENOSPC:when=1"},
       "set the permissions of the converted file",
       "No space left on device"},
      {"the backup's copy, a failing disk",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=fsetxattr:error=EIO:when=2"},
       "write the backup copy",
       "Input/output error"},
      {"the backup's copy, a full disk",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=fsetxattr:error=ENOSPC:when=2"},
       "write the backup copy",
       "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample());
    if (!Set(scratch.PathOf("data.ov"), kNote, kNoteValue))
      GTEST_SKIP() << "no user attributes here";
    std::vector<std::string> strace = {"-e", "trace=fsetxattr,linkat"};
    strace.insert(strace.end(), c.injections.begin(), c.injections.end());
    const testing::TracedRun traced = testing::RunTraced({"data.ov"}, In(scratch), strace);
    const std::vector<std::string> injected = testing::InjectedCalls(traced.log);
    ASSERT_FALSE(injected.empty()) << traced.log;
    EXPECT_TRUE(std::regex_search(
        injected.back(),
        std::regex("^fsetxattr\\(\\d+<[^>]*/" + testing::TemporaryNamePattern() + ">")))
        << injected.back();
    EXPECT_TRUE(std::regex_match(
        traced.run.output,
        std::regex("\nM A A \nM \nM A A A \nCannot " + std::string(c.action) + " \"" +
                   testing::TemporaryNamePattern() + "\": " + c.reason + "\nDone\\.\\.\\.\n")))
        << traced.run.output;
    EXPECT_EQ(traced.run.exitStatus, kExitNotConverted);
    ExpectNothingChanged(scratch);
  }
}

TEST(AttributeFaults, ALostAccessListIsToldAndTheGroupBitsGrantNoMoreThanItDid) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The list lets the owning group read and the user nobody write; its mask, rw-, shows as
  // the group's bits of the mode, 0664. A file that cannot keep the list must not let the
  // whole owning group write: its group bits become the owning group's own, r--.
  const struct {
    const char* why;
    const char* error;
    bool copy;  // The backup is a copy, which cannot keep the list either.
  } cases[] = {
      {"a file system without access lists", "EOPNOTSUPP", false},
      {"not allowed", "EPERM", false},
      {"a backup copy", "EOPNOTSUPP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample(), 0644);
    if (!Set(scratch.PathOf("data.ov"), kAccessList, testing::AccessListBytes(4))) {
      GTEST_SKIP() << "no access lists here";
    }
    ASSERT_EQ(ModeOf(scratch.PathOf("data.ov")), 0664u);
    const ino_t original = InodeOf(scratch.PathOf("data.ov"));
    std::vector<std::string> strace = {"-e", "trace=fsetxattr,linkat", "-e",
                                       "inject=fsetxattr:error="s + c.error};
    if (c.copy) strace.insert(strace.end(), {"-e", "inject=linkat:error=EPERM"});
    const testing::TracedRun traced = testing::RunTraced({"data.ov"}, In(scratch), strace);
    int failedWrites = 0;
    for (const std::string& call : testing::InjectedCalls(traced.log)) {
      if (call.rfind("fsetxattr(", 0) == 0) ++failedWrites;
    }
    EXPECT_EQ(failedWrites, c.copy ? 2 : 1) << traced.log;
    const std::string reason = std::strerror(std::string(c.error) == "EPERM" ? EPERM : EOPNOTSUPP);
    const auto warning = [&](const std::string& file) {
      return "Warning: the file is converted, but \"" + file +
             "\" could not keep the extended attribute \"system.posix_acl_access\": " + reason +
             "; its group permissions were narrowed to those of the owning group\n";
    };
    EXPECT_EQ(traced.run.output,
              kMarks + warning("data.ov") + (c.copy ? warning("$$backup.ov") : "") + "Done...\n");
    EXPECT_EQ(traced.run.exitStatus, kExitConvertedWithWarning);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    EXPECT_EQ(ModeOf(scratch.PathOf("data.ov")), 0644u);
    EXPECT_TRUE(AttributesOf(scratch.PathOf("data.ov")).empty());
    if (c.copy) {
      EXPECT_EQ(ModeOf(scratch.PathOf("$$backup.ov")), 0644u);
      EXPECT_TRUE(AttributesOf(scratch.PathOf("$$backup.ov")).empty());
    } else {
      // The backup is the original itself, list and mode as they were.
      EXPECT_EQ(InodeOf(scratch.PathOf("$$backup.ov")), original);
      EXPECT_EQ(ModeOf(scratch.PathOf("$$backup.ov")), 0664u);
      EXPECT_EQ(AttributesOf(scratch.PathOf("$$backup.ov")),
                (std::map<std::string, std::string>{{kAccessList, testing::AccessListBytes(4)}}));
    }
  }
}

TEST(AttributeFaults, AReadOnlyDataFileKeepsItsAttributesForAnOwnerWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // A user may set an attribute of their own file only while its mode lets them write it:
  // the attributes go to the converted file before its mode, r--r--r--, is set.
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  testing::ScratchDirectory scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 01777), 0);
  scratch.Write("data.ov", Sample(), 0444);
  ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), testing::kNobody, testing::kNoGroup), 0);
  if (!Set(scratch.PathOf("data.ov"), kNote, kNoteValue)) GTEST_SKIP() << "no user attributes here";
  ToolOptions options = In(scratch);
  options.beforeExec = testing::BecomeNobody;
  options.executable = tool;
  const ToolRun run = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(run.output, kMarks + "Done...\n");
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
  EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
  for (const char* name : {"data.ov", "$$backup.ov"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AttributesOf(scratch.PathOf(name)),
              (std::map<std::string, std::string>{{kNote, kNoteValue}}));
    EXPECT_EQ(ModeOf(scratch.PathOf(name)), 0444u);
  }
}

TEST(AttributeFaults, TheOriginalsAccessListReplacesTheOneItsDirectoryGivesANewFile) {
  // The directories' default list gives every new file in them a list of its own, with the
  // group allowed to write; the data file's own list lets the group only read. The converted
  // file, and a backup copy, must carry the data file's list, not the inherited one.
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "a backup copy, the data file on another file system" : "a second name");
    testing::ScratchDirectory scratch;
    std::unique_ptr<testing::MountedImage> tmpfs;
    std::string data = "data.ov";
    if (copy) {
      tmpfs = std::make_unique<testing::MountedImage>("tmpfs", scratch);
      if (!testing::MountedForTest(*tmpfs)) return;
      data = "tmpfs/data.ov";
    }
    for (const std::string& directory :
         {scratch.path(), platform::DirectoryPartOf(scratch.PathOf(data))}) {
      if (!Set(directory, "system.posix_acl_default", testing::AccessListBytes(6))) {
        GTEST_SKIP() << "no default access lists here";
      }
    }
    scratch.Write(data, Sample(), 0644);
    ASSERT_TRUE(Set(scratch.PathOf(data), kAccessList, testing::AccessListBytes(4)));
    ASSERT_EQ(ModeOf(scratch.PathOf(data)), 0664u);
    const ino_t original = InodeOf(scratch.PathOf(data));
    const ToolRun run = testing::RunTool({data}, In(scratch));
    EXPECT_EQ(run.output, kMarks + "Done...\n");
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_TRUE(scratch.Read(data) == SampleConverted());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    EXPECT_EQ(InodeOf(scratch.PathOf("$$backup.ov")) == original, !copy);
    for (const std::string& name : {data, "$$backup.ov"s}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(AttributesOf(scratch.PathOf(name)),
                (std::map<std::string, std::string>{{kAccessList, testing::AccessListBytes(4)}}));
      EXPECT_EQ(ModeOf(scratch.PathOf(name)), 0664u);
    }
  }
}

TEST(AttributeFaults, AnExistingBackupWhoseAccessListCannotBeReadIsNeverKept) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // A copy of the data file, of its owner and mode, under the backup's name, whose access list
  // lets the user nobody read it while the data file lets nobody but its owner in. Kept as
  // the backup, it would hand the original to nobody: a list that cannot be read is no
  // reason to think it has none.
  const struct {
    const char* why;
    const char* injection;  // Null: nothing fails.
    const char* call;
    std::string output;
  } cases[] = {
      {"its list is read", nullptr, nullptr,
       "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n"},
      {"its names cannot be listed", "inject=flistxattr:error=EIO:when=2", "flistxattr",
       "Cannot read the backup \"$$backup.ov\": Input/output error\nDone...\n"},
      // The data file has no attribute to read, so the first value read is the backup's.
      {"its list's size cannot be read", "inject=fgetxattr:error=EIO:when=1", "fgetxattr",
       "Cannot read the backup \"$$backup.ov\": Input/output error\nDone...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample(), 0640);
    scratch.Write("$$backup.ov", Sample(), 0640);
    if (!Set(scratch.PathOf("$$backup.ov"), kAccessList, testing::AccessListBytes(4))) {
      GTEST_SKIP() << "no access lists here";
    }
    // The list's mask becomes r--, the group's bits of the mode: no wider than the data file's.
    ASSERT_EQ(::chmod(scratch.PathOf("$$backup.ov").c_str(), 0640), 0);
    const std::string planted = AttributesOf(scratch.PathOf("$$backup.ov")).at(kAccessList);
    std::vector<std::string> strace = {"-e", "trace=flistxattr,fgetxattr"};
    if (c.injection != nullptr) strace.insert(strace.end(), {"-e", c.injection});
    const testing::TracedRun traced = testing::RunTraced({"data.ov"}, In(scratch), strace);
    if (c.injection != nullptr) {
      ExpectInjectedOn(traced.log, c.call, "\\$\\$backup\\.ov");
    } else {
      EXPECT_TRUE(testing::InjectedCalls(traced.log).empty());
    }
    EXPECT_EQ(traced.run.output, c.output);
    EXPECT_EQ(traced.run.exitStatus, kExitNotConverted);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    EXPECT_TRUE(scratch.Read("data.ov") == Sample());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    EXPECT_EQ(AttributesOf(scratch.PathOf("$$backup.ov")).at(kAccessList), planted);
  }
}

}  // namespace
}  // namespace orvane::converter
