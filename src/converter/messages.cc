// The tool's texts, formatted.
#include "converter/messages.h"

#include <cstring>

namespace orvane::converter {
namespace {

// Whether the reason stops the conversion as a whole, whatever the run was doing: the message
// then says that the file cannot be converted, not which action failed.
bool RefusesTheConversion(Reason reason) {
  switch (reason) {
    case Reason::kDirectoryInUse:
    case Reason::kDataFileInUse:
    case Reason::kFileSystemInUse:
    case Reason::kIsDirectory:
    case Reason::kIsSymbolicLink:
    case Reason::kNotRegularFile:
    case Reason::kDataFileChanged:
      return true;
    case Reason::kNone:
    case Reason::kBackupIsDataFile:
    case Reason::kBackupIsSecondName:
    case Reason::kFileSystemStoppedAnswering:
      break;
  }
  return false;
}

// What the message says the tool could not do.
const char* Verb(Action action, Reason reason) {
  if (RefusesTheConversion(reason)) return "convert";
  switch (action) {
    case Action::kOpenDataFile:
      return "open";
    case Action::kLock:
      return "lock";
    case Action::kNone:
    case Action::kAllocateBuffers:
      return "convert";
    case Action::kReadDataFile:
      return "read";
    case Action::kCreateBackup:
      return "create the backup";
    case Action::kReadBackup:
      return "read the backup";
    case Action::kWriteBackup:
      return "write the backup copy";
    case Action::kCreateConvertedFile:
      return "create the converted file";
    case Action::kSetPermissions:
      return "set the permissions of the converted file";
    case Action::kWriteConvertedFile:
      return "write the converted file";
    case Action::kSyncConvertedFile:
      return "sync the converted file";
    case Action::kCloseConvertedFile:
      return "close the converted file";
    case Action::kSyncDirectory:
      return "sync the directory";
    case Action::kReplaceDataFile:
      return "replace";
  }
  return "convert";
}

// Why: the run's own words for its reasons, the host's for the rest.
std::string Why(Reason reason, int error) {
  switch (reason) {
    case Reason::kNone:
    // A directory is told in the host's words, those of the EISDIR that comes with it.
    case Reason::kIsDirectory:
      break;
    case Reason::kDirectoryInUse:
      return "another conversion is running in this directory";
    case Reason::kDataFileInUse:
      return "another conversion of it is running";
    case Reason::kFileSystemInUse:
      return "another conversion is running on this file system";
    case Reason::kIsSymbolicLink:
      return "it is a symbolic link";
    case Reason::kNotRegularFile:
      return "it is not a regular file";
    case Reason::kBackupIsDataFile:
      return "it is the data file itself";
    case Reason::kBackupIsSecondName:
      return "it is a second name of the data file";
    case Reason::kDataFileChanged:
      return "it was changed during the conversion";
    case Reason::kFileSystemStoppedAnswering:
      return std::string(std::strerror(error)) +
             "; the file system stopped answering, so what that name holds now is not known";
  }
  return std::strerror(error);
}

std::string Format(const char* prefix, Action action, Reason reason, const std::string& path,
                   int error) {
  return std::string(prefix) + "Cannot " + Verb(action, reason) + " \"" + PrintableName(path) +
         "\": " + Why(reason, error) + "\n";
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

std::string KeptLine(const Leftover& kept) {
  const char* what = kept.kind == Leftover::Kind::kBackup
                         ? "the backup, which holds the data file as it was"
                         : "the converted file, unless the rename put it under the data file's "
                           "name";
  return "Kept: \"" + PrintableName(kept.path) + "\", " + what + "\n";
}

std::string FailureLine(Action action, Reason reason, const std::string& path, int error) {
  return Format("", action, reason, path, error);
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

std::string LateFailureWarning(Action action, Reason reason, const std::string& path, int error) {
  return Format("Warning: the file is converted, but: ", action, reason, path, error);
}

}  // namespace orvane::converter
