// Starting the executable under test in a child process, on POSIX hosts and on Windows.
#include "support/run_tool.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/names.h"

namespace orvane::testing {

// Only the prefix and suffix are escaped, so that a '$' in them, say, matches itself; the middle
// stays a live pattern for six letters or digits.
std::string TemporaryNamePattern() {
  const auto literal = [](const std::string& text) {
    std::string escaped;
    for (const char c : text) {
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
      escaped += c;
    }
    return escaped;
  };
  return literal(platform::kTemporaryPrefix) + "[A-Za-z0-9]{6}" +
         literal(platform::kTemporarySuffix);
}

namespace {

// The emulator that runs the tool when it is built for another POSIX host, as words.
std::vector<std::string> Emulator() {
  std::vector<std::string> words;
#ifdef ORVANE_TOOL_EMULATOR
  const std::string joined = ORVANE_TOOL_EMULATOR;
  std::size_t start = 0;
  // The `<=` lets a joined string that ends in '|' take one more turn, which finds an empty word
  // and skips it. "a|b" gives "a" from 0, then "b" from 2.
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

// Starts out as the emulator's words and is shared by all later runs. SetToolWrapper replaces the
// whole list, so the emulator stays only if the new words include it.
std::vector<std::string>& Wrapper() {
  static std::vector<std::string> wrapper = Emulator();
  return wrapper;
}

// The words to start: the wrapper, if any, then the tool and its arguments. The first word
// of the result is what the tool sees as argv[0] unless a wrapper runs it.
std::string Executable(const ToolOptions& options) {
  return options.executable.empty() ? ToolPath() : options.executable;
}

// With replaceArgv set, both `arguments` and any wrapper are left out, and options.argv alone says
// what the tool sees.
std::vector<std::string> Words(const std::vector<std::string>& arguments,
                               const ToolOptions& options) {
  std::vector<std::string> words;
  if (options.replaceArgv && UnderQemu()) {
    // qemu sets the guest's argv[0] itself when asked.
    words = Emulator();
    // For argv {"x", "y"} this gives the emulator's words, then -0 x, the tool's path and y.
    words.push_back("-0");
    words.push_back(options.argv.empty() ? std::string() : options.argv[0]);
    words.push_back(Executable(options));
    if (!options.argv.empty())
      words.insert(words.end(), options.argv.begin() + 1, options.argv.end());
  } else if (options.replaceArgv) {
    // May be empty; the POSIX StartTool then takes the program from Executable and never looks at
    // words[0].
    words = options.argv;
  } else {
    // A wrapper given for this run takes the place of the shared one; the two are not combined.
    words = options.wrapper.empty() ? Wrapper() : options.wrapper;
    words.push_back(Executable(options));
    words.insert(words.end(), arguments.begin(), arguments.end());
  }
  return words;
}

}  // namespace

std::string ConsoleText(const std::string& text) {
#ifdef _WIN32
  std::string translated;
  for (char c : text) {
    if (c == '\n') translated += '\r';
    translated += c;
  }
  return translated;
#else
  return text;
#endif
}

std::string ToolPath() { return ORVANE_TOOL_PATH; }

void SetToolWrapper(std::vector<std::string> wrapper) { Wrapper() = std::move(wrapper); }

// Asks Emulator, not Wrapper, so a memory checker set by SetToolWrapper does not change the
// answer.
bool RunsNatively() { return Emulator().empty(); }

bool UnderMemoryChecker() {
  return !Wrapper().empty() && Wrapper()[0].find("valgrind") != std::string::npos;
}

// Matches the branches of Words: without an emulator argv goes straight to exec, and qemu has its
// own option for the name.
bool CanSetProgramName() { return Emulator().empty() || UnderQemu(); }

#ifdef _WIN32

namespace {

using platform::Widen;

// Quotes one word so that the child's CommandLineToArgvW gives it back unchanged.
std::wstring Quote(const std::wstring& word) {
  // Wildcards are quoted too: wine's process start-up trips over a bare '*'.
  if (!word.empty() && word.find_first_of(L" \t\"*?") == std::wstring::npos) return word;
  std::wstring quoted = L"\"";
  // Backslashes are held back until the next character is known, as they are special only before a
  // quote. Before a '"', n of them become 2n + 1, so \" turns into \\\"; before any other
  // character they stay as they are.
  std::size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it.
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

}  // namespace

RunningTool StartTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  if (options.beforeExec || !options.outputPath.empty()) {
    ADD_FAILURE() << "beforeExec and outputPath are for POSIX hosts";
    return RunningTool{};
  }
  const std::vector<std::string> words = Words(arguments, options);
  std::wstring commandLine;
  for (const std::string& word : words) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += Quote(Widen(word));
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
    return RunningTool{};
  }
  // Both ends were made inheritable; the child must get only the writing end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const std::wstring application = Widen(Executable(options));
  const std::wstring directory = Widen(options.workingDirectory);
  const BOOL started =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                     directory.empty() ? nullptr : directory.c_str(), &startup, &process);
  // Saved before the CloseHandle calls below, which may change the last error.
  const DWORD error = GetLastError();
  // While this process held a writing end, FinishTool's read would never come to the end of the
  // pipe.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    ADD_FAILURE() << "CreateProcessW failed: " << error;
    return RunningTool{};
  }
  CloseHandle(process.hThread);
  RunningTool running;
  running.process = reinterpret_cast<std::intptr_t>(process.hProcess);
  running.output = reinterpret_cast<std::intptr_t>(readEnd);
  return running;
}

