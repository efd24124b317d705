// The tool with its standard output on a terminal: the same bytes as anywhere else, in few writes.
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ToolOptions;
using testing::ToolRun;

// A pseudo-terminal in raw mode, so that what arrives is exactly what the tool wrote, drained
// by a thread of its own as a terminal emulator would.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    path_ = name;
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios raw {};
    if (slave_ < 0 || ::tcgetattr(slave_, &raw) != 0) return;
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave_, TCSANOW, &raw) != 0) return;
    reader_ = std::thread([this] {
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(master_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once no process holds the terminal open any more.
        received_.append(chunk, static_cast<std::size_t>(n));
      }
    });
  }

  ~Terminal() {
    Close();
    if (master_ >= 0) ::close(master_);
  }

  bool ready() const { return reader_.joinable(); }
  const std::string& path() const { return path_; }

  // Everything the terminal received, once the tool has ended.
  const std::string& Received() {
    Close();
    return received_;
  }

 private:
  void Close() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
    if (reader_.joinable()) reader_.join();
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::string received_;
};

// Many groups, each a line of its own: on a terminal, a write per line would be many writes.
std::string ManyGroups(int count) {
  std::vector<testing::GroupWithItems> groups(static_cast<std::size_t>(count));
  groups[1].group.itemCount = 2;
  groups[1].items.resize(2);
  return testing::DataFile099(groups);
}

std::string ManyMarks(int count) {
  std::string marks;
  for (int g = 0; g < count; ++g) marks += g == 1 ? "\nM A A " : "\nM ";
  return marks + "\n";
}

ToolOptions OnTerminal(const testing::ScratchDirectory& scratch, const Terminal& terminal) {
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.outputPath = terminal.path();
  return options;
}

TEST(Terminal, GetsExactlyTheBytesAPipeGets) {
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", ManyGroups(20000));
  Terminal terminal;
  ASSERT_TRUE(terminal.ready()) << std::strerror(errno);
  const ToolRun run = testing::RunTool({"data.ov"}, OnTerminal(scratch, terminal));
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_TRUE(terminal.Received() == ManyMarks(20000) + "Done...\n");
}

TEST(Terminal, AMessageComesAfterAllTheMarksBeforeIt) {
  // A write that crosses a file size limit fails part of the way through the groups.
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", ManyGroups(20000));
  Terminal terminal;
  ASSERT_TRUE(terminal.ready()) << std::strerror(errno);
  ToolOptions options = OnTerminal(scratch, terminal);
  options.beforeExec = [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  };
  const ToolRun run = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(run.exitStatus, kExitNotConverted);
  const std::string& received = terminal.Received();
  const std::size_t message = received.find("\nCannot write the converted file");
  ASSERT_NE(message, std::string::npos) << received.substr(received.size() - 200);
  // Every mark of the groups that were converted, then the message, then the end.
  EXPECT_EQ(received.substr(0, message), ManyMarks(20000).substr(0, message));
  EXPECT_TRUE(std::regex_match(
      received.substr(message),
      std::regex("\nCannot write the converted file \"" + testing::TemporaryNamePattern() +
                 "\": File too large\nDone\\.\\.\\.\n")))
      << received.substr(message);
}

TEST(Terminal, IsWrittenToAFewTimesASecondNotOncePerLine) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  constexpr int kGroups = 200000;
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", ManyGroups(kGroups));
  testing::ScratchDirectory logs;
  const std::string log = logs.PathOf("strace.log");
  Terminal terminal;
  ASSERT_TRUE(terminal.ready()) << std::strerror(errno);
  ToolOptions options = OnTerminal(scratch, terminal);
  options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=write", "-e", "signal=none"};
  const ToolRun run = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_TRUE(terminal.Received() == ManyMarks(kGroups) + "Done...\n");
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int writes = 0;
  for (std::size_t at = text.find("write(1,"); at != std::string::npos;
       at = text.find("write(1,", at + 1)) {
    ++writes;
  }
  // Once per line would be 200,001 writes. A write at most every few tens of milliseconds,
  // and one per 64 KiB gathered, is a few dozen for a run of well under a second; the bound
  // leaves room for a machine a hundred times slower.
  EXPECT_GT(writes, 0);
  EXPECT_LT(writes, 2000);
}

TEST(Terminal, EveryMarkIsShownBeforeTheFinalSyncs) {
  // The syncs after the last group may take seconds on a slow disk: by then the user has seen
  // every mark, on a terminal and through a pipe alike, and only "Done..." comes after them.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  constexpr int kGroups = 2000;
  for (const bool onTerminal : {true, false}) {
    SCOPED_TRACE(onTerminal ? "a terminal" : "a pipe");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", ManyGroups(kGroups));
    testing::ScratchDirectory logs;
    const std::string log = logs.PathOf("strace.log");
    Terminal terminal;
    ASSERT_TRUE(terminal.ready()) << std::strerror(errno);
    ToolOptions options;
    if (onTerminal) {
      options = OnTerminal(scratch, terminal);
    } else {
      options.workingDirectory = scratch.path();
    }
    options.wrapper = {"strace", "-qq", "-o", log, "-e", "trace=write,fsync", "-e", "signal=none"};
    const ToolRun run = testing::RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_TRUE((onTerminal ? terminal.Received() : run.output) ==
                ManyMarks(kGroups) + "Done...\n");
    std::ifstream in(log);
    std::size_t shown = 0;  // Bytes written to standard output before the first sync.
    bool synced = false;
    const std::regex write(R"re(^write\(1, .*\) += (\d+)$)re");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (line.rfind("fsync(", 0) == 0) {
        synced = true;
        break;
      }
      if (std::regex_match(line, m, write)) shown += std::stoul(m[1]);
    }
    EXPECT_TRUE(synced);
    EXPECT_EQ(shown, ManyMarks(kGroups).size());
  }
}

}  // namespace
}  // namespace orvane::converter
