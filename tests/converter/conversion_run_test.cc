// Tests of the conversion run in this process, on real files with host failures injected, and in
// memory where only the records matter.
#include "converter/conversion_run.h"

#ifdef _WIN32
#include <windows.h>

#include <csignal>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"
#include "support/scratch_directory.h"
#include "support/temporary_names.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::Operation;

class ConversionRunTest : public ::testing::Test {
 protected:
  ConversionOutcome Convert(const std::string& name = "data.ov") { return run_.Convert(name); }

  // The promises that hold after any failed run: the data file as it was, nothing else left.
  void ExpectNothingChanged(const std::string& original) {
    EXPECT_EQ(scratch_.Read("data.ov"), original);
    EXPECT_EQ(scratch_.List(), std::set<std::string>{"data.ov"});
  }

  void ExpectConverted(const std::string& original) {
    EXPECT_EQ(scratch_.Read("data.ov"), testing::ConvertReference(original).output);
    EXPECT_EQ(scratch_.Read("$$backup.ov"), original);
    EXPECT_EQ(scratch_.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }

  testing::ScratchConversion run_;
  testing::ScratchDirectory& scratch_ = run_.scratch;
  const std::string sample_ = testing::DataFile099(testing::SampleGroups());
};

TEST_F(ConversionRunTest, ConvertsEveryGroupAndItem) {
  scratch_.Write("data.ov", sample_);
  const ConversionOutcome outcome = Convert();
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(testing::DroppedBytes(outcome), 0u);
  EXPECT_EQ(outcome.action, Action::kNone);
  EXPECT_EQ(outcome.reason, Reason::kNone);
  EXPECT_EQ(run_.marks.marks, "\nM A A \nM \nM A A A \n");
  EXPECT_EQ(scratch_.Read("data.ov"), testing::DataFile100(testing::SampleGroups()));
  ExpectConverted(sample_);
}

TEST_F(ConversionRunTest, ShortReadsGiveTheSameFile) {
  for (std::size_t limit : {1u, 3u, 47u, 295u, 4096u}) {
    SCOPED_TRACE(limit);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_);
    run.fs.LimitReadSize(limit);
    ASSERT_EQ(run.Convert().status, ConversionStatus::kConverted);
    EXPECT_EQ(run.scratch.Read("data.ov"), testing::DataFile100(testing::SampleGroups()));
    EXPECT_EQ(run.marks.marks, "\nM A A \nM \nM A A A \n");
  }
}

TEST_F(ConversionRunTest, OnlyTheVersionWordGivesOnlyTheNewVersionWord) {
  scratch_.Write("data.ov", "\x66\0\0\0"s);
  ASSERT_EQ(Convert().status, ConversionStatus::kConverted);
  EXPECT_EQ(run_.marks.marks, "\n");
  EXPECT_EQ(scratch_.Read("data.ov"), "\x67\0\0\0"s);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), "\x66\0\0\0"s);
}

// One record of the sample, by where it ends in the file and a name for it.
struct SampleRecord {
  std::string name;
  std::size_t end;
};

std::vector<SampleRecord> SampleRecords() {
  std::vector<SampleRecord> records;
  std::size_t end = testing::VersionWord(102).size();
  const std::vector<testing::GroupWithItems> groups = testing::SampleGroups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::string group = "group" + std::to_string(g + 1);
    end += testing::GroupBytes(groups[g].group).size();
    records.push_back({group, end});
    for (std::size_t i = 0; i < groups[g].items.size(); ++i) {
      end += testing::Item099Bytes(groups[g].items[i]).size();
      records.push_back({group + "_item" + std::to_string(i + 1), end});
    }
  }
  return records;
}

// Every cut that ends inside one record of the sample, or at its end.
class CutAtEveryLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CutAtEveryLength, ConvertsTheWholeRecordsAndCountsTheRest) {
  // Every prefix of the sample, a record's worth in each test, so that the end falls inside
  // every field of every record. The run's reading and writing of records is what counts
  // here, not the disk: the files are held in memory.
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  const std::vector<SampleRecord> records = SampleRecords();
  ASSERT_EQ(records.back().end, sample.size());
  const std::size_t record = GetParam();
  // The first record's cuts start with the version word alone.
  const std::size_t first =
      record == 0 ? testing::VersionWord(102).size() : records[record - 1].end + 1;
  for (std::size_t length = first; length <= records[record].end; ++length) {
    SCOPED_TRACE(length);
    testing::MemoryFileSystem fs;
    const std::string cut = sample.substr(0, length);
    fs.Put("data.ov", cut);
    testing::MarkRecorder marks;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
    const testing::ReferenceConversion expected = testing::ConvertReference(cut);
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
    ASSERT_EQ(fs.Content("data.ov"), expected.output);
    ASSERT_EQ(fs.Content("$$backup.ov"), cut);
    ASSERT_EQ(fs.Names(), (std::vector<std::string>{"$$backup.ov", "data.ov"}));
    ASSERT_EQ(marks.marks, expected.marks);
    ASSERT_EQ(testing::DroppedBytes(outcome), expected.dropped);
  }
}

