// The real executable where names do not tell files apart (exFAT and FAT32 through FUSE): two runs
// at once from two spellings of one directory, a standard stream into the data file or the backup
// under another spelling, and direct writes asked only of file systems known to do them right.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/held_run.h"
#include "support/host_mounts.h"
#include "support/plain_files.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using namespace std::string_literals;
using testing::MountedImage;
using testing::RunTool;
using testing::Sample;
using testing::ToolOptions;
using testing::ToolRun;

// Another data file, of other bytes.
const std::string& Other() {
  static const std::string file = testing::DataFile099(testing::ManyItems(5));
  return file;
}

// Every entry below `root` by its path relative to it: a file with its bytes, a directory
// (its path ending in '/') with nothing. Temporary names are listed as they are, so that a
// leftover shows.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = std::filesystem::relative(it->path(), root).generic_string();
    if (it->is_directory(error)) {
      tree[name + "/"] = "";
    } else {
      tree[name] = ReadFile(it->path().string());
    }
  }
  if (error) tree["<the listing failed>"] = error.message();
  return tree;
}

// A tree in a few lines: each file by its name, size and which of `known` it is.
std::string Describe(const std::map<std::string, std::string>& tree,
                     const std::map<std::string, std::string>& known) {
  std::string text;
  for (const auto& [name, bytes] : tree) {
    text += "\n  " + name;
    if (name.back() == '/') continue;
    text += ": " + std::to_string(bytes.size()) + " bytes";
    for (const auto& [label, content] : known) {
      if (bytes == content) text += ", " + label;
    }
  }
  return text;
}

// A directory made on a mounted file system, where a failure must not end the test.
bool MakeDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::create_directory(path, error);
}

// The call that gives a backup copy the backup's name where there is no other way, by its
// number here; a host without a rename call of its own (aarch64, where rename is renameat)
// is left out.
#if defined(SYS_rename)
constexpr long kRenameCall = SYS_rename;
#else
constexpr long kRenameCall = -1;
#endif

