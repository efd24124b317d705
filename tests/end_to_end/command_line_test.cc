// End-to-end tests: the real executable in a scratch directory, its output, exit status and files.
#include "converter/command_line.h"

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
// The rest of the Windows headers need <windows.h> first.
#include <aclapi.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ConsoleText;
using testing::RunTool;
using testing::ToolOptions;
using testing::ToolRun;

std::string Usage(const std::string& name) {
  return ConsoleText("\n\tUsage: " + name +
                     " datafilename\n\n"
                     "Converts \"datafilename\" to the new Orvane 1.00 format.\n"
                     "Saves a backup copy to \"$$backup.ov\".\n");
}

const char kSampleMarks[] = "\nM A A \nM \nM A A A \n";

class CommandLineTest : public ::testing::Test {
 protected:
  ToolRun Run(const std::vector<std::string>& arguments, ToolOptions options = {}) {
    if (options.workingDirectory.empty()) options.workingDirectory = scratch_.path();
    return RunTool(arguments, options);
  }

  void ExpectUnchanged(const std::string& original, const std::string& name = "data.ov") {
    EXPECT_EQ(scratch_.Read(name), original);
    EXPECT_EQ(scratch_.List(), std::set<std::string>{name});
  }

  void ExpectConvertedIn(const testing::ScratchDirectory& scratch) {
    EXPECT_EQ(scratch.Read("data.ov"), testing::ConvertReference(sample_).output);
    EXPECT_EQ(scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }

  void ExpectConverted(const std::string& original) {
    EXPECT_EQ(scratch_.Read("data.ov"), testing::ConvertReference(original).output);
    EXPECT_EQ(scratch_.Read("$$backup.ov"), original);
    EXPECT_EQ(scratch_.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }

  testing::ScratchDirectory scratch_;
  const std::string sample_ = testing::DataFile099(testing::SampleGroups());
};

TEST_F(CommandLineTest, ShowsUsageForAnyOtherNumberOfArguments) {
  scratch_.Write("data.ov", sample_);
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"data.ov", "extra"}, {"data.ov", "data.ov", "data.ov"}};
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(arguments.size());
    const ToolRun run = Run(arguments);
    EXPECT_EQ(run.output, Usage(testing::ToolPath()));
    EXPECT_EQ(run.exitStatus, kExitUsage);
    ExpectUnchanged(sample_);
  }
}

TEST_F(CommandLineTest, UsageNamesTheProgramAsItWasTyped) {
  if (!testing::CanSetProgramName()) GTEST_SKIP() << "this emulator chooses argv[0] itself";
  ToolOptions options;
  options.replaceArgv = true;
  options.argv = {"orvane UPGRADE.exe"};
  const ToolRun run = Run({}, options);
  EXPECT_EQ(run.output, Usage("orvane UPGRADE.exe"));
  EXPECT_EQ(run.exitStatus, kExitUsage);
}

#ifndef _WIN32
TEST_F(CommandLineTest, UsageWithoutAnyProgramNameUsesTheToolsOwn) {
  // The host's exec no longer hands over an empty argument vector, so the entry point is
  // called directly, in a child whose standard output is a pipe.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::_exit(RunCommandLine({}, platform::HostFileSystem()));
  }
  ::close(pipeEnds[1]);
  std::string output;
  char chunk[1024];
  for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(output, Usage("orvane-upgrade"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitUsage);
}
#endif

TEST_F(CommandLineTest, ConvertsAFileAndPrintsTheMarks) {
  scratch_.Write("data.ov", sample_);
  const ToolRun run = Run({"data.ov"});
  EXPECT_EQ(run.output, ConsoleText(kSampleMarks + "Done...\n"s));
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(scratch_.Read("data.ov"), testing::DataFile100(testing::SampleGroups()));
  ExpectConverted(sample_);
}