INSTANTIATE_TEST_SUITE_P(ConversionRunTest, CutAtEveryLength,
                         ::testing::Range<std::size_t>(0, SampleRecords().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& record) {
                           return SampleRecords()[record.param].name;
                         });

TEST_F(ConversionRunTest, TrustsItemCountAndKeepsItInTheGroup) {
  // A count of five with only one item after it: the next group's bytes are read as the
  // second item, which the file cannot fill, and the stated count is written unchanged.
  testing::GroupWithItems big{{"big"s, ""s, 5, 0, 0, 0}, {{"only"s, ""s, ""s, ""s, 1, 2, 3, 4}}};
  testing::GroupWithItems next{{"next"s, ""s, 0, 0, 0, 0}, {}};
  const std::string file = testing::DataFile099({big, next});
  scratch_.Write("data.ov", file);
  const ConversionOutcome outcome = Convert();
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(testing::DroppedBytes(outcome), 48u);
  EXPECT_EQ(run_.marks.marks, "\nM A \n");
  EXPECT_EQ(scratch_.Read("data.ov"), testing::VersionWord(103) + testing::GroupBytes(big.group) +
                                          testing::Item100Bytes(big.items[0]));
}

TEST_F(ConversionRunTest, TheEndOfTheInputEndsTheLargestItemCountAtOnce) {
  // The count the file states is not a number of reads to try: once the input ends inside
  // a group, reading stops.
  testing::GroupWithItems huge{
      {"huge"s, ""s, 2147483647, 0, 0, 0},
      {{"a"s, ""s, ""s, ""s, 1, 2, 3, 4}, {"b"s, ""s, ""s, ""s, 5, 6, 7, 8}}};
  scratch_.Write("data.ov", testing::DataFile099({huge}));
  // A run that kept on asking would fail at its fifth read, not loop for the count.
  run_.fs.FailNth(Operation::kRead, 5, EIO);
  const ConversionOutcome outcome = Convert();
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(testing::DroppedBytes(outcome), 0u);
  EXPECT_EQ(run_.marks.marks, "\nM A A \n");
  EXPECT_EQ(scratch_.Read("data.ov"), testing::VersionWord(103) + testing::GroupBytes(huge.group) +
                                          testing::Item100Bytes(huge.items[0]) +
                                          testing::Item100Bytes(huge.items[1]));
  EXPECT_LE(run_.fs.calls(Operation::kRead), 4);
}

TEST_F(ConversionRunTest, NegativeAndZeroCountsHaveNoItems) {
  testing::GroupWithItems negative{{"neg"s, ""s, -3, 0, 0, 0}, {}};
  testing::GroupWithItems zero{{"zero"s, ""s, 0, 1, 1, 1}, {}};
  const std::string file = testing::DataFile099({negative, zero});
  scratch_.Write("data.ov", file);
  ASSERT_EQ(Convert().status, ConversionStatus::kConverted);
  EXPECT_EQ(run_.marks.marks, "\nM \nM \n");
  EXPECT_EQ(scratch_.Read("data.ov"), testing::DataFile100({negative, zero}));
}

TEST_F(ConversionRunTest, RefusesWhatIsNotA099FileAndChangesNothing) {
  const std::string refused[] = {
      ""s,
      "\x66"s,
      "\x66\0"s,
      "\x66\0\0"s,
      "\x67\0\0\0"s + sample_.substr(4),  // Already converted.
      "\0\0\0\x66"s + sample_.substr(4),  // 102 stored big-endian.
      "\x65\0\0\0"s,
      "\x66\0\0\x01"s,
  };
  for (const std::string& content : refused) {
    SCOPED_TRACE(::testing::PrintToString(content.substr(0, 8)));
    scratch_.Write("data.ov", content);
    EXPECT_EQ(Convert().status, ConversionStatus::kRefused);
    EXPECT_EQ(run_.marks.marks, "");
    ExpectNothingChanged(content);
  }
}

