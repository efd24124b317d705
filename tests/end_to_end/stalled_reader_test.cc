// Ctrl-C ends a run whose standard output is a pipe with room for less than the run's next write
// and a reader that takes nothing more.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ToolOptions;
using testing::ToolRun;

// A pipe's room is kept in pages, each taking the bytes of one write of at most a page; the
// marks come in writes of 64 KiB, far more than the one page left free below.
constexpr std::size_t kPage = 4096;

TEST(StalledReader, CtrlCEndsARunWhoseOutputPipeHasRoomForLessThanItsNextWrite) {
  // A write larger than the room left in a pipe waits in the host until a reader makes room,
  // and while the run writes, the interrupting signals are held back: a run that handed the
  // pipe all its text at once would wait there, deaf to Ctrl-C, for as long as the reader
  // stalls. Written a page at a time, each only once the pipe has room for it, the run waits
  // for room with the signals let in.
  testing::GroupWithItems group;
  group.group = {"many"s, ""s, 100000, 0, 0, 0};
  group.items.assign(100000, testing::Item{"t"s, "u"s, "v"s, "w"s, 1, 2, 3, 4});
  const std::string file = testing::DataFile099({group});
  testing::ScratchDirectory scratch;
  testing::ScratchDirectory pipes;
  scratch.Write("data.ov", file);
  const std::string fifo = pipes.PathOf("output");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const int room = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GE(room, static_cast<int>(2 * kPage)) << std::strerror(errno);
  // All but one page of the pipe is taken already, by a reader that is behind.
  {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    const std::string backlog(static_cast<std::size_t>(room) - kPage, 'x');
    ASSERT_EQ(::write(writer, backlog.data(), backlog.size()),
              static_cast<ssize_t>(backlog.size()));
    ::close(writer);
  }
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.outputPath = fifo;
  // As at a terminal, whatever the test runner was started with.
  options.beforeExec = [] { ::signal(SIGINT, SIG_DFL); };
  testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
  // The run has filled the last page once the pipe is full; from then on it waits.
  bool full = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!full && std::chrono::steady_clock::now() < deadline) {
    int waiting = 0;
    full = ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= room;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(full) << "the run never filled the pipe";
  const auto pid = static_cast<pid_t>(tool.process);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // It ends at once; ten seconds are far more than it takes, even on a loaded machine.
  const bool ended = testing::EndsWithin(tool.process, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "Ctrl-C waited for the stalled reader";
  if (!ended) {
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
  }
  const ToolRun run = testing::FinishTool(tool);
  ::close(reader);
  if (ended) {
    EXPECT_EQ(run.signal, SIGINT);
  }
  EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  EXPECT_TRUE(scratch.Read("data.ov") == file);
}

}  // namespace
}  // namespace orvane::converter
