// Real faults of the host, no seam: a file size limit, a full disk, and the executable killed
// mid-write.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "converter/buffered_io.h"
#include "converter/command_line.h"
#include "converter/direct_writer.h"
#include "platform/file_system.h"
#include "support/crash_model.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/strace_log.h"
#include "support/temporary_names.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::HaveProgram;
using testing::kStraceWorks;
using testing::MountedImage;
using testing::RunTool;
using testing::ToolOptions;
using testing::ToolRun;

// A little over 2 MiB converted, so that the output takes several buffer writes.
const std::string& Original() {
  static const std::string file = [] {
    testing::GroupWithItems group;
    group.group = {"limit"s, ""s, 5500, 1, 2, 3};
    for (int i = 0; i < 5500; ++i) {
      group.items.push_back(
          {"i" + std::to_string(i), "x\0y"s, std::string(90, 'z'), "w"s, i, i, i, i});
    }
    return testing::DataFile099({group});
  }();
  return file;
}

const std::string& Converted() {
  static const std::string file = testing::ConvertReference(Original()).output;
  return file;
}

// Over 16 MiB, the size from which the converted file is written past the cache in chunks
// (of 8 MiB as shipped): some 23 MB once converted, so two chunks and a tail.
const std::string& LargeOriginal() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 600; ++g) {
      testing::GroupWithItems group;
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The end of what a run printed, for a failure's message.
std::string Tail(const std::string& output) {
  return output.substr(output.size() > 300 ? output.size() - 300 : 0);
}

// The names in `scratch` other than the data file, the backup and converted-file leftovers.
std::set<std::string> Strays(const testing::ScratchDirectory& scratch, int* leftovers) {
  std::set<std::string> names = scratch.List();
  names.erase("data.ov");
  names.erase("$$backup.ov");
  *leftovers = 0;
  for (auto it = names.begin(); it != names.end();) {
    if (testing::IsTemporaryName(*it)) {
      ++*leftovers;
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

ToolOptions WithFileSizeLimit(const std::string& directory, rlim_t limit, bool ignoreSignal) {
  ToolOptions options;
  options.workingDirectory = directory;
  options.beforeExec = [limit, ignoreSignal] {
    ::signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
    const struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  };
  return options;
}

// Offsets of the output at which writing stops: the start, inside the version word, around
// each buffer boundary, and the last byte.
std::vector<rlim_t> Limits() {
  const rlim_t mib = 1 << 20;
  std::vector<rlim_t> limits = {
      0, 1, 3, 4, 52, 1000, mib - 1, mib, mib + 1, 2 * mib - 7, 2 * mib, Converted().size() - 1};
  // And a spread of offsets in between, none of them on a record boundary.
  for (rlim_t at = 99991; at < Converted().size(); at += 99991) limits.push_back(at);
  return limits;
}

TEST(RealFaults, AWriteBeyondTheFileSizeLimitIsReportedAndChangesNothing) {
  // Whether the tool was started with SIGXFSZ ignored or at its default, which would end the
  // process where a write crosses the limit, the write fails with EFBIG and is reported.
  for (const bool ignoredAtStart : {true, false}) {
    for (const rlim_t limit : Limits()) {
      SCOPED_TRACE(std::to_string(limit) +
                   (ignoredAtStart ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
      testing::ScratchDirectory scratch;
      scratch.Write("data.ov", Original());
      const ToolRun run =
          RunTool({"data.ov"}, WithFileSizeLimit(scratch.path(), limit, ignoredAtStart));
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_TRUE(std::regex_search(run.output, std::regex(": File too large\nDone\\.\\.\\.\n$")))
          << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
      int leftovers = 0;
      EXPECT_TRUE(Strays(scratch, &leftovers).empty());
      EXPECT_EQ(leftovers, 0);
      EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
      EXPECT_TRUE(scratch.Read("data.ov") == Original());
    }
  }
}

TEST(RealFaults, AFileSizeLimitUnderALargeFileIsReportedAsItselfAndAtItsSizeConverts) {
  // A direct write that crossed the limit would stop where the host names no cause: a large
  // file under a limit goes through the cache, where the limit is reported as such, and
  // converts where the limit is just its size.
  const std::uint64_t size = LargeConverted().size();
  for (const rlim_t limit : {rlim_t{0}, rlim_t{(4 << 20) + 100}, rlim_t{size - 1}, rlim_t{size}}) {
    SCOPED_TRACE(std::to_string(limit));
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", LargeOriginal());
    const ToolRun run = RunTool({"data.ov"}, WithFileSizeLimit(scratch.path(), limit, false));
    EXPECT_EQ(run.signal, 0);
    if (limit == size) {
      EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
      EXPECT_TRUE(scratch.Read("data.ov") == LargeConverted());
      EXPECT_TRUE(scratch.Read("$$backup.ov") == LargeOriginal());
      continue;
    }
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(": File too large\nDone\\.\\.\\.\n$")))
        << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == LargeOriginal());
  }
}

TEST(RealFaults, AHugeItemCountInATruncatedFileEndsWithTheInput) {
  // The input ends two items into a group that announces 2^31 - 1: reading stops there. A
  // run that went on counting down the rest would spin for many seconds; a CPU-time limit far
  // above what this tiny file takes (also under an emulator or a memory checker) ends it.
  testing::GroupWithItems huge{
      {"huge"s, ""s, 2147483647, 0, 0, 0},
      {{"a"s, ""s, ""s, ""s, 1, 2, 3, 4}, {"b"s, ""s, ""s, ""s, 5, 6, 7, 8}}};
  const std::string file = testing::DataFile099({huge});
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", file);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.beforeExec = [] {
    const struct rlimit rl = {10, 10};
    ::setrlimit(RLIMIT_CPU, &rl);
  };
  const ToolRun run = RunTool({"data.ov"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(run.output, "\nM A A \nDone...\n");
  EXPECT_TRUE(scratch.Read("data.ov") == testing::ConvertReference(file).output);
}

TEST(RealFaults, AFullDiskIsReportedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // A small file, and a large one whose converted file is written past the cache where the
  // host has such writes (the room it asks for beforehand is refused, then a write finds the
  // disk full).
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "a large file" : "a small file");
    const std::string& original = large ? LargeOriginal() : Original();
    const std::string& converted = large ? LargeConverted() : Converted();
    testing::ScratchDirectory scratch;
    scratch.MakeDirectory("disk");
    const std::string disk = scratch.PathOf("disk");
    // Room for the original and the start of the converted file, not for all of it.
    const std::string options = "size=" + std::to_string(original.size() + converted.size() / 2);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    {
      scratch.Write("disk/data.ov", original);
      ToolOptions toolOptions;
      toolOptions.workingDirectory = disk;
      const ToolRun run = RunTool({"data.ov"}, toolOptions);
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_TRUE(std::regex_search(
          run.output,
          std::regex("\nCannot write the converted file \"" + testing::TemporaryNamePattern() +
                     "\": No space left on device\nDone\\.\\.\\.\n$")))
          << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"disk/", "disk/data.ov"}));
      EXPECT_TRUE(scratch.Read("disk/data.ov") == original);
    }
    ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

// The promises, checked on the files a run left, however it ended: the data file's name
// holds the original or the converted file, the backup nothing or the original (and the
// original whenever the data file is converted), and nothing else is there but, when allowed,
// temporary files of the tool. Tells whether the data file is converted.
bool ExpectPromisesHold(const testing::ScratchDirectory& scratch, bool leftoversAllowed,
                        const std::string& original = Original(),
                        const std::string& converted = Converted()) {
  int leftovers = 0;
  EXPECT_TRUE(Strays(scratch, &leftovers).empty());
  if (!leftoversAllowed) {
    EXPECT_EQ(leftovers, 0);
  }
  EXPECT_TRUE(scratch.Exists("data.ov")) << "the data file's name is empty";
  const std::string data = scratch.Exists("data.ov") ? scratch.Read("data.ov") : std::string();
  const bool isConverted = data == converted;
  EXPECT_TRUE(isConverted || data == original) << "the data file is neither original nor converted";
  if (scratch.Exists("$$backup.ov")) {
    // Where nothing else claims a name, an empty file claims the backup's for a moment before
    // the whole copy is moved onto it; the data file is still the original then.
    const std::string backup = scratch.Read("$$backup.ov");
    EXPECT_TRUE(backup == original || (backup.empty() && !isConverted))
        << "the backup is not the original";
  } else {
    EXPECT_FALSE(isConverted) << "the data file is converted, but there is no backup";
  }
  return isConverted;
}

// Runs the tool under strace, which does to the Nth call of `syscall` what `action` says
// (such as "error=EIO" or "signal=SIGKILL"). `*injected` tells whether that call came, and
// `*where` where it fell, read from strace's log of it, of every open and every rename.
ToolRun RunWithInjection(const testing::ScratchDirectory& scratch, const std::string& logDirectory,
                         const std::string& syscall, const std::string& action, int n,
                         bool* injected, testing::InjectedCall* where = nullptr,
                         std::string* fullLog = nullptr) {
  const std::string log = logDirectory + "/strace.log";
  ToolOptions options;
  options.workingDirectory = scratch.path();
  // Every call the power-cut model needs, and the injected one.
  options.wrapper = {"strace", "-o", log};
  std::vector<std::string> trace = testing::CrashModelTraceOptions();
  trace.back() += "," + syscall + ",fcntl";
  options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
  options.wrapper.insert(options.wrapper.end(),
                         {"-e", "inject=" + syscall + ":" + action + ":when=" + std::to_string(n)});
  // Standard error as a device, not a file: the run then looks at no names before its own.
  options.beforeExec = [] {
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, 2) < 0) ::_exit(125);
  };
  const ToolRun run = RunTool({"data.ov"}, options);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *injected = text.find("INJECTED") != std::string::npos ||
              text.find("killed by SIGKILL") != std::string::npos;
  if (where != nullptr) *where = testing::FindInjectedCall(text, syscall);
  if (fullLog != nullptr) *fullLog = text;
  return run;
}