TEST_F(ConversionRunTest, RefusesWhatIsNotARegularFile) {
  scratch_.MakeDirectory("folder");
  scratch_.Write("target.ov", sample_);
#ifndef _WIN32
  ASSERT_EQ(::symlink("target.ov", "link.ov"), 0);
  ASSERT_EQ(::mkfifo("fifo.ov", 0644), 0);
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket.ov");
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
#endif
  const struct {
    const char* name;
    Action action;
    Reason reason;
    int error;
  } cases[] = {
      {"missing.ov", Action::kOpenDataFile, Reason::kNone, ENOENT},
      {"folder", Action::kOpenDataFile, Reason::kIsDirectory, EISDIR},
      {"folder/", Action::kOpenDataFile, Reason::kIsDirectory, EISDIR},
#ifdef _WIN32
      {"NUL", Action::kOpenDataFile, Reason::kNotRegularFile, EINVAL},
#else
      {"link.ov", Action::kOpenDataFile, Reason::kIsSymbolicLink, ELOOP},
      {"fifo.ov", Action::kOpenDataFile, Reason::kNotRegularFile, EINVAL},
      {"socket.ov", Action::kOpenDataFile, Reason::kNotRegularFile, EINVAL},
      {"/dev/null", Action::kOpenDataFile, Reason::kNotRegularFile, EINVAL},
      {"", Action::kOpenDataFile, Reason::kNone, ENOENT},
#endif
  };
  const std::set<std::string> before = scratch_.List();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int opens = run_.fs.calls(Operation::kOpen);
    const ConversionOutcome outcome = Convert(c.name);
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.path, c.name);
    EXPECT_EQ(scratch_.List(), before);
    // A device, a FIFO or a socket is refused by its type, never opened.
    EXPECT_EQ(run_.fs.calls(Operation::kOpen), opens);
  }
  EXPECT_EQ(scratch_.Read("target.ov"), sample_);
#ifndef _WIN32
  ::close(socketFd);
#endif
}

TEST_F(ConversionRunTest, NeverTouchesAnExistingBackup) {
  scratch_.Write("data.ov", sample_);
  scratch_.Write("$$backup.ov", "precious"s);
  const ConversionOutcome outcome = Convert();
  EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
  EXPECT_EQ(outcome.action, Action::kCreateBackup);
  EXPECT_EQ(outcome.reason, Reason::kNone);
  EXPECT_EQ(outcome.error, EEXIST);
  EXPECT_EQ(outcome.path, "$$backup.ov");
  EXPECT_EQ(scratch_.Read("$$backup.ov"), "precious");
  EXPECT_EQ(scratch_.Read("data.ov"), sample_);
  EXPECT_EQ(scratch_.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
}

TEST_F(ConversionRunTest, RefusesWhenTheNameGivenIsTheBackupsOwn) {
  scratch_.Write("data.ov", sample_);
  std::filesystem::create_hard_link("data.ov", "$$backup.ov");
  scratch_.MakeDirectory("sub");
  std::set<std::string> names = {"data.ov", "$$backup.ov", "sub/"};
  std::vector<std::string> ways = {"$$backup.ov", "./$$backup.ov", "sub/../$$backup.ov"};
#ifdef _WIN32
  ways.push_back("$$BACKUP.OV");
  ways.push_back(".\\$$backup.ov");
#else
  // A path through a symbolic link to the working directory, from somewhere else.
  testing::ScratchDirectory elsewhere;
  ASSERT_EQ(::symlink(scratch_.path().c_str(), elsewhere.PathOf("here").c_str()), 0);
  ways.push_back(elsewhere.PathOf("here/$$backup.ov"));
#endif
  for (const std::string& name : ways) {
    SCOPED_TRACE(name);
    const ConversionOutcome outcome = Convert(name);
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, Action::kCreateBackup);
    EXPECT_EQ(outcome.reason, Reason::kBackupIsDataFile);
    EXPECT_EQ(scratch_.Read("data.ov"), sample_);
    EXPECT_EQ(scratch_.List(), names);
  }
}

