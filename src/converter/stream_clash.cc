// The standard streams compared with the data file and the backup, by identity, by name where
// names fold, and by size and times where neither can be trusted.
#include "converter/stream_clash.h"

#include "converter/outcome.h"
#include "platform/names.h"

namespace orvane::converter {
namespace {

using platform::FileHandle;
using platform::FileInfo;

// What the run knows of one open standard stream.
struct Stream {
  FileHandle handle;
  FileInfo info;
  bool regular = false;
  // The name it was opened under, where the host tells it; empty where it does not.
  std::string openedPath;
  // Its file system may give one file other identities or coarse times (FUSE, FAT, exFAT), or
  // it could not be told.
  bool identityUnreliable = true;
};

// True when the stream was opened under a name that spells `path` on a file system that folds
// case: there each spelling of one entry may have its own inode number, so that only the names
// can tell.
bool SpelledAlike(platform::FileSystem& fs, const Stream& stream, const std::string& path) {
  const std::string directory = platform::DirectoryPartOf(path);
  if (!fs.IdentityUnreliable(directory.empty() ? "." : directory)) return false;
  std::string filePath;
  return !stream.openedPath.empty() && fs.AbsolutePath(path, &filePath).ok() &&
         platform::SpellsSamePath(stream.openedPath, filePath);
}

// True when the stream shows the file's size and times: one file through two views. Where
// either side's file system keeps coarse times or makes up a change time of its own (sshfs
// keeps whole seconds, FAT two), the size and the second of the modification time decide.
bool SameSizeAndTimes(const Stream& stream, const FileInfo& file, bool fileUnreliable) {
  // An empty file holds nothing a stream could spoil (an empty claim of the backup's name is
  // replaced whole), and empty logs made in the same second as one are common: only identity
  // or the name tells those.
  if (file.size == 0) return false;
  if (stream.info.size != file.size) return false;
  if (stream.identityUnreliable || fileUnreliable) {
    return stream.info.modified.seconds == file.modified.seconds;
  }
  return stream.info.modified == file.modified && stream.info.changed == file.changed;
}

}  // namespace

StreamClash FindStreamClash(const std::string& fileName, platform::FileSystem& fs,
                            FileHandle output, FileHandle error) {
  StreamClash clash;
  Stream streams[2];
  streams[0].handle = output;
  streams[1].handle = error;
  for (Stream& stream : streams) {
    stream.regular = stream.handle.valid() && fs.Status(stream.handle, &stream.info).ok() &&
                     stream.info.type == FileInfo::Type::kRegular;
    if (!stream.regular) continue;
    if (!fs.OpenedPath(stream.handle, &stream.openedPath).ok()) stream.openedPath.clear();
    stream.identityUnreliable =
        stream.openedPath.empty() || fs.IdentityUnreliable(stream.openedPath);
  }
  if (!streams[0].regular && !streams[1].regular) return clash;
  // What each stream writes into, by identity or name first: a killed run's copy in the
  // backup's name shows the data file's size and times too, and the message names the file
  // that the stream really is where that can be told.
  struct Match {
    bool byIdentity = false;
    bool bySizeAndTimes = false;
  };
  Match matches[2][2];  // By stream, then by file: the data file, the backup.
  const std::string paths[2] = {fileName, kBackupFileName};
  for (int f = 0; f < 2; ++f) {
    const std::string& path = paths[f];
    FileInfo file;
    if (!fs.Status(path, &file).ok() || file.type != FileInfo::Type::kRegular) continue;
    const std::string directory = platform::DirectoryPartOf(path);
    const bool fileUnreliable = fs.IdentityUnreliable(directory.empty() ? "." : directory);
    for (int s = 0; s < 2; ++s) {
      const Stream& stream = streams[s];
      if (!stream.regular) continue;
      matches[s][f].byIdentity =
          platform::SameFile(stream.info, file) ||
          (stream.info.device == file.device && SpelledAlike(fs, stream, path));
      matches[s][f].bySizeAndTimes = SameSizeAndTimes(stream, file, fileUnreliable);
    }
  }
  for (const bool strong : {true, false}) {
    for (int f = 0; f < 2; ++f) {
      for (int s = 0; s < 2; ++s) {
        const Match& m = matches[s][f];
        if (!(strong ? m.byIdentity : m.bySizeAndTimes)) continue;
        if (!clash.output && !clash.error) clash.backup = f == 1;
        (s == 0 ? clash.output : clash.error) = true;
      }
    }
  }
  return clash;
}

}  // namespace orvane::converter