TEST_F(CommandLineTest, ConvertsTheShippedExample) {
  // The sample a newcomer is shown must itself be a 0.99 file that converts cleanly.
  std::ifstream in(ORVANE_SOURCE_DIR "/examples/sample.ov", std::ios::binary);
  const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(example.empty());
  scratch_.Write("sample.ov", example);
  const ToolRun run = Run({"sample.ov"});
  const testing::ReferenceConversion expected = testing::ConvertReference(example);
  ASSERT_FALSE(expected.refused);
  EXPECT_EQ(expected.dropped, 0u);
  EXPECT_EQ(run.output, ConsoleText(expected.marks + "Done...\n"));
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(scratch_.Read("sample.ov"), expected.output);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), example);
  // The same bytes on every host, whatever its byte order: the file written once on x86-64.
  std::ifstream golden(ORVANE_SOURCE_DIR "/examples/sample-1.00.ov", std::ios::binary);
  const std::string converted((std::istreambuf_iterator<char>(golden)),
                              std::istreambuf_iterator<char>());
  EXPECT_EQ(scratch_.Read("sample.ov"), converted);
}

TEST_F(CommandLineTest, ConvertsGeneratedFilesOfManyGroups) {
  const struct {
    const char* why;
    const char* size;
    const char* itemsPerGroup;
    const char* seed;
  } files[] = {
      // Several buffers' worth of realistic records, so that records straddle every refill.
      {"several buffers", "3000000", "37", "5"},
      // Over 16 MiB: the converted file goes past the cache in chunks, several written at
      // once, where the host has such writes (and through the cache where it has not).
      {"large enough to be written past the cache", "17300000", "100", "11"},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.why);
    // What the row before left.
    std::remove(scratch_.PathOf("data.ov").c_str());
    std::remove(scratch_.PathOf("$$backup.ov").c_str());
    const std::string generated = scratch_.PathOf("generated.ov");
    ASSERT_EQ(testing::RunProgram(ORVANE_GENERATOR_PATH,
                                  {generated, file.size, file.itemsPerGroup, file.seed}),
              0);
    const std::string original = scratch_.Read("generated.ov");
    ASSERT_EQ(::rename(generated.c_str(), scratch_.PathOf("data.ov").c_str()), 0);
    const ToolRun run = Run({"data.ov"});
    const testing::ReferenceConversion expected = testing::ConvertReference(original);
    EXPECT_EQ(expected.dropped, 0u);
    EXPECT_EQ(run.output, ConsoleText(expected.marks + "Done...\n"));
    EXPECT_EQ(run.exitStatus, kExitConverted);
    ExpectConverted(original);
  }
}

TEST_F(CommandLineTest, ConvertsANameWithBlanksAndANameWithADirectory) {
  for (const std::string name : {"my data file.ov", "sub dir/deeper/data.ov"}) {
    SCOPED_TRACE(name);
    testing::ScratchDirectory scratch;
    scratch.Write(name, sample_, 0640);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = RunTool({name}, options);
    EXPECT_EQ(run.output, ConsoleText(kSampleMarks + "Done...\n"s));
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.Read(name), testing::ConvertReference(sample_).output);
    // The backup is made in the working directory, wherever the data file lies.
    EXPECT_EQ(scratch.Read("$$backup.ov"), sample_);
    std::set<std::string> expected{name, "$$backup.ov"};
    if (name.find('/') != std::string::npos) expected.insert({"sub dir/", "sub dir/deeper/"});
    EXPECT_EQ(scratch.List(), expected);
#ifndef _WIN32
    struct stat converted {};
    ASSERT_EQ(::stat(scratch.PathOf(name).c_str(), &converted), 0);
    EXPECT_EQ(converted.st_mode & 07777, 0640u);
#endif
  }
}

TEST_F(CommandLineTest, RefusesAFileInAnotherFormatAndChangesNothing) {
  const std::string contents[] = {"\x67\0\0\0"s + sample_.substr(4), "\x66\0"s, ""s};
  for (const std::string& content : contents) {
    SCOPED_TRACE(content.size());
    scratch_.Write("data.ov", content);
    const ToolRun run = Run({"data.ov"});
    EXPECT_EQ(run.output, ConsoleText("File is not an Orvane 0.99 datafile.Done...\n"));
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    ExpectUnchanged(content);
  }
}