TEST(Identity, TwoRunsFromTwoSpellingsOfOneDirectoryAreKeptApart) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  if (kRenameCall < 0) GTEST_SKIP() << "this host has no rename system call to hold the run at";
  // Through FUSE, exFAT and FAT32 answer to every case of a name and give each spelling its
  // own inode number, so that `W` and `w` are two directories to a lock on either. Run A,
  // working in W, is held on entry to the rename that gives its backup copy the backup's
  // name, before it is made: the moment at which a second run that is not kept out could
  // name its own backup there and lose it to A's rename, adopt A's backup as a killed run's,
  // or convert A's data file under A's feet. Run B then runs to its end, and A goes on.
  const struct {
    const char* why;
    bool onDisk;                // a.ov and b.ov lie on the disk, not in W.
    const std::string* bBytes;  // b.ov, or none.
    const char* bFrom;          // Run B's working directory under the mount; null: the disk.
    const char* bName;          // Its argument: '@' stands for the mount point, '%' the disk.
  } rows[] = {
      {"two data files", false, &Other(), "w", "b.ov"},
      {"two data files with the same bytes", false, &Sample(), "w", "b.ov"},
      {"one data file", false, nullptr, "w", "a.ov"},
      // Only the lock that goes with the data file keeps B out.
      {"one data file, run B working on the disk", false, nullptr, nullptr, "@/w/a.ov"},
      // Only the lock that goes with the working directory keeps B out.
      {"two data files on the disk", true, &Other(), "w", "%/b.ov"},
  };
  const testing::ReferenceConversion a = testing::ConvertReference(Sample());
  const std::map<std::string, std::string> known = {{"A's original", Sample()},
                                                    {"A converted", a.output},
                                                    {"the other original", Other()},
                                                    {"empty", ""}};
  for (const char* kind : {"exfat", "fat32"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(kind) + ", " + row.why);
      // A file system of its own for each row: a FUSE daemon that a row makes die (exfat-fuse
      // does, on a rename over a file open under another spelling) takes no other row along.
      testing::ScratchDirectory scratch;
      MountedImage image(kind, scratch);
      if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
      testing::ScratchDirectory disk;
      const std::string root = image.path();
      ASSERT_TRUE(MakeDirectory(root + "/W"));
      const std::string data = row.onDisk ? disk.path() : root + "/W";
      WriteFile(data + "/a.ov", Sample());
      if (row.bBytes != nullptr) WriteFile(data + "/b.ov", *row.bBytes);
      if (row.onDisk) {
        // A copy on the stick, which shows every file to everyone, is made only of a file that
        // everyone may read and write already.
        ASSERT_EQ(::chmod((data + "/a.ov").c_str(), 0666), 0);
        if (row.bBytes != nullptr) {
          ASSERT_EQ(::chmod((data + "/b.ov").c_str(), 0666), 0);
        }
      }
      // Both file systems, for a failure's message and to compare.
      const auto everything = [&] {
        std::map<std::string, std::string> files;
        for (const auto& [name, bytes] : Tree(root)) files["mount/" + name] = bytes;
        for (const auto& [name, bytes] : Tree(disk.path())) files["disk/" + name] = bytes;
        return files;
      };

      ToolOptions first;
      first.workingDirectory = root + "/W";
      testing::HeldRun runA({row.onDisk ? disk.PathOf("a.ov") : "a.ov"}, first, "rename",
                            kRenameCall);
      ASSERT_TRUE(runA.WaitUntilHeld()) << "run A never reached the rename of its backup";
      const std::map<std::string, std::string> held = everything();

      ToolOptions second;
      second.workingDirectory = row.bFrom == nullptr ? disk.path() : root + "/" + row.bFrom;
      std::string bName = row.bName;
      if (bName[0] == '@') bName = root + bName.substr(1);
      if (bName[0] == '%') bName = disk.path() + bName.substr(1);
      const ToolRun runB = RunTool({bName}, second);
      EXPECT_EQ(runB.output,
                "Cannot convert \"" + bName +
                    "\": another conversion is running on this file system\nDone...\n");
      EXPECT_EQ(runB.exitStatus, kExitNotConverted);
      const std::map<std::string, std::string> afterB = everything();
      EXPECT_TRUE(afterB == held) << "run B changed a file; held:" << Describe(held, known)
                                  << "\nafter run B:" << Describe(afterB, known);
      // The backup's name is A's already: another program that saves a file under it without
      // replacing one (as `set -C` does) is refused, so that A's rename cannot replace it.
      const int other =
          ::open((root + "/w/$$BACKUP.OV").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      EXPECT_TRUE(other < 0 && errno == EEXIST) << "another program created the backup's name";
      if (other >= 0) ::close(other);

      const ToolRun finished = runA.Finish();
      EXPECT_EQ(finished.output, a.marks + "Done...\n");
      EXPECT_EQ(finished.exitStatus, kExitConverted);
      std::map<std::string, std::string> expected = {{"mount/W/", ""},
                                                     {"mount/W/$$backup.ov", Sample()}};
      const std::string at = row.onDisk ? "disk/" : "mount/W/";
      expected[at + "a.ov"] = a.output;
      if (row.bBytes != nullptr) expected[at + "b.ov"] = *row.bBytes;
      const std::map<std::string, std::string> left = everything();
      EXPECT_TRUE(left == expected)
          << "left:" << Describe(left, known) << "\nexpected:" << Describe(expected, known);
    }
  }
}

