// Every host call failed in turn, and every stage interrupted by a signal: the data file and its
// backup keep their promises.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#ifndef _WIN32
#include "support/in_child.h"
#endif
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"
#include "support/scratch_directory.h"
#include "support/temporary_names.h"

namespace orvane::testing {

// Names the call kind in a failing slice's parameters.
void PrintTo(Operation operation, std::ostream* out) { *out << OperationName(operation); }

}  // namespace orvane::testing

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::Operation;

// About 2 MB in groups of 100 (and a few empty groups), so that with reads cut to 256 KiB
// every kind of call happens several times in one run.
const std::string& Original() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 70; ++g) {
      testing::GroupWithItems group;
      group.group = {"group " + std::to_string(g), "\x01\x02"s, g % 10 == 0 ? 0 : 100, g, 0, -g};
      for (int i = 0; i < group.group.itemCount; ++i) {
        group.items.push_back({"item " + std::to_string(i) + "\0junk"s, std::string(80, 'u'), "t3"s,
                               ""s, i, -i, 7, 8});
      }
      groups.push_back(group);
    }
    return testing::DataFile099(groups);
  }();
  return file;
}

const std::string& Converted() {
  static const std::string file = testing::ConvertReference(Original()).output;
  return file;
}

constexpr std::size_t kReadLimit = 256 * 1024;

// Every call kind the run makes. Removal is left out: the run only removes after another
// failure, and a removal that fails too is the one case where a leftover file is expected.
const Operation kOperations[] = {
    Operation::kStatus,        Operation::kOpen, Operation::kCreate, Operation::kRead,
    Operation::kWrite,         Operation::kSync, Operation::kClose,  Operation::kOwner,
    Operation::kPermissions,   Operation::kLink, Operation::kMove,   Operation::kReplace,
    Operation::kSyncDirectory, Operation::kLock, Operation::kDirect, Operation::kResize,
};

// Only the direct writes turn them on and off, and give the file its room.
bool DirectOnly(Operation operation) {
  return operation == Operation::kDirect || operation == Operation::kResize;
}

bool IsLeftover(const std::string& name) { return testing::IsTemporaryName(name); }

enum class Found { kOriginal, kConverted };

// Checks the promises in a directory that holds `names`, whose content `read` gives, and
// tells which side of the replacement the run ended on.
Found ExpectPromisesHold(std::set<std::string> names,
                         const std::function<std::string(const std::string&)>& read,
                         bool leftoverAllowed) {
  EXPECT_EQ(names.count("data.ov"), 1u) << "the data file's name must never be empty";
  const std::string data = read("data.ov");
  const bool converted = data == Converted();
  EXPECT_TRUE(converted || data == Original()) << "the data file is neither original nor converted";
  names.erase("data.ov");
  if (names.erase("$$backup.ov") == 1) {
    // Where nothing else claims a name, an empty file claims the backup's for a moment before
    // the whole copy is moved onto it; the data file is still the original then.
    const std::string backup = read("$$backup.ov");
    EXPECT_TRUE(backup == Original() || (backup.empty() && !converted))
        << "the backup is not the original";
  } else {
    EXPECT_FALSE(converted) << "a converted file without its backup";
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(leftoverAllowed && IsLeftover(name)) << "stray file " << name;
  }
  return converted ? Found::kConverted : Found::kOriginal;
}

Found ExpectPromisesHold(const testing::ScratchDirectory& scratch, bool leftoverAllowed) {
  return ExpectPromisesHold(
      scratch.List(), [&](const std::string& name) { return scratch.Read(name); }, leftoverAllowed);
}

Found ExpectPromisesHold(const testing::MemoryFileSystem& memory, bool leftoverAllowed) {
  const std::vector<std::string> names = memory.Names();
  return ExpectPromisesHold(
      {names.begin(), names.end()}, [&](const std::string& name) { return memory.Content(name); },
      leftoverAllowed);
}