TEST_F(CommandLineTest, ConvertingTwiceRefusesTheSecondTimeAndKeepsBothFiles) {
  scratch_.Write("data.ov", sample_);
  ASSERT_EQ(Run({"data.ov"}).exitStatus, kExitConverted);
  const ToolRun again = Run({"data.ov"});
  EXPECT_EQ(again.output, ConsoleText("File is not an Orvane 0.99 datafile.Done...\n"));
  EXPECT_EQ(again.exitStatus, kExitNotConverted);
  ExpectConverted(sample_);
}

TEST_F(CommandLineTest, TellsEveryFailureByNameAndReason) {
  scratch_.Write("data.ov", sample_);
  scratch_.MakeDirectory("folder");
#ifndef _WIN32
  ASSERT_EQ(::symlink("data.ov", scratch_.PathOf("link.ov").c_str()), 0);
#endif
  const struct {
    const char* name;
    const char* output;
  } cases[] = {
      {"missing.ov", "Cannot open \"missing.ov\": No such file or directory\n"},
      {"folder", "Cannot convert \"folder\": Is a directory\n"},
#ifdef _WIN32
      {"NUL", "Cannot convert \"NUL\": it is not a regular file\n"},
#else
      {"link.ov", "Cannot convert \"link.ov\": it is a symbolic link\n"},
      {"/dev/null", "Cannot convert \"/dev/null\": it is not a regular file\n"},
#endif
  };
  const std::set<std::string> before = scratch_.List();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Run({c.name});
    EXPECT_EQ(run.output, ConsoleText(c.output + "Done...\n"s));
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(scratch_.List(), before);
  }
  EXPECT_EQ(scratch_.Read("data.ov"), sample_);
}

TEST_F(CommandLineTest, NeverReplacesAnExistingBackup) {
  scratch_.Write("data.ov", sample_);
  scratch_.Write("$$backup.ov", "keep me"s);
  ToolRun run = Run({"data.ov"});
  EXPECT_EQ(run.output,
            ConsoleText("Cannot create the backup \"$$backup.ov\": File exists\nDone...\n"));
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), "keep me");
  EXPECT_EQ(scratch_.Read("data.ov"), sample_);

  // The backup's own name given as the data file: it is never converted over itself.
  std::filesystem::remove(std::filesystem::u8path(scratch_.PathOf("$$backup.ov")));
  std::filesystem::create_hard_link(std::filesystem::u8path(scratch_.PathOf("data.ov")),
                                    std::filesystem::u8path(scratch_.PathOf("$$backup.ov")));
  run = Run({"$$backup.ov"});
  EXPECT_EQ(run.output, ConsoleText("Cannot create the backup \"$$backup.ov\": it is the data "
                                    "file itself\nDone...\n"));
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_EQ(scratch_.Read("data.ov"), sample_);
  EXPECT_EQ(scratch_.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
}

#ifndef _WIN32
TEST_F(CommandLineTest, ResumesWhereAKilledRunLeftItsBackup) {
  // A run killed after making its backup leaves a second name of the data file, or a whole
  // copy of it: the next run keeps it as the backup and finishes the work.
  for (const bool secondName : {true, false}) {
    SCOPED_TRACE(secondName ? "second name" : "copy");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", sample_);
    if (secondName) {
      ASSERT_EQ(::link(scratch.PathOf("data.ov").c_str(), scratch.PathOf("$$backup.ov").c_str()),
                0);
    } else {
      scratch.Write("$$backup.ov", sample_);
    }
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.output, ConsoleText(kSampleMarks + "Done...\n"s));
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.Read("data.ov"), testing::ConvertReference(sample_).output);
    EXPECT_EQ(scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }
}
#endif

#ifndef _WIN32
TEST_F(CommandLineTest, AFileTooLargeForTheLimitIsReportedAndChangesNothing) {
  scratch_.Write("data.ov", sample_);
  ToolOptions options;
  options.beforeExec = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const ToolRun run = Run({"data.ov"}, options);
  EXPECT_TRUE(std::regex_match(
      run.output,
      std::regex(kSampleMarks + "Cannot write the converted file \""s +
                 testing::TemporaryNamePattern() + "\": File too large\nDone\\.\\.\\.\n")))
      << run.output;
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  ExpectUnchanged(sample_);
}
#endif

