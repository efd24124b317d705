// Runs the real orvane-upgrade executable as a user would, and collects what it printed and how it
// ended.
#ifndef ORVANE_TESTS_SUPPORT_RUN_TOOL_H_
#define ORVANE_TESTS_SUPPORT_RUN_TOOL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane::testing {

struct ToolRun {
  std::string output;   // Everything written to standard output.
  int exitStatus = -1;  // The exit status, or -1 when a signal ended the process.
  int signal = 0;       // The signal that ended the process, or 0.
};

struct ToolOptions {
  std::string workingDirectory;
  // Replaces the whole argument vector, argv[0] included; empty means argv[0] is the path.
  bool replaceArgv = false;
  std::vector<std::string> argv;
  // Runs in the child just before exec: for limits, signal dispositions, standard output.
  // POSIX hosts only.
  std::function<void()> beforeExec;
  // When set, standard output goes to this path instead of being collected. POSIX hosts only.
  std::string outputPath;
  // When set, the command that runs the tool for this run (such as strace), instead of the
  // one set by SetToolWrapper. Native POSIX hosts only.
  std::vector<std::string> wrapper;
  // When set, this copy of the tool runs instead of ToolPath(): for a user who may not enter
  // the build tree.
  std::string executable;
};

// What the tool prints for `text` on this host: standard output is a text stream, so on
// Windows every "\n" arrives as "\r\n".
std::string ConsoleText(const std::string& text);

// A regular expression for any temporary name of the tool, made from the platform layer's
// own parts, so that no test spells the pattern again.
std::string TemporaryNamePattern();

// The executable under test.
std::string ToolPath();

// A command that every run of the tool goes through, such as a memory checker; empty by
// default. Runs that replace argv[0] go without it, as the wrapper would hide the name.
void SetToolWrapper(std::vector<std::string> wrapper);
// True when the tool is built for this machine, not run through an emulator.
bool RunsNatively();
// True when the tool runs under a memory checker, which keeps standard error for itself.
bool UnderMemoryChecker();

// A tool started but not yet waited for: its output is not read until Finish, so a test can
// let it block on a full pipe.
struct RunningTool {
  std::intptr_t process = -1;  // A process id, or on Windows a process handle.
  std::intptr_t output = -1;   // The reading end of the pipe on its standard output.
};

// Starts the tool with `arguments` after the program name.
RunningTool StartTool(const std::vector<std::string>& arguments, const ToolOptions& options);
// Reads all the tool prints and waits for it to end.
ToolRun FinishTool(RunningTool& tool);

// True when a test can choose the argv[0] the tool sees (not under every emulator).
bool CanSetProgramName();

// Runs another program of the project (built for the same host as the tool) to its end and
// returns its exit status, or -1.
int RunProgram(const std::string& program, const std::vector<std::string>& arguments);

// Runs the tool with `arguments` after the program name, to its end.
ToolRun RunTool(const std::vector<std::string>& arguments, const ToolOptions& options);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_RUN_TOOL_H_