// A file system the run may meet, by the failures it always shows.
struct Environment {
  const char* id;  // For the names of the tests.
  const char* name;
  int linkError;           // 0: links work.
  int moveError;           // 0: the no-replace move works.
  int firstLinkError = 0;  // 0: the data file's own link works as the others do.
  // The converted file written past the cache, in small chunks, several in flight: the
  // setting of a large data file, on a small one.
  bool direct = false;
  converter::DirectWriteSettings Writes() const {
    converter::DirectWriteSettings settings;
    if (direct) {
      settings.fromSize = 0;
      settings.chunk = 64 * 1024;
      settings.inFlight = 3;
    }
    return settings;
  }
  void Apply(testing::FaultyFileSystem& fs) const {
    if (linkError != 0) fs.FailAll(Operation::kLink, linkError);
    if (firstLinkError != 0) fs.FailNthAsSetting(Operation::kLink, 1, firstLinkError);
    if (moveError != 0) fs.FailAll(Operation::kMove, moveError);
  }
};

const Environment kEnvironments[] = {
    {"host", "host", 0, 0},
    {"noHardLinks", "no hard links", EPERM, 0},
    {"backupElsewhere", "backup on another file system", EXDEV, 0},
    {"noLinksNorMoves", "neither links nor no-replace moves (exFAT, FAT)", EPERM, ENOTSUP},
    {"protectedHardLinks",
     "no link to another user's file, a copy named by a link (protected hard links)", 0, 0, EPERM},
    {"directWrites", "direct writes of the converted file", 0, 0, 0, true},
};

// One slice of the tables below: one kind of file system and one kind of call, so that
// CTest runs the slices side by side.
using Slice = std::tuple<std::size_t, Operation>;

const Environment& EnvironmentOf(const Slice& slice) { return kEnvironments[std::get<0>(slice)]; }

std::string NameOf(const ::testing::TestParamInfo<Slice>& info) {
  std::string name = std::string(EnvironmentOf(info.param).id) + "_" +
                     testing::OperationName(std::get<1>(info.param));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Every kind of file system, every call kind.
auto EverySlice() {
  return ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kEnvironments)),
                            ::testing::ValuesIn(kOperations));
}

// One host call that fails in one run, on one kind of file system.
struct InjectedFailure {
  const Environment& environment;
  Operation operation;
  int n;
  int error;

  std::string Where() const {
    return std::string(environment.name) + ": " + testing::OperationName(operation) + " #" +
           std::to_string(n) + " fails with " + std::strerror(error);
  }
};

// What one run made of its injected failure.
struct FailedRun {
  bool injected;  // False: the run made fewer such calls than n.
  ConversionOutcome outcome;
  Found found;
  bool backupLeft;  // `$$backup.ov` is there after the run.
};

// Sets up `fs` for one run: reads cut short, the failure under test and the file system's
// nature.
void Plan(const InjectedFailure& failure, testing::FaultyFileSystem& fs) {
  fs.LimitReadSize(kReadLimit);
  fs.FailNth(failure.operation, failure.n, failure.error);
  failure.environment.Apply(fs);
}

FailedRun RunWith(const InjectedFailure& failure) {
  if (failure.environment.direct) {
    // Writes past the cache are the host's own: on its file system, in a scratch directory.
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", Original());
    Plan(failure, run.fs);
    const ConversionOutcome outcome = run.Convert("data.ov", failure.environment.Writes());
    const Found found = ExpectPromisesHold(run.scratch, false);
    return {run.fs.failedNth(), outcome, found, run.scratch.Exists("$$backup.ov")};
  }
  // What a failure leaves is the run's own doing, not the disk's: the file system in memory
  // shows it as well, without a sync that waits for the disk.
  testing::MemoryFileSystem memory;
  memory.Put("data.ov", Original());
  testing::FaultyFileSystem fs(memory);
  Plan(failure, fs);
  testing::MarkRecorder marks;
  const ConversionOutcome outcome =
      ConvertDataFile("data.ov", marks, fs, failure.environment.Writes());
  const Found found = ExpectPromisesHold(memory, false);
  return {fs.failedNth(), outcome, found, memory.Exists("$$backup.ov")};
}