#ifndef _WIN32
TEST_F(CommandLineTest, AConsoleThatGoesAwayDoesNotStopTheConversion) {
  const struct {
    const char* name;
    std::function<void()> beforeExec;
  } consoles[] = {
      {"full device",
       [] {
         const int full = ::open("/dev/full", O_WRONLY);
         ::dup2(full, STDOUT_FILENO);
       }},
      {"closed pipe",
       [] {
         int ends[2];
         if (::pipe(ends) != 0) ::_exit(125);
         ::close(ends[0]);
         ::dup2(ends[1], STDOUT_FILENO);
       }},
      {"closed descriptor", [] { ::close(STDOUT_FILENO); }},
  };
  for (const auto& console : consoles) {
    SCOPED_TRACE(console.name);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", sample_);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = console.beforeExec;
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(scratch.Read("data.ov"), testing::ConvertReference(sample_).output);
    EXPECT_EQ(scratch.Read("$$backup.ov"), sample_);
  }
}
#endif

TEST_F(CommandLineTest, WarnsOfBytesThatFormNoWholeRecord) {
  const std::size_t cuts[] = {
      sample_.size() - 296 + 100,  // 100 bytes into the last item.
      4 + 48 + 10,                 // 10 bytes into the first item.
      4 + 20,                      // Inside the first group record.
  };
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    testing::ScratchDirectory scratch;
    const std::string content = sample_.substr(0, cut);
    scratch.Write("data.ov", content);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = RunTool({"data.ov"}, options);
    const testing::ReferenceConversion expected = testing::ConvertReference(content);
    EXPECT_EQ(run.output,
              ConsoleText(expected.marks + "Warning: " + std::to_string(expected.dropped) +
                          " bytes at the end of the file form no whole record and "
                          "were not converted.\nDone...\n"));
    EXPECT_EQ(run.exitStatus, kExitConvertedWithWarning);
    EXPECT_EQ(scratch.Read("data.ov"), expected.output);
    EXPECT_EQ(scratch.Read("$$backup.ov"), content);
  }
}

#ifndef _WIN32
// Waits until the tool's first output is on the pipe, without taking it; false after 30 s.
// A tool whose marks fill the pipe several times over then waits in the middle of its run,
// before the backup, until the test reads them.
bool WaitForOutput(const testing::RunningTool& tool) {
  pollfd ready{static_cast<int>(tool.output), POLLIN, 0};
  int events = 0;
  do {
    events = ::poll(&ready, 1, 30000);
  } while (events < 0 && errno == EINTR);
  return events == 1;
}

// True once the child `pid` has ended, which is not reaped (FinishTool still collects it);
// false after 30 s.
bool EndsWithinHalfAMinute(pid_t pid) {
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (process < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return false;
  }
  pollfd ended{process, POLLIN, 0};
  int events = 0;
  do {
    events = ::poll(&ended, 1, 30000);
  } while (events < 0 && errno == EINTR);
  ::close(process);
  return events == 1;
}

// Enough items that the marks overflow the pipe, which the test does not read: the tool then
// waits in the middle of its run, where the signal reaches it.
const std::string& ManyItems() {
  static const std::string file = [] {
    testing::GroupWithItems group;
    group.group = {"many"s, ""s, 120000, 0, 0, 0};
    group.items.assign(120000, testing::Item{"t"s, "u"s, "v"s, "w"s, 1, 2, 3, 4});
    return testing::DataFile099({group});
  }();
  return file;
}

// Every signal that ends a process by default, not only the usual three: one test each.
class AnInterruptingSignal : public ::testing::TestWithParam<int> {};

TEST_P(AnInterruptingSignal, LeavesTheDataFileAsItWas) {
  const std::string& big = ManyItems();
  const int signalNumber = GetParam();
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", big);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
  // The first marks are there once the converted file is made; the rest cannot follow until
  // the test reads them, so the tool is in the middle of its run.
  ASSERT_TRUE(WaitForOutput(tool));
  EXPECT_EQ(scratch.List().size(), 2u);
  ASSERT_EQ(::kill(static_cast<pid_t>(tool.process), signalNumber), 0);
  const ToolRun run = testing::FinishTool(tool);
  EXPECT_EQ(run.signal, signalNumber);
  EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  EXPECT_TRUE(scratch.Read("data.ov") == big);
}

