// The entry point's logic: usage or one conversion, its messages and its exit status.
#include "converter/command_line.h"

#include <string>

#include "converter/console.h"
#include "converter/conversion_run.h"
#include "converter/messages.h"
#include "converter/stream_clash.h"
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
    case ConversionStatus::kConverted:
      for (const Warning& warning : outcome.warnings) console.Print(WarningLine(warning));
      return outcome.warnings.empty() ? kExitConverted : kExitConvertedWithWarning;
    case ConversionStatus::kFileSystemLost:
      if (!console.atLineStart()) console.Print("\n");
      console.Print(FailureLine(outcome.action, outcome.reason, outcome.path, outcome.error));
      for (const Leftover& kept : outcome.kept) console.Print(KeptLine(kept));
      tellLeftovers();
      return kExitFileSystemLost;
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
  if (const StreamClash clash = FindStreamClash(
          arguments[1], fileSystem, platform::StandardStream(1), platform::StandardStream(2));
      clash.output) {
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
