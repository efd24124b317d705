// Power cuts and the attributes of the real executable's new files: every state a cut may leave
// shows the converted file and a backup copy with the original's mode, owner and access list,
// since each is set before the sync that makes the file's name durable.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "platform/access_list.h"
#include "support/crash_model.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

TEST(PowerCuts, EveryAttributeOfANewFileIsDurableBeforeItsName) {
  if (!CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  if (::geteuid() != 0) GTEST_SKIP() << "giving the data file another owner needs root";
  const struct {
    const char* why;
    std::vector<std::string> injections;
    bool ownList;      // The data file has an access list of its own.
    bool defaultList;  // Its directory gives every new file one.
  } ways[] = {
      {"a second name, a list of its own", {}, true, false},
      {"a copy, a list of its own", {"-e", "inject=linkat:error=EPERM"}, true, false},
      {"a copy, a list of its own in a directory with a default list",
       {"-e", "inject=linkat:error=EPERM"},
       true,
       true},
      {"a copy, no list in a directory with a default list",
       {"-e", "inject=linkat:error=EPERM"},
       false,
       true},
      {"a copy named by a check, no list",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=renameat2:error=ENOSYS"},
       false,
       false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.why);
    ScratchDirectory scratch;
    ScratchDirectory logs;
    if (way.defaultList) {
      const std::string list = AccessListBytes(4);
      if (::setxattr(scratch.path().c_str(), "system.posix_acl_default", list.data(), list.size(),
                     0) != 0) {
        GTEST_SKIP() << "no access lists on the scratch disk: " << std::strerror(errno);
      }
    }
    scratch.Write("data.ov", Sample(), 0640);
    const std::string data = scratch.PathOf("data.ov");
    (void)::removexattr(data.c_str(), platform::kAccessListAttribute);
    ASSERT_EQ(::chown(data.c_str(), 1234, 4321), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0640), 0);
    if (way.ownList) {
      const std::string list = AccessListBytes(4);
      ASSERT_EQ(
          ::setxattr(data.c_str(), platform::kAccessListAttribute, list.data(), list.size(), 0), 0)
          << std::strerror(errno);
    }
    struct stat before {};
    ASSERT_EQ(::stat(data.c_str(), &before), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace", "-f", "-o", logs.PathOf("strace.log")};
    const std::vector<std::string> trace = CrashModelTraceOptions();
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    options.wrapper.insert(options.wrapper.end(), way.injections.begin(), way.injections.end());
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.output, std::string(kSampleMarks) + "Done...\n");
    EXPECT_EQ(run.exitStatus, converter::kExitConverted);
    EXPECT_TRUE(scratch.Read("data.ov") == SampleConverted());
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Sample());
    const std::string log = logs.Read("strace.log");
    CrashModelFiles files;
    files.workingDirectory = scratch.path();
    files.dataFile = data;
    files.backup = scratch.PathOf("$$backup.ov");
    files.originalSize = Sample().size();
    files.convertedSize = SampleConverted().size();
    files.mode = before.st_mode & 07777;
    files.owner = "1234:4321";
    files.creator = "0:0";
    files.listInherited = way.defaultList;
    // The model must have something to check: the owner given, and the list read or removed.
    EXPECT_NE(log.find("fchown("), std::string::npos) << log;
    if (way.ownList) {
      EXPECT_NE(log.find("fsetxattr("), std::string::npos) << log;
    }
    if (way.defaultList && !way.ownList) {
      EXPECT_NE(log.find("fremovexattr("), std::string::npos) << log;
    }
    EXPECT_EQ(CheckEveryPowerCut(log, files), std::vector<std::string>{});
    EXPECT_EQ(NamesNotDurableAtTheEnd(log, files), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvane::testing
