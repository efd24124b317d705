// The README's and the manual's recipes (converting many files, undoing a conversion), run exactly
// as printed on real files.
#ifdef _WIN32
#include <windows.h>

#include "platform/windows_text.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::testing {
namespace {

const char kBackup[] = "$$backup.ov";
const char kConvertingHeading[] = "## Converting many files";
const char kUndoingHeading[] = "## Undoing a conversion";
const char kFindingHeading[] = "## Finding whose backup is left";

std::string SourceFile(const std::string& relative) {
  const std::string path = std::string(ORVANE_SOURCE_DIR) + "/" + relative;
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A text's lines, without their line ends (a "\r" before a "\n" included).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The code blocks fenced as `language` in the section of a Markdown text that starts with the
// line `heading`, each as the text a reader copies: its lines, each ended by "\n".
std::vector<std::string> MarkdownBlocks(const std::string& markdown, const std::string& heading,
                                        const std::string& language) {
  std::vector<std::string> blocks;
  const std::vector<std::string> lines = Lines(markdown);
  bool inSection = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("## ", 0) == 0) inSection = lines[i] == heading;
    if (!inSection || lines[i].rfind("```", 0) != 0) continue;
    const bool wanted = lines[i] == "```" + language;
    std::vector<std::string> block;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) block.push_back(lines[i]);
    if (wanted) blocks.push_back(Joined(block));
  }
  return blocks;
}

// The one block of `language` in that section; fails the test when there is not exactly one.
std::string MarkdownBlock(const std::string& markdown, const std::string& heading,
                          const std::string& language) {
  const std::vector<std::string> blocks = MarkdownBlocks(markdown, heading, language);
  if (blocks.size() != 1) {
    ADD_FAILURE() << "\"" << heading << "\" has " << blocks.size() << " blocks of " << language;
    return std::string();
  }
  return blocks[0];
}

std::string ReadmeBlock(const std::string& heading, const std::string& language) {
  return MarkdownBlock(SourceFile("README.md"), heading, language);
}

// What a line of the manual's source prints in a no-fill block. Only the escapes that code
// needs are known; any other fails the test rather than being decoded by guess.
std::string RoffLineText(const std::string& line) {
  static const std::map<std::string, std::string> kEscapes = {
      {"\\-", "-"}, {"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""}, {"\\&", ""}};
  std::string text;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '\\') {
      text += line[i++];
      continue;
    }
    bool known = false;
    for (const auto& [escape, printed] : kEscapes) {
      if (line.compare(i, escape.size(), escape) == 0) {
        text += printed;
        i += escape.size();
        known = true;
        break;
      }
    }
    if (!known) {
      ADD_FAILURE() << "an escape this test does not know, in the manual: " << line.substr(i);
      return text;
    }
  }
  return text;
}

// Every no-fill block (.nf to .fi) of the manual's EXAMPLES, as it prints.
std::vector<std::string> ManualExampleBlocks() {
  std::vector<std::string> blocks;
  const std::vector<std::string> lines = Lines(SourceFile("docs/orvane-upgrade.1"));
  bool inExamples = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) inExamples = lines[i] == ".SH EXAMPLES";
    if (!inExamples || lines[i] != ".nf") continue;
    std::vector<std::string> block;
    for (++i; i < lines.size() && lines[i] != ".fi"; ++i) {
      if (!lines[i].empty() && (lines[i][0] == '.' || lines[i][0] == '\'')) {
        ADD_FAILURE() << "a request inside a code block of the manual: " << lines[i];
      }
      block.push_back(RoffLineText(lines[i]));
    }
    blocks.push_back(Joined(block));
  }
  return blocks;
}

// The manual as shipped in text (docs/orvane-upgrade.txt, which CI checks against man's own
// rendering), with the tabs that col(1) put in for runs of spaces turned back into spaces.
std::vector<std::string> RenderedManualLines() {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(SourceFile("docs/orvane-upgrade.txt"))) {
    std::string expanded;
    for (const char c : line) {
      if (c == '\t') {
        expanded.append(8 - expanded.size() % 8, ' ');
      } else {
        expanded += c;
      }
    }
    lines.push_back(expanded);
  }
  return lines;
}