#ifndef _WIN32
TEST_F(ConversionRunTest, RefusesTheBackupsOnlyNameEvenWithoutAnotherName) {
  // A file with one name that is reached as the backup through another path is one entry.
  scratch_.Write("$$backup.ov", sample_);
  testing::ScratchDirectory elsewhere;
  ASSERT_EQ(::symlink(scratch_.path().c_str(), elsewhere.PathOf("here").c_str()), 0);
  const ConversionOutcome outcome = Convert(elsewhere.PathOf("here/$$backup.ov"));
  EXPECT_EQ(outcome.action, Action::kCreateBackup);
  EXPECT_EQ(outcome.reason, Reason::kBackupIsDataFile);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), sample_);
  EXPECT_EQ(scratch_.List(), std::set<std::string>{"$$backup.ov"});
}
#endif

#ifndef _WIN32
TEST_F(ConversionRunTest, AnotherSpellingOfTheBackupsNameIsNeverKeptAsItsBackup) {
  // Where case counts, these are other files; where it does not (exFAT, FAT), each may be the
  // backup's own entry, which a file system through FUSE shows under an identity of its own.
  // Their names alone refuse them, wherever they are.
  for (const char* name : {"$$BACKUP.OV", "sub/$$Backup.ov", "sub/$$backup.ov", "$$BACK~1.OV"}) {
    SCOPED_TRACE(name);
    testing::ScratchConversion run;
    run.scratch.Write("$$backup.ov", sample_);
    run.scratch.Write(name, sample_);
    const std::set<std::string> names = run.scratch.List();
    const ConversionOutcome outcome = run.Convert(name);
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.path, "$$backup.ov");
    EXPECT_EQ(outcome.action, Action::kCreateBackup);
    EXPECT_TRUE(outcome.reason == Reason::kBackupIsDataFile || outcome.reason == Reason::kNone)
        << "reason " << static_cast<int>(outcome.reason);
    EXPECT_EQ(run.scratch.Read(name), sample_);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), names);
  }
}
#endif

// Windows has no lock that the whole host shares, so nothing proves there that the run which
// left a backup is dead: a found backup is never kept, and the run refuses with EEXIST.
#ifdef _WIN32
constexpr bool kFoundBackupsKept = false;
#else
constexpr bool kFoundBackupsKept = true;
#endif

TEST_F(ConversionRunTest, KeepsWhatAKilledRunLeftAsTheBackup) {
  // What a kill between the backup and the replacement leaves: a second name of the data
  // file (POSIX hosts; Windows cannot tell a second name from another name of the same
  // entry, and refuses), or a complete copy of it.
  struct Case {
    const char* name;
    bool secondName;
  };
  std::vector<Case> cases = {{"copy", false}};
#ifndef _WIN32
  cases.push_back({"second name", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_);
    if (c.secondName) {
      std::filesystem::create_hard_link("data.ov", "$$backup.ov");
    } else {
      run.scratch.Write("$$backup.ov", sample_);
    }
    const ConversionOutcome outcome = run.Convert();
    EXPECT_EQ(run.fs.calls(Operation::kLink), 0) << "a backup was made although one was there";
    if (!kFoundBackupsKept) {
      EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
      EXPECT_EQ(outcome.error, EEXIST);
      EXPECT_EQ(run.scratch.Read("data.ov"), sample_);
      EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample_);
      EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
      continue;
    }
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted) << outcome.error;
    EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(sample_).output);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }
}

TEST_F(ConversionRunTest, KeepsALargeCopyLeftByAKilledRunAfterComparingAllOfIt) {
  // Larger than the buffer the comparison uses, so that it takes several pieces, with the
  // only difference, where there is one, in the last byte.
  std::string large = testing::DataFile099(testing::SampleGroups());
  large.append(1536 * 1024 + 17, '\x5a');
  for (const bool differs : {false, true}) {
    SCOPED_TRACE(differs ? "last byte differs" : "same bytes");
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", large);
    std::string copy = large;
    if (differs) copy.back() ^= 1;
    run.scratch.Write("$$backup.ov", copy);
    const ConversionOutcome outcome = run.Convert();
    const bool kept = !differs && kFoundBackupsKept;
    EXPECT_EQ(outcome.status, kept ? ConversionStatus::kConverted : ConversionStatus::kFailed);
    EXPECT_TRUE(run.scratch.Read("$$backup.ov") == copy);
    EXPECT_TRUE(run.scratch.Read("data.ov") ==
                (kept ? testing::ConvertReference(large).output : large));
  }
}