// Reads to the end before waiting: a tool blocked on a full pipe would never exit if the wait came
// first. Both handles are closed here, and `tool` is reset so that it no longer names them.
ToolRun FinishTool(RunningTool& tool) {
  ToolRun run;
  HANDLE output = reinterpret_cast<HANDLE>(tool.output);
  HANDLE process = reinterpret_cast<HANDLE>(tool.process);
  char chunk[4096];
  DWORD n = 0;
  while (ReadFile(output, chunk, sizeof chunk, &n, nullptr) && n > 0) run.output.append(chunk, n);
  CloseHandle(output);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  tool = RunningTool{};
  // Codes above INT_MAX come out negative, and `signal` stays 0 on Windows.
  run.exitStatus = static_cast<int>(code);
  return run;
}

int RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  std::wstring commandLine = Quote(Widen(program));
  for (const std::string& argument : arguments) commandLine += L" " + Quote(Widen(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(Widen(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

#else  // POSIX

RunningTool StartTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  std::vector<std::string> words = Words(arguments, options);
  std::vector<char*> argv;
  // These pointers lead into `words`, which must stay unchanged until the child has called exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Without a wrapper the tool is started by its path, whatever argv[0] says.
  const std::string program = options.replaceArgv && !UnderQemu() ? Executable(options) : words[0];

  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return RunningTool{};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    // Opened without O_CREAT or O_TRUNC, so the path must exist and keeps its content. This comes
    // before chdir, so a relative path is taken from the test's own working directory.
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
    // Runs last, so it can still replace standard output, and giving up rights here does not
    // affect the open and chdir above. If exec then fails, the run shows exit status 127.
    if (options.beforeExec) options.beforeExec();
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  // FinishTool must be called to close the reading end and reap the child.
  RunningTool running;
  running.process = child;
  running.output = pipeEnds[0];
  return running;
}

ToolRun FinishTool(RunningTool& tool) {
  ToolRun run;
  const int output = static_cast<int>(tool.output);
  char chunk[4096];
  // The end comes only when every copy of the writing end is closed, including those held by
  // processes the tool started.
  for (;;) {
    const ssize_t n = ::read(output, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(output);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(tool.process), &status, 0) < 0 && errno == EINTR) {
  }
  tool = RunningTool{};
  // After a signal exitStatus keeps its -1, so the two fields tell the endings apart.
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

// Goes through the emulator but not the wrapper, so a memory checker does not watch these
// programs. Output is not collected; it goes where the test's own goes.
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
  // A program that cannot be started gives 127, and one ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

ToolRun RunTool(const std::vector<std::string>& arguments, const ToolOptions& options) {
  RunningTool tool = StartTool(arguments, options);
  // Nothing was started, so there is nothing to read or wait for; the caller gets exitStatus -1
  // with signal 0.
  if (tool.process == -1) return {};
  return FinishTool(tool);
}

}  // namespace orvane::testing
