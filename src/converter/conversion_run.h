// One conversion of a 0.99 data file to the 1.00 format, in place, keeping the original as the backup.
#ifndef ORVANE_CONVERTER_CONVERSION_RUN_H_
#define ORVANE_CONVERTER_CONVERSION_RUN_H_

#include <cstdint>
#include <string>

#include "platform/file_system.h"

namespace orvane::converter {

// The original is kept under this name, in the current working directory.
inline constexpr char kBackupFileName[] = "$$backup.ov";

// Told of the run's progress as it goes; the run itself prints nothing.
class ConversionObserver {
 public:
  virtual ~ConversionObserver() = default;
  virtual void GroupWritten() = 0;
  virtual void ItemWritten() = 0;
  virtual void AllGroupsWritten() = 0;
};

enum class ConversionStatus {
  kConverted,    // The data file holds the 1.00 file; the backup holds the original.
  kRefused,      // The data file is not in the 0.99 format; nothing was changed.
  kFailed,       // Something failed; nothing was changed.
  kInterrupted,  // A signal arrived before the data file was replaced; nothing was changed.
};

// What failed, for the message that names it.
enum class ConversionStep {
  kNone,
  kOpenDataFile,
  kDataFileIsDirectory,
  kDataFileIsSymbolicLink,
  kDataFileNotRegular,
  kAllocateBuffers,
  kReadDataFile,
  kBackupIsDataFile,
  kCreateBackup,
  kWriteBackup,
  kCreateConvertedFile,
  kSetPermissions,
  kWriteConvertedFile,
  kSyncConvertedFile,
  kCloseConvertedFile,
  kSyncDirectory,
  kReplaceDataFile,
};

struct ConversionOutcome {
  ConversionStatus status = ConversionStatus::kFailed;
  // With kConverted: the bytes at the end of the input that formed no whole record.
  std::uint64_t droppedBytes = 0;
  // With kFailed: the step, the file it concerned and the host's error number. With
  // kConverted, a step other than kNone is a late failure that left the conversion standing
  // (the directory holding the converted file could not be synced).
  ConversionStep step = ConversionStep::kNone;
  std::string path;
  int error = 0;
  // With kInterrupted: the signal that arrived.
  int signal = 0;
};

// Converts the data file `fileName` (as typed by the user) and tells how it went. At every
// instant `fileName` holds either its original content or the complete converted file, and
// kBackupFileName, once it exists, holds the complete original; an existing kBackupFileName
// is never replaced.
ConversionOutcome ConvertDataFile(const std::string& fileName, ConversionObserver& observer,
                                  platform::FileSystem& fileSystem = platform::HostFileSystem());

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_CONVERSION_RUN_H_