#ifndef _WIN32
TEST_F(ConversionRunTest, ASameSizeRewriteThatRestoresTheTimeBeforeTheBackupIsSeen) {
  // As `rsync --inplace -t` or an editor followed by `touch -r` would: new bytes of the same
  // size written into the data file, and its modification time put back, after the run read
  // it and before its backup link. Only the change time tells, and the link moves it on.
  scratch_.Write("data.ov", sample_);
  std::string edited = sample_;
  edited[10] ^= 1;
  const std::string path = scratch_.PathOf("data.ov");
  // While the converted file is synced, before the backup step looks at the data file.
  run_.fs.BeforeNth(Operation::kSync, 1, [&] {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Into the same file, as an in-place rewrite does, not a new file under its name.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    ASSERT_EQ(::close(fd), 0);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  });
  const ConversionOutcome outcome = Convert();
  EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
  EXPECT_EQ(outcome.action, Action::kReplaceDataFile);
  EXPECT_EQ(outcome.reason, Reason::kDataFileChanged);
  EXPECT_EQ(scratch_.Read("data.ov"), edited);
  EXPECT_EQ(scratch_.List(), std::set<std::string>{"data.ov"});
}

TEST_F(ConversionRunTest, TheConvertedFileHasItsModeBeforeItIsSynced) {
  // A power cut after the sync must not leave the private mode of a new file under the data
  // file's name: the mode is part of what is synced.
  scratch_.Write("data.ov", sample_, 0640);
  unsigned modeAtSync = 0;
  run_.fs.BeforeNth(Operation::kSync, 1, [&] {
    for (const std::string& name : scratch_.List()) {
      struct stat st {};
      if (testing::IsTemporaryName(name) && ::stat(scratch_.PathOf(name).c_str(), &st) == 0) {
        modeAtSync = st.st_mode & 07777;
      }
    }
  });
  ASSERT_EQ(Convert().status, ConversionStatus::kConverted);
  EXPECT_EQ(modeAtSync, 0640u);
}
#endif

TEST_F(ConversionRunTest, AnyOtherBackupStopsTheRun) {
  // Only the data file's very bytes are taken for a killed run's copy.
  std::string oneByteOff = sample_;
  oneByteOff[oneByteOff.size() / 2] ^= 1;
  const std::string others[] = {"", sample_.substr(0, sample_.size() - 1), sample_ + "x"s,
                                oneByteOff};
  for (const std::string& other : others) {
    SCOPED_TRACE(other.size());
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_);
    run.scratch.Write("$$backup.ov", other);
    const ConversionOutcome outcome = run.Convert();
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, Action::kCreateBackup);
    EXPECT_EQ(outcome.reason, Reason::kNone);
    EXPECT_EQ(outcome.error, EEXIST);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), other);
    EXPECT_EQ(run.scratch.Read("data.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  }
}

TEST_F(ConversionRunTest, KeepsTheBackupInTheWorkingDirectory) {
  scratch_.Write("deep/er/data.ov", sample_);
  ASSERT_EQ(Convert("deep/er/data.ov").status, ConversionStatus::kConverted);
  EXPECT_EQ(scratch_.Read("deep/er/data.ov"), testing::ConvertReference(sample_).output);
  EXPECT_EQ(scratch_.Read("$$backup.ov"), sample_);
  EXPECT_EQ(scratch_.List(),
            (std::set<std::string>{"deep/", "deep/er/", "deep/er/data.ov", "$$backup.ov"}));
}

TEST_F(ConversionRunTest, ConvertsUnderAnAbsoluteNameAndANameWithBlanks) {
  for (const std::string& name : {scratch_.PathOf("data.ov"), "my data file.ov"s}) {
    SCOPED_TRACE(name);
    testing::ScratchConversion run;
    const bool absolute = std::filesystem::u8path(name).is_absolute();
    const std::string path = absolute ? run.scratch.PathOf("data.ov") : name;
    run.scratch.Write(absolute ? "data.ov" : name, sample_);
    ASSERT_EQ(run.Convert(path).status, ConversionStatus::kConverted);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(run.scratch.List().size(), 2u);
  }
}

#ifndef _WIN32
TEST_F(ConversionRunTest, KeepsThePermissionBits) {
  for (unsigned mode : {0600u, 0640u, 0604u, 0444u, 0755u}) {
    SCOPED_TRACE(mode);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_, mode);
    ASSERT_EQ(run.Convert().status, ConversionStatus::kConverted);
    struct stat converted {};
    ASSERT_EQ(::stat("data.ov", &converted), 0);
    EXPECT_EQ(converted.st_mode & 07777, mode);
  }
}
#endif