INSTANTIATE_TEST_SUITE_P(CommandLineTest, AnInterruptingSignal,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGXCPU, SIGPWR),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           return std::string(sigabbrev_np(signal.param));
                         });
#endif

#ifndef _WIN32
// Enough empty groups that their marks overflow a pipe that nobody reads several times over:
// the tool then waits in the middle of its run, before the backup, for as long as the test
// likes.
std::string ManyEmptyGroups() {
  std::vector<testing::GroupWithItems> groups(100000,
                                              testing::GroupWithItems{{"g"s, ""s, 0, 0, 0, 0}, {}});
  return testing::DataFile099(groups);
}

// Waits until the tool has filled the pipe on its standard output, so that it is stopped in
// its next write of progress marks until the test reads them. Nothing tells when a pipe
// becomes full: its content is looked at until it is.
bool WaitUntilThePipeIsFull(const testing::RunningTool& tool) {
  for (int i = 0; i < 6000; ++i) {
    int waiting = 0;
    if (::ioctl(static_cast<int>(tool.output), FIONREAD, &waiting) == 0 && waiting >= 65536) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(CommandLineTest, AnInterruptEndsTheRunWhileNobodyReadsItsOutput) {
  // The tool waits in a write to a full pipe; Ctrl-C must end that wait, and the run, without
  // anybody reading a byte: a write that the system restarted would wait for ever.
  testing::ScratchDirectory scratch;
  const std::string file = ManyEmptyGroups();
  scratch.Write("data.ov", file);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  // As at a terminal, whatever the test runner was started with.
  options.beforeExec = [] { ::signal(SIGINT, SIG_DFL); };
  testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
  ASSERT_TRUE(WaitUntilThePipeIsFull(tool));
  const auto pid = static_cast<pid_t>(tool.process);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_TRUE(EndsWithinHalfAMinute(pid)) << "the tool went on waiting for a reader after Ctrl-C";
  const ToolRun run = testing::FinishTool(tool);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  EXPECT_TRUE(scratch.Read("data.ov") == file);
}

TEST_F(CommandLineTest, AChangeByAnotherProgramDuringTheRunIsNotLost) {
  const std::string big = ManyEmptyGroups();
  const struct {
    const char* name;
    std::function<std::string(const testing::ScratchDirectory&)> change;  // Gives theirs.
  } changes[] = {
      {"append",
       [&](const testing::ScratchDirectory& scratch) {
         std::ofstream(scratch.PathOf("data.ov"), std::ios::binary | std::ios::app) << "more";
         return big + "more";
       }},
      {"save by renaming a new file over it",
       [&](const testing::ScratchDirectory& scratch) {
         scratch.Write("data.new", big + "saved");
         std::filesystem::rename(scratch.PathOf("data.new"), scratch.PathOf("data.ov"));
         return big + "saved";
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", big);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
    ASSERT_TRUE(WaitForOutput(tool));
    const std::string theirs = change.change(scratch);
    const ToolRun run = testing::FinishTool(tool);
    const std::string end =
        "\nM \nCannot convert \"data.ov\": it was changed during the conversion\nDone...\n";
    EXPECT_EQ(
        run.output.substr(run.output.size() > end.size() ? run.output.size() - end.size() : 0),
        end);
    EXPECT_EQ(run.output.size(), 3 * 100000 + end.size() - 3);  // Every mark, the message once.
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == theirs);
  }
}

TEST_F(CommandLineTest, ClosedStandardStreamsNeverReachTheFiles) {
  // As `orvane-upgrade data.ov <&- >&-`: the files must not take the streams' numbers, or
  // the progress marks would be written into them.
  const std::string big = ManyEmptyGroups();
  for (const bool alsoError : {false, true}) {
    SCOPED_TRACE(alsoError ? "input, output and error closed" : "input and output closed");
    // valgrind writes its own reports to standard error and loses track of it when closed.
    if (alsoError && testing::UnderMemoryChecker()) continue;
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", big);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = [alsoError] {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
      if (alsoError) ::close(STDERR_FILENO);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(scratch.Read("data.ov") == testing::ConvertReference(big).output);
    EXPECT_TRUE(scratch.Read("$$backup.ov") == big);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }
}

TEST_F(CommandLineTest, NamesAreShownWithTheirControlBytesEscaped) {
  const ToolRun run = Run({"bad\x1b[2J\nname\t\x7f\xc3\xa9 .ov"});
  EXPECT_EQ(run.output,
            "Cannot open \"bad\\x1b[2J\\nname\\t\\x7f\xc3\xa9 .ov\": No such file or directory\n"
            "Done...\n");
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
}

using testing::kNobody;
using testing::kNoGroup;

TEST_F(CommandLineTest, AsAnotherUserEveryFileKeepsWhatItMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  // Linux refuses a hard link to a file of another owner (fs.protected_hardlinks), so the
  // backup is a copy there; a setuid or setgid bit stays only where its owner or group does,
  // and the group's bits only where the group does (nobody's own group must not get what
  // root's had), with a warning for each file that lost them.
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    unsigned mode;
    unsigned convertedMode;
    bool backupIsASecondName;
    bool groupLost;
    // The directory's group, and its setgid bit, which gives every new file in it that group.
    gid_t directoryGroup = kNoGroup;
    bool setgidDirectory = false;
  } cases[] = {
      // Another group gets what its members had as other users: nobody's group loses nothing
      // it could do before, and only where root's group had more is anybody told.
      {"another user's file", 0, 0, 0644, 0644, false, false},
      // A file that nobody may read and write may be linked, so its backup is a second name.
      {"another user's file that anyone may write", 0, 0, 0666, 0666, true, false},
      {"another user's file the group may write", 0, 0, 0664, 0644, false, true},
      {"another user's file only its group may run", 0, 0, 0654, 0644, false, true},
      {"another user's file the group may not read", 0, 0, 0604, 0644, false, false},
      {"own setuid file", kNobody, kNoGroup, 04755, 04755, true, false},
      {"own setgid file", kNobody, kNoGroup, 02755, 02755, true, false},
      {"another user's setuid file", 0, 0, 04755, 0755, false, false},
      {"another group's setgid file", kNobody, 0, 02755, 0755, true, false},
      {"own file of root's group, in a setgid directory of daemon's", kNobody, 0, 0640, 0600, true,
       true, 1, true},
      // nobody may give a file its own group back.
      {"own file of nobody's group, in a setgid directory of daemon's", kNobody, kNoGroup, 0640,
       0640, true, false, 1, true},
  };
  // The build tree may lie where nobody may not enter (a checkout in a private directory):
  // nobody runs a copy of the tool from a directory that anybody may enter.
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDirectory scratch;
    ASSERT_EQ(::chown(scratch.path().c_str(), kNobody, c.directoryGroup), 0);
    if (c.setgidDirectory) {
      ASSERT_EQ(::chmod(scratch.path().c_str(), 02775), 0);
    }
    scratch.Write("data.ov", sample_, c.mode);
    ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(scratch.PathOf("data.ov").c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(scratch.PathOf("data.ov").c_str(), &before), 0);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = testing::BecomeNobody;
    options.executable = tool;
    const ToolRun run = RunTool({"data.ov"}, options);
    std::string warnings;
    if (c.groupLost) {
      for (const char* file : {"data.ov", "$$backup.ov"}) {
        if (file != "data.ov"s && c.backupIsASecondName) continue;
        warnings += "Warning: the file is converted, but \""s + file +
                    "\" could not keep the group of the original; its group permissions were "
                    "narrowed to those of other users\n";
      }
    }
    EXPECT_EQ(run.output, ConsoleText(kSampleMarks + warnings + "Done...\n"s));
    EXPECT_EQ(run.exitStatus, c.groupLost ? kExitConvertedWithWarning : kExitConverted);
    ExpectConvertedIn(scratch);
    struct stat converted {};
    struct stat backup {};
    ASSERT_EQ(::stat(scratch.PathOf("data.ov").c_str(), &converted), 0);
    ASSERT_EQ(::stat(scratch.PathOf("$$backup.ov").c_str(), &backup), 0);
    EXPECT_EQ(converted.st_mode & 07777, c.convertedMode);
    EXPECT_EQ(backup.st_ino == before.st_ino, c.backupIsASecondName);
    EXPECT_EQ(backup.st_mode & 07777, c.backupIsASecondName ? c.mode : c.convertedMode);
  }
}
#endif

#ifdef _WIN32
TEST_F(CommandLineTest, ExpandsNoWildcard) {
  scratch_.Write("a.ov", sample_);
  scratch_.Write("b.ov", sample_);
  const ToolRun run = Run({"*.ov"});
  EXPECT_EQ(run.output, ConsoleText("Cannot open \"*.ov\": Invalid argument\nDone...\n"));
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  EXPECT_EQ(scratch_.List(), (std::set<std::string>{"a.ov", "b.ov"}));
  EXPECT_EQ(scratch_.Read("a.ov"), sample_);
}

TEST_F(CommandLineTest, ConvertsANameInAnyCharacters) {
  const std::string name = u8"donn\u00e9es \u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c.ov";
  scratch_.Write(name, sample_);
  const ToolRun run = Run({name});
  EXPECT_EQ(run.output, ConsoleText(kSampleMarks + "Done...\n"s));
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(scratch_.Read(name), testing::ConvertReference(sample_).output);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), sample_);
  EXPECT_EQ(scratch_.List(), (std::set<std::string>{name, "$$backup.ov"}));
}

