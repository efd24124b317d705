// The tool's texts, formatted.
#include "converter/messages.h"

#include <cstring>

namespace orvane::converter {
namespace {

// Whether the reason stops the conversion as a whole, whatever the run was doing: the message
// then says that the file cannot be converted, not which action failed.
bool RefusesTheConversion(Reason reason) {
  // All values of Reason are listed and there is no default, so a compiler that warns of unhandled
  // enumerators points here when a reason is added and its side has to be chosen.
  switch (reason) {
    case Reason::kDirectoryInUse:
    case Reason::kDataFileInUse:
    case Reason::kFileSystemInUse:
    case Reason::kIsDirectory:
    case Reason::kIsSymbolicLink:
    case Reason::kNotRegularFile:
    case Reason::kDataFileChanged:
      return true;
    // These keep the verb of the action: kBackupExposed met in kWriteBackup reads "Cannot write
    // the backup copy", not "Cannot convert".
    case Reason::kNone:
    case Reason::kBackupIsDataFile:
    case Reason::kBackupIsSecondName:
    case Reason::kBackupExposed:
    case Reason::kConvertedFileExposed:
    case Reason::kFileSystemStoppedAnswering:
      break;
  }
  return false;
}

// What the message says the tool could not do.
const char* Verb(Action action, Reason reason) {
  // The reason is asked before the action, so kLock with kDataFileInUse reads "Cannot convert",
  // while kLock with kNone, a plain host error, reads "Cannot lock".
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
  // Each case above returns, so only a value outside the enumerators gets here.
  return "convert";
}

// Why: the run's own words for its reasons, the host's for the rest.
std::string Why(Reason reason, int error) {
  // The reasons that break out of the switch are worded from `error` alone, so their caller has to
  // pass the host's number; the fixed texts ignore it.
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
    case Reason::kBackupExposed:
      return "the working directory's file system would let other users in where the data file "
             "does not; convert from a working directory on a disk that keeps permissions";
    case Reason::kConvertedFileExposed:
      return "its file system would let other users in where the data file does not";
    // Both sources are needed here: the host's error first, then what it means for the name that
    // Format has already quoted earlier in the line.
    case Reason::kFileSystemStoppedAnswering:
      return std::string(std::strerror(error)) +
             "; the file system stopped answering, so what that name holds now is not known";
  }
  // strerror may reuse its buffer at the next call; the returned string holds a copy.
  return std::strerror(error);
}

// The shared sentence behind FailureLine and LateFailureWarning. The path goes through
// PrintableName, so the closing line end is the only one a file name can be followed by, while
// `prefix` is put in unchanged. With kReadDataFile, kNone and EIO for "a.dat" it begins: Cannot
// read "a.dat": and the host's text for EIO follows.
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

// How many bytes the UTF-8 character that begins at `at` takes, or 0 where none begins there
// (a byte that cannot begin one, a sequence cut short, an overlong or surrogate form).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
  // Past the end this gives 0, which lies below every lower limit tested later, so a sequence cut
  // short fails the range check without a read outside the string.
  const auto byte = [&](std::size_t k) -> unsigned char {
    return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // These limits hold for the second byte only; the third and fourth may always be 0x80 to 0xbf.
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // 0x80 to 0xbf only continue a character, and 0xc0 and 0xc1 could only begin overlong forms, so
  // two-byte leads start at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // After 0xe0 a second byte below 0xa0 would be an overlong form; after 0xed one above 0x9f
    // would be a surrogate, as in ed a0 80.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would pass
    // U+10FFFF, the last code point.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // For e2 82 ac the length is 3 and both later bytes are in range, so 3 is returned. For e2 82 at
  // the end of the text, byte(2) is 0 and the result is 0.
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(k);
    if (c < (k == 1 ? low : 0x80U) || c > (k == 1 ? high : 0xbfU)) return 0;
  }
  return length;
}

}  // namespace