TEST(Identity, AStandardStreamIntoTheDataFileOrTheBackupSpelledAnotherWayIsRefused) {
  // `orvane-upgrade d.ov >> D.OV`: through FUSE the stream's file has an inode number of its
  // own, so only the name it was opened under can tell that it is the data file. A killed
  // run's byte-identical copy is kept as the backup, so `>> '$$BACKUP.OV'` would put the
  // marks into the only original.
  const struct {
    const char* why;
    int stream;          // The standard stream appended to `target`.
    const char* target;  // Opened from the working directory W, as the shell's `>>` opens.
    bool backup;         // A killed run's copy of d.ov is there as $$backup.ov.
    std::string output;  // What standard output shows, when it is not the file.
    std::string error;   // What standard error shows, when it is not the file.
  } rows[] = {
      {"output as D.OV", 1, "D.OV", false, "",
       "Cannot convert \"d.ov\": standard output is the data file itself\n"},
      {"output through the directory spelled w", 1, "../w/d.OV", false, "",
       "Cannot convert \"d.ov\": standard output is the data file itself\n"},
      {"error as D.Ov", 2, "D.Ov", false,
       "Cannot convert \"d.ov\": standard error is the data file itself\nDone...\n", ""},
      {"output as $$BACKUP.OV", 1, "$$BACKUP.OV", true, "",
       "Cannot convert \"d.ov\": standard output is the backup \"$$backup.ov\"\n"},
      {"output through the directory spelled w as $$Backup.ov", 1, "../w/$$Backup.ov", true, "",
       "Cannot convert \"d.ov\": standard output is the backup \"$$backup.ov\"\n"},
      // Neither exfat-fuse (exFAT has no short names) nor fusefat answers to the backup's 8.3
      // short name: the shell's `>>` makes a new, empty file of that name. The tool cannot
      // tell a driver that answers (as the kernel's own FAT driver does) from one that does
      // not, and refuses by the name.
      {"output as the short name $$BACK~1.OV, a new file here", 1, "$$BACK~1.OV", true, "",
       "Cannot convert \"d.ov\": standard output is the backup \"$$backup.ov\"\n"},
  };
  for (const char* kind : {"exfat", "fat32"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(kind) + ", " + row.why);
      testing::ScratchDirectory scratch;
      MountedImage image(kind, scratch);
      if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
      const std::string root = image.path();
      testing::ScratchDirectory logs;
      ASSERT_TRUE(MakeDirectory(root + "/W"));
      WriteFile(root + "/W/d.ov", Sample());
      std::map<std::string, std::string> expected = {{"W/", ""}, {"W/d.ov", Sample()}};
      if (row.backup) {
        WriteFile(root + "/W/$$backup.ov", Sample());
        expected["W/$$backup.ov"] = Sample();
        // A copy the tool keeps as a killed run's: the data file's owner, group and mode,
        // which this file system gives every file.
        struct stat data {};
        struct stat copy {};
        ASSERT_EQ(::stat((root + "/W/d.ov").c_str(), &data), 0);
        ASSERT_EQ(::stat((root + "/W/$$backup.ov").c_str(), &copy), 0);
        ASSERT_EQ(copy.st_uid, data.st_uid);
        ASSERT_EQ(copy.st_gid, data.st_gid);
        ASSERT_EQ(copy.st_mode, data.st_mode);
      }
      const std::string target = row.target;
      const int stream = row.stream;
      const std::string errorLog = logs.PathOf("stderr");
      ToolOptions options;
      options.workingDirectory = root + "/W";
      options.beforeExec = [&] {
        const int error = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (error < 0 || file < 0 || ::dup2(error, 2) < 0 || ::dup2(file, stream) < 0) ::_exit(125);
      };
      const ToolRun run = RunTool({"d.ov"}, options);
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_EQ(run.output, row.output);
      if (row.stream == 1) {
        EXPECT_EQ(logs.Read("stderr"), row.error);
      }
      // The shell made the short name's file itself: it is not the backup here.
      if (target == "$$BACK~1.OV") expected["W/$$BACK~1.OV"] = "";
      const std::map<std::string, std::string> left = Tree(root);
      EXPECT_TRUE(left == expected)
          << "left:" << Describe(left, {{"the original", Sample()}, {"empty", ""}})
          << "\nexpected:" << Describe(expected, {{"the original", Sample()}, {"empty", ""}});
    }
  }
}

TEST(Identity, AStandardStreamSpelledWithAnotherCaseOfALetterBeyondAsciiIsRefused) {
  // exFAT folds the case of é as of e: `>> DÉ.OV` is the data file dé.ov, and a directory
  // spelled É is é. fusefat takes no such names, so exFAT alone.
  const struct {
    const char* why;
    const char* directory;  // Where the data file lies and the run works, as made.
    const char* name;       // The data file, as made and as typed.
    const char* target;     // Standard output, opened from there.
  } rows[] = {
      {"the data file's name", "W", "d\xc3\xa9.ov", "D\xc3\x89.OV"},
      {"the directory's name", "\xc3\xa9", "d.ov", "../\xc3\x89/d.ov"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    testing::ScratchDirectory scratch;
    MountedImage image("exfat", scratch);
    if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
    const std::string root = image.path();
    const std::string directory = row.directory;
    const std::string name = row.name;
    ASSERT_TRUE(MakeDirectory(root + "/" + directory));
    WriteFile(root + "/" + directory + "/" + name, Sample());
    const std::map<std::string, std::string> expected = {{directory + "/", ""},
                                                         {directory + "/" + name, Sample()}};
    testing::ScratchDirectory logs;
    const std::string errorLog = logs.PathOf("stderr");
    const std::string target = row.target;
    ToolOptions options;
    options.workingDirectory = root + "/" + directory;
    options.beforeExec = [&] {
      const int error = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (error < 0 || file < 0 || ::dup2(error, 2) < 0 || ::dup2(file, 1) < 0) ::_exit(125);
    };
    const ToolRun run = RunTool({name}, options);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(logs.Read("stderr"),
              "Cannot convert \"" + name + "\": standard output is the data file itself\n");
    const std::map<std::string, std::string> left = Tree(root);
    EXPECT_TRUE(left == expected) << "left:" << Describe(left, {{"the original", Sample()}});
  }
}

// True when the strace log `log` of fcntl and openat shows the tool asking for direct
// writes: a file opened or set with the flag O_DIRECT, whether the host granted it or not.
bool AsksForDirectWrites(const std::string& log) {
  return std::regex_search(
      log, std::regex(R"(^\d+ +(fcntl|openat)\(.*(, |\|)O_DIRECT\b)", std::regex::multiline));
}

TEST(Identity, AnAskForDirectWritesIsToldFromAnStraceLog) {
  // Lines as strace 6 writes them for the tool, the first from a run on exFAT through FUSE
  // before direct writes were kept to known file systems.
  const struct {
    const char* line;
    bool asks;
  } lines[] = {
      {"10649 fcntl(5, F_SETFL, O_RDWR|O_DIRECT|O_LARGEFILE) = 0", true},
      {"10649 fcntl(5, F_SETFL, O_RDWR|O_DIRECT|O_LARGEFILE) = -1 EINVAL (Invalid argument)", true},
      {"10649 openat(AT_FDCWD, \"orvane-upgrade-q1Lr62.tmp\", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, "
       "0600) = 5",
       false},
      {"10649 fcntl(1, F_GETFL)               = 0x8001 (flags O_WRONLY|O_LARGEFILE)", false},
      {"10649 openat(AT_FDCWD, \"O_DIRECT.ov\", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC) "
       "= 4",
       false},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line);
    EXPECT_EQ(AsksForDirectWrites(l.line), l.asks);
    EXPECT_EQ(AsksForDirectWrites("10649 close(3) = 0\n"s + l.line + "\n10649 close(4) = 0\n"),
              l.asks);
  }
}

