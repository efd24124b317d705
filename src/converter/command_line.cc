// The entry point's logic: usage or one conversion, its messages and its exit status.
#include "converter/command_line.h"

#include <string>

#include "converter/console.h"
#include "converter/conversion_run.h"
#include "converter/messages.h"
#include "platform/names.h"
#include "platform/signals.h"
#include "platform/standard_streams.h"

namespace orvane::converter {
namespace {

// Shows the run's progress as the marks the user knows.
class ProgressMarks final : public ConversionObserver {
 public:
  explicit ProgressMarks(Console& console) : console_(console) {}
  void GroupWritten() override { console_.Print(kGroupMark); }
  void ItemWritten() override { console_.Print(kItemMark); }
  void ItemsWritten(std::size_t count) override { console_.PrintRepeated(kItemMark, count); }
  // The final syncs come next and may take seconds: the marks are shown before them.
  void AllGroupsWritten() override {
    console_.Print(kEndOfGroups);
    console_.Flush();
  }

 private:
  Console& console_;
};

// Which standard stream, if any, writes into the data file or into the backup: the run would
// write its own marks and messages into the very file it is to keep or convert.
struct StreamClash {
  bool output = false;
  bool error = false;
  bool backup = false;  // The file is the backup, not the data file.
};

// True when the stream `stream` was opened under a name that spells `path` on a file system
// that folds case: there each spelling of one entry may have its own inode number, so that
// only the names can tell.
bool SpelledAlike(platform::FileSystem& fs, platform::FileHandle stream, const std::string& path) {
  const std::string directory = platform::DirectoryPartOf(path);
  if (!fs.IdentityUnreliable(directory.empty() ? "." : directory)) return false;
  std::string streamPath;
  std::string filePath;
  return platform::HostFileSystem().OpenedPath(stream, &streamPath).ok() &&
         fs.AbsolutePath(path, &filePath).ok() && platform::SpellsSamePath(streamPath, filePath);
}

StreamClash FindStreamClash(const std::string& fileName, platform::FileSystem& fs) {
  StreamClash clash;
  platform::FileHandle handles[2];
  platform::FileInfo streams[2];
  bool open[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    handles[i] = platform::StandardStream(i + 1);
    open[i] = handles[i].valid() &&
              platform::HostFileSystem().Status(handles[i], &streams[i]).ok() &&
              streams[i].type == platform::FileInfo::Type::kRegular;
  }
  if (!open[0] && !open[1]) return clash;
  for (const std::string& path : {fileName, std::string(kBackupFileName)}) {
    platform::FileInfo file;
    if (!fs.Status(path, &file).ok() || file.type != platform::FileInfo::Type::kRegular) continue;
    const auto writesInto = [&](int i) {
      return open[i] && (platform::SameFile(streams[i], file) ||
                         (streams[i].device == file.device && SpelledAlike(fs, handles[i], path)));
    };
    const bool output = writesInto(0);
    const bool error = writesInto(1);
    if ((output || error) && !clash.output && !clash.error) clash.backup = path != fileName;
    clash.output = clash.output || output;
    clash.error = clash.error || error;
  }
  return clash;
}

int Report(const ConversionOutcome& outcome, Console& console) {
  // What should have gone and could not is told whatever else happened.
  const auto tellLeftovers = [&] {
    for (const Leftover& leftover : outcome.leftovers) console.Print(LeftoverLine(leftover));
  };
  switch (outcome.status) {
    case ConversionStatus::kRefused:
      console.Print(kNotA099DataFile);
      return kExitNotConverted;
    case ConversionStatus::kFailed:
      // The message gets a line of its own, even after progress marks.
      if (!console.atLineStart()) console.Print("\n");
      console.Print(FailureLine(outcome.action, outcome.reason, outcome.path, outcome.error));
      tellLeftovers();
      return kExitNotConverted;
    case ConversionStatus::kConverted: {
      int status = kExitConverted;
      if (!outcome.leftovers.empty()) {
        tellLeftovers();
        status = kExitConvertedWithWarning;
      }
      if (outcome.droppedBytes > 0) {
        console.Print(DroppedBytesWarning(outcome.droppedBytes));
        status = kExitConvertedWithWarning;
      }
      if (outcome.action != Action::kNone) {
        console.Print(
            LateFailureWarning(outcome.action, outcome.reason, outcome.path, outcome.error));
        status = kExitConvertedWithWarning;
      }
      for (const LostAttribute& lost : outcome.lostAttributes) {
        console.Print(LostAttributeWarning(lost));
        status = kExitConvertedWithWarning;
      }
      if (outcome.backupInMemory) {
        console.Print(BackupInMemoryWarning());
        status = kExitConvertedWithWarning;
      }
      return status;
    }
    case ConversionStatus::kInterrupted:
      break;
  }
  return kExitNotConverted;
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& arguments, platform::FileSystem& fileSystem) {
  // Before any file is opened: a closed standard stream's number must not go to a file.
  platform::ProtectStandardStreams();
  // Output is for information: a reader that goes away must not end the conversion.
  platform::IgnoreBrokenPipe();
  Console console;

  if (arguments.size() != 2) {
    console.Print(UsageText(arguments.empty() ? kDefaultProgramName : arguments[0]));
    return kExitUsage;
  }

  // Nothing may be written into the data file or the backup: the refusal goes to the stream
  // that is neither, or nowhere.
  if (const StreamClash clash = FindStreamClash(arguments[1], fileSystem); clash.output) {
    if (!clash.error) {
      const std::string line = OutputIsTheFileLine(arguments[1], false, clash.backup);
      (void)platform::WriteStandardError(line.data(), line.size());
    }
    return kExitNotConverted;
  } else if (clash.error) {
    console.Print(OutputIsTheFileLine(arguments[1], true, clash.backup));
    console.Print(kDone);
    return kExitNotConverted;
  }

  platform::InstallInterruptHandlers();
  ProgressMarks marks(console);
  const ConversionOutcome outcome = ConvertDataFile(arguments[1], marks, fileSystem);
  if (outcome.status == ConversionStatus::kInterrupted) {
    // The data file is as it was; the signal ends the process as it would have without the
    // cleanup. What was printed is written out, and what could not be cleaned up is told.
    if (!outcome.leftovers.empty()) {
      if (!console.atLineStart()) console.Print("\n");
      for (const Leftover& leftover : outcome.leftovers) console.Print(LeftoverLine(leftover));
    }
    console.Flush();
    platform::EndBySignal(outcome.signal);
  }
  if (outcome.status == ConversionStatus::kConverted) {
    // The data file is replaced: a signal that came during the last steps waited for them,
    // and the run now ends as the finished run it is.
    platform::ForgetInterrupts();
  }
  const int status = Report(outcome, console);
  console.Print(kDone);
  console.Flush();
  if (outcome.status != ConversionStatus::kConverted) {
    // A signal that came while a failure was being cleaned up ends the process as it asked.
    if (const int pending = platform::PendingInterrupt(); pending != 0) {
      platform::EndBySignal(pending);
    }
  }
  return status;
}

}  // namespace orvane::converter
