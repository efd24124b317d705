// Every host call failed in turn, and every stage interrupted by a signal: the data file and its backup keep their promises.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/mark_recorder.h"
#include "support/scratch_directory.h"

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
        group.items.push_back({"item " + std::to_string(i) + "\0junk"s, std::string(80, 'u'),
                               "t3"s, ""s, i, -i, 7, 8});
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
    Operation::kStatus, Operation::kOpen,    Operation::kCreate,  Operation::kRead,
    Operation::kWrite,  Operation::kSync,    Operation::kClose,   Operation::kPermissions,
    Operation::kLink,   Operation::kMove,    Operation::kReplace, Operation::kSyncDirectory,
};

bool IsLeftover(const std::string& name) {
  return name.rfind("orvane-upgrade-", 0) == 0 && name.size() == 15 + 6 + 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

enum class Found { kOriginal, kConverted };

// Checks the promises in `scratch` and tells which side of the replacement the run ended on.
Found ExpectPromisesHold(const testing::ScratchDirectory& scratch, bool leftoverAllowed) {
  std::set<std::string> names = scratch.List();
  EXPECT_EQ(names.count("data.ov"), 1u) << "the data file's name must never be empty";
  const std::string data = scratch.Read("data.ov");
  const bool converted = data == Converted();
  EXPECT_TRUE(converted || data == Original()) << "the data file is neither original nor converted";
  names.erase("data.ov");
  if (names.erase("$$backup.ov") == 1) {
    EXPECT_TRUE(scratch.Read("$$backup.ov") == Original()) << "the backup is not the original";
  } else {
    EXPECT_FALSE(converted) << "a converted file without its backup";
  }
  for (const std::string& name : names) {
    EXPECT_TRUE(leftoverAllowed && IsLeftover(name)) << "stray file " << name;
  }
  return converted ? Found::kConverted : Found::kOriginal;
}

// A file system the run may meet, by the failure it always shows.
struct Environment {
  const char* name;
  Operation operation;  // kCount: none.
  int error;
};

const Environment kEnvironments[] = {
    {"host", Operation::kCount, 0},
    {"no hard links", Operation::kLink, EPERM},
    {"backup on another file system", Operation::kLink, EXDEV},
};

TEST(FaultInjection, FailingAnyCallKeepsEveryPromise) {
  int injected = 0;
  int reported = 0;
  std::set<std::string> absorbed;
  for (const Environment& environment : kEnvironments) {
    for (const Operation operation : kOperations) {
      int injectedHere = 0;
      for (const int error : {ENOSPC, EIO, EACCES, EXDEV}) {
        for (int n = 1; n < 1000; ++n) {
          const std::string where = std::string(environment.name) + ": " +
                                    testing::OperationName(operation) + " #" + std::to_string(n) +
                                    " fails with " + std::strerror(error);
          SCOPED_TRACE(where);
          testing::ScratchDirectory scratch;
          testing::WorkingDirectory cwd(scratch.path());
          scratch.Write("data.ov", Original());
          testing::FaultyFileSystem fs;
          fs.LimitReadSize(kReadLimit);
          fs.FailNth(operation, n, error);
          if (environment.operation != Operation::kCount) {
            fs.FailAll(environment.operation, environment.error);
          }
          testing::MarkRecorder observer;
          const ConversionOutcome outcome = ConvertDataFile("data.ov", observer, fs);
          const Found found = ExpectPromisesHold(scratch, false);
          if (!fs.failedNth()) {
            // The run made fewer such calls than n: it must simply have succeeded.
            EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
            EXPECT_EQ(found, Found::kConverted);
            break;
          }
          ++injected;
          ++injectedHere;
          if (outcome.status == ConversionStatus::kFailed) {
            ++reported;
            EXPECT_EQ(found, Found::kOriginal);
            EXPECT_EQ(outcome.error, error);
            EXPECT_NE(outcome.step, ConversionStep::kNone);
            EXPECT_FALSE(outcome.path.empty());
          } else {
            // A failure the run could work around (another way to make the backup), or one
            // after the replacement, which the run reports as a warning.
            EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
            EXPECT_EQ(found, Found::kConverted);
            absorbed.insert(where.substr(0, where.find(" #")) + " (" + std::strerror(error) + ")" +
                            (outcome.step != ConversionStep::kNone ? ", with a warning" : ""));
          }
          if (::testing::Test::HasFailure()) return;
        }
      }
      // Each call kind must really be exercised where the run makes it.
      // Only a file system that refuses hard links makes the run move the original.
      const bool moveOnlyWithoutLinks =
          operation == Operation::kMove && environment.error != EPERM;
      if (!moveOnlyWithoutLinks) {
        EXPECT_GT(injectedHere, 0) << environment.name << ": " << testing::OperationName(operation);
      }
    }
  }
  std::printf("%d failures injected, %d reported as failures; absorbed:\n", injected, reported);
  for (const std::string& line : absorbed) std::printf("  %s\n", line.c_str());
}

TEST(FaultInjection, AFailedCleanupLeavesOnlyTheConvertedFileBehind) {
  // When the removal of the converted file fails too, that file stays; the data file and
  // the backup name are still as promised.
  testing::ScratchDirectory scratch;
  testing::WorkingDirectory cwd(scratch.path());
  scratch.Write("data.ov", Original());
  testing::FaultyFileSystem fs;
  fs.FailNth(Operation::kWrite, 2, ENOSPC);
  fs.FailAll(Operation::kRemove, EIO);
  testing::MarkRecorder observer;
  const ConversionOutcome outcome = ConvertDataFile("data.ov", observer, fs);
  EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
  EXPECT_EQ(outcome.error, ENOSPC);
  EXPECT_EQ(ExpectPromisesHold(scratch, true), Found::kOriginal);
}

#ifndef _WIN32
// Runs `body` in a child process with standard output discarded, and returns its wait status.
int InChild(const std::string& directory, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    if (::chdir(directory.c_str()) != 0) ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(FaultInjection, ASignalAtAnyCallKeepsEveryPromise) {
  constexpr int kHookFiredButNotKilled = 90;
  int killPoints = 0;
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    for (const Operation operation : kOperations) {
      for (int n = 1; n < 1000; ++n) {
        SCOPED_TRACE(std::string(strsignal(signalNumber)) + " before " +
                     testing::OperationName(operation) + " #" + std::to_string(n));
        testing::ScratchDirectory scratch;
        scratch.Write("data.ov", Original());
        // The child tells, just before the signal, whether the backup step had begun.
        int stagePipe[2];
        ASSERT_EQ(::pipe(stagePipe), 0);
        const int status = InChild(scratch.path(), [&] {
          ::close(stagePipe[0]);
          testing::FaultyFileSystem fs;
          fs.LimitReadSize(kReadLimit);
          fs.BeforeNth(operation, n, [&fs, &stagePipe, signalNumber] {
            const char stage = fs.calls(Operation::kLink) == 0 ? 'b' : 'a';
            if (::write(stagePipe[1], &stage, 1) != 1) ::_exit(124);
            ::raise(signalNumber);
          });
          const char* const argv[] = {"orvane-upgrade", "data.ov", nullptr};
          const int exitStatus = RunCommandLine(2, argv, fs);
          return fs.calls(operation) >= n ? kHookFiredButNotKilled : exitStatus;
        });
        ::close(stagePipe[1]);
        char stage = 0;
        const bool signalled = ::read(stagePipe[0], &stage, 1) == 1;
        ::close(stagePipe[0]);
        if (!signalled) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitConverted);
          // Fewer such calls than n: the signal never came.
          EXPECT_EQ(ExpectPromisesHold(scratch, false), Found::kConverted);
          break;
        }
        ++killPoints;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
            << "wait status " << status;
        const bool caught = signalNumber != SIGKILL;
        const Found found = ExpectPromisesHold(scratch, !caught);
        if (caught) {
          // A run the signal reached before the backup step changes nothing; one it reached
          // later runs to its end first.
          EXPECT_EQ(found, stage == 'b' ? Found::kOriginal : Found::kConverted);
        } else {
          // The next run is not confused by what a kill left behind.
          const bool backupLeft = scratch.Exists("$$backup.ov");
          testing::WorkingDirectory cwd(scratch.path());
          testing::MarkRecorder observer;
          const ConversionOutcome next =
              ConvertDataFile("data.ov", observer, platform::HostFileSystem());
          if (found == Found::kConverted) {
            EXPECT_EQ(next.status, ConversionStatus::kRefused);
          } else if (backupLeft) {
            // Killed between making the backup and replacing the data file: the backup is a
            // second name of the untouched data file, which the next run will not overwrite.
            EXPECT_EQ(next.step, ConversionStep::kBackupIsDataFile);
          } else {
            EXPECT_EQ(next.status, ConversionStatus::kConverted);
          }
          ExpectPromisesHold(scratch, true);
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  std::printf("%d signal points\n", killPoints);
}
#endif

}  // namespace
}  // namespace orvane::converter