TEST(RealFaults, ACtrlCDuringTheBackupsCopyStopsTheCopy) {
  // The backup is a copy (its hard link refused, as across two file systems); SIGINT comes
  // with the copy's first write. The copy goes no further: no more writes to it.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  testing::ScratchDirectory logs;
  // Find which write is the copy's first: the first one of the 0.99 version word.
  int first = 0;
  {
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original());
    ToolOptions options;
    options.workingDirectory = scratch.path();
    // A call is failed only where it is traced.
    options.wrapper = {"strace", "-qq",
                       "-o",     logs.PathOf("plain.log"),
                       "-e",     "trace=write,linkat",
                       "-e",     "inject=linkat:error=EPERM"};
    ASSERT_EQ(RunTool({"data.ov"}, options).exitStatus, kExitConverted);
    std::istringstream lines(logs.Read("plain.log"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("write(", 0) != 0) continue;
      ++n;
      if (line.find(", \"f\\0\\0\\0") != std::string::npos) {
        first = n;
        break;
      }
    }
  }
  ASSERT_GT(first, 0);
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", Original());
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.wrapper = {"strace", "-qq",
                     "-o",     logs.PathOf("signal.log"),
                     "-e",     "trace=write,linkat",
                     "-e",     "inject=linkat:error=EPERM",
                     "-e",     "inject=write:signal=SIGINT:when=" + std::to_string(first)};
  options.beforeExec = [] { ::signal(SIGINT, SIG_DFL); };
  const ToolRun run = RunTool({"data.ov"}, options);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(ExpectPromisesHold(scratch, false), false);
  // Every write after the signal's goes to the console, none to the copy.
  std::istringstream lines(logs.Read("signal.log"));
  int n = 0;
  int copyWritesAfter = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("write(", 0) != 0) continue;
    ++n;
    if (n > first && line.rfind("write(1,", 0) != 0 && line.rfind("write(2,", 0) != 0)
      ++copyWritesAfter;
  }
  EXPECT_EQ(copyWritesAfter, 0);
}