TEST_F(CommandLineTest, TakesBackslashesAsSeparators) {
  scratch_.Write("sub/data.ov", sample_);
  const ToolRun run = Run({"sub\\data.ov"});
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(scratch_.Read("sub/data.ov"), testing::ConvertReference(sample_).output);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), sample_);
  EXPECT_EQ(scratch_.List(), (std::set<std::string>{"sub/", "sub/data.ov", "$$backup.ov"}));
}

// The entries of a file's access control list, as (kind, mask, is-the-world) triples, and
// whether it is protected from inheritance; false when it cannot be read.
bool AccessEntries(const std::string& path, std::vector<std::string>* entries,
                   bool* protectedList) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring wide = std::filesystem::u8path(path).wstring();
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  *protectedList = (control & SE_DACL_PROTECTED) != 0;
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD worldSize = sizeof world;
  CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize);
  entries->clear();
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&ace))) return false;
    entries->push_back(std::to_string(ace->Header.AceType) + ":" + std::to_string(ace->Mask) + ":" +
                       (EqualSid(&ace->SidStart, world) ? "world" : "other"));
  }
  LocalFree(descriptor);
  return true;
}

// Converts a fresh data file twice: with the backup as a second name, and, the data file
// read-only, with the backup as a copy. `prepare` gives the data file what it is to keep and
// says whether the host kept it (if not, the test is skipped); `check` then looks at the
// converted file and at the backup.
void ConvertWithEachKindOfBackup(const std::string& sample,
                                 const std::function<bool(const std::wstring& data)>& prepare,
                                 const std::function<void(const std::string& path)>& check) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only: the backup is a copy" : "the backup is a second name");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", sample);
    const std::wstring data = std::filesystem::u8path(scratch.PathOf("data.ov")).wstring();
    if (!prepare(data)) GTEST_SKIP() << "this host does not keep it";
    if (readOnly)
      SetFileAttributesW(data.c_str(), GetFileAttributesW(data.c_str()) | FILE_ATTRIBUTE_READONLY);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
    EXPECT_EQ(scratch.Read("data.ov"), testing::ConvertReference(sample).output);
    EXPECT_EQ(scratch.Read("$$backup.ov"), sample);
    for (const char* name : {"data.ov", "$$backup.ov"}) {
      SCOPED_TRACE(name);
      check(scratch.PathOf(name));
      SetFileAttributesW(std::filesystem::u8path(scratch.PathOf(name)).wstring().c_str(),
                         FILE_ATTRIBUTE_NORMAL);
    }
  }
}