// Walks the name once, and each branch decides how many bytes it takes. The result is for showing
// only: once a byte is escaped, it no longer names the file.
std::string PrintableName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string printable;
  printable.reserve(name.size());
  // Takes an unsigned byte so that the shift and the mask give indexes from 0 to 15: 0x1b becomes
  // \x1b.
  const auto escape = [&](unsigned char byte) {
    printable += "\\x";
    printable += kHex[byte >> 4];
    printable += kHex[byte & 0xf];
  };
  // No step in the loop header: branches that take several bytes advance `i` themselves and
  // continue, the others reach the ++i at the end.
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const auto next = [&](std::size_t k) -> unsigned char {
      return i + k < name.size() ? static_cast<unsigned char>(name[i + k]) : 0;
    };
    if (byte == '\n') {
      printable += "\\n";
    } else if (byte == '\r') {
      printable += "\\r";
    } else if (byte == '\t') {
      printable += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Has to be tested before the general UTF-8 branch: c2 9b is a well-formed character and
      // would be copied there as it is. Here it becomes \xc2\x9b.
      escape(byte);
    } else if (byte == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls in UTF-8: a terminal in UTF-8 mode acts on them as
      // on the bytes below.
      escape(byte);
      escape(next(1));
      i += 2;
      continue;
    } else if (byte >= 0x80) {
      // A whole UTF-8 character is shown as it is. A byte from 0x80 to 0x9f that begins none
      // is a C1 control (0x9b is the 8-bit CSI) to a terminal that takes 8-bit controls.
      const std::size_t length = Utf8Length(name, i);
      if (length > 0) {
        printable.append(name, i, length);
        i += length;
        continue;
      }
      // Only this one byte is consumed, so those after it are judged afresh: in e2 9b 41 the e2 is
      // copied, the 9b is escaped and the 41 is copied as the letter A.
      if (byte <= 0x9f) {
        escape(byte);
      } else {
        printable += static_cast<char>(byte);
      }
    } else {
      printable += static_cast<char>(byte);
    }
    ++i;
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

// Only kBackup is told apart; any other kind is worded as the converted file, so `kept` should
// hold just these two. The error number is not shown.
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

// The flags are tested in a fixed order, the hidden list, then the group, and the first one set
// decides the text. `name` and `error` are read only when neither is set.
std::string LostAttributeWarning(const LostAttribute& lost) {
  if (lost.listHidden) {
    return "Warning: the file is converted, but the access control list of \"" +
           PrintableName(lost.file) +
           "\" could not be checked: its file system does not show one, and its server may have "
           "given it one; check it on the server (getfacl)\n";
  }
  if (lost.group) {
    return "Warning: the file is converted, but \"" + PrintableName(lost.file) +
           "\" could not keep the group of the original; its group permissions were narrowed to "
           "those "
           "of other users\n";
  }
  std::string line = "Warning: the file is converted, but \"" + PrintableName(lost.file) +
                     "\" could not keep the extended attribute \"" + PrintableName(lost.name) +
                     "\": " + std::strerror(lost.error);
  // Added before the line end, so that the host's error and its consequence stay in one line.
  if (lost.accessList) line += "; its group permissions were narrowed to those of the owning group";
  return line + "\n";
}

std::string BackupInMemoryWarning() {
  return std::string("Warning: the backup \"") + kBackupFileName +
         "\" lies on a file system held in memory and will not survive a restart; "
         "move it to a disk.\n";
}

// The quoted name is the data file's even when the stream is the backup, since it is the
// conversion that is refused. The two flags are independent and give four wordings.
std::string OutputIsTheFileLine(const std::string& fileName, bool standardError, bool backup) {
  return "Cannot convert \"" + PrintableName(fileName) + "\": standard " +
         (standardError ? "error" : "output") + " is " +
         (backup ? std::string("the backup \"") + kBackupFileName + "\"" : "the data file itself") +
         "\n";
}

std::string LateFailureWarning(Action action, Reason reason, const std::string& path, int error) {
  return Format("Warning: the file is converted, but: ", action, reason, path, error);
}

// `kind` says which fields count: those of the other kinds are left unread, so a warning needs
// only its own details filled in.
std::string WarningLine(const Warning& warning) {
  switch (warning.kind) {
    case WarningKind::kLeftover:
      return LeftoverLine(warning.leftover);
    case WarningKind::kDroppedBytes:
      return DroppedBytesWarning(warning.bytes);
    case WarningKind::kDirectoryNotSynced:
      return LateFailureWarning(warning.action, warning.reason, warning.path, warning.error);
    case WarningKind::kAttributeNotKept:
      return LostAttributeWarning(warning.attribute);
    case WarningKind::kBackupInMemory:
      return BackupInMemoryWarning();
  }
  // Reached only by a value outside the enumerators; the empty string then stands for no line at
  // all.
  return {};
}

}  // namespace orvane::converter