// True when the rendered manual shows `block` as it is, line by line, at the text's indent.
bool RenderedManualShows(const std::string& block) {
  const std::vector<std::string> rendered = RenderedManualLines();
  std::vector<std::string> wanted;
  for (const std::string& line : Lines(block)) wanted.push_back("       " + line);
  for (std::size_t start = 0; start + wanted.size() <= rendered.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < wanted.size() && all; ++k) all = rendered[start + k] == wanted[k];
    if (all) return true;
  }
  return false;
}

// The README's recipe of one language, or the manual's copy of it, as the document prints it.
enum class Document { kReadme, kManual };

std::string Recipe(Document document, const std::string& heading, const std::string& language) {
  const std::string readme = ReadmeBlock(heading, language);
  if (document == Document::kReadme) return readme;
  for (const std::string& block : ManualExampleBlocks()) {
    if (block == readme) return block;
  }
  ADD_FAILURE() << "the manual does not print the README's " << language << " block of \""
                << heading << "\"";
  return std::string();
}

const char* DocumentName(Document document) {
  return document == Document::kReadme ? "README.md" : "docs/orvane-upgrade.1";
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

#ifdef _WIN32
const char kPathSeparator = ';';
#else
const char kPathSeparator = ':';
#endif

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void SetEnvironment(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // Both the C runtime's copy and the process's own, which a child started by CreateProcessW
  // inherits.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(platform::Widen(name).c_str(), platform::Widen(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// The directory of the tool under test first on the PATH, as a user who installed it has it,
// for as long as this lives.
class ToolOnPath {
 public:
  ToolOnPath() : previous_(Environment("PATH")) {
    std::string directory = ToolPath();
    directory.erase(directory.find_last_of("/\\"));
#ifdef _WIN32
    for (char& c : directory) {
      if (c == '/') c = '\\';
    }
#endif
    SetEnvironment("PATH", directory + kPathSeparator + previous_);
  }
  ~ToolOnPath() { SetEnvironment("PATH", previous_); }
  ToolOnPath(const ToolOnPath&) = delete;
  ToolOnPath& operator=(const ToolOnPath&) = delete;

 private:
  std::string previous_;
};

// The full name of the first of `names` found on the PATH, or "".
std::string FindOnPath(const std::vector<std::string>& names) {
  std::stringstream path(Environment("PATH"));
  std::string directory;
  while (std::getline(path, directory, kPathSeparator)) {
    if (directory.empty()) continue;
    for (const std::string& name : names) {
      const std::string candidate = directory + "/" + name;
      std::error_code error;
      if (!std::filesystem::is_regular_file(std::filesystem::u8path(candidate), error)) continue;
#ifndef _WIN32
      if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
      return candidate;
    }
  }
  return std::string();
}

#if defined(_WIN32) || defined(ORVANE_TEST_POWERSHELL)
std::string NativeSeparators(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}
#endif

// Runs `command` (the program, then its arguments) in `directory`, standard output collected.
ToolRun RunIn(const std::string& directory, const std::vector<std::string>& command) {
  ToolOptions options;
  options.workingDirectory = directory;
  options.replaceArgv = true;
  options.argv = command;
  options.executable = command[0];
  return RunTool({}, options);
}

// One way a user runs a recipe: a shell, and how a script of its language is handed to it.
struct Shell {
  std::string name;
  std::string language;  // The README's fence.
  // Runs the script text in `directory` as a user does, the scripts' own files kept in
  // `scripts`; the exit status is the one the user then sees.
  std::function<ToolRun(const std::string& script, const std::string& directory,
                        const ScratchDirectory& scripts)>
      run;
  // A script that prints the names of the *.ov files in the order this shell goes through them.
  std::string listing;
};

const char kAfterTheRecipe[] = "after the recipe: ";

// The status that the user's next command at the prompt saw, which the shell printed after the
// recipe; a recipe that ended the shell itself (an `exit` typed at a prompt closes the
// terminal) fails the test.
ToolRun StatusAfterTheRecipe(ToolRun run) {
  const std::size_t at = run.output.rfind(kAfterTheRecipe);
  // cmd ends with the last status it had, the recipe's: only the line tells.
  if (at == std::string::npos) {
    ADD_FAILURE() << "the recipe ended the shell it ran in, with status " << run.exitStatus
                  << " (signal " << run.signal << "):\n"
                  << run.output;
    run.exitStatus = -2;
    return run;
  }
  run.exitStatus = std::atoi(run.output.c_str() + at + sizeof kAfterTheRecipe - 1);
  run.output.erase(at);
  return run;
}

#ifndef _WIN32
// A POSIX shell: the text as pasted at its prompt, and then the user's next command.
Shell PosixShell(const std::string& program) {
  Shell shell;
  shell.name = program;
  shell.language = "sh";
  shell.run = [program](const std::string& script, const std::string& directory,
                        const ScratchDirectory&) {
    const std::string session = script + "echo \"" + kAfterTheRecipe + "$?\"\n";
    return StatusAfterTheRecipe(RunIn(directory, {program, "-c", session}));
  };
  shell.listing = "for f in *.ov; do printf '%s\\n' \"$f\"; done\n";
  return shell;
}
#else
std::string WithCrLf(const std::string& text) {
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

// cmd: the text saved as a batch file, as an editor on Windows saves it, and run by name from
// a prompt, which then shows the status it left.
Shell Cmd() {
  Shell shell;
  shell.name = "cmd";
  shell.language = "bat";
  shell.run = [](const std::string& script, const std::string& directory,
                 const ScratchDirectory& scripts) {
    scripts.Write("convert-all.bat", WithCrLf(script));
    scripts.Write("session.bat", WithCrLf("@echo off\ncall \"" +
                                          NativeSeparators(scripts.PathOf("convert-all.bat")) +
                                          "\"\necho " + kAfterTheRecipe + "%errorlevel%\n"));
    std::string cmd = Environment("ComSpec");
    if (cmd.empty()) cmd = "C:\\windows\\system32\\cmd.exe";
    return StatusAfterTheRecipe(
        RunIn(directory, {cmd, "/c", NativeSeparators(scripts.PathOf("session.bat"))}));
  };
  shell.listing = "@echo off\nfor %%f in (*.ov) do echo %%f\n";
  return shell;
}
#endif

#ifdef ORVANE_TEST_POWERSHELL
// PowerShell, where one is installed: the text saved as a script and run as one.
Shell PowerShell(const std::string& program) {
  Shell shell;
  shell.name = "PowerShell";
  shell.language = "powershell";
  shell.run = [program](const std::string& script, const std::string& directory,
                        const ScratchDirectory& scripts) {
    scripts.Write("convert-all.ps1", script);
    return RunIn(directory, {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                             "-File", NativeSeparators(scripts.PathOf("convert-all.ps1"))});
  };
  shell.listing = "Get-ChildItem -File *.ov | ForEach-Object { $_.Name }\n";
  return shell;
}

std::string FindPowerShell() {
#ifdef _WIN32
  return FindOnPath({"pwsh.exe", "powershell.exe"});
#else
  return FindOnPath({"pwsh", "powershell"});
#endif
}

// True when `program` really runs PowerShell: wine puts a powershell.exe on the PATH that
// runs nothing and exits 0.
bool RunsPowerShell(const std::string& program) {
  ScratchDirectory directory;
  const ToolRun probe =
      RunIn(directory.path(), {program, "-NoProfile", "-NonInteractive", "-Command", "6*7"});
  return probe.exitStatus == 0 && Lines(probe.output) == std::vector<std::string>{"42"};
}
#endif

// One file that a loop finds in its directory.
struct FileBefore {
  std::string name;
  std::string bytes;
  // For a data file the loop converts: the 1.00 file it must become. Empty for a file that
  // is not converted.
  std::string converted;
  bool warns = false;    // It converts with exit status 3.
  bool refused = false;  // The tool refuses it; the loop names it and goes on.
};

struct LoopCase {
  std::string name;
  std::vector<FileBefore> files;
  std::string refusal;  // The tool's message at each file it refuses, if any.
};

const char kDroppedWarning[] =
    "Warning: 5 bytes at the end of the file form no whole record and were not converted.";
const char kNotConverted[] = "Not converted: ";
const char kBackupInTheWay[] = "Stopped: no later file can be converted while $$backup.ov is there";
const char kAllConverted[] = "All converted.";

std::string NotAllConverted(std::size_t count) {
  return "Not all converted: " + std::to_string(count) + " not, each named above";
}

FileBefore Convertible(const std::string& name, const std::vector<GroupWithItems>& groups) {
  return FileBefore{name, DataFile099(groups), DataFile100(groups), false, false};
}

std::vector<LoopCase> LoopCases() {
  FileBefore cutShort = Convertible("b.ov", ManyItems(3));
  cutShort.bytes += "\x01\x02\x03\x04\x05";
  cutShort.warns = true;
  const FileBefore notes{"notes.txt", "Not a data file, and not *.ov either.\n", "", false, false};

  LoopCase allConvert{
      "FiveFilesOneOfThemWithAWarning",
      {Convertible("a.ov", SampleGroups()), cutShort, Convertible("c.ov", ManyItems(1)),
       Convertible("my data.ov", {}), Convertible("e.ov", ManyItems(12)), notes},
      ""};

  // A text saved as .ov, first in every shell's order (written first, named first), and a
  // file converted elsewhere: both are named, and every other file is converted.
  FileBefore text{"0 notes.ov", "Not an Orvane file\n", "", false, true};
  FileBefore convertedElsewhere{"c.ov", DataFile100(ManyItems(2)), "", false, true};
  LoopCase goesOn{"GoesOnPastFilesItCannotConvert",
                  {text, Convertible("a.ov", SampleGroups()), cutShort, convertedElsewhere,
                   Convertible("d.ov", ManyItems(2)), Convertible("e.ov", ManyItems(5))},
                  "File is not an Orvane 0.99 datafile."};

  // An earlier backup makes the tool refuse every file; the loop must neither move nor
  // touch it, and stops at the first.
  FileBefore earlier{kBackup, DataFile099(ManyItems(4)), "", false, false};
  FileBefore first = Convertible("a.ov", SampleGroups());
  FileBefore second = Convertible("b.ov", ManyItems(2));
  LoopCase stopsAtEarlierBackup{"StopsAtAnEarlierBackup",
                                {earlier, first, second},
                                "Cannot create the backup \"$$backup.ov\": File exists"};

  // d2.ov converted by hand, its backup still there: the loop stops at d1.ov, which it cannot
  // convert while that backup is there, and changes nothing.
  FileBefore handBackup{kBackup, DataFile099(ManyItems(6)), "", false, false};
  FileBefore handConverted{"d2.ov", DataFile100(ManyItems(6)), "", false, false};
  LoopCase handConvertedBackup{"StopsAtAHandConvertedFilesBackup",
                               {handBackup, Convertible("d1.ov", ManyItems(3)), handConverted,
                                Convertible("d3.ov", ManyItems(1))},
                               "Cannot create the backup \"$$backup.ov\": File exists"};
  return {allConvert, goesOn, stopsAtEarlierBackup, handConvertedBackup};
}

using DirectoryState = std::map<std::string, std::string>;

DirectoryState StateOf(const ScratchDirectory& directory) {
  DirectoryState state;
  for (const std::string& name : directory.List()) {
    state[name] = name.back() == '/' ? std::string() : directory.Read(name);
  }
  return state;
}

// The names the loop goes through, in the shell's own order (sh sorts them; cmd and
// PowerShell take the directory's order).
std::vector<std::string> LoopOrder(const Shell& shell, const ScratchDirectory& directory,
                                   const ScratchDirectory& scripts) {
  const ToolRun listing = shell.run(shell.listing, directory.path(), scripts);
  EXPECT_EQ(listing.exitStatus, 0) << listing.output;
  std::vector<std::string> order;
  for (const std::string& line : Lines(listing.output)) {
    if (!line.empty()) order.push_back(line);
  }
  return order;
}

// True when the output names `name` as not converted (cmd puts the name in quotes).
bool NamedAsNotConverted(const std::string& output, const std::string& name) {
  return Count(output, kNotConverted + name + ", for the reason above") +
             Count(output, kNotConverted + ("\"" + name) + "\", for the reason above") ==
         1;
}

// What one run of a loop must do, worked out from the files alone.
struct LoopExpectation {
  DirectoryState after;
  std::size_t toolRuns = 0;
  std::size_t warnings = 0;
  std::vector<std::string> notConverted;
  bool stops = false;  // At the first file, for the backup in the way.
};

LoopExpectation Expect(const LoopCase& loopCase, const std::vector<std::string>& order,
                       const DirectoryState& before) {
  std::map<std::string, const FileBefore*> byName;
  for (const FileBefore& file : loopCase.files) byName[file.name] = &file;
  LoopExpectation expected;
  expected.after = before;
  const bool backupThere = before.count(kBackup) == 1;
  for (const std::string& name : order) {
    const FileBefore& file = *byName.at(name);
    if (name == kBackup || before.count(name + ".0.99") == 1) continue;
    ++expected.toolRuns;
    if (file.refused || backupThere) {
      expected.notConverted.push_back(name);
      if (backupThere) {
        expected.stops = true;
        break;
      }
      continue;
    }
    expected.after[name] = file.converted;
    expected.after[name + ".0.99"] = file.bytes;
    if (file.warns) ++expected.warnings;
  }
  return expected;
}

// Runs the loop and checks every file, the output and its exit status against `expected`.
void CheckOneRun(const Shell& shell, const std::string& loop, const LoopCase& loopCase,
                 const ScratchDirectory& directory, const ScratchDirectory& scripts,
                 const LoopExpectation& expected) {
  const ToolRun run = shell.run(loop, directory.path(), scripts);
  EXPECT_EQ(StateOf(directory), expected.after) << run.output;
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(Count(run.output, "Done..."), expected.toolRuns) << run.output;
  EXPECT_EQ(Count(run.output, kDroppedWarning), expected.warnings) << run.output;
  EXPECT_EQ(Count(run.output, kNotConverted), expected.notConverted.size()) << run.output;
  for (const std::string& name : expected.notConverted) {
    EXPECT_TRUE(NamedAsNotConverted(run.output, name)) << name << " is not named:\n" << run.output;
  }
  if (!loopCase.refusal.empty()) {
    EXPECT_EQ(Count(run.output, loopCase.refusal), expected.notConverted.size()) << run.output;
  }
  EXPECT_EQ(Count(run.output, kBackupInTheWay), expected.stops ? 1u : 0u) << run.output;
  if (expected.stops) {
    EXPECT_NE(run.exitStatus, 0) << "the loop stopped early, but says it finished";
    EXPECT_EQ(Count(run.output, kAllConverted), 0u) << run.output;
  } else if (!expected.notConverted.empty()) {
    EXPECT_NE(run.exitStatus, 0) << "not every file was converted:\n" << run.output;
    EXPECT_EQ(Count(run.output, NotAllConverted(expected.notConverted.size())), 1u) << run.output;
    EXPECT_EQ(Count(run.output, kAllConverted), 0u) << run.output;
  } else {
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::string> lines = Lines(run.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kAllConverted) << run.output;
    EXPECT_EQ(Count(run.output, "Not all converted"), 0u) << run.output;
  }
}

// Runs one loop as printed on one case, then again, and checks every file, the output and
// the loop's exit status each time.
void CheckLoop(const Shell& shell, const std::string& loop, const LoopCase& loopCase,
               Document document) {
  SCOPED_TRACE(loopCase.name);
  ScratchDirectory directory;
  ScratchDirectory scripts;
  for (const FileBefore& file : loopCase.files) directory.Write(file.name, file.bytes);

  const std::vector<std::string> order = LoopOrder(shell, directory, scripts);
  std::set<std::string> listed(order.begin(), order.end());
  std::set<std::string> ovFiles;
  for (const FileBefore& file : loopCase.files) {
    if (file.name.size() > 3 && file.name.compare(file.name.size() - 3, 3, ".ov") == 0) {
      ovFiles.insert(file.name);
    }
  }
  ASSERT_EQ(listed, ovFiles) << "the shell lists other files than the *.ov ones";
  std::string seen;
  for (const std::string& name : order) seen += " \"" + name + "\"";
  std::cout << "[ " << shell.name << ", " << DocumentName(document) << " ] " << loopCase.name
            << ", in this order:" << seen << "\n";

  // Independently of the loop: each file it can convert converted, its backup beside it; each
  // other one as it was; nothing at all while an earlier backup is in the way.
  const LoopExpectation first = Expect(loopCase, order, StateOf(directory));
  CheckOneRun(shell, loop, loopCase, directory, scripts, first);
  // Again: what was converted is skipped, without running the tool on it; what was not is
  // named again.
  const LoopExpectation second = Expect(loopCase, order, first.after);
  EXPECT_EQ(second.after, first.after);
  CheckOneRun(shell, loop, loopCase, directory, scripts, second);
}

void CheckLoopsOf(const Shell& shell) {
  const ToolOnPath onPath;
  for (const Document document : {Document::kReadme, Document::kManual}) {
    SCOPED_TRACE(DocumentName(document));
    const std::string loop = Recipe(document, kConvertingHeading, shell.language);
    ASSERT_FALSE(loop.empty());
    for (const LoopCase& loopCase : LoopCases()) CheckLoop(shell, loop, loopCase, document);
  }
}

// Converts data.ov with the tool, undoes it with the recipe as printed, and checks that the
// original is back, read-only as it was, and nothing else is left.
void CheckUndo(const Shell& shell) {
  const ToolOnPath onPath;
  for (const Document document : {Document::kReadme, Document::kManual}) {
    SCOPED_TRACE(DocumentName(document));
    const std::string undo = Recipe(document, kUndoingHeading, shell.language);
    ASSERT_FALSE(undo.empty());
    ScratchDirectory directory;
    ScratchDirectory scripts;
    const std::string original = DataFile099(SampleGroups());
    directory.Write("data.ov", original, 0444);
    ToolOptions options;
    options.workingDirectory = directory.path();
    ASSERT_EQ(RunTool({"data.ov"}, options).exitStatus, 0);
    ASSERT_EQ(directory.Read("data.ov"), DataFile100(SampleGroups()));

    const ToolRun run = shell.run(undo, directory.path(), scripts);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(StateOf(directory), (DirectoryState{{"data.ov", original}}));
    std::error_code error;
    const auto perms =
        std::filesystem::status(std::filesystem::u8path(directory.PathOf("data.ov")), error)
            .permissions();
    EXPECT_EQ(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none)
        << "the original was read-only";
  }
}

TEST(ReadmeRecipes, TheManualPrintsTheReadmesRecipes) {
  struct Wanted {
    const char* heading;
    const char* language;
  };
  for (const Wanted wanted :
       {Wanted{kConvertingHeading, "sh"}, Wanted{kConvertingHeading, "bat"},
        Wanted{kConvertingHeading, "powershell"}, Wanted{kFindingHeading, "sh"},
        Wanted{kUndoingHeading, "sh"}, Wanted{kUndoingHeading, "bat"}}) {
    SCOPED_TRACE(std::string(wanted.heading) + ", " + wanted.language);
    const std::string readme = ReadmeBlock(wanted.heading, wanted.language);
    ASSERT_FALSE(readme.empty());
    Recipe(Document::kManual, wanted.heading, wanted.language);
    EXPECT_TRUE(RenderedManualShows(readme))
        << "docs/orvane-upgrade.txt does not show, at the manual's indent:\n"
        << readme;
  }
}

#ifndef _WIN32
TEST(ReadmeRecipes, TheShLoopConvertsEveryFileAndCanRunAgain) { CheckLoopsOf(PosixShell("sh")); }

TEST(ReadmeRecipes, TheShLoopRunsInBashToo) {
  if (FindOnPath({"bash"}).empty()) GTEST_SKIP() << "no bash on the PATH";
  CheckLoopsOf(PosixShell("bash"));
}

TEST(ReadmeRecipes, TheShUndoPutsTheOriginalBack) { CheckUndo(PosixShell("sh")); }

TEST(ReadmeRecipes, TheShFinderNamesTheFileALeftBackupBelongsToAndTheLoopThenGoesOn) {
  // d2.ov converted by hand, its backup left; d3.ov converted elsewhere from another file.
  const ToolOnPath onPath;
  const Shell shell = PosixShell("sh");
  for (const Document document : {Document::kReadme, Document::kManual}) {
    SCOPED_TRACE(DocumentName(document));
    const std::string finder = Recipe(document, kFindingHeading, "sh");
    const std::string loop = Recipe(document, kConvertingHeading, "sh");
    ASSERT_FALSE(finder.empty());
    ASSERT_FALSE(loop.empty());
    ScratchDirectory directory;
    ScratchDirectory scripts;
    const std::string d1 = DataFile099(ManyItems(3));
    const std::string d2 = DataFile099(SampleGroups());
    const std::string d3 = DataFile100(ManyItems(2));
    directory.Write(kBackup, d2);
    directory.Write("d1.ov", d1);
    directory.Write("d2.ov", DataFile100(SampleGroups()));
    directory.Write("d3.ov", d3);
    const DirectoryState before = StateOf(directory);

    const ToolRun found = shell.run(finder, directory.path(), scripts);
    EXPECT_EQ(found.exitStatus, 0) << found.output;
    EXPECT_EQ(found.output, "d2.ov\n");
    EXPECT_EQ(StateOf(directory), before) << "the finder changed the directory";

    // The README's words: keep it as d2.ov.0.99, then run the loop again.
    const ToolRun moved = shell.run("mv -n '$$backup.ov' d2.ov.0.99\n", directory.path(), scripts);
    EXPECT_EQ(moved.exitStatus, 0) << moved.output;
    const ToolRun again = shell.run(loop, directory.path(), scripts);
    EXPECT_NE(again.exitStatus, 0) << "d3.ov is not converted:\n" << again.output;
    EXPECT_TRUE(NamedAsNotConverted(again.output, "d3.ov")) << again.output;
    EXPECT_EQ(Count(again.output, NotAllConverted(1)), 1u) << again.output;
    EXPECT_EQ(StateOf(directory), (DirectoryState{{"d1.ov", DataFile100(ManyItems(3))},
                                                  {"d1.ov.0.99", d1},
                                                  {"d2.ov", DataFile100(SampleGroups())},
                                                  {"d2.ov.0.99", d2},
                                                  {"d3.ov", d3}}));
  }
}
#else
TEST(ReadmeRecipes, TheCmdLoopConvertsEveryFileAndCanRunAgain) { CheckLoopsOf(Cmd()); }

TEST(ReadmeRecipes, TheCmdUndoPutsTheOriginalBack) { CheckUndo(Cmd()); }
#endif

#ifdef ORVANE_TEST_POWERSHELL
TEST(ReadmeRecipes, ThePowerShellLoopConvertsEveryFileAndCanRunAgain) {
  const std::string program = FindPowerShell();
  if (program.empty()) {
    GTEST_SKIP() << "no PowerShell (pwsh or powershell) on the PATH: Debian 12 packages none";
  }
  if (!RunsPowerShell(program)) {
    GTEST_SKIP() << program << " runs no PowerShell script (wine's stands in for one)";
  }
  CheckLoopsOf(PowerShell(program));
}
#endif

// The README's demo output is what a run on the sample prints, its first, empty line included.
TEST(ReadmeRecipes, TheDemoShowsWhatARunOnTheSamplePrints) {
  const std::string shown = MarkdownBlock(SourceFile("README.md"), "## Quick start", "");
  ASSERT_FALSE(shown.empty());
  ScratchDirectory directory;
  directory.Write("sample.ov", SourceFile("examples/sample.ov"));
  ToolOptions options;
  options.workingDirectory = directory.path();
  const ToolRun run = RunTool({"sample.ov"}, options);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, ConsoleText(shown));
}

// The README's two install lines name every package that CI installs, and git.
TEST(ReadmeRecipes, ThePrerequisitesNameEveryPackageThatCiInstalls) {
  std::string ci = SourceFile(".ci/run");
  // The list is one shell word list, continued over lines with backslashes.
  for (std::size_t at = ci.find("\\\n"); at != std::string::npos; at = ci.find("\\\n", at)) {
    ci.replace(at, 2, " ");
  }
  const std::size_t start = ci.find("for package in ");
  const std::size_t end = ci.find("; do", start);
  ASSERT_NE(start, std::string::npos) << ".ci/run has no \"for package in\" list";
  ASSERT_NE(end, std::string::npos);
  std::set<std::string> wanted{"git"};
  std::istringstream words(ci.substr(start + 15, end - start - 15));
  for (std::string word; words >> word;) wanted.insert(word);

  std::set<std::string> named;
  std::vector<std::string> installLines;
  for (const std::string& block : MarkdownBlocks(SourceFile("README.md"), "## Quick start", "sh")) {
    for (const std::string& line : Lines(block)) {
      std::istringstream lineWords(line);
      std::string apt;
      std::string install;
      if (!(lineWords >> apt >> install) || apt != "apt-get" || install != "install") continue;
      installLines.push_back(line);
      for (std::string word; lineWords >> word;) named.insert(word);
    }
  }
  ASSERT_EQ(installLines.size(), 2u) << "one line to build and test, one for the whole suite";
  // The first is all that a newcomer needs to build and run the suite.
  EXPECT_EQ(installLines[0], "apt-get install git cmake ninja-build g++ libgtest-dev");
  for (const std::string& package : wanted) {
    EXPECT_EQ(named.count(package), 1u) << "the README's prerequisites lack " << package;
  }
}

}  // namespace
}  // namespace orvane::testing