// One host failure, and what the run must make of it.
struct FailureCase {
  Operation operation;
  int nth;
  int error;
  Action action;  // With no reason of the run's own: the host's error number says why.
  // Where the backup is made: 0, a second name; EPERM or EXDEV, a copy, as on a file system
  // without hard links or across two.
  int linkError = 0;
  bool noReplaceMove = true;  // false: the copy is moved onto an empty file claiming the name.
};

TEST_F(ConversionRunTest, EveryFailureIsReportedAndChangesNothing) {
  const FailureCase cases[] = {
      // The working directory's status, for its host-wide lock, comes first.
      {Operation::kStatus, 1, EIO, Action::kLock},
      {Operation::kStatus, 2, EACCES, Action::kOpenDataFile},
      {Operation::kOpen, 1, EACCES, Action::kOpenDataFile},
      {Operation::kStatus, 3, EIO, Action::kOpenDataFile},
      {Operation::kRead, 1, EIO, Action::kReadDataFile},
      {Operation::kRead, 2, EIO, Action::kReadDataFile},
      {Operation::kStatus, 4, EACCES, Action::kCreateBackup},
      {Operation::kHostLock, 1, EIO, Action::kLock},
      {Operation::kHostLock, 2, EIO, Action::kLock},
      {Operation::kCreate, 1, EACCES, Action::kCreateConvertedFile},
      {Operation::kCreate, 1, ENOSPC, Action::kCreateConvertedFile},
      {Operation::kPermissions, 1, EPERM, Action::kSetPermissions},
      {Operation::kWrite, 1, ENOSPC, Action::kWriteConvertedFile},
      {Operation::kWrite, 1, EFBIG, Action::kWriteConvertedFile},
      {Operation::kWrite, 1, EIO, Action::kWriteConvertedFile},
      {Operation::kSync, 1, EIO, Action::kSyncConvertedFile},
      {Operation::kClose, 1, EIO, Action::kCloseConvertedFile},
      {Operation::kLink, 1, EACCES, Action::kCreateBackup},
      {Operation::kLink, 1, EEXIST, Action::kCreateBackup},
      {Operation::kSyncDirectory, 1, EIO, Action::kSyncDirectory},
      {Operation::kReplace, 1, EIO, Action::kReplaceDataFile},
      {Operation::kReplace, 1, EXDEV, Action::kReplaceDataFile},
      {Operation::kLock, 1, EIO, Action::kLock},
      {Operation::kLock, 2, EIO, Action::kLock},
      {Operation::kAttributes, 1, EIO, Action::kReadDataFile},
      {Operation::kOwner, 1, EIO, Action::kSetPermissions},
      {Operation::kOwner, 1, EROFS, Action::kSetPermissions},
      // The backup as a copy: its file, its owner, its content, its name.
      {Operation::kCreate, 2, ENOSPC, Action::kCreateBackup, EXDEV},
      {Operation::kOwner, 2, EIO, Action::kWriteBackup, EXDEV},
      {Operation::kRead, 3, EIO, Action::kReadDataFile, EXDEV},
      {Operation::kWrite, 2, ENOSPC, Action::kWriteBackup, EXDEV},
      {Operation::kPermissions, 2, EIO, Action::kWriteBackup, EPERM},
      // The copy is synced and closed before the converted file, whose sync commits the
      // backup's name with it.
      {Operation::kSync, 1, EIO, Action::kWriteBackup, EPERM},
      {Operation::kClose, 1, EIO, Action::kWriteBackup, EPERM},
      {Operation::kSync, 2, EIO, Action::kSyncConvertedFile, EPERM},
      {Operation::kClose, 2, EIO, Action::kCloseConvertedFile, EPERM},
      {Operation::kMove, 1, EIO, Action::kCreateBackup, EPERM},
      {Operation::kMove, 1, EEXIST, Action::kCreateBackup, EPERM},
      // Neither a link nor a no-replace move: the name claimed by an empty file, the copy
      // moved onto it.
      {Operation::kCreate, 3, EEXIST, Action::kCreateBackup, EPERM, false},
      {Operation::kClose, 2, EIO, Action::kCreateBackup, EPERM, false},
      {Operation::kReplace, 1, EIO, Action::kCreateBackup, EPERM, false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(std::string(testing::OperationName(c.operation)) + " #" + std::to_string(c.nth) +
                 " " + std::strerror(c.error));
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_);
    run.fs.FailNth(c.operation, c.nth, c.error);
    if (c.linkError != 0) run.fs.FailAll(Operation::kLink, c.linkError);
    if (!c.noReplaceMove) run.fs.FailAll(Operation::kMove, ENOTSUP);
    const ConversionOutcome outcome = run.Convert();
    EXPECT_TRUE(run.fs.failedNth());
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.reason, Reason::kNone);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.path.empty());
    EXPECT_EQ(run.scratch.Read("data.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
  }
}