TEST(RealFaults, BuffersThatCannotBeHadAreReportedAndChangeNothing) {
  // Address-space limits from where the program cannot even be loaded to where it converts:
  // in between, its buffers cannot be had. Below that the loader or the first small
  // allocations of the C++ runtime give up (status 127, or an abort) before any file is
  // touched; whatever the limit, the data file is as it was or converted, and where the
  // buffers fail, the run says so. Native only: an emulator or a sanitizer needs the room.
  if (!kStraceWorks || !testing::RunsNatively()) GTEST_SKIP() << "natively, without a sanitizer";
  bool reported = false;
  for (rlim_t kib = 2048; kib <= 32768; kib += 128) {
    SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original());
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = [kib] {
      const struct rlimit rl = {kib * 1024, kib * 1024};
      ::setrlimit(RLIMIT_AS, &rl);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    const bool converted = ExpectPromisesHold(scratch, false);
    if (run.exitStatus == kExitConverted) {
      EXPECT_TRUE(converted);
      break;
    }
    EXPECT_FALSE(converted);
    EXPECT_FALSE(scratch.Exists("$$backup.ov"));
    if (run.output == "Cannot convert \"data.ov\": Cannot allocate memory\nDone...\n") {
      reported = true;
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
    } else {
      EXPECT_TRUE(run.exitStatus == 127 || run.signal == SIGABRT)
          << run.exitStatus << " " << run.output;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(reported) << "no limit let the program start and kept its buffers from it";
}

TEST(RealFaults, WithoutRoomForTheDirectWritesBuffersALargeFileGoesThroughTheCache) {
  // A large file under address-space limits: where the direct writes' buffers and workers
  // cannot be had but one buffer can, the same bytes go through the cache; with more room,
  // past it. At every limit the run converts or says why not, and changes nothing then.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  bool throughTheCache = false;
  bool direct = false;
  for (rlim_t mib = 8; mib <= 96 && !direct; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", LargeOriginal());
    testing::ScratchDirectory logs;
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace",        "-f", "-qq", "-o", logs.PathOf("strace.log"), "-e",
                       "trace=pwrite64"};
    // Set in strace, which passes it on to the tool it starts.
    options.beforeExec = [mib] {
      const struct rlimit rl = {mib << 20, mib << 20};
      ::setrlimit(RLIMIT_AS, &rl);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    const bool converted = ExpectPromisesHold(scratch, false, LargeOriginal(), LargeConverted());
    if (run.exitStatus != kExitConverted) {
      EXPECT_FALSE(converted);
      EXPECT_FALSE(scratch.Exists("$$backup.ov"));
      continue;
    }
    EXPECT_TRUE(converted);
    // Only the direct writes write at an offset: through the cache, the file is written in order.
    (logs.Read("strace.log").find("pwrite64(") == std::string::npos ? throughTheCache : direct) =
        true;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(throughTheCache) << "no limit left room for one buffer and not for the direct writes";
  EXPECT_TRUE(direct) << "no limit up to 96 MiB left room for the direct writes";
}

// The files of a run on Original() in `scratch`, for the power-cut model.
testing::CrashModelFiles PowerCutFiles(const testing::ScratchDirectory& scratch,
                                       const std::string& dataFile = "data.ov",
                                       const std::string& original = Original(),
                                       const std::string& converted = Converted()) {
  testing::CrashModelFiles files;
  files.workingDirectory = scratch.path();
  files.dataFile = scratch.PathOf(dataFile);
  files.backup = scratch.PathOf("$$backup.ov");
  files.originalSize = original.size();
  files.convertedSize = converted.size();
  files.mode = 0644;
  return files;
}

TEST(RealFaults, EveryStateAPowerCutMayLeaveKeepsThePromises) {
  // The real executable's own calls, replayed on a model that keeps only what was synced:
  // the host layer's syncs are checked, not only the protocol's.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  const struct {
    const char* why;
    std::vector<std::string> injections;
    bool large = false;
  } ways[] = {
      {"a second name", {}},
      {"a copy, named by a move that never replaces", {"-e", "inject=linkat:error=EPERM"}},
      {"a copy, named after a check",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=renameat2:error=ENOSYS"}},
      {"a large file, written past the cache by several threads", {}, true},
      {"a large file, its backup a copy", {"-e", "inject=linkat:error=EPERM"}, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    const std::string& original = way.large ? LargeOriginal() : Original();
    const std::string& converted = way.large ? LargeConverted() : Converted();
    scratch.Write("data.ov", original);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace", "-f", "-o", logs.PathOf("strace.log")};
    std::vector<std::string> trace = testing::CrashModelTraceOptions();
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    options.wrapper.insert(options.wrapper.end(), way.injections.begin(), way.injections.end());
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_TRUE(ExpectPromisesHold(scratch, false, original, converted));
    const std::string log = logs.Read("strace.log");
    EXPECT_NE(log.find("fsync("), std::string::npos);
    EXPECT_EQ(
        testing::CheckEveryPowerCut(log, PowerCutFiles(scratch, "data.ov", original, converted)),
        std::vector<std::string>{});
    // And once it has said it converted, no power cut can take that back.
    EXPECT_EQ(testing::NamesNotDurableAtTheEnd(
                  log, PowerCutFiles(scratch, "data.ov", original, converted)),
              std::vector<std::string>{});
  }
}

TEST(RealFaults, WhatARunLeftIsDurableWhenItEndsWhereverTheDataFileLies) {
  // The data file in the working directory and in a directory of its own, where its
  // converted file is made and, after a failure, removed: a run that converted, and one that
  // failed and took everything back, leave no change of names that a power cut could still
  // undo, and keep the promises at every call on the way.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  const struct {
    const char* why;
    const char* injection;  // Empty for none.
  } runs[] = {
      {"converted", ""},
      {"the converted file's sync fails", "inject=fsync:error=EIO:when=1"},
      {"the backup's link fails", "inject=linkat:error=EIO:when=1"},
      {"the working directory's sync after the link fails", "inject=fsync:error=EIO:when=2"},
  };
  for (const std::string dataFile : {"data.ov", "sub/data.ov"}) {
    for (const auto& r : runs) {
      SCOPED_TRACE(dataFile + ", " + r.why);
      testing::ScratchDirectory scratch;
      testing::ScratchDirectory logs;
      scratch.Write(dataFile, Original());
      ToolOptions options;
      options.workingDirectory = scratch.path();
      options.wrapper = {"strace", "-o", logs.PathOf("strace.log")};
      const std::vector<std::string> trace = testing::CrashModelTraceOptions();
      options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
      if (*r.injection != '\0') options.wrapper.insert(options.wrapper.end(), {"-e", r.injection});
      const ToolRun run = RunTool({dataFile}, options);
      const bool converts = *r.injection == '\0';
      std::set<std::string> expected = {dataFile};
      if (dataFile != "data.ov") expected.insert("sub/");
      if (converts) expected.insert("$$backup.ov");
      EXPECT_EQ(run.exitStatus, converts ? kExitConverted : kExitNotConverted) << Tail(run.output);
      EXPECT_EQ(scratch.List(), expected);
      EXPECT_TRUE(scratch.Read(dataFile) == (converts ? Converted() : Original()));
      const std::string log = logs.Read("strace.log");
      EXPECT_NE(log.find(converts ? "rename(" : "(INJECTED)"), std::string::npos) << log;
      const testing::CrashModelFiles files = PowerCutFiles(scratch, dataFile);
      EXPECT_EQ(testing::CheckEveryPowerCut(log, files), std::vector<std::string>{});
      EXPECT_EQ(testing::NamesNotDurableAtTheEnd(log, files), std::vector<std::string>{});
    }
  }
}

TEST(RealFaults, AFailedSystemCallOfTheRealExecutableBreaksNoPromise) {
  // From outside, no seam: the Nth call of each kind that touches files fails with EIO, for
  // N = 1, 2, ... until the run no longer makes it.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  using testing::InjectedCallClass;
  testing::ScratchDirectory logs;
  std::map<InjectedCallClass, int> injectedRuns;
  for (const char* syscall : {"openat", "read", "write", "fsync", "close", "newfstatat", "fstat",
                              "fchmod", "fchown", "linkat", "rename", "unlink"}) {
    for (int n = 1; n < 60; ++n) {
      SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(n) + " fails with EIO");
      testing::ScratchDirectory scratch;
      scratch.Write("data.ov", Original());
      // A file of another user, so that root gives the converted file its owner.
      if (std::string(syscall) == "fchown" && ::geteuid() == 0) {
        ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), 65534, 65534), 0);
      }
      bool injected = false;
      testing::InjectedCall where;
      std::string log;
      const ToolRun run =
          RunWithInjection(scratch, logs.path(), syscall, "error=EIO", n, &injected, &where, &log);
      const bool converted = ExpectPromisesHold(scratch, false);
      // And at every call of the run, whatever a power cut would have left.
      EXPECT_EQ(testing::CheckEveryPowerCut(log, PowerCutFiles(scratch)),
                std::vector<std::string>{});
      if (!injected) {
        EXPECT_EQ(run.exitStatus, kExitConverted);
        EXPECT_TRUE(converted);
        break;
      }
      ++injectedRuns[where.kind];
      // Each call has one right outcome. Before the replacement, a failure is a failure: the
      // run reports it and leaves everything as it was, unless the call is one that nothing
      // depends on. After it, the conversion stands, and the run says so.
      SCOPED_TRACE(std::string(testing::InjectedCallClassName(where.kind)) + ": " + where.call);
      const bool convertedStatus =
          run.exitStatus == kExitConverted || run.exitStatus == kExitConvertedWithWarning;
      switch (where.kind) {
        case InjectedCallClass::kNotInjected:
          ADD_FAILURE() << "strace injected a failure that its log does not show as a call:\n"
                        << log;
          break;
        case InjectedCallClass::kByTheLoader:
          // The promises above hold whatever the loader made of it.
          break;
        case InjectedCallClass::kBeforeTheReplacement:
          EXPECT_EQ(run.exitStatus, kExitNotConverted) << Tail(run.output);
          EXPECT_FALSE(converted);
          EXPECT_FALSE(scratch.Exists("$$backup.ov"));
          EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << Tail(run.output);
          break;
        case InjectedCallClass::kNothingDependsOnIt:
        case InjectedCallClass::kAfterTheReplacement:
          EXPECT_TRUE(convertedStatus) << run.exitStatus;
          EXPECT_TRUE(converted);
          break;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  int total = 0;
  for (const auto& [kind, runs] : injectedRuns) total += runs;
  std::printf("%d system-call failures injected into the real executable:", total);
  for (const InjectedCallClass kind :
       {InjectedCallClass::kByTheLoader, InjectedCallClass::kNothingDependsOnIt,
        InjectedCallClass::kBeforeTheReplacement, InjectedCallClass::kAfterTheReplacement}) {
    std::printf(" %d %s;", injectedRuns[kind], testing::InjectedCallClassName(kind));
  }
  std::printf("\n");
  // Every class of outcome was met, so that each of the checks above was made.
  EXPECT_GT(injectedRuns[InjectedCallClass::kBeforeTheReplacement], 0);
  EXPECT_GT(injectedRuns[InjectedCallClass::kAfterTheReplacement], 0);
  EXPECT_GT(injectedRuns[InjectedCallClass::kNothingDependsOnIt], 0);
}

TEST(RealFaults, AFailedWritebackOfTheRealExecutableIsAFailedWrite) {
  // A converted file of over two writeback windows: the first call starts one, the third
  // waits for it. The data file stays under the size from which the converted file goes
  // past the cache, where there is no writeback to follow.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  const std::string large = testing::DataFile099(testing::ManyItems(50000));
  const std::string converted = testing::DataFile100(testing::ManyItems(50000));
  ASSERT_LT(large.size(), converter::DirectWriteSettings().fromSize);
  ASSERT_GT(converted.size(), 2 * converter::kWriteBehindWindow);
  testing::ScratchDirectory logs;
  for (int n : {1, 3}) {
    SCOPED_TRACE("sync_file_range #" + std::to_string(n) + " fails with EIO");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", large);
    bool injected = false;
    const ToolRun run =
        // A pattern, since 32-bit ARM names the call sync_file_range2.
        RunWithInjection(scratch, logs.path(), "/sync_file_range", "error=EIO", n, &injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(
        run.output,
        std::regex("\nCannot write the converted file \"" + testing::TemporaryNamePattern() +
                   "\": Input/output error\nDone\\.\\.\\.\n$")))
        << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
    EXPECT_FALSE(ExpectPromisesHold(scratch, false, large, converted));
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  }
}

TEST(RealFaults, AFileSystemThatKeepsNoModesIsNoReasonToFail) {
  // fusefat answers fchmod and fchown so: the file then has what it can have.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  testing::ScratchDirectory logs;
  for (const char* error : {"ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(error);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original(), 0640);
    bool injected = false;
    const ToolRun run = RunWithInjection(scratch, logs.path(), "fchmod",
                                         std::string("error=") + error, 1, &injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(run.exitStatus, kExitConverted) << run.output.substr(run.output.size() - 100);
    EXPECT_TRUE(ExpectPromisesHold(scratch, false));
  }
}

TEST(RealFaults, OnFileSystemsWithoutHardLinksAKillInsideTheBackupStepLosesNothing) {
  // exFAT and FAT32 through FUSE have neither hard links nor a move that refuses to replace:
  // the backup is a copy, synced, then moved onto an empty file that claimed its name.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  const std::string sampleConverted = testing::ConvertReference(sample).output;
  int killsSurvived = 0;
  for (const char* kind : {"exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch);
    if (!testing::MountedForTest(image)) continue;
    // Where the kill falls: the converted file's sync, the copy's sync, the rename that
    // moves the copy onto the claimed name, the rename that replaces the data file.
    const struct {
      const char* syscall;
      int n;
    } kills[] = {{"none", 0}, {"fsync", 1}, {"fsync", 2}, {"rename", 1}, {"rename", 2}};
    for (const auto& kill : kills) {
      SCOPED_TRACE(std::string("killed at ") + kill.syscall + " #" + std::to_string(kill.n));
      const std::string clean = "rm -rf '" + image.path() + "'/*";
      ASSERT_EQ(std::system(clean.c_str()), 0);
      std::ofstream(image.path() + "/data.ov", std::ios::binary) << sample;
      testing::ScratchDirectory logs;
      // The mount point stands in for a scratch directory of its own.
      testing::ScratchDirectory view;
      ASSERT_EQ(::rmdir(view.path().c_str()), 0);
      ASSERT_EQ(::symlink(image.path().c_str(), view.path().c_str()), 0);
      if (std::string(kill.syscall) != "none") {
        bool injected = false;
        const ToolRun killed =
            RunWithInjection(view, logs.path(), kill.syscall, "signal=SIGKILL", kill.n, &injected);
        EXPECT_TRUE(injected);
        EXPECT_EQ(killed.signal, SIGKILL);
        ExpectPromisesHold(view, true, sample, sampleConverted);
        // Only a kill that came and left every promise standing counts.
        if (injected && killed.signal == SIGKILL && !::testing::Test::HasFailure()) {
          ++killsSurvived;
        }
      }
      ToolOptions options;
      options.workingDirectory = image.path();
      if (view.Exists("$$backup.ov") && view.Read("$$backup.ov").empty()) {
        // Killed between the claim and the move: an empty file is nobody's backup, and the
        // next run neither keeps nor replaces it, and changes nothing.
        const ToolRun refused = RunTool({"data.ov"}, options);
        EXPECT_EQ(refused.output,
                  "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
        EXPECT_EQ(refused.exitStatus, kExitNotConverted);
        EXPECT_FALSE(ExpectPromisesHold(view, true, sample, sampleConverted));
        EXPECT_EQ(view.Read("$$backup.ov"), "");
        // What the user does as the README says: the empty file goes, then the run again.
        ASSERT_EQ(::unlink((image.path() + "/$$backup.ov").c_str()), 0);
      }
      const ToolRun run = RunTool({"data.ov"}, options);
      EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
      EXPECT_TRUE(ExpectPromisesHold(view, true, sample, sampleConverted));
      ASSERT_EQ(::unlink(view.path().c_str()), 0);
      ASSERT_EQ(::mkdir(view.path().c_str(), 0700), 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("%d kills inside the backup step on FUSE file systems\n", killsSurvived);
}

// Runs the tool on the large file "data.ov" in `scratch` under `strace -f` with `extra` options;
// the log of the calls named in `trace` is returned in `*log`.
ToolRun RunLargeTraced(const testing::ScratchDirectory& scratch, const std::string& trace,
                       const std::vector<std::string>& extra, std::string* log) {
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

TEST(RealFaults, ALargeFileIsWrittenPastTheCacheWithSeveralWritesInFlightToTheSameBytes) {
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", LargeOriginal());
  std::string log;
  const ToolRun run = RunLargeTraced(scratch, "fcntl,pwrite64,fallocate,ftruncate", {}, &log);
  EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
  EXPECT_EQ(run.output.substr(run.output.size() - 8), "Done...\n");
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  EXPECT_TRUE(scratch.Read("data.ov") == LargeConverted());
  EXPECT_TRUE(scratch.Read("$$backup.ov") == LargeOriginal());
  // Where this directory's file system takes direct writes (as the disks CI runs on do), they
  // were made: by more than one thread, each whole, the file cut to its size at the end.
  if (log.find("O_DIRECT") == std::string::npos) GTEST_SKIP() << "no direct writes here";
  // A write's line, or its start and its end where another thread's line came in between.
  std::set<std::string> writers;
  std::map<std::string, std::string> asked;  // Thread -> size of its unfinished write.
  int writes = 0;
  std::istringstream lines(log);
  const std::regex whole(R"re(^(\d+) +pwrite64\(\d+, .*, (\d+), \d+\) += (\d+)$)re");
  const std::regex started(R"re(^(\d+) +pwrite64\(\d+, .*, (\d+), \d+ <unfinished \.\.\.>$)re");
  const std::regex resumed(R"re(^(\d+) +<\.\.\. pwrite64 resumed>\) += (\d+)$)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, whole)) {
      writers.insert(m[1]);
      ++writes;
      EXPECT_EQ(m[2], m[3]) << line;
    } else if (std::regex_search(line, m, started)) {
      writers.insert(m[1]);
      asked[m[1]] = m[2];
    } else if (std::regex_search(line, m, resumed)) {
      ++writes;
      EXPECT_EQ(asked[m[1]], m[2]) << line;
      asked.erase(m[1]);
    }
  }
  // The chunks and a tail, the first written by the run's own thread.
  const std::size_t chunk = converter::DirectWriteSettings().chunk;
  EXPECT_EQ(writes, static_cast<int>((LargeConverted().size() + chunk - 1) / chunk)) << log;
  EXPECT_TRUE(asked.empty());
  EXPECT_GE(writers.size(), 2u) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("ftruncate\\(\\d+, " + std::to_string(LargeConverted().size()) + "\\) += 0")))
      << log;
}

TEST(RealFaults, AFailedOrShortDirectWriteOfTheRealExecutableChangesNothing) {
  // The host's own failures of the direct writes, from outside: the first write (made by the
  // run's own thread), a worker's write, one that comes back short, the cut to the size.
  if (!kStraceWorks || !testing::RunsNatively() || !HaveProgram("strace")) {
    GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  }
  const struct {
    const char* why;
    const char* injection;
    const char* reported;  // The reason the run must give, or null for a conversion.
  } cases[] = {
      {"the first write fails", "inject=pwrite64:error=EIO:when=1", "Input/output error"},
      {"a worker's write finds the disk full", "inject=pwrite64:error=ENOSPC:when=2",
       "No space left on device"},
      {"a write stops inside a unit", "inject=pwrite64:retval=100:when=2", "Input/output error"},
      {"a write takes nothing", "inject=pwrite64:retval=0:when=2", "No space left on device"},
      {"the file cannot be cut to its size", "inject=ftruncate:error=EIO", "Input/output error"},
      {"the first write is refused: all of it again through the cache",
       "inject=pwrite64:error=EINVAL:when=1", nullptr},
      {"no room can be given beforehand", "inject=fallocate:error=ENOSPC", nullptr},
      // The run's seventh fcntl is the one that asks for direct writes (after five looks at
      // the standard streams and one at the file's flags), as older kernels refuse on tmpfs.
      {"direct writes refused when asked for: all through the cache",
       "inject=fcntl:error=EINVAL:when=7", nullptr},
  };
  // strace counts each thread's calls apart, so a second write of a worker needs more chunks
  // than the run's own first write and one for each writer in flight: the large file, and
  // as many more groups like its own as that takes with the shipped chunks.
  const converter::DirectWriteSettings shipped;
  std::string original = LargeOriginal();
  while (testing::ConvertReference(original).output.size() <=
         (shipped.inFlight + 1) * shipped.chunk) {
    original += LargeOriginal().substr(4);
  }
  const std::string converted = testing::ConvertReference(original).output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", original);
    std::string log;
    const ToolRun run =
        RunLargeTraced(scratch, "fcntl,pwrite64,fallocate,ftruncate", {"-e", c.injection}, &log);
    if (log.find("O_DIRECT") == std::string::npos) GTEST_SKIP() << "no direct writes here";
    EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << log;
    if (std::string(c.injection).rfind("inject=fcntl", 0) == 0) {
      EXPECT_TRUE(std::regex_search(
          log, std::regex("F_SETFL, [^)]*O_DIRECT[^)]*\\) += -1 EINVAL .*\\(INJECTED\\)")))
          << log;
      EXPECT_EQ(log.find("pwrite64("), std::string::npos)
          << "no write at an offset through the cache";
    }
    if (c.reported == nullptr) {
      EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
      EXPECT_TRUE(scratch.Read("data.ov") == converted);
      EXPECT_TRUE(scratch.Read("$$backup.ov") == original);
      continue;
    }
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(run.output, std::regex("\nCannot write the converted file \"" +
                                                         testing::TemporaryNamePattern() + "\": " +
                                                         c.reported + "\nDone\\.\\.\\.\n$")))
        << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == original);
  }
}

TEST(RealFaults, ASignalWhileDirectWritesAreInFlightChangesNothing) {
  // Ctrl-C, and every other kind of signal that ends a process, goes to the process while
  // its workers write: the run waits for the writes in flight, removes the converted file and
  // ends by the signal.
  if (!kStraceWorks || !testing::RunsNatively()) GTEST_SKIP() << "natively, without a sanitizer";
  // Four times the large file: long enough to be caught in the middle of its writes.
  std::string original = LargeOriginal();
  for (int i = 0; i < 3; ++i) original += LargeOriginal().substr(4);
  int caughtRuns = 0;
  for (const int signalNumber :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signalNumber));
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", original);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
    // Waits until the run has handed its first chunks to the host (the bytes it has written,
    // as the host counts them: the converted file has its full size from the start).
    const std::string io = "/proc/" + std::to_string(tool.process) + "/io";
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; ++i) {
      std::ifstream in(io);
      std::string key;
      unsigned long long value = 0;
      while (in >> key >> value) {
        if (key == "wchar:" && value >= 8ull * 1024 * 1024) caught = true;
      }
      if (!caught) ::usleep(100);
    }
    ::kill(static_cast<pid_t>(tool.process), signalNumber);
    const ToolRun run = testing::FinishTool(tool);
    // A run that ended before the signal came must simply have converted.
    if (!caught || run.exitStatus == kExitConverted) {
      EXPECT_TRUE(
          ExpectPromisesHold(scratch, false, original, testing::ConvertReference(original).output));
      continue;
    }
    ++caughtRuns;
    EXPECT_EQ(run.signal, signalNumber) << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == original);
  }
  std::printf("%d of 7 signals came while the writes were in flight\n", caughtRuns);
  EXPECT_GT(caughtRuns, 0) << "every run ended before its signal came";
}

TEST(RealFaults, ALargeFileOnATmpfsOrThroughFuseGivesTheSameBytes) {
  // Where direct writes may be refused or ignored: the file system in memory, and the FUSE
  // drivers of exFAT and FAT32, each whole in one directory.
  if (!testing::RunsNatively()) GTEST_SKIP() << "natively: three file systems of 60 MB";
  for (const char* kind : {"tmpfs", "exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch, 160);
    if (!testing::MountedForTest(image)) continue;
    std::ofstream(image.path() + "/data.ov", std::ios::binary) << LargeOriginal();
    ToolOptions options;
    options.workingDirectory = image.path();
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
    EXPECT_TRUE(ReadFile(image.path() + "/data.ov") == LargeConverted());
    EXPECT_TRUE(ReadFile(image.path() + "/$$backup.ov") == LargeOriginal());
  }
}

}  // namespace
}  // namespace orvane::converter