// A run whose failure never came must simply have converted.
void ExpectConvertedWithoutAFailure(const FailedRun& run) {
  EXPECT_EQ(run.outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(run.found, Found::kConverted);
}

// A failure the run reports leaves the data file as it was, and says where and why.
void ExpectReportedAndNothingChanged(const FailedRun& run, int error) {
  EXPECT_EQ(run.found, Found::kOriginal);
  // A failed run takes back every file it made: no backup, and nothing it could not remove.
  EXPECT_FALSE(run.backupLeft);
  EXPECT_TRUE(run.outcome.leftovers.empty());
  EXPECT_EQ(run.outcome.error, error);
  EXPECT_NE(run.outcome.action, Action::kNone);
  EXPECT_FALSE(run.outcome.path.empty());
}

// A failure the run could work around (another way to make the backup), or one after the
// replacement, which the run reports as a warning, leaves the conversion standing.
void ExpectTheConversionStands(const FailedRun& run) {
  EXPECT_EQ(run.outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(run.found, Found::kConverted);
}

class FailingAnyCall : public ::testing::TestWithParam<Slice> {};

TEST_P(FailingAnyCall, KeepsEveryPromise) {
  const Environment& environment = EnvironmentOf(GetParam());
  const Operation operation = std::get<1>(GetParam());
  int injected = 0;
  int reported = 0;
  std::set<std::string> absorbed;
  for (const int error : {ENOSPC, EIO, EACCES, EXDEV}) {
    for (int n = 1; n < 1000; ++n) {
      const InjectedFailure failure{environment, operation, n, error};
      SCOPED_TRACE(failure.Where());
      const FailedRun run = RunWith(failure);
      if (!run.injected) {
        ExpectConvertedWithoutAFailure(run);
        break;
      }
      ++injected;
      if (run.outcome.status == ConversionStatus::kFailed) {
        ++reported;
        ExpectReportedAndNothingChanged(run, error);
      } else {
        ExpectTheConversionStands(run);
        const std::string where = failure.Where();
        absorbed.insert(where.substr(0, where.find(" #")) + " (" + std::strerror(error) + ")" +
                        (!run.outcome.warnings.empty() ? ", with a warning" : ""));
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Each call kind must really be exercised where the run makes it: only a file system
  // without hard links moves the backup's copy to its name.
  const bool moveOnlyWithoutLinks = operation == Operation::kMove && environment.linkError == 0;
  // The room given beforehand comes only with direct writes, where the host has them.
  const bool resizeOnlyWithDirectWrites =
      operation == Operation::kResize && !testing::DirectWritesTakenHere();
  if (!moveOnlyWithoutLinks && !resizeOnlyWithDirectWrites &&
      (environment.direct || !DirectOnly(operation))) {
    EXPECT_GT(injected, 0) << environment.name << ": " << testing::OperationName(operation);
  }
  std::printf("%d failures injected, %d reported as failures; absorbed:\n", injected, reported);
  for (const std::string& line : absorbed) std::printf("  %s\n", line.c_str());
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, FailingAnyCall, EverySlice(), NameOf);

TEST(FaultInjection, WhatACleanupCouldNotRemoveIsToldAndBreaksNoPromise) {
  // A failure, and then the removals of the cleanup fail too: what stays is named, and the
  // data file and the backup name are still as promised.
  const struct {
    const char* name;
    Operation operation;
    int nth;
    std::vector<Leftover::Kind> left;
    const Environment* environment = &kEnvironments[0];
    // The next run is refused: the empty claim holds the backup's name, as its line says.
    bool claimStays = false;
  } cases[] = {
      {"a write fails", Operation::kWrite, 2, {Leftover::Kind::kConvertedFile}},
      {"the replacement fails",
       Operation::kReplace,
       1,
       {Leftover::Kind::kFinishedConvertedFile, Leftover::Kind::kBackup}},
      // Without links or no-replace moves, the first replacement moves the backup's copy
      // onto the empty file that claimed its name: the claim stays empty, and is no backup.
      {"the copy cannot be moved onto its claim",
       Operation::kReplace,
       1,
       {Leftover::Kind::kConvertedFile, Leftover::Kind::kBackupClaim, Leftover::Kind::kBackupCopy},
       &kEnvironments[3],
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchConversion run;
    const testing::ScratchDirectory& scratch = run.scratch;
    run.scratch.Write("data.ov", Original());
    c.environment->Apply(run.fs);
    run.fs.FailNth(c.operation, c.nth, ENOSPC);
    run.fs.FailAll(Operation::kRemove, EACCES);
    const ConversionOutcome outcome = run.Convert();
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.error, ENOSPC);
    ASSERT_EQ(outcome.leftovers.size(), c.left.size());
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      EXPECT_EQ(outcome.leftovers[i].kind, c.left[i]);
      EXPECT_EQ(outcome.leftovers[i].error, EACCES);
      EXPECT_TRUE(scratch.Exists(outcome.leftovers[i].path)) << outcome.leftovers[i].path;
    }
    EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kOriginal);
    testing::MarkRecorder next;
    const ConversionOutcome again = ConvertDataFile("data.ov", next, platform::HostFileSystem());
    if (c.claimStays) {
      EXPECT_EQ(scratch.Read("$$backup.ov"), "");
      EXPECT_EQ(again.status, ConversionStatus::kFailed);
      EXPECT_EQ(again.action, Action::kCreateBackup);
      EXPECT_EQ(again.error, EEXIST);
      EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kOriginal);
      continue;
    }
#ifdef _WIN32
    // Windows cannot tell a second name of the data file from another spelling of its own
    // entry, so a backup left as a second name is refused there, and changes nothing.
    if (std::find(c.left.begin(), c.left.end(), Leftover::Kind::kBackup) != c.left.end()) {
      EXPECT_EQ(again.status, ConversionStatus::kFailed);
      EXPECT_EQ(again.action, Action::kCreateBackup);
      EXPECT_EQ(again.reason, Reason::kBackupIsSecondName);
      EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kOriginal);
      continue;
    }
#endif
    // What stayed does not stop the next run.
    EXPECT_EQ(again.status, ConversionStatus::kConverted);
    EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kConverted);
  }
}

