// Standard output that takes part of a write or answers EAGAIN (a stream in non-blocking mode,
// a slow reader) gets every byte of the marks and messages, in order.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using testing::ToolOptions;
using testing::ToolRun;

// What a conversion of `groups` prints, built from the groups alone: a group's mark on a line
// of its own, each item's mark after it, a line end after the last group, then "Done...".
std::string ExpectedOutput(const std::vector<testing::GroupWithItems>& groups) {
  std::string text;
  for (const testing::GroupWithItems& group : groups) {
    text += "\nM ";
    for (std::size_t i = 0; i < group.items.size(); ++i) text += "A ";
  }
  return text + "\nDone...\n";
}

const char kNotData[] = "File is not an Orvane 0.99 datafile.Done...\n";

// Sets the tool's standard output to non-blocking mode, in the child just before the tool
// starts: the open file is shared, as with a terminal another program set so.
void NonBlockingOutput() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0 || ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) ::_exit(125);
}

// The first place where two texts differ, for a failure's message.
std::string FirstDifference(const std::string& got, const std::string& wanted) {
  std::size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  return "got " + std::to_string(got.size()) + " bytes, wanted " + std::to_string(wanted.size()) +
         ", first difference at byte " + std::to_string(at);
}

TEST(PartialWrites, AStreamThatTakesAFewBytesAWriteAndRefusesEveryThirdGetsEveryByte) {
  testing::ScratchDirectory scratch;
  testing::ScratchDirectory logs;
  const std::vector<testing::GroupWithItems> groups = testing::ManyItems(3000);
  scratch.Write("data.ov", testing::DataFile099(groups));
  const std::string log = logs.PathOf("stream");
  ToolOptions options;
  options.workingDirectory = scratch.path();
  const bool native = testing::RunsNatively();
  options.beforeExec = [&log, native] {
    if (native) {
      // A sanitized tool wants its runtime first; the stream's write must come before it.
      const char* asan = std::getenv("ASAN_OPTIONS");
      const std::string sanitizer =
          std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0";
      ::setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
      ::setenv("LD_PRELOAD", ORVANE_STINGY_OUTPUT, 1);
      ::setenv("ORVANE_STINGY_LOG", log.c_str(), 1);
    } else {
      // qemu-user sets these for the program it runs, not for itself.
      const std::string guest =
          std::string("LD_PRELOAD=") + ORVANE_STINGY_OUTPUT + ",ORVANE_STINGY_LOG=" + log;
      ::setenv("QEMU_SET_ENV", guest.c_str(), 1);
    }
  };
  // A conversion (marks and "Done..."), then a refusal (a message without a line end).
  const ToolRun converting = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(converting.exitStatus, 0);
  EXPECT_TRUE(converting.output == ExpectedOutput(groups))
      << FirstDifference(converting.output, ExpectedOutput(groups));
  EXPECT_TRUE(scratch.Read("data.ov") == testing::DataFile100(groups));
  // The stream did refuse and shorten writes: else this test tested nothing.
  const std::string report = logs.Read("stream");
  unsigned long writes = 0;
  unsigned long refused = 0;
  unsigned long shortened = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "writes %lu refused %lu shortened %lu", &writes, &refused,
                        &shortened),
            3)
      << "the preloaded stream did not report: " << report;
  std::printf("The stream saw %lu writes, refused %lu and shortened %lu.\n", writes, refused,
              shortened);
  EXPECT_GT(refused, 100u);
  EXPECT_GT(shortened, 100u);

  const ToolRun refusing = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(refusing.exitStatus, 1);
  EXPECT_EQ(refusing.output, kNotData);
}

// Far more than any of these runs takes, on a loaded machine or under an emulator.
constexpr auto kDeadline = std::chrono::seconds(20);

TEST(PartialWrites, ANonBlockingPipeWhoseReaderWaitsUntilItIsFullGetsEveryByte) {
  testing::ScratchDirectory scratch;
  const std::vector<testing::GroupWithItems> groups = testing::ManyItems(100000);
  scratch.Write("data.ov", testing::DataFile099(groups));
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.beforeExec = NonBlockingOutput;
  testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
  const int reader = static_cast<int>(tool.output);
  const int room = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(room, 0) << std::strerror(errno);
  // Each time the pipe is full, all of it is read at once; the tool meanwhile finds the pipe
  // full, in non-blocking mode, with the rest of its write still to come.
  std::string received;
  int fills = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    ASSERT_EQ(::ioctl(reader, FIONREAD, &waiting), 0) << std::strerror(errno);
    struct pollfd in {
      reader, POLLIN, 0
    };
    ASSERT_GE(::poll(&in, 1, 0), 0);
    ended = (in.revents & POLLHUP) != 0;
    if (waiting < room && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (waiting >= room) ++fills;
    std::string chunk(static_cast<std::size_t>(waiting), '\0');
    const ssize_t n = ::read(reader, chunk.data(), chunk.size());
    ASSERT_EQ(n, static_cast<ssize_t>(waiting)) << std::strerror(errno);
    received += chunk;
  }
  EXPECT_TRUE(ended) << "the tool did not end within " << kDeadline.count() << " s";
  if (!ended) ::kill(static_cast<pid_t>(tool.process), SIGKILL);
  const ToolRun run = testing::FinishTool(tool);
  received += run.output;
  std::printf("The pipe of %d bytes was full %d times.\n", room, fills);
  EXPECT_GE(fills, 2) << "the pipe was never full, so nothing was tested";
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(received == ExpectedOutput(groups))
      << FirstDifference(received, ExpectedOutput(groups));
  EXPECT_TRUE(scratch.Read("data.ov") == testing::DataFile100(groups));
}

TEST(PartialWrites, ANonBlockingTerminalReadSevenHundredBytesAtATimeGetsEveryByte) {
  // A raw pseudo-terminal, so that what arrives is exactly what the tool wrote.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  struct termios raw {};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  testing::ScratchDirectory scratch;
  const std::vector<testing::GroupWithItems> groups = testing::ManyItems(50000);
  scratch.Write("data.ov", testing::DataFile099(groups));
  // A reader that takes 700 bytes at a time and is slower than the tool: the terminal's
  // buffer fills, and the tool's writes are taken in part or refused.
  std::string received;
  std::thread reader([&] {
    char chunk[700];
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once no process holds the terminal open any more.
      received.append(chunk, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.outputPath = path;
  options.beforeExec = NonBlockingOutput;
  const ToolRun run = testing::RunTool({"data.ov"}, options);
  ::close(slave);
  reader.join();
  ::close(master);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_TRUE(received == ExpectedOutput(groups))
      << FirstDifference(received, ExpectedOutput(groups));
  EXPECT_TRUE(scratch.Read("data.ov") == testing::DataFile100(groups));
}

}  // namespace
}  // namespace orvane::converter