TEST_F(ConversionRunTest, WarningsComeKindByKindInTheOrderOfTheKinds) {
  // The run comes upon them in another order: the backup in memory as it prepares, the
  // directory it cannot sync after the rename, the dropped bytes last.
  scratch_.MakeDirectory("sub");
  scratch_.Write("sub/data.ov", sample_ + "tail");
  run_.fs.PretendHeldInMemory(".");
  run_.fs.FailNth(Operation::kSyncDirectory, 2, EIO);
  const ConversionOutcome outcome = Convert("sub/data.ov");
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  std::vector<WarningKind> kinds;
  for (const Warning& warning : outcome.warnings) kinds.push_back(warning.kind);
  EXPECT_EQ(kinds,
            (std::vector<WarningKind>{WarningKind::kDroppedBytes, WarningKind::kDirectoryNotSynced,
                                      WarningKind::kBackupInMemory}));
  ASSERT_EQ(outcome.warnings.size(), 3u);
  EXPECT_EQ(outcome.warnings[0].bytes, 4u);
  EXPECT_EQ(outcome.warnings[1].path, "sub/");
  EXPECT_EQ(outcome.warnings[1].error, EIO);
  EXPECT_EQ(scratch_.Read("sub/data.ov"), testing::ConvertReference(sample_ + "tail").output);
}

// The order itself, on a table of warnings as a run may gather them: several of one kind, the
// kinds out of order. Each is known by its path.
TEST(WarningOrder, KindByKindAndWithinAKindAsTheyCame) {
  struct Case {
    std::vector<std::pair<WarningKind, const char*>> gathered;
    std::vector<const char*> told;
  };
  using K = WarningKind;
  const Case cases[] = {
      {{}, {}},
      {{{K::kBackupInMemory, "a"}}, {"a"}},
      {{{K::kBackupInMemory, "a"}, {K::kLeftover, "b"}}, {"b", "a"}},
      {{{K::kLeftover, "a"}, {K::kLeftover, "b"}, {K::kLeftover, "c"}}, {"a", "b", "c"}},
      {{{K::kAttributeNotKept, "a"},
        {K::kLeftover, "b"},
        {K::kAttributeNotKept, "c"},
        {K::kDroppedBytes, "d"},
        {K::kLeftover, "e"},
        {K::kBackupInMemory, "f"},
        {K::kDirectoryNotSynced, "g"},
        {K::kAttributeNotKept, "h"}},
       {"b", "e", "d", "g", "a", "c", "h", "f"}},
  };
  for (const Case& c : cases) {
    std::vector<Warning> warnings;
    for (const auto& [kind, path] : c.gathered) {
      Warning warning(kind);
      warning.path = path;
      warnings.push_back(warning);
    }
    OrderWarningsByKind(warnings);
    std::vector<std::string> told;
    told.reserve(warnings.size());
    for (const Warning& warning : warnings) told.push_back(warning.path);
    EXPECT_EQ(told, std::vector<std::string>(c.told.begin(), c.told.end()));
  }
}

TEST_F(ConversionRunTest, ALateDirectorySyncFailureLeavesTheConversionStanding) {
  scratch_.Write("data.ov", sample_);
  run_.fs.FailNth(Operation::kSyncDirectory, 2, EIO);
  const ConversionOutcome outcome = Convert();
  EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_EQ(outcome.warnings[0].kind, WarningKind::kDirectoryNotSynced);
  EXPECT_EQ(outcome.warnings[0].action, Action::kSyncDirectory);
  EXPECT_EQ(outcome.warnings[0].reason, Reason::kNone);
  EXPECT_EQ(outcome.warnings[0].error, EIO);
  ExpectConverted(sample_);
}