#ifndef _WIN32
using testing::InChild;

TEST(FaultInjection, WhatTheUserSeesAfterAFaultOrASignalIsWholeAndOnItsOwnLines) {
  // The tool's own output, through the seam: the marks gathered so far are not lost, a
  // message starts a line of its own, a file that stays is named, and the status says so.
  // More empty groups than the output buffer holds, so that its first write fails right
  // after an empty group's mark.
  const std::string emptyGroups = testing::DataFile099(std::vector<testing::GroupWithItems>(
      30000, testing::GroupWithItems{{"g"s, ""s, 0, 0, 0, 0}, {}}));
  const std::string convertedPattern = "orvane-upgrade-[A-Za-z0-9]{6}\\.tmp";
  const struct {
    const char* why;
    const std::string* file;
    std::function<void(testing::FaultyFileSystem&)> plan;
    int exitStatus;  // -1: ended by `signal`.
    int signal;
    std::string after;  // A regular expression for what follows the marks and their line end.
  } cases[] = {
      {"a failed write after an empty group", &emptyGroups,
       [](testing::FaultyFileSystem& fs) { fs.FailNth(Operation::kWrite, 1, ENOSPC); },
       kExitNotConverted, 0,
       "Cannot write the converted file \"" + convertedPattern +
           "\": No space left on device\nDone\\.\\.\\.\n"},
      {"a copy whose temporary name stays", &Original(),
       [](testing::FaultyFileSystem& fs) {
         fs.FailNthAsSetting(Operation::kLink, 1, EPERM);
         fs.FailAll(Operation::kRemove, EACCES);
       },
       kExitConvertedWithWarning, 0,
       "Left behind: \"" + convertedPattern +
           "\", a copy of the data file, made for the backup; it could not be removed: "
           "Permission denied\nDone\\.\\.\\.\n"},
      {"an empty claim of the backup's name that stays", &Original(),
       [](testing::FaultyFileSystem& fs) {
         kEnvironments[3].Apply(fs);
         fs.FailNth(Operation::kReplace, 1, ENOSPC);
         fs.FailAll(Operation::kRemove, EACCES);
       },
       kExitNotConverted, 0,
       "Cannot create the backup \"\\$\\$backup\\.ov\": No space left on device\n"
       "Left behind: \"" +
           convertedPattern +
           "\", the unfinished converted file; it could not be removed: Permission denied\n"
           "Left behind: \"\\$\\$backup\\.ov\", an empty file that claimed the backup's "
           "name; it could not be removed: Permission denied\n"
           "Left behind: \"" +
           convertedPattern +
           "\", a copy of the data file, made for the backup; it could not be removed: "
           "Permission denied\nDone\\.\\.\\.\n"},
      {"two signals, and what could not be removed", &Original(),
       [](testing::FaultyFileSystem& fs) {
         fs.FailAll(Operation::kRemove, EACCES);
         // Both come before the backup's steps, where signals are not held back: while the
         // converted file gets its mode, before its sync.
         fs.BeforeNth(Operation::kPermissions, 1, [] {
           ::raise(SIGTERM);
           ::raise(SIGINT);
         });
       },
       -1, SIGTERM,
       "Left behind: \"" + convertedPattern +
           "\", the unfinished converted file; it could not be removed: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    scratch.Write("data.ov", *c.file);
    const std::string output = logs.PathOf("stdout");
    const int status = InChild(
        scratch.path(),
        [&] {
          testing::FaultyFileSystem fs;
          c.plan(fs);
          return RunCommandLine({"orvane-upgrade", "data.ov"}, fs);
        },
        output);
    if (c.exitStatus >= 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitStatus) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    }
    // The marks, all of them, then a line end, then the messages (matched apart: the marks
    // are too long for a regular expression).
    const std::string shown = logs.Read("stdout");
    const std::size_t end = shown.find_first_not_of("\nMA ");
    ASSERT_NE(end, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 3), "\nM ");
    EXPECT_EQ(shown[end - 1], '\n');
    const std::string messages = shown.substr(end);
    EXPECT_TRUE(std::regex_match(messages, std::regex(c.after))) << messages;
  }
}

