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
    case ConversionStep::kDirectoryInUse:
    case ConversionStep::kDataFileInUse:
    case ConversionStep::kFileSystemInUse:
      return "convert";
    case ConversionStep::kLock:
      return "lock";
    case ConversionStep::kDataFileIsDirectory:
    case ConversionStep::kDataFileIsSymbolicLink:
    case ConversionStep::kDataFileNotRegular:
    case ConversionStep::kAllocateBuffers:
      return "convert";
    case ConversionStep::kReadDataFile:
      return "read";
    case ConversionStep::kBackupIsDataFile:
    case ConversionStep::kBackupIsSecondName:
    case ConversionStep::kCreateBackup:
      return "create the backup";
    case ConversionStep::kReadBackup:
      return "read the backup";
    case ConversionStep::kWriteBackup:
      return "write the backup copy";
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
    case ConversionStep::kDataFileChanged:
      return "convert";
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
    case ConversionStep::kBackupIsSecondName:
      return "it is a second name of the data file";
    case ConversionStep::kDirectoryInUse:
      return "another conversion is running in this directory";
    case ConversionStep::kDataFileInUse:
      return "another conversion of it is running";
    case ConversionStep::kFileSystemInUse:
      return "another conversion is running on this file system";
    case ConversionStep::kDataFileChanged:
      return "it was changed during the conversion";
    default:
      return std::strerror(error);
  }
}

std::string Format(const char* prefix, ConversionStep step, const std::string& path, int error) {
  return std::string(prefix) + "Cannot " + Action(step) + " \"" + PrintableName(path) +
         "\": " + Reason(step, error) + "\n";
}

// What a file left behind is, in the user's words.
const char* Description(Leftover::Kind kind) {
  switch (kind) {
    case Leftover::Kind::kConvertedFile:
      return "the unfinished converted file";
    case Leftover::Kind::kFinishedConvertedFile:
      return "the converted file";
    case Leftover::Kind::kBackupCopy:
      return "a copy of the data file, made for the backup";
    case Leftover::Kind::kBackup:
      return "the backup, which holds the data file as it was";
    case Leftover::Kind::kBackupClaim:
      return "an empty file that claimed the backup's name";
  }
  return "a file of this run";
}

}  // namespace

std::string PrintableName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string printable;
  printable.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      printable += c;
    } else if (c == '\n') {
      printable += "\\n";
    } else if (c == '\r') {
      printable += "\\r";
    } else if (c == '\t') {
      printable += "\\t";
    } else {
      printable += "\\x";
      printable += kHex[byte >> 4];
      printable += kHex[byte & 0xf];
    }
  }
  return printable;
}

std::string UsageText(const std::string& programName) {
  return std::string("\n\tUsage: ") + PrintableName(programName) + " datafilename\n\n" +
         "Converts \"datafilename\" to the new Orvane 1.00 format.\n"
         "Saves a backup copy to \"" +
         kBackupFileName + "\".\n";
}

std::string LeftoverLine(const Leftover& leftover) {
  return "Left behind: \"" + PrintableName(leftover.path) + "\", " + Description(leftover.kind) +
         "; it could not be removed: " + std::strerror(leftover.error) + "\n";
}

std::string FailureLine(ConversionStep step, const std::string& path, int error) {
  return Format("", step, path, error);
}

std::string DroppedBytesWarning(std::uint64_t droppedBytes) {
  return "Warning: " + std::to_string(droppedBytes) +
         " bytes at the end of the file form no whole record and were not converted.\n";
}

std::string LostAttributeWarning(const LostAttribute& lost) {
  if (lost.group) {
    return "Warning: the file is converted, but \"" + PrintableName(lost.file) +
           "\" could not keep the group of the original; its group permissions were removed\n";
  }
  std::string line = "Warning: the file is converted, but \"" + PrintableName(lost.file) +
                     "\" could not keep the extended attribute \"" + PrintableName(lost.name) +
                     "\": " + std::strerror(lost.error);
  if (lost.accessList) line += "; its group permissions were narrowed to those of the owning group";
  return line + "\n";
}

std::string BackupInMemoryWarning() {
  return std::string("Warning: the backup \"") + kBackupFileName +
         "\" lies on a file system held in memory and will not survive a restart; "
         "move it to a disk.\n";
}

std::string OutputIsTheFileLine(const std::string& fileName, bool standardError, bool backup) {
  return "Cannot convert \"" + PrintableName(fileName) + "\": standard " +
         (standardError ? "error" : "output") + " is " +
         (backup ? std::string("the backup \"") + kBackupFileName + "\"" : "the data file itself") +
         "\n";
}

std::string LateFailureWarning(ConversionStep step, const std::string& path, int error) {
  return Format("Warning: the file is converted, but: ", step, path, error);
}

}  // namespace orvane::converter