TEST_F(ConversionRunTest, FollowsALargeFileToTheDiskAndReportsAWritebackFailure) {
  using Kind = testing::FaultyFileSystem::RangeCall::Kind;
  // About 18 MB in and 24 MB out: the converted file and the backup's copy each have two
  // writeback windows started and one finished.
  // The converted file goes through the cache, as it does below the size from which it is
  // written past it.
  DirectWriteSettings throughTheCache;
  throughTheCache.fromSize = std::numeric_limits<std::uint64_t>::max();
  const std::string large = testing::DataFile099(testing::ManyItems(60000));
  const std::string converted = testing::ConvertReference(large).output;
  {
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", large);
    ASSERT_EQ(run.Convert("data.ov", throughTheCache).status, ConversionStatus::kConverted);
    EXPECT_EQ(run.scratch.Read("data.ov"), converted);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), large);
    int started = 0, finished = 0, dropped = 0;
    for (const auto& call : run.fs.rangeCalls()) {
      started += call.kind == Kind::kStartWriteback;
      finished += call.kind == Kind::kFinishWriteback;
      dropped += call.kind == Kind::kDropCached;
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 1);
    EXPECT_GE(dropped, 1);
  }
  const struct {
    int nth;
    int linkError;  // 0: the backup is a second name; else it is a copy.
    Action action;
  } cases[] = {
      {1, 0, Action::kWriteConvertedFile},
      {3, 0, Action::kWriteConvertedFile},
      {4, EPERM, Action::kWriteBackup},
      {6, EPERM, Action::kWriteBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("writeback #" + std::to_string(c.nth));
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", large);
    if (c.linkError != 0) run.fs.FailAll(Operation::kLink, c.linkError);
    run.fs.FailNth(Operation::kWriteback, c.nth, EIO);
    const ConversionOutcome outcome = run.Convert("data.ov", throughTheCache);
    EXPECT_TRUE(run.fs.failedNth());
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.reason, Reason::kNone);
    EXPECT_EQ(outcome.error, EIO);
    EXPECT_EQ(run.scratch.Read("data.ov"), large);
    EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
  }
}

// Where the file system refuses a second name, the backup is made another way.
struct BackupFallbackCase {
  const char* name;
  int linkError;
  int moveError;  // 0: the move is not tampered with.
};

TEST_F(ConversionRunTest, MakesTheBackupWithoutHardLinks) {
  const BackupFallbackCase cases[] = {
      {"CopyWhereLinksAreRefused", EPERM, 0},
      {"CopyWhereLinksAreUnsupported", EOPNOTSUPP, 0},
      {"CopyWhereTheFileHasAllItsNames", EMLINK, 0},
      {"CopyAcrossFileSystems", EXDEV, 0},
      {"CopyWhereMovesCannotRefuseToReplace", EPERM, ENOTSUP},
  };
  for (const BackupFallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_, 0640);
    run.fs.FailAll(Operation::kLink, c.linkError);
    if (c.moveError != 0) run.fs.FailAll(Operation::kMove, c.moveError);
    const ConversionOutcome outcome = run.Convert();
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted) << outcome.error;
    EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(sample_).output);
    EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
#ifndef _WIN32
    struct stat backup {};
    ASSERT_EQ(::stat("$$backup.ov", &backup), 0);
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
#endif
  }
}

#ifdef _WIN32
TEST_F(ConversionRunTest, AConsoleControlEventStopsTheRunAndChangesNothing) {
  // The handler Windows calls on its own thread for Ctrl-C, Ctrl-Break and a closing console.
  const struct {
    unsigned long event;
    int signal;
  } events[] = {{CTRL_C_EVENT, SIGINT}, {CTRL_BREAK_EVENT, SIGBREAK}, {CTRL_CLOSE_EVENT, SIGTERM}};
  for (const auto& e : events) {
    SCOPED_TRACE(e.event);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample_);
    EXPECT_EQ(platform::NoteConsoleControlEvent(e.event), e.signal);
    const ConversionOutcome outcome = run.Convert();
    platform::ForgetInterrupts();
    EXPECT_EQ(outcome.status, ConversionStatus::kInterrupted);
    EXPECT_EQ(outcome.signal, e.signal);
    EXPECT_EQ(run.scratch.Read("data.ov"), sample_);
    EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
  }
}
#endif

}  // namespace
}  // namespace orvane::converter