TEST_F(CommandLineTest, KeepsTheAccessControlList) {
  // An explicit list that lets the world read and write and nothing else, protected from
  // inheritance: the converted file and the backup must have exactly that one.
  std::vector<std::string> before;
  ConvertWithEachKindOfBackup(
      sample_,
      [&](const std::wstring& data) {
        BYTE world[SECURITY_MAX_SID_SIZE];
        DWORD worldSize = sizeof world;
        if (!CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize)) return false;
        EXPLICIT_ACCESS_W access{};
        access.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;
        access.grfAccessMode = GRANT_ACCESS;
        access.grfInheritance = NO_INHERITANCE;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
        PACL list = nullptr;
        if (SetEntriesInAclW(1, &access, nullptr, &list) != ERROR_SUCCESS) return false;
        const DWORD set =
            SetNamedSecurityInfoW(const_cast<LPWSTR>(data.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, list, nullptr);
        LocalFree(list);
        bool protectedList = false;
        return set == ERROR_SUCCESS &&
               AccessEntries(std::filesystem::path(data).u8string(), &before, &protectedList) &&
               before.size() == 1 && protectedList;
      },
      [&](const std::string& path) {
        std::vector<std::string> after;
        bool protectedList = false;
        ASSERT_TRUE(AccessEntries(path, &after, &protectedList));
        EXPECT_EQ(after, before);
        EXPECT_TRUE(protectedList);
      });
}