// Where a signal was raised: before the data file's replacement, or at it or after it.
enum class Stage : char { kBeforeReplacement = 'b', kReplacing = 'r' };

// Raises `signalNumber` in a child process just before call `n` of `operation` and tells
// the wait status and the stage; `*reached` is false when the run made fewer such calls.
int SignalAt(const testing::ScratchDirectory& scratch, const Environment& environment,
             Operation operation, int n, int signalNumber, Stage* stage, bool* reached) {
  constexpr int kHookFiredButNotKilled = 90;
  int stagePipe[2];
  if (::pipe(stagePipe) != 0) return -1;
  const int status = InChild(scratch.path(), [&] {
    ::close(stagePipe[0]);
    testing::FaultyFileSystem fs;
    fs.LimitReadSize(kReadLimit);
    environment.Apply(fs);
    // Without no-replace moves, the backup's copy takes its name by the first replacement.
    const int dataFileReplacement = environment.moveError != 0 ? 2 : 1;
    fs.BeforeNth(operation, n, [&fs, &stagePipe, signalNumber, dataFileReplacement] {
      const char at = static_cast<char>(fs.calls(Operation::kReplace) < dataFileReplacement
                                            ? Stage::kBeforeReplacement
                                            : Stage::kReplacing);
      if (::write(stagePipe[1], &at, 1) != 1) ::_exit(124);
      // To the process, not to this thread: a write may come from a worker, which takes
      // no signals.
      ::kill(::getpid(), signalNumber);
    });
    const int exitStatus = RunCommandLine({"orvane-upgrade", "data.ov"}, fs);
    return fs.calls(operation) >= n && signalNumber == SIGKILL ? kHookFiredButNotKilled
                                                               : exitStatus;
  });
  ::close(stagePipe[1]);
  char at = 0;
  *reached = ::read(stagePipe[0], &at, 1) == 1;
  ::close(stagePipe[0]);
  *stage = static_cast<Stage>(at);
  return status;
}

// After a kill, the next run must finish the work, whatever the kill left.
void ExpectTheNextRunFinishes(const testing::ScratchDirectory& scratch, Found found) {
  testing::WorkingDirectory cwd(scratch.path());
  testing::MarkRecorder observer;
  const bool emptyClaim = scratch.Exists("$$backup.ov") && scratch.Read("$$backup.ov").empty();
  const ConversionOutcome next = ConvertDataFile("data.ov", observer, platform::HostFileSystem());
  if (emptyClaim) {
    // Nobody's backup: the next run neither keeps it nor replaces it, and changes nothing.
    EXPECT_EQ(next.status, ConversionStatus::kFailed);
    EXPECT_EQ(next.action, Action::kCreateBackup);
    EXPECT_EQ(next.reason, Reason::kNone);
    EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kOriginal);
    EXPECT_EQ(scratch.Read("$$backup.ov"), "");
    return;
  }
  if (found == Found::kConverted) {
    EXPECT_EQ(next.status, ConversionStatus::kRefused);
  } else {
    EXPECT_EQ(next.status, ConversionStatus::kConverted)
        << "action " << static_cast<int>(next.action) << ", reason "
        << static_cast<int>(next.reason);
  }
  EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kConverted);
}

