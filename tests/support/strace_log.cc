// Reads strace's log of the real executable: whole calls out of interleaved threads' lines, and
// where an injected call fell.
#include "support/strace_log.h"

#include <map>
#include <regex>
#include <sstream>

#include "support/temporary_names.h"

namespace orvane::testing {
namespace {

std::string LastPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor a call works on, when its first argument is one ("4" or "4</path>").
std::string FirstDescriptor(const std::string& call) {
  // Under -y a file whose last name went shows as "3</path>(deleted)".
  static const std::regex descriptor(R"re(^\w+\((\d+)(?:<[^>]*>(?:\(deleted\))?)?[,)])re");
  std::smatch m;
  return std::regex_search(call, m, descriptor) ? m[1].str() : std::string();
}

}  // namespace

std::vector<std::string> StraceCalls(const std::string& log) {
  // "1234  call(...)" as `-o` writes it, or "[pid 1234] call(...)" as standard error gets it.
  static const std::regex thread(R"re(^(?:\[pid +)?(\d+)\]? +(.*)$)re");
  static const std::regex resumed(R"re(^<\.\.\. \w+ resumed>(.*)$)re");
  static const std::regex isCall(R"re(^\w+\()re");
  constexpr char kUnfinished[] = " <unfinished ...>";
  constexpr std::size_t kUnfinishedSize = sizeof kUnfinished - 1;
  std::vector<std::string> calls;
  std::map<std::string, std::string> unfinished;  // Thread -> the first half of its call.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::string id;
    std::smatch t;
    if (std::regex_match(line, t, thread)) {
      id = t[1];
      line = t[2];
    }
    if (line.size() > kUnfinishedSize &&
        line.compare(line.size() - kUnfinishedSize, kUnfinishedSize, kUnfinished) == 0) {
      unfinished[id] = line.substr(0, line.size() - kUnfinishedSize);
      continue;
    }
    std::smatch r;
    if (std::regex_match(line, r, resumed)) {
      const auto first = unfinished.find(id);
      // A second half without its first says nothing whole.
      if (first == unfinished.end()) continue;
      line = first->second + r[1].str();
      unfinished.erase(first);
    }
    if (std::regex_search(line, isCall)) calls.push_back(line);
  }
  return calls;
}

const char* InjectedCallClassName(InjectedCallClass kind) {
  switch (kind) {
    case InjectedCallClass::kNotInjected:
      return "not injected";
    case InjectedCallClass::kByTheLoader:
      return "by the loader";
    case InjectedCallClass::kNothingDependsOnIt:
      return "nothing depends on it";
    case InjectedCallClass::kBeforeTheReplacement:
      return "before the replacement";
    case InjectedCallClass::kAfterTheReplacement:
      return "after the replacement";
  }
  return "?";
}

InjectedCall FindInjectedCall(const std::string& log, const std::string& syscall) {
  // The tool's first own call looks at standard input, shown as "fcntl(0</dev/null>, ..."
  // under `-y`.
  static const std::regex toolStarts(R"re(^fcntl\(0(?:<[^>]*>)?, F_GETFD)re");
  static const std::regex opened(
      R"re(^openat\([^,]*, "(?:[^"\\]|\\.)*", ([A-Z0-9_|]+)[,)].* = (\d+))re");
  // Any of the calls that rename, and the two names: the first and the last quoted string.
  static const std::regex renamed(
      R"re(^rename(?:at2?)?\((?:[^"]*)"((?:[^"\\]|\\.)*)"(?:[^"]*)"((?:[^"\\]|\\.)*)"[^"]*\) += 0$)re");
  // A host-wide lock file, by name ("/run/lock/x.lock") or by descriptor ("3</run/lock/x.lock>"
  // under -y): taken once its name has been looked at and then its descriptor again; every
  // later call on it only lets it go, and nothing depends on those.
  static const std::regex lockFile(R"re((?:"|<)(/run/lock/[^"<>]*\.lock)(?:"|>))re");
  std::map<std::string, int> lockLooks;  // Lock file -> 1 once its name was looked at, 2 taken.
  bool toolStarted = false;
  bool replaced = false;
  std::map<std::string, std::string> flagsOf;  // Descriptor -> the flags it was opened with.
  for (const std::string& call : StraceCalls(log)) {
    if (!toolStarted && std::regex_search(call, toolStarts)) toolStarted = true;
    const bool injected = call.find("(INJECTED)") != std::string::npos;
    if (injected && call.compare(0, syscall.size() + 1, syscall + "(") == 0) {
      InjectedCall found;
      found.call = call;
      const std::string descriptor = FirstDescriptor(call);
      const std::string& flags = flagsOf[descriptor];
      const bool onlyRead = flags.find("O_RDONLY") != std::string::npos &&
                            flags.find("O_DIRECTORY") == std::string::npos;
      std::smatch lock;
      // A lock file's name is removed only when the lock is let go.
      const bool letsGoOfALock =
          std::regex_search(call, lock, lockFile) &&
          (lockLooks[lock[1].str()] == 2 || call.compare(0, 7, "unlink(") == 0);
      if (!toolStarted) {
        found.kind = InjectedCallClass::kByTheLoader;
      } else if (letsGoOfALock) {
        found.kind = InjectedCallClass::kNothingDependsOnIt;
      } else if (replaced) {
        found.kind = InjectedCallClass::kAfterTheReplacement;
      } else if (descriptor == "0" || descriptor == "1" || descriptor == "2" ||
                 (syscall == "close" && onlyRead)) {
        found.kind = InjectedCallClass::kNothingDependsOnIt;
      } else {
        found.kind = InjectedCallClass::kBeforeTheReplacement;
      }
      return found;
    }
    // A failed call, injected or not, made nothing.
    if (injected) continue;
    std::smatch m;
    if (call.compare(0, 11, "newfstatat(") == 0 && call.find(") = 0") != std::string::npos &&
        std::regex_search(call, m, lockFile)) {
      // Its name looked at (the path given), then its descriptor again (the path in <>).
      const bool byName = call.compare(11, 8, "AT_FDCWD") == 0;
      int& looks = lockLooks[m[1].str()];
      if (byName && looks == 0) looks = 1;
      if (!byName && looks == 1) looks = 2;
    }
    if (std::regex_search(call, m, opened)) {
      flagsOf[m[2]] = m[1];
    } else if (std::regex_search(call, m, renamed)) {
      // The converted file under its temporary name, renamed to anything but the backup's
      // name (a copy made for the backup is renamed to that): the data file is replaced.
      if (IsTemporaryName(LastPart(m[1])) && LastPart(m[2]) != "$$backup.ov") replaced = true;
    }
  }
  return InjectedCall{};
}

}  // namespace orvane::testing