// The content of the named stream `stream` of `path`, or false when it cannot be read.
bool ReadStream(const std::string& path, const wchar_t* stream, std::string* content) {
  const std::wstring name = std::filesystem::u8path(path).wstring() + L":" + stream;
  HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  content->clear();
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(handle, chunk, sizeof chunk, &got, nullptr) && got > 0)
    content->append(chunk, got);
  CloseHandle(handle);
  return true;
}

TEST_F(CommandLineTest, KeepsNamedStreams) {
  // Such as the "Zone.Identifier" that marks a file downloaded from elsewhere.
  const std::string note("[ZoneTransfer]\r\nZoneId=3\r\n\0\xff", 28);
  ConvertWithEachKindOfBackup(
      sample_,
      [&](const std::wstring& data) {
        HANDLE handle = CreateFileW((data + L":note").c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const bool wrote =
            WriteFile(handle, note.data(), static_cast<DWORD>(note.size()), &written, nullptr) != 0;
        CloseHandle(handle);
        // wine keeps streams but cannot list them.
        WIN32_FIND_STREAM_DATA found{};
        bool listed = false;
        HANDLE search = FindFirstStreamW(data.c_str(), FindStreamInfoStandard, &found, 0);
        if (search != INVALID_HANDLE_VALUE) {
          do {
            listed = listed || std::wstring(found.cStreamName) == L":note:$DATA";
          } while (FindNextStreamW(search, &found));
          FindClose(search);
        }
        return wrote && listed;
      },
      [&](const std::string& path) {
        std::string after;
        EXPECT_TRUE(ReadStream(path, L"note", &after));
        EXPECT_EQ(after, note);
      });
}

TEST_F(CommandLineTest, KeepsTheHiddenAndSystemAttributes) {
  const DWORD wanted = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ConvertWithEachKindOfBackup(
      sample_,
      [&](const std::wstring& data) {
        return SetFileAttributesW(data.c_str(), wanted) &&
               (GetFileAttributesW(data.c_str()) & wanted) == wanted;
      },
      [&](const std::string& path) {
        const std::wstring wide = std::filesystem::u8path(path).wstring();
        EXPECT_EQ(GetFileAttributesW(wide.c_str()) & wanted, wanted);
      });
}

TEST_F(CommandLineTest, KeepsTheReadOnlyAttribute) {
  scratch_.Write("data.ov", sample_, 0444);
  const ToolRun run = Run({"data.ov"});
  EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
  ExpectConverted(sample_);
  namespace fs = std::filesystem;
  for (const char* name : {"data.ov", "$$backup.ov"}) {
    const fs::perms perms = fs::status(fs::u8path(scratch_.PathOf(name))).permissions();
    EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none)
        << name << " lost its read-only attribute";
  }
}
#endif

}  // namespace
}  // namespace orvane::converter
