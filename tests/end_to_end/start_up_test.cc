// What the real executable costs before and around a small file's conversion: no stream
// initialisation linked in, one call a signal handler, and buffers of the heap, seen from outside.
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/strace_log.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

// The constructor that the C++ library's streams run at start-up in every program that links
// them (std::ios_base::Init::Init(), its mangled name alike on every host GCC and Clang build
// for): a defined symbol where the runtime is linked in, an imported one where it is shared.
const char kStreamInitialiser[] = "_ZNSt8ios_base4InitC1Ev";

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The tool prints through its own console buffer, never through the C++ streams: their
// initialisation (locales, eight stream objects) is start-up work that a small file's run
// would pay at each start. The test build keeps its symbols, so the name shows where it is
// linked at all; a stripped executable would hide a linked-in one, and is not judged.
TEST(StartUp, TheExecutableLinksNoStreamInitialisation) {
  const std::string executable = FileBytes(ToolPath());
  ASSERT_GT(executable.size(), 4096u) << ToolPath();
  if (executable.find("InstallInterruptHandlers") == std::string::npos) {
    GTEST_SKIP() << ToolPath() << " is stripped: the names it links cannot be seen";
  }
  EXPECT_EQ(executable.find(kStreamInitialiser), std::string::npos)
      << ToolPath() << " links the C++ streams' initialisation";
}

// The checks below use this table of real lines (strace 6.1, -f -y): a test of the parsing
// itself, so that a change in strace's format fails here, not silently in the counts.
struct CallCase {
  const char* line;
  const char* name;
  const char* signal;  // For rt_sigaction: the signal's name; else empty.
};

const CallCase kCallCases[] = {
    {"rt_sigaction(SIGINT, {sa_handler=0x563048894a70, sa_mask=~[RTMIN RT_1], "
     "sa_flags=SA_RESTORER, sa_restorer=0x7fea7c551050}, {sa_handler=SIG_DFL, sa_mask=[], "
     "sa_flags=0}, 8) = 0",
     "rt_sigaction", "SIGINT"},
    {"rt_sigaction(SIGRT_2, {sa_handler=0x563048894a70, sa_mask=~[RTMIN RT_1], "
     "sa_flags=SA_RESTORER, sa_restorer=0x7fea7c551050}, {sa_handler=SIG_DFL, sa_mask=[], "
     "sa_flags=0}, 8) = 0",
     "rt_sigaction", "SIGRT_2"},
    {"mmap(NULL, 266240, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = "
     "0x7f3c2a1f0000",
     "mmap", ""},
    {"read(5</tmp/x/data.ov>, \"f\\0\\0\\0ay8V8v9o2QVEsmt u8qc6kovGy1\\0\"..., 65536) = 65316",
     "read", ""},
    {"fcntl(0</dev/null>, F_GETFD)           = 0", "fcntl", ""},
};

std::string CallName(const std::string& call) { return call.substr(0, call.find('(')); }

std::string SignalOf(const std::string& call) {
  static const std::regex signal(R"re(^rt_sigaction\((SIG[A-Z0-9_]+),)re");
  std::smatch match;
  return std::regex_search(call, match, signal) ? match[1].str() : std::string();
}

TEST(StartUp, TheCallsOfATraceAreToldApartOnRealLines) {
  for (const CallCase& c : kCallCases) {
    EXPECT_EQ(CallName(c.line), c.name) << c.line;
    EXPECT_EQ(SignalOf(c.line), c.signal) << c.line;
  }
}

// The calls the tool itself made: from its first own call on (its look at standard input),
// after the loader's.
std::vector<std::string> ToolsOwnCalls(const std::string& log) {
  static const std::regex toolStarts(R"re(^fcntl\(0(?:<[^>]*>)?, F_GETFD)re");
  const std::vector<std::string> calls = StraceCalls(log);
  std::size_t first = 0;
  while (first < calls.size() && !std::regex_search(calls[first], toolStarts)) ++first;
  return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end());
}

// A 64 KiB file, as strace sees its run: each signal handler set by one call (the call that
// also reads what it replaces), no memory mapped for the buffers (a small file's are its own
// size and come from the heap), and the file read in one read and written in one write.
// Every signal starts at its default action, so that none is restored to an ignoring.
TEST(StartUp, ASmallFileTakesOneCallASignalAndBuffersOfTheHeap) {
  if (!CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string content = DataFile099(ManyItems(220));
  ASSERT_GT(content.size(), std::size_t{64000});
  ASSERT_LT(content.size(), std::size_t{65536});
  const ReferenceConversion expected = ConvertReference(content);
  ScratchDirectory scratch;
  scratch.Write("data.ov", content);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.beforeExec = [] {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) (void)sigaction(s, &standard, nullptr);
    }
  };
  const TracedRun traced = RunTraced({"data.ov"}, options, {});
  EXPECT_EQ(traced.run.exitStatus, 0) << traced.run.output;
  EXPECT_EQ(traced.run.output, expected.marks + "Done...\n");
  EXPECT_EQ(scratch.Read("data.ov"), expected.output);
  EXPECT_EQ(scratch.Read("$$backup.ov"), content);
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));

  const std::vector<std::string> calls = ToolsOwnCalls(traced.log);
  ASSERT_FALSE(calls.empty()) << "no call of the tool's own in the log:\n" << traced.log;
  const std::regex ofTheDataFile(R"re(^read\(\d+<[^>]*/data\.ov>)re");
  const std::regex toTheNewFile(R"re(^write\(\d+<[^>]*/)re" + TemporaryNamePattern() + ">");
  std::map<std::string, int> handlersSet;
  int reads = 0;
  int writes = 0;
  int sigactions = 0;
  for (const std::string& call : calls) {
    const std::string name = CallName(call);
    EXPECT_TRUE(name != "mmap" && name != "munmap" && name != "mremap")
        << "the run mapped memory of its own: " << call;
    if (name == "rt_sigaction") {
      ++sigactions;
      ++handlersSet[SignalOf(call)];
    }
    if (std::regex_search(call, ofTheDataFile)) ++reads;
    if (std::regex_search(call, toTheNewFile)) ++writes;
  }
  // The log is the evidence that the counts saw the right calls.
  EXPECT_GT(sigactions, 10) << traced.log;
  for (const auto& [signal, count] : handlersSet) {
    EXPECT_EQ(count, 1) << signal << " was set by " << count << " calls:\n" << traced.log;
  }
  // One read brings the bytes, one finds the end.
  EXPECT_EQ(reads, 2) << traced.log;
  EXPECT_EQ(writes, 1) << traced.log;
}

}  // namespace
}  // namespace orvane::testing
