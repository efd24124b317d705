// The progress marks, told a group at a time: the same bytes as one mark per item, also when the
// run is cut short inside a group.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/outcome.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/in_child.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::Operation;

// Groups of the sizes around the number of items told at once, and of several times it, with
// small and empty groups between, so that a group's marks start at every kind of place in
// the console's buffer (at the shipped count, the ends of its first two 64 KiB fills cut an
// "A " in two and fall between two of them).
// `count` of them, or all.
std::string LongGroups(std::size_t count = 0) {
  const std::size_t n = kItemsToldAtOnce;
  const std::size_t counts[] = {3,     0, n - 1,     n, 1, n + 1, 0, 2 * n + 7, 5,
                                3 * n, 2, 4 * n + 1, 1, 0, 2 * n, 0, 5 * n + 3, 6};
  std::vector<testing::GroupWithItems> groups;
  int g = 0;
  for (const std::size_t items : counts) {
    if (count != 0 && groups.size() == count) break;
    testing::GroupWithItems group;
    group.group = {
        "group " + std::to_string(g), "\x01\x02"s, static_cast<std::int32_t>(items), g, 0, -g};
    for (std::size_t i = 0; i < items; ++i) {
      const int k = static_cast<int>(i);
      group.items.push_back({"item " + std::to_string(i) + "\0junk"s, std::string(i % 80, 'u'),
                             "t3"s, ""s, k, -k, g, 8});
    }
    groups.push_back(group);
    ++g;
  }
  return testing::DataFile099(groups);
}

TEST(ProgressMarks, LongGroupsShowEveryItemsMark) {
  testing::ScratchDirectory scratch;
  const std::string original = LongGroups();
  scratch.Write("data.ov", original);
  testing::ToolOptions options;
  options.workingDirectory = scratch.path();
  const testing::ToolRun run = testing::RunTool({"data.ov"}, options);
  const testing::ReferenceConversion expected = testing::ConvertReference(original);
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_TRUE(run.output == testing::ConsoleText(expected.marks + "Done...\n"))
      << run.output.size() << " bytes printed, " << expected.marks.size() + 8 << " expected";
  EXPECT_EQ(scratch.Read("data.ov"), expected.output);
}

// Runs the command line in a child process over `fs`, its standard output into `output`, and
// returns its wait status.
int InChild(const std::string& directory, testing::FaultyFileSystem& fs,
            const std::string& output) {
  return testing::InChild(
      directory,
      [&fs] {
        // As at a terminal, whatever the test runner was started with.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        return RunCommandLine({"orvane-upgrade", "data.ov"}, fs);
      },
      output);
}

TEST(ProgressMarks, ARunCutShortInsideAGroupShowsTheMarksOfEveryItemConverted) {
  // Every read of the data file takes 64 KiB, and read number `n` fails: the run has then
  // converted every whole record in the first n - 1 reads, and its marks are theirs, worked
  // out by converting just those bytes. A read cut short by a signal stops the run in the
  // same place, and it ends by the signal with no line end of its own.
  constexpr std::size_t kRead = 64 * 1024;
  // The first eight groups, some 6 MB: as far as the reads below go.
  const std::string original = LongGroups(8);
  const struct {
    const char* why;
    int signal;  // 0: the read fails by itself.
  } ways[] = {
      {"a failed read", 0}, {"Ctrl-C during a read", SIGINT}, {"SIGTERM during a read", SIGTERM}};
  // Reads that end inside the first items told at once of a long group, past them, just
  // after a group, and in the last long group.
  for (const int n : {2, 5, 8, 9, 13, 17, 25, 31, 36, 44, 50}) {
    ASSERT_LT(static_cast<std::size_t>(n) * kRead, original.size());
    const std::string read = original.substr(0, (static_cast<std::size_t>(n) - 1) * kRead);
    std::string marks = testing::ConvertReference(read).marks;
    marks.pop_back();  // The end of the groups is never reached.
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string(way.why) + ", read " + std::to_string(n));
      testing::ScratchDirectory scratch;
      testing::ScratchDirectory logs;
      scratch.Write("data.ov", original);
      testing::FaultyFileSystem fs;
      fs.LimitReadSize(kRead);
      if (way.signal != 0) {
        const int signalNumber = way.signal;
        fs.BeforeNth(Operation::kRead, n, [signalNumber] { ::raise(signalNumber); });
        fs.FailNth(Operation::kRead, n, EINTR);
      } else {
        fs.FailNth(Operation::kRead, n, EIO);
      }
      const int status = InChild(scratch.path(), fs, logs.PathOf("stdout"));
      const std::string shown = logs.Read("stdout");
      if (way.signal != 0) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << status;
        EXPECT_TRUE(shown == marks)
            << shown.size() << " bytes shown, " << marks.size() << " expected";
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitNotConverted) << status;
        // The marks, then a line end and the message on a line of its own.
        ASSERT_GT(shown.size(), marks.size() + 1);
        EXPECT_TRUE(shown.substr(0, marks.size()) == marks)
            << "the first " << shown.find_first_not_of("\nMA ") << " bytes are marks, "
            << marks.size() << " expected";
        EXPECT_TRUE(std::regex_match(
            shown.substr(marks.size()),
            std::regex("\nCannot read [^\n]*: Input/output error\nDone\\.\\.\\.\n")))
            << shown.substr(marks.size());
      }
      EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
      EXPECT_TRUE(scratch.Read("data.ov") == original);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(ProgressMarks, ASignalWhileNobodyReadsTheMarksLeavesAPrefixOfThem) {
  // The marks of one long group overflow a pipe that nobody reads; Ctrl-C ends the run while
  // it waits. What reached the pipe is the start of the very bytes a whole run prints.
  testing::GroupWithItems group;
  group.group = {"long"s, ""s, 120000, 0, 0, 0};
  group.items.assign(120000, testing::Item{"t"s, "u"s, "v"s, "w"s, 1, 2, 3, 4});
  const std::string original = testing::DataFile099({group});
  const std::string whole = testing::ConvertReference(original).marks + "Done...\n";
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", original);
  testing::ToolOptions options;
  options.workingDirectory = scratch.path();
  options.beforeExec = [] { ::signal(SIGINT, SIG_DFL); };
  testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
  bool full = false;
  for (int i = 0; i < 6000 && !full; ++i) {
    int waiting = 0;
    full = ::ioctl(static_cast<int>(tool.output), FIONREAD, &waiting) == 0 && waiting >= 65536;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(full) << "the marks never filled the pipe";
  ASSERT_EQ(::kill(static_cast<pid_t>(tool.process), SIGINT), 0);
  const testing::ToolRun run = testing::FinishTool(tool);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_GE(run.output.size(), 65536u);
  EXPECT_LT(run.output.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, run.output.size(), run.output) == 0) << "not the start of the marks";
  EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  EXPECT_TRUE(scratch.Read("data.ov") == original);
}

}  // namespace
}  // namespace orvane::converter
