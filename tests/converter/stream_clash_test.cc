// The standard streams against the data file and the backup, through a file system of views
// made up for the test: same file, a view of another device, FUSE's coarse times, names that
// fold, and every status call failed in turn.
#include "converter/stream_clash.h"

#include <cerrno>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace orvane::converter {
namespace {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

// Files by path and open streams by handle, each with what its status shows; a path whose
// directory is listed in `unreliable` lies on a file system whose identity and times cannot be
// trusted (FUSE, FAT). Every call the clash check does not need fails with ENOTSUP.
class ViewsFileSystem final : public platform::FileSystem {
 public:
  std::map<std::string, FileInfo> files;        // By path, as the run names them.
  std::map<std::intptr_t, FileInfo> streams;    // By handle.
  std::map<std::intptr_t, std::string> opened;  // The name each stream was opened under.
  std::map<std::string, std::string> absolute;  // The absolute form of a run's path.
  std::map<std::string, bool> unreliable;       // By path as asked.
  int failStatusAt = 0;  // This status call (counting from 1) fails with EIO.
  int statusCalls = 0;

  SysResult Status(const std::string& path, FileInfo* info) override {
    if (++statusCalls == failStatusAt) return SysResult::Failure(EIO);
    const auto it = files.find(path);
    if (it == files.end()) return SysResult::Failure(ENOENT);
    *info = it->second;
    return SysResult::Ok();
  }
  SysResult Status(FileHandle file, FileInfo* info) override {
    if (++statusCalls == failStatusAt) return SysResult::Failure(EIO);
    const auto it = streams.find(file.native);
    if (it == streams.end()) return SysResult::Failure(EBADF);
    *info = it->second;
    return SysResult::Ok();
  }
  SysResult OpenedPath(FileHandle file, std::string* path) override {
    const auto it = opened.find(file.native);
    if (it == opened.end()) return SysResult::Failure(ENOTSUP);
    *path = it->second;
    return SysResult::Ok();
  }
  SysResult AbsolutePath(const std::string& path, std::string* result) override {
    const auto it = absolute.find(path);
    if (it == absolute.end()) return SysResult::Failure(ENOENT);
    *result = it->second;
    return SysResult::Ok();
  }
  bool IdentityUnreliable(const std::string& path) override {
    const auto it = unreliable.find(path);
    return it != unreliable.end() && it->second;
  }

  SysResult OpenForReading(const std::string&, FileHandle*) override { return No(); }
  SysResult CreateNew(const std::string&, FileHandle*) override { return No(); }
  SysResult CreateTemporary(const std::string&, std::string*, FileHandle*) override { return No(); }
  SysResult Read(FileHandle, void*, std::size_t, std::size_t*) override { return No(); }
  SysResult ReadAt(FileHandle, std::uint64_t, void*, std::size_t, std::size_t*) override {
    return No();
  }
  SysResult Write(FileHandle, const void*, std::size_t) override { return No(); }
  SysResult Sync(FileHandle) override { return No(); }
  SysResult Close(FileHandle) override { return No(); }
  SysResult CopyOwner(const FileInfo&, FileHandle) override { return No(); }
  SysResult SetPermissions(FileHandle, std::uint32_t) override { return No(); }
  SysResult LinkNoReplace(const std::string&, const std::string&) override { return No(); }
  SysResult LinkOpenFile(FileHandle, const std::string&, const std::string&) override {
    return No();
  }
  SysResult MoveNoReplace(const std::string&, const std::string&) override { return No(); }
  SysResult Replace(const std::string&, const std::string&) override { return No(); }
  SysResult Remove(const std::string&) override { return No(); }
  SysResult SyncDirectory(const std::string&) override { return No(); }