// Over 16 MiB, the size from which the converted file is written past the cache.
const std::string& Large() {
  static const std::string file = testing::DataFile099(testing::ManyItems(60000));
  return file;
}

// Converts Large() as data.ov in `directory` under `strace -f` of fcntl and openat, checks
// that it converted and every file left, and gives the log.
std::string ConvertLargeTraced(const std::string& directory) {
  static const testing::ReferenceConversion expected = testing::ConvertReference(Large());
  WriteFile(directory + "/data.ov", Large());
  testing::ScratchDirectory logs;
  ToolOptions options;
  options.workingDirectory = directory;
  options.wrapper = {
      "strace", "-f", "-qq", "-o", logs.PathOf("strace.log"), "-e", "trace=fcntl,openat"};
  const ToolRun run = RunTool({"data.ov"}, options);
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_TRUE(run.output == expected.marks + "Done...\n")
      << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
  const std::map<std::string, std::string> tree = Tree(directory);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_TRUE(tree.count("data.ov") == 1 && tree.at("data.ov") == expected.output);
  EXPECT_TRUE(tree.count("$$backup.ov") == 1 && tree.at("$$backup.ov") == Large());
  const std::string log = logs.Read("strace.log");
  // The trace saw the converted file made: a log without it tells nothing of its writes.
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(openat\(AT_FDCWD, ")" + testing::TemporaryNamePattern() + R"(", O_RDWR)")))
      << log;
  return log;
}

TEST(Identity, DirectWritesAreNotAskedOfFileSystemsNotKnownToDoThemRight) {
  // A FUSE daemon may take a direct write and store something else (LazyFS stores zeros),
  // and the tool cannot tell one daemon from another; tmpfs is none of the disks direct
  // writes are tested on. All of them get the large file through the cache.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  for (const char* kind : {"tmpfs", "exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch, 160);
    if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
    const std::string log = ConvertLargeTraced(image.path());
    EXPECT_FALSE(AsksForDirectWrites(log)) << log;
  }
}

TEST(Identity, DirectWritesAreAskedOfTheScratchDisk) {
  // The other side of the test above: on a disk file system that direct writes are known to
  // work on, the large file is written past the cache, so that a check that never allowed
  // them would show.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory scratch;
  struct statfs kind {};
  ASSERT_EQ(::statfs(scratch.path().c_str(), &kind), 0);
  const unsigned long type = static_cast<unsigned long>(kind.f_type);
  // ext2/3/4, xfs, btrfs, f2fs.
  if (type != 0xEF53UL && type != 0x58465342UL && type != 0x9123683EUL && type != 0xF2F52010UL) {
    GTEST_SKIP() << "the scratch directory lies on a file system of type 0x" << std::hex << type
                 << ", not ext4, xfs, btrfs or f2fs";
  }
  const std::string log = ConvertLargeTraced(scratch.path());
  EXPECT_TRUE(AsksForDirectWrites(log)) << log;
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(fcntl\(\d+, F_SETFL, [^)]*\bO_DIRECT\b[^)]*\) += 0)")))
      << log;
}

}  // namespace
}  // namespace orvane::converter