// A signal raised in a run, and the wait status and stage it ended with.
struct SignalledRun {
  bool reached;  // False: the run made fewer such calls, and the signal never came.
  int status;
  Stage stage;
};

// The signal never came: the run converted, and left nothing behind.
void ExpectAnUninterruptedConversion(const testing::ScratchDirectory& scratch,
                                     const SignalledRun& run) {
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == kExitConverted) << run.status;
  EXPECT_EQ(ExpectPromisesHold(scratch, false), Found::kConverted);
}

// SIGKILL cannot be cleaned up after: the promises hold anyway, and the next run finishes.
void ExpectAKillLosesNothing(const testing::ScratchDirectory& scratch, const SignalledRun& run) {
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
  ExpectTheNextRunFinishes(scratch, ExpectPromisesHold(scratch, true));
}

// Before the replacement: cleaned up, nothing changed, and the process ends by the signal.
void ExpectCleanedUpAndEndedBySignal(const testing::ScratchDirectory& scratch,
                                     const SignalledRun& run, int signalNumber) {
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == signalNumber) << run.status;
  EXPECT_EQ(ExpectPromisesHold(scratch, false), Found::kOriginal);
  // An interrupted run takes back the backup it made, as a failed one does.
  EXPECT_FALSE(scratch.Exists("$$backup.ov"));
}

// The replacement had begun: it runs to its end, and so does the run, which tells so.
void ExpectTheReplacementFinished(const testing::ScratchDirectory& scratch,
                                  const SignalledRun& run) {
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == kExitConverted) << run.status;
  EXPECT_EQ(ExpectPromisesHold(scratch, false), Found::kConverted);
}

class ASignalAtAnyCall : public ::testing::TestWithParam<Slice> {};

TEST_P(ASignalAtAnyCall, KeepsEveryPromise) {
  const Environment& environment = EnvironmentOf(GetParam());
  const Operation operation = std::get<1>(GetParam());
  // Every signal that ends a process by default is caught, not only the usual three; the
  // rarer ones on the plain host only, to keep the run short.
  std::vector<int> signals = {SIGINT, SIGTERM, SIGKILL};
  if (&environment == &kEnvironments[0]) {
    signals.insert(signals.end(), {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
                                   SIGPROF, SIGIO, SIGPWR, SIGRTMIN + 1});
  }
  int signalPoints = 0;
  for (const int signalNumber : signals) {
    for (int n = 1; n < 1000; ++n) {
      SCOPED_TRACE(std::string(environment.name) + ": " + strsignal(signalNumber) + " before " +
                   testing::OperationName(operation) + " #" + std::to_string(n));
      // What a signal leaves must outlive the process, so the files are real; but what this
      // checks is the run's own cleanup, not what reaches the disk, so they lie in memory.
      testing::ScratchDirectory scratch(testing::ScratchPlace::kMemory);
      scratch.Write("data.ov", Original());
      SignalledRun run{false, 0, Stage::kBeforeReplacement};
      run.status =
          SignalAt(scratch, environment, operation, n, signalNumber, &run.stage, &run.reached);
      if (!run.reached) {
        ExpectAnUninterruptedConversion(scratch, run);
        break;
      }
      ++signalPoints;
      if (signalNumber == SIGKILL) {
        ExpectAKillLosesNothing(scratch, run);
      } else if (run.stage == Stage::kBeforeReplacement) {
        ExpectCleanedUpAndEndedBySignal(scratch, run, signalNumber);
      } else {
        ExpectTheReplacementFinished(scratch, run);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("%d signal points\n", signalPoints);
}

// The command line writes a file this small through the cache: the direct writes have their
// own tests of a signal while writes are in flight.
std::vector<Slice> SlicesThroughTheCache() {
  std::vector<Slice> slices;
  for (std::size_t e = 0; e < std::size(kEnvironments); ++e) {
    if (kEnvironments[e].direct) continue;
    for (const Operation operation : kOperations) slices.emplace_back(e, operation);
  }
  return slices;
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, ASignalAtAnyCall,
                         ::testing::ValuesIn(SlicesThroughTheCache()), NameOf);
#endif

}  // namespace
}  // namespace orvane::converter
