// The tool's texts, formatted.
#include "converter/messages.h"

#include <cstring>

namespace orvane::converter {
namespace {

// What the message says the tool could not do.
const char* Action(ConversionStep step) {
  switch (step) {
    case ConversionStep::kOpenDataFile:
      return "open";
    case ConversionStep::kDataFileIsDirectory:
    case ConversionStep::kDataFileIsSymbolicLink:
    case ConversionStep::kDataFileNotRegular:
    case ConversionStep::kAllocateBuffers:
      return "convert";
    case ConversionStep::kReadDataFile:
      return "read";
    case ConversionStep::kBackupIsDataFile:
    case ConversionStep::kCreateBackup:
      return "create the backup";
    case ConversionStep::kWriteBackup:
      return "write the backup";
    case ConversionStep::kCreateConvertedFile:
      return "create the converted file";
    case ConversionStep::kSetPermissions:
      return "set the permissions of the converted file";
    case ConversionStep::kWriteConvertedFile:
      return "write the converted file";
    case ConversionStep::kSyncConvertedFile:
      return "sync the converted file";
    case ConversionStep::kCloseConvertedFile:
      return "close the converted file";
    case ConversionStep::kSyncDirectory:
      return "sync the directory";
    case ConversionStep::kReplaceDataFile:
      return "replace";
    case ConversionStep::kNone:
      break;
  }
  return "convert";
}

// Why, in the host's own words where the host has them.
std::string Reason(ConversionStep step, int error) {
  switch (step) {
    case ConversionStep::kDataFileIsSymbolicLink:
      return "it is a symbolic link";
    case ConversionStep::kDataFileNotRegular:
      return "it is not a regular file";
    case ConversionStep::kBackupIsDataFile:
      return "it is the data file itself";
    default:
      return std::strerror(error);
  }
}

std::string Format(const char* prefix, ConversionStep step, const std::string& path, int error) {
  return std::string(prefix) + "Cannot " + Action(step) + " \"" + path + "\": " +
         Reason(step, error) + "\n";
}

}  // namespace

std::string UsageText(const char* programName) {
  return std::string("\n\tUsage: ") + programName + " datafilename\n\n" +
         "Converts \"datafilename\" to the new Orvane 1.00 format.\n"
         "Saves a backup copy to \"$$backup.ov\".\n";
}

std::string FailureLine(ConversionStep step, const std::string& path, int error) {
  return Format("", step, path, error);
}

std::string DroppedBytesWarning(std::uint64_t droppedBytes) {
  return "Warning: " + std::to_string(droppedBytes) +
         " bytes at the end of the file form no whole record and were not converted.\n";
}

std::string LateFailureWarning(ConversionStep step, const std::string& path, int error) {
  return Format("Warning: the file is converted, but: ", step, path, error);
}

}  // namespace orvane::converter
