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
std::vector<std::string>& Wrapper() {
  static std::vector<std::string> wrapper;
  return wrapper;
}
}  // namespace

std::string ToolPath() { return ORVANE_TOOL_PATH; }

void SetToolWrapper(std::vector<std::string> wrapper) { Wrapper() = std::move(wrapper); }

RunningTool StartTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  std::vector<std::string> words;
  if (options.replaceArgv) {
    words = options.argv;
  } else {
    words = Wrapper();
    words.push_back(ToolPath());
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string tool = options.replaceArgv || Wrapper().empty() ? ToolPath() : Wrapper()[0];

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
