// Starting the executable under test in a child process.
#include "support/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace orvane::testing {

namespace {

// The emulator that runs the tool when it is built for another host, as words.
std::vector<std::string> Emulator() {
  std::vector<std::string> words;
#ifdef ORVANE_TOOL_EMULATOR
  const std::string joined = ORVANE_TOOL_EMULATOR;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const std::size_t bar = joined.find('|', start);
    const std::string word = joined.substr(start, bar == std::string::npos ? bar : bar - start);
    if (!word.empty()) words.push_back(word);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
#endif
  return words;
}

bool UnderQemu() {
  const std::vector<std::string> emulator = Emulator();
  return !emulator.empty() && emulator[0].find("qemu") != std::string::npos;
}

std::vector<std::string>& Wrapper() {
  static std::vector<std::string> wrapper = Emulator();
  return wrapper;
}

}  // namespace

bool CanSetProgramName() { return Emulator().empty() || UnderQemu(); }

int RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> words = Emulator();
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ToolPath() { return ORVANE_TOOL_PATH; }

void SetToolWrapper(std::vector<std::string> wrapper) { Wrapper() = std::move(wrapper); }

RunningTool StartTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  std::vector<std::string> words;
  if (options.replaceArgv && UnderQemu()) {
    // qemu sets the guest's argv[0] itself when asked.
    words = Emulator();
    words.push_back("-0");
    words.push_back(options.argv.empty() ? std::string() : options.argv[0]);
    words.push_back(ToolPath());
    if (!options.argv.empty()) words.insert(words.end(), options.argv.begin() + 1, options.argv.end());
  } else if (options.replaceArgv) {
    words = options.argv;
  } else {
    words = Wrapper();
    words.push_back(ToolPath());
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string tool = options.replaceArgv && !UnderQemu() ? ToolPath() : words[0];

  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return RunningTool{};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    if (!options.outputPath.empty()) {
      const int out = ::open(options.outputPath.c_str(), O_WRONLY);
      if (out < 0) ::_exit(126);
      ::dup2(out, STDOUT_FILENO);
      ::close(out);
    } else {
      ::dup2(pipeEnds[1], STDOUT_FILENO);
    }
    ::close(pipeEnds[1]);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, STDIN_FILENO);
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
      ::_exit(126);
    }
    if (options.beforeExec) options.beforeExec();
    ::execvp(tool.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  RunningTool running;
  running.pid = child;
  running.outputFd = pipeEnds[0];
  return running;
}

ToolRun FinishTool(RunningTool& tool) {
  ToolRun run;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(tool.outputFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(tool.outputFd);
  tool.outputFd = -1;
  int status = 0;
  while (::waitpid(tool.pid, &status, 0) < 0 && errno == EINTR) {
  }
  tool.pid = -1;
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

ToolRun RunTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  RunningTool tool = StartTool(arguments, options);
  if (tool.pid < 0) return {};
  return FinishTool(tool);
}

}  // namespace orvane::testing
