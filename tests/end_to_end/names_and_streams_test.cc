// The real executable where names and identities deceive: a final rename the file system does
// not answer, a reader that holds the data file under the name its directory lists, and standard
// streams into the data file through every view of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/host_mounts.h"
#include "support/other_user.h"
#include "support/plain_files.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/temporary_names.h"
#include "support/traced_tool.h"
#include "support/view_mounts.h"

namespace orvane::converter {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using testing::Sample;
using testing::SampleConverted;
using testing::ToolOptions;
using testing::ToolRun;

ToolOptions In(const std::string& directory) {
  ToolOptions options;
  options.workingDirectory = directory;
  return options;
}

// Every entry of `directory` with its bytes.
std::map<std::string, std::string> Entries(const std::string& directory) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(directory, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    entries[it->path().filename().string()] = ReadFile(it->path().string());
  }
  if (error) entries["<the listing failed>"] = error.message();
  return entries;
}

std::string Names(const std::map<std::string, std::string>& entries) {
  std::string names;
  for (const auto& [name, bytes] : entries) names += " " + name;
  return names;
}

// A directory made on a mounted file system, where a failure must not end the test.
bool MakeDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::create_directory(path, error);
}

TEST(NamesAndStreams, AReaderKeepsTheListedNameWhateverSpellingTheUserTyped) {
  // Another program (the application, a viewer) holds the data file open under the name its
  // directory lists; the user types another case of it, or of the working directory. Renaming
  // over it by the typed spelling kills exfat-fuse, and the name is gone from the stick.
  const struct {
    const char* why;
    const char* kind;
    const char* directory;  // As made.
    const char* name;       // As made, and held open.
    const char* workIn;     // The working directory, as typed.
    const char* typed;      // The argument.
  } rows[] = {
      {"the name in capitals", "exfat", "data", "d.ov", "data", "D.OV"},
      {"the working directory in capitals", "exfat", "data", "d.ov", "DATA", "d.ov"},
      {"both, the directory in the path", "exfat", "data", "d.ov", ".", "DATA/D.OV"},
      {"Greek with a final sigma", "exfat", "data",
       "\xcf\x80\xce\xb5\xce\xbb\xce\xac\xcf\x84\xce\xb5\xcf\x82.ov", "data",
       "\xce\xa0\xce\x95\xce\x9b\xce\x86\xce\xa4\xce\x95\xce\xa3.OV"},
      {"the name in capitals", "fat32", "data", "d.ov", "data", "D.OV"},
      {"the working directory in capitals", "fat32", "data", "d.ov", "DATA", "d.ov"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + ", " + row.why);
    testing::ScratchDirectory scratch;
    testing::MountedImage image(row.kind, scratch);
    if (!testing::MountedForTest(image)) GTEST_SKIP() << image.why();
    const std::string root = image.path();
    const std::string directory = root + "/" + row.directory;
    ASSERT_TRUE(MakeDirectory(directory));
    WriteFile(directory + "/" + row.name, Sample());
    const int reader = ::open((directory + "/" + row.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ToolRun run = testing::RunTool({row.typed}, In(root + "/" + row.workIn));
    // What the reader holds is the original, whatever happened to the names.
    std::string held(Sample().size() + 1, '\0');
    const ssize_t got = ::pread(reader, &held[0], held.size(), 0);
    ::close(reader);
    EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
    EXPECT_EQ(run.output, std::string(testing::kSampleMarks) + "Done...\n");
    EXPECT_EQ(got, static_cast<ssize_t>(Sample().size()));
    if (got >= 0) held.resize(static_cast<std::size_t>(got));
    EXPECT_TRUE(held == Sample());
    // The backup lies in the working directory, which is the data file's here, or the root.
    std::map<std::string, std::string> expected = {{row.name, SampleConverted()}};
    if (std::string(row.workIn) == ".") {
      EXPECT_TRUE(ReadFile(root + "/$$backup.ov") == Sample());
    } else {
      expected["$$backup.ov"] = Sample();
    }
    const std::map<std::string, std::string> left = Entries(directory);
    EXPECT_TRUE(left == expected) << "left:" << Names(left);
  }
}

// Where the data file lies and through what the run and the stream reach it.
// gocryptfs: the data file lies in a first mount of an encrypted directory, and the view is a
// second mount of it.
enum class Place { kDisk, kExfat, kGocryptfs };
enum class Side { kNone, kData, kStream, kBoth };  // Which of the two go through the view.

struct ViewRow {
  const char* why;
  Place place;
  testing::MountedView::Kind view;
  Side throughView;
  const char* sub;     // The directory under the file system's root that the data file is in.
  bool viewOfSub;      // The view is of that directory, not of the root.
  const char* target;  // The stream's file, relative to the directory it is opened from.
  int streams;         // 1: standard output, 2: standard error, 3: both.
  bool backup;         // A killed run's copy of the data file is there as $$backup.ov.
};

TEST(NamesAndStreams, AStreamIntoTheDataFileIsRefusedWhateverNameOrViewItCameThrough) {
  using Kind = testing::MountedView::Kind;
  // Nothing may be written into the data file or the backup, whichever view of them the run
  // and the stream came through: a bind mount shows the same device, bindfs and sshfs another
  // device and inode numbers (sshfs whole seconds and a change time of its own), an overlay
  // its own device.
  const ViewRow rows[] = {
      {"the direct path", Place::kDisk, Kind::kBind, Side::kNone, "w", false, "d.ov", 1, false},
      {"the direct path, both streams (>> d.ov 2>&1)", Place::kDisk, Kind::kBind, Side::kNone, "w",
       false, "d.ov", 3, false},
      {"the direct path, standard error", Place::kDisk, Kind::kBind, Side::kNone, "w", false,
       "d.ov", 2, false},
      {"the direct path, into the backup", Place::kDisk, Kind::kBind, Side::kNone, "w", false,
       "$$backup.ov", 1, true},
      {"another spelling on exFAT", Place::kExfat, Kind::kBind, Side::kNone, "w", false, "D.OV", 1,
       false},
      {"another spelling on exFAT, both streams", Place::kExfat, Kind::kBind, Side::kNone, "w",
       false, "D.OV", 3, false},
      {"a bind mount of the root", Place::kDisk, Kind::kBind, Side::kData, "w", false, "d.ov", 1,
       false},
      {"a bind mount of a subdirectory", Place::kDisk, Kind::kBind, Side::kData, "w", true, "d.ov",
       1, false},
      {"a bind mount of exFAT's root, in capitals", Place::kExfat, Kind::kBind, Side::kData, "w",
       false, "D.OV", 1, false},
      {"bindfs, the run through it", Place::kDisk, Kind::kBindfs, Side::kData, "w", false, "d.ov",
       1, false},
      {"bindfs, the stream through it", Place::kDisk, Kind::kBindfs, Side::kStream, "w", false,
       "d.ov", 2, false},
      {"bindfs over exFAT, both streams", Place::kExfat, Kind::kBindfs, Side::kData, "w", false,
       "d.ov", 3, false},
      {"bindfs, into the backup", Place::kDisk, Kind::kBindfs, Side::kData, "w", false,
       "$$backup.ov", 1, true},
      {"sshfs, the run through it", Place::kDisk, Kind::kSshfs, Side::kData, "w", true, "d.ov", 1,
       false},
      {"sshfs, the stream through it", Place::kDisk, Kind::kSshfs, Side::kStream, "w", true, "d.ov",
       1, false},
      {"sshfs, into the backup", Place::kDisk, Kind::kSshfs, Side::kData, "w", true, "$$backup.ov",
       1, true},
      {"an overlay, the stream into its upper layer", Place::kDisk, Kind::kOverlay, Side::kData,
       "w", true, "d.ov", 1, false},
      {"an overlay, the stream through it", Place::kDisk, Kind::kOverlay, Side::kStream, "w", true,
       "d.ov", 2, false},
      // Inode numbers through sshfs change from one lookup to the next.
      {"sshfs, both through it", Place::kDisk, Kind::kSshfs, Side::kBoth, "w", true, "d.ov", 1,
       false},
      {"bindfs, both through it, into the backup", Place::kDisk, Kind::kBindfs, Side::kBoth, "w",
       false, "$$backup.ov", 1, true},
      {"gocryptfs, the run through it", Place::kGocryptfs, Kind::kGocryptfs, Side::kNone, "w",
       false, "d.ov", 1, false},
      {"gocryptfs, the stream through a second mount", Place::kGocryptfs, Kind::kGocryptfs,
       Side::kStream, "w", false, "d.ov", 2, false},
      {"gocryptfs, the run through a second mount, into the backup", Place::kGocryptfs,
       Kind::kGocryptfs, Side::kData, "w", false, "$$backup.ov", 1, true},
  };
  for (const ViewRow& row : rows) {
    SCOPED_TRACE(row.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    std::string root = scratch.PathOf("disk");
    std::optional<testing::MountedImage> image;
    std::optional<testing::MountedView> encrypted;
    if (row.place == Place::kExfat) {
      image.emplace("exfat", scratch);
      if (!testing::MountedForTest(*image)) continue;
      root = image->path();
    } else if (row.place == Place::kGocryptfs) {
      ASSERT_TRUE(MakeDirectory(scratch.PathOf("cipher")));
      encrypted.emplace(Kind::kGocryptfs, scratch.PathOf("cipher"), root);
      if (!encrypted->mounted()) {
        testing::SkipPart(encrypted->why());
        continue;
      }
    } else {
      ASSERT_TRUE(MakeDirectory(root));
    }
    const std::string beneath = root + "/" + row.sub;
    ASSERT_TRUE(MakeDirectory(beneath));
    WriteFile(beneath + "/d.ov", Sample());
    // An old modification time, so that a copy made now differs from the data file in it.
    const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (beneath + "/d.ov").c_str(), old, 0), 0);
    if (row.backup) WriteFile(beneath + "/$$backup.ov", Sample());
    const std::map<std::string, std::string> before = Entries(beneath);

    std::optional<testing::MountedView> view;
    std::string viewed = beneath;  // The data file's directory through the view.
    if (row.throughView != Side::kNone) {
      const std::string source = row.view == Kind::kGocryptfs ? scratch.PathOf("cipher")
                                 : row.viewOfSub              ? beneath
                                                              : root;
      view.emplace(row.view, source, scratch.PathOf("view"));
      if (!view->mounted()) {
        testing::SkipPart(view->why());
        continue;
      }
      viewed = row.viewOfSub && row.view != Kind::kGocryptfs ? view->path()
                                                             : view->path() + "/" + row.sub;
    }
    const bool both = row.throughView == Side::kBoth;
    const std::string workIn = row.throughView == Side::kData || both ? viewed : beneath;
    const std::string streamFrom = row.throughView == Side::kStream || both ? viewed : beneath;
    const std::string target = streamFrom + "/" + row.target;
    const std::string errorLog = logs.PathOf("stderr");
    const int streams = row.streams;
    ToolOptions options = In(workIn);
    options.beforeExec = [&] {
      const int error = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int file = ::open(target.c_str(), O_WRONLY | O_APPEND);
      if (error < 0 || file < 0 || ::dup2(error, 2) < 0) ::_exit(125);
      if ((streams & 1) != 0 && ::dup2(file, 1) < 0) ::_exit(125);
      if ((streams & 2) != 0 && ::dup2(file, 2) < 0) ::_exit(125);
    };
    const ToolRun run = testing::RunTool({"d.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    const std::string what = row.backup ? "the backup \"$$backup.ov\"" : "the data file itself";
    if (streams == 1) {
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(ReadFile(errorLog), "Cannot convert \"d.ov\": standard output is " + what + "\n");
    } else if (streams == 2) {
      EXPECT_EQ(run.output, "Cannot convert \"d.ov\": standard error is " + what + "\nDone...\n");
    } else {
      EXPECT_EQ(run.output, "");
      EXPECT_EQ(ReadFile(errorLog), "");
    }
    view.reset();
    const std::map<std::string, std::string> after = Entries(beneath);
    EXPECT_TRUE(after == before) << "left:" << Names(after) << "\nbefore:" << Names(before)
                                 << (after.count("d.ov") != 0 && after.at("d.ov") != Sample()
                                         ? "\nthe data file changed"
                                         : "");
  }
}

TEST(NamesAndStreams, ARenameThatLosesTheFileSystemTellsWhereTheOriginalAndTheConversionAre) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "the daemon's death is not tried under an emulator";
  // A reader holds the data file under a third spelling, neither the listed one nor the typed
  // one: exfat-fuse dies in the final rename whatever name the run uses. The run must not say
  // that the data file is as it was, nor remove anything; the stick, mounted again, holds the
  // original under the backup's name and the converted file where the Kept: lines say.
  testing::ScratchDirectory scratch;
  std::string image;
  std::string converted;
  {
    testing::MountedImage stick("exfat", scratch);
    if (!testing::MountedForTest(stick)) return;
    const std::string directory = stick.path() + "/data";
    ASSERT_TRUE(MakeDirectory(directory));
    WriteFile(directory + "/d.ov", Sample());
    const int reader = ::open((directory + "/D.ov").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const ToolRun run = testing::RunTool({"D.OV"}, In(directory));
    ::close(reader);
    EXPECT_EQ(run.exitStatus, kExitFileSystemLost);
    const std::regex told(
        "\nM A A \nM \nM A A A \n"
        "Cannot replace \"D\\.OV\": [^;\n]+; the file system stopped answering, so what that "
        "name holds now is not known\n"
        "Kept: \"\\$\\$backup\\.ov\", the backup, which holds the data file as it was\n"
        "Kept: \"(" +
        testing::TemporaryNamePattern() +
        ")\", the converted file, unless the rename put it under the data file's name\n"
        "Done\\.\\.\\.\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.output, match, told)) << run.output;
    converted = match[1].str();
    image = scratch.PathOf("exfat.img");
  }
  // The image mounted again, at a place of its own, read and let go.
  const std::string again = scratch.PathOf("again");
  ASSERT_TRUE(MakeDirectory(again));
  const std::string loop = scratch.PathOf("again.loop");
  const std::string mount = "device=$(losetup -f --show '" + image + "') && echo \"$device\" > '" +
                            loop + "' && mount.exfat-fuse \"$device\" '" + again +
                            "' >/dev/null 2>&1";
  const bool mounted = std::system(mount.c_str()) == 0;
  std::map<std::string, std::string> left;
  if (mounted) left = Entries(again + "/data");
  (void)std::system(("umount '" + again + "' 2>/dev/null; [ -f '" + loop +
                     "' ] && losetup -d \"$(cat '" + loop + "')\"")
                        .c_str());
  ASSERT_TRUE(mounted);
  // The original is in the backup; the converted file is where the run said, or, if the
  // rename was done before the daemon died, under the data file's name.
  ASSERT_EQ(left.count("$$backup.ov"), 1u) << Names(left);
  EXPECT_TRUE(left.at("$$backup.ov") == Sample());
  const bool renamed = left.count(converted) == 0;
  const std::string& where = renamed ? left["d.ov"] : left[converted];
  EXPECT_TRUE(where == SampleConverted())
      << (renamed ? "the rename was done" : "not done") << Names(left);
  if (!renamed && left.count("d.ov") != 0) {
    EXPECT_TRUE(left.at("d.ov") == Sample());
  }
  std::cout << "[ saw      ] " << (renamed ? "the rename done" : "the rename not done")
            << ", the stick holds:" << Names(left) << "\n";
}

TEST(NamesAndStreams, AStreamIntoTheDataFileIsRefusedAsAnotherUserWhereDirectoriesMayNotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  using Kind = testing::MountedView::Kind;
  // The user nobody in a drop directory (0733, root's) that may be entered but not read, and
  // through bindfs over a tree whose top (0711) may not be read: the data file is nobody's.
  const struct {
    const char* why;
    const char* top;      // Made 0711 under the scratch directory; the view, if any, is of it.
    const char* work;     // The working directory under the top, made 0733.
    bool runThroughView;  // The run works through the bindfs view of the top.
    bool streamThroughView;
  } rows[] = {
      {"an enter-only working directory", "top", "drop", false, false},
      {"an enter-only working directory, the stream through bindfs", "top", "drop", false, true},
      {"an unreadable root through bindfs, the stream beneath", "top", "drop", true, false},
      {"an unreadable root through bindfs, both through it", "top", "drop", true, true},
  };
  testing::ScratchDirectory bin;
  const std::string tool = testing::ToolCopyForAnyone(bin);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string top = scratch.PathOf(row.top);
    const std::string beneath = top + "/" + row.work;
    ASSERT_TRUE(MakeDirectory(top));
    ASSERT_TRUE(MakeDirectory(beneath));
    WriteFile(beneath + "/d.ov", Sample());
    ASSERT_EQ(::chown((beneath + "/d.ov").c_str(), testing::kNobody, testing::kNoGroup), 0);
    ASSERT_EQ(::chmod((beneath + "/d.ov").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(beneath.c_str(), 0733), 0);
    ASSERT_EQ(::chmod(top.c_str(), 0711), 0);
    std::optional<testing::MountedView> view;
    std::string viewed = beneath;
    if (row.runThroughView || row.streamThroughView) {
      view.emplace(Kind::kBindfs, top, scratch.PathOf("view"));
      if (!view->mounted()) {
        testing::SkipPart(view->why());
        continue;
      }
      viewed = view->path() + "/" + row.work;
    }
    const std::string target = (row.streamThroughView ? viewed : beneath) + "/d.ov";
    const std::string errorLog = logs.PathOf("stderr");
    ToolOptions options = In(row.runThroughView ? viewed : beneath);
    options.executable = tool;
    options.beforeExec = [&] {
      const int error = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (error < 0 || ::dup2(error, 2) < 0) ::_exit(125);
      testing::BecomeNobody();
      const int file = ::open(target.c_str(), O_WRONLY | O_APPEND);
      if (file < 0 || ::dup2(file, 1) < 0) ::_exit(126);
    };
    const ToolRun run = testing::RunTool({"d.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_EQ(ReadFile(errorLog),
              "Cannot convert \"d.ov\": standard output is the data file itself\n");
    view.reset();
    ASSERT_EQ(::chmod(beneath.c_str(), 0755), 0);
    const std::map<std::string, std::string> left = Entries(beneath);
    EXPECT_TRUE(left == (std::map<std::string, std::string>{{"d.ov", Sample()}}))
        << "left:" << Names(left);
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  }
}

TEST(NamesAndStreams, ARenameThatFailsWithTheServerGoneKeepsBothFilesAndSaysWhere) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // sshfs whose connection breaks, or a FUSE daemon that dies in the rename: the rename may
  // have been done or not. Exit status 1 would say that the data file is as it was.
  const struct {
    const char* error;
    const char* text;
  } cases[] = {
      {"ENOTCONN", "Transport endpoint is not connected"},
      {"ECONNABORTED", "Software caused connection abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Sample());
    // On a disk the backup is a second name: the one rename is the final one.
    const testing::TracedRun traced =
        testing::RunTraced({"data.ov"}, In(scratch.path()),
                           {"-e", "trace=rename,renameat,renameat2", "-e",
                            std::string("inject=rename,renameat,renameat2:error=") + c.error});
    ASSERT_EQ(testing::InjectedCalls(traced.log).size(), 1u) << traced.log;
    EXPECT_EQ(traced.run.exitStatus, kExitFileSystemLost);
    const std::map<std::string, std::string> left = Entries(scratch.path());
    ASSERT_EQ(left.size(), 3u) << Names(left);
    std::string converted;
    for (const auto& [name, bytes] : left) {
      if (testing::IsTemporaryName(name)) converted = name;
    }
    ASSERT_FALSE(converted.empty()) << Names(left);
    EXPECT_TRUE(left.at("data.ov") == Sample());
    EXPECT_TRUE(left.at("$$backup.ov") == Sample());
    EXPECT_TRUE(left.at(converted) == SampleConverted());
    EXPECT_EQ(traced.run.output,
              std::string(testing::kSampleMarks) + "Cannot replace \"data.ov\": " + c.text +
                  "; the file system stopped answering, so what that name holds now is not "
                  "known\n"
                  "Kept: \"$$backup.ov\", the backup, which holds the data file as it was\n"
                  "Kept: \"" +
                  converted +
                  "\", the converted file, unless the rename put it under the data file's name\n"
                  "Done...\n");
  }
}

}  // namespace
}  // namespace orvane::converter