 private:
  static SysResult No() { return SysResult::Failure(ENOTSUP); }
};

FileInfo Regular(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                 std::int64_t modifiedSeconds, std::int64_t modifiedNanoseconds,
                 std::int64_t changedSeconds, std::int64_t changedNanoseconds) {
  FileInfo info;
  info.type = FileInfo::Type::kRegular;
  info.device = device;
  info.inode = inode;
  info.size = size;
  info.modified = {modifiedSeconds, modifiedNanoseconds};
  info.changed = {changedSeconds, changedNanoseconds};
  return info;
}

// The data file d.ov on device 1, inode 10, 4000 bytes; the backup, when there, inode 20.
const FileInfo kData = Regular(1, 10, 4000, 1700000000, 123456789, 1700000001, 987654321);
const FileInfo kBackup = Regular(1, 20, 4000, 1600000000, 5, 1600000000, 6);

constexpr std::intptr_t kOutput = 101;
constexpr std::intptr_t kError = 102;

struct Case {
  const char* why;
  FileInfo output;         // Standard output's status; type kOther: not a regular file.
  const char* outputPath;  // The name it was opened under; null: the host cannot tell.
  bool outputUnreliable;   // Its file system's identity and times cannot be trusted.
  bool backupThere;
  bool dataUnreliable;  // The data file's directory is on such a file system.
  StreamClash expected;
};

FileInfo NotRegular() { return FileInfo(); }

TEST(StreamClash, AStreamIsTheFileByIdentityByNameOrBySizeAndTimes) {
  const Case cases[] = {
      {"the data file itself", kData, "/m/d.ov", false, false, false, {true, false, false}},
      {"the backup itself", kBackup, "/m/$$backup.ov", false, true, false, {true, false, true}},
      {"another file",
       Regular(1, 11, 4000, 1700000000, 123456789, 1700000002, 0),
       "/m/x",
       false,
       false,
       false,
       {}},
      // A bind mount or an overlay: another device and inode number, the same size and times
      // to the nanosecond.
      {"a view of another device",
       Regular(7, 99, 4000, 1700000000, 123456789, 1700000001, 987654321),
       "/v/d.ov",
       false,
       false,
       false,
       {true, false, false}},
      {"another device, the change time apart",
       Regular(7, 99, 4000, 1700000000, 123456789, 1700000001, 987654320),
       "/v/d.ov",
       false,
       false,
       false,
       {}},
      {"another device, the modification time apart",
       Regular(7, 99, 4000, 1700000000, 123456788, 1700000001, 987654321),
       "/v/d.ov",
       false,
       false,
       false,
       {}},
      {"another device, one byte more",
       Regular(7, 99, 4001, 1700000000, 123456789, 1700000001, 987654321),
       "/v/d.ov",
       false,
       false,
       false,
       {}},
      // sshfs keeps whole seconds and makes up its change time.
      {"through FUSE: the size and the second",
       Regular(8, 5, 4000, 1700000000, 0, 1700000000, 0),
       "/s/d.ov",
       true,
       false,
       false,
       {true, false, false}},
      {"the data file through FUSE, the stream beneath",
       Regular(7, 99, 4000, 1700000000, 0, 3, 0),
       "/v/d.ov",
       false,
       false,
       true,
       {true, false, false}},
      {"through FUSE, the next second",
       Regular(8, 5, 4000, 1700000001, 0, 1700000001, 0),
       "/s/d.ov",
       true,
       false,
       false,
       {}},
      {"through FUSE, another size",
       Regular(8, 5, 3999, 1700000000, 0, 1700000000, 0),
       "/s/d.ov",
       true,
       false,
       false,
       {}},
      {"where the host cannot tell the name: the second decides",
       Regular(8, 5, 4000, 1700000000, 0, 9, 0),
       nullptr,
       false,
       false,
       false,
       {true, false, false}},
      // exFAT through FUSE: each spelling its own inode number, the times those of a moment
      // ago but its own change time.
      {"another spelling where names fold",
       Regular(1, 77, 4000, 5, 0, 6, 0),
       "/m/D.OV",
       true,
       false,
       true,
       {true, false, false}},
      {"another name where names fold",
       Regular(1, 77, 4000, 5, 0, 6, 0),
       "/m/E.OV",
       true,
       false,
       true,
       {}},
      {"the backup through a view",
       Regular(7, 98, 4000, 1600000000, 5, 1600000000, 6),
       "/v/$$backup.ov",
       false,
       true,
       false,
       {true, false, true}},
      {"a pipe", NotRegular(), nullptr, false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    for (const bool asError : {false, true}) {
      SCOPED_TRACE(asError ? "as standard error" : "as standard output");
      ViewsFileSystem fs;
      fs.files["d.ov"] = kData;
      fs.absolute["d.ov"] = "/m/d.ov";
      if (c.backupThere) {
        fs.files["$$backup.ov"] = kBackup;
        fs.absolute["$$backup.ov"] = "/m/$$backup.ov";
      }
      fs.unreliable["."] = c.dataUnreliable;
      const std::intptr_t handle = asError ? kError : kOutput;
      fs.streams[handle] = c.output;
      if (c.outputPath != nullptr) {
        fs.opened[handle] = c.outputPath;
        fs.unreliable[c.outputPath] = c.outputUnreliable;
      }
      const StreamClash clash = FindStreamClash("d.ov", fs, FileHandle{asError ? -1 : kOutput},
                                                FileHandle{asError ? kError : -1});
      EXPECT_EQ(clash.output, !asError && c.expected.output);
      EXPECT_EQ(clash.error, asError && c.expected.output);
      EXPECT_EQ(clash.backup, c.expected.backup);
    }
  }
}

TEST(StreamClash, BothStreamsIntoTheDataFileAreBothFound) {
  // `orvane-upgrade d.ov >> d.ov 2>&1`: neither stream may get the refusal.
  ViewsFileSystem fs;
  fs.files["d.ov"] = kData;
  fs.streams[kOutput] = kData;
  fs.streams[kError] = kData;
  const StreamClash clash = FindStreamClash("d.ov", fs, FileHandle{kOutput}, FileHandle{kError});
  EXPECT_TRUE(clash.output);
  EXPECT_TRUE(clash.error);
  EXPECT_FALSE(clash.backup);
}

TEST(StreamClash, EachStatusCallThatFailsCountsAsNoClashForItsOwnFileOnly) {
  // Both streams are the backup; the calls, in order: standard output's status, standard
  // error's, the data file's, the backup's.
  const struct {
    int failAt;
    StreamClash expected;
  } cases[] = {
      {0, {true, true, true}}, {1, {false, true, true}},   {2, {true, false, true}},
      {3, {true, true, true}}, {4, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("status call " + std::to_string(c.failAt) + " fails");
    ViewsFileSystem fs;
    fs.files["d.ov"] = kData;
    fs.files["$$backup.ov"] = kBackup;
    fs.streams[kOutput] = kBackup;
    fs.streams[kError] = kBackup;
    fs.failStatusAt = c.failAt;
    const StreamClash clash = FindStreamClash("d.ov", fs, FileHandle{kOutput}, FileHandle{kError});
    EXPECT_EQ(clash.output, c.expected.output);
    EXPECT_EQ(clash.error, c.expected.error);
    EXPECT_EQ(clash.backup, c.expected.backup);
    EXPECT_EQ(fs.statusCalls, 4);
  }
}

TEST(StreamClash, AStreamThatIsTheBackupIsToldAsTheBackupWhenTheBackupLooksLikeTheDataFile) {
  // A killed run's copy: the data file's size and times, another inode number.
  FileInfo copy = kData;
  copy.inode = 20;
  ViewsFileSystem fs;
  fs.files["d.ov"] = kData;
  fs.files["$$backup.ov"] = copy;
  fs.streams[kOutput] = copy;
  const StreamClash clash = FindStreamClash("d.ov", fs, FileHandle{kOutput}, FileHandle{});
  EXPECT_TRUE(clash.output);
  EXPECT_FALSE(clash.error);
  EXPECT_TRUE(clash.backup);
}

TEST(StreamClash, AnEmptyFileIsNeverTakenForTheBackupBySizeAndTimesAlone) {
  // An empty claim of the backup's name (a killed run's on exFAT), and two empty logs made in
  // the same second through FUSE: an empty file holds nothing to lose, and the size and times
  // alone would refuse both streams and leave the refusal nowhere to be said.
  FileInfo claim = Regular(8, 20, 0, 1700000000, 0, 1700000000, 0);
  ViewsFileSystem fs;
  fs.files["d.ov"] = kData;
  fs.files["$$backup.ov"] = claim;
  fs.unreliable["."] = true;
  fs.streams[kOutput] = Regular(8, 30, 0, 1700000000, 0, 1700000000, 0);
  fs.streams[kError] = Regular(8, 31, 0, 1700000000, 0, 1700000000, 0);
  const StreamClash clash = FindStreamClash("d.ov", fs, FileHandle{kOutput}, FileHandle{kError});
  EXPECT_FALSE(clash.output);
  EXPECT_FALSE(clash.error);
  // The claim itself as a stream is still found, by its identity.
  fs.streams[kOutput] = claim;
  EXPECT_TRUE(FindStreamClash("d.ov", fs, FileHandle{kOutput}, FileHandle{}).output);
}

}  // namespace
}  // namespace orvane::converter
