// Tests of the tool's texts: names shown safely, failures and leftovers told in full.
#include "converter/messages.h"

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace orvane::converter {
namespace {

using namespace std::string_literals;

// PrintableName has to serve two readers of the same bytes: a terminal that takes them one at a
// time and one that decodes UTF-8. A byte from 0x80 to 0x9f therefore stays raw only inside a
// complete, valid character. In the cut-short "\xe2\x82", 0xe2 lies above that range and stays,
// while 0x82 becomes the four characters \x82. A backslash is not doubled, so the result is meant
// for reading: a typed backslash followed by n looks the same as an escaped newline.
TEST(Messages, NamesShowEveryByteAsTypedButControlBytesAsEscapes) {
  const struct {
    // A std::string and not a const char*, because one row holds a NUL byte: with the s suffix
    // "nul\0byte" keeps all 8 bytes, where a plain pointer would end after "nul". When adding
    // rows, remember that a hex escape takes in every hex digit after it, which is why the
    // literals with \x9b are split before "2J".
    std::string name;
    // The doubled backslashes in the rows are C++ spelling: "line\\nend" expects one backslash and
    // the letter n, two visible characters where the name had a single newline byte.
    std::string shown;
  } cases[] = {
      {"plain.ov", "plain.ov"},
      {"with blanks and \"quotes\".ov", "with blanks and \"quotes\".ov"},
      {"caf\xc3\xa9 \xe9t\xe9.ov", "caf\xc3\xa9 \xe9t\xe9.ov"},  // UTF-8 and Latin-1 bytes.
      {"back\\slash", "back\\slash"},
      {"line\nend", "line\\nend"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"\x01\x1f\x7f"s, "\\x01\\x1f\\x7f"},
      {"nul\0byte"s, "nul\\x00byte"},
      // The C1 controls: a raw byte from 0x80 to 0x9f that begins no UTF-8 character, as an
      // 8-bit terminal takes it, and U+0080 to U+009F, as a terminal in UTF-8 mode does.
      {"x\x9b"
       "2J.ov",
       "x\\x9b2J.ov"},
      {"x\xc2\x9b"
       "2J.ov",
       "x\\xc2\\x9b2J.ov"},
      {"\x80\x85\x9f", "\\x80\\x85\\x9f"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},
      // What is printable stays: U+00A0 and the characters whose last bytes lie in 0x80-0x9f.
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"\xc3\x80 \xc4\x9b \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\x80 \xc4\x9b \xe2\x82\xac \xf0\x9f\x98\x80"},  // À ě € and an emoji.
      // Sequences cut short or not UTF-8 at all: their bytes from 0x80 to 0x9f are controls.
      {"\xe2\x82", "\xe2\\x82"},
      {"\xc2", "\xc2"},
      {"\xc0\x9b", "\xc0\\x9b"},                    // An overlong form is no character.
      {"\xed\xa0\x80", "\xed\xa0\\x80"},            // Nor is a surrogate.
      {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},  // Nor anything past U+10FFFF.
      {"\xa0\xff\xe9", "\xa0\xff\xe9"},             // Latin-1 letters and stray high bytes.
  };
  for (const auto& c : cases) {
    // Traces the expected form, not the name, so that a failing row does not send its raw newline
    // or escape byte to the terminal through the trace.
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(PrintableName(c.name), c.shown);
  }
}

TEST(Messages, EveryLineNamesTheFileSafely) {
  // The newline inside the name comes out as \n, so the message remains one line with a single
  // real line break at its end. With Reason::kNone the text after the colon is the wording of the
  // errno value.
  EXPECT_EQ(FailureLine(Action::kOpenDataFile, Reason::kNone, "a\nb.ov", ENOENT),
            "Cannot open \"a\\nb.ov\": No such file or directory\n");
  // Here the reason overrides the action: kReplaceDataFile alone would begin "Cannot replace", but
  // a changed data file refuses the whole conversion, so the line begins "Cannot convert". The
  // error is 0 and no system wording appears.
  EXPECT_EQ(FailureLine(Action::kReplaceDataFile, Reason::kDataFileChanged, "data.ov", 0),
            "Cannot convert \"data.ov\": it was changed during the conversion\n");
  // The program's name is escaped like a file name: the byte 0x1b is shown as \x1b. The rest of
  // the text, tabs and line breaks included, is compared exactly, so any change of layout must be
  // repeated here.
  EXPECT_EQ(UsageText("orvane\x1b"),
            "\n\tUsage: orvane\\x1b datafilename\n\n"
            "Converts \"datafilename\" to the new Orvane 1.00 format.\n"
            "Saves a backup copy to \"$$backup.ov\".\n");
}

// Every action and reason the run reports together, with the words its user reads: what the
// tool could not do comes from the action, unless the reason refuses the whole conversion.
TEST(Messages, EveryFailureOfTheRunIsToldInItsOwnWords) {
  const struct {
    Action action;
    // Some reasons refuse the conversion and replace the action's opening: kDirectoryInUse turns
    // "Cannot lock" into "Cannot convert". Others, such as kBackupIsDataFile, keep the action's
    // opening and only change what follows the colon.
    Reason reason;
    // The file meant depends on the action: the data file, the backup, a temporary file, or "."
    // for the working directory. FailureLine quotes the path it is given, so the caller decides
    // which name the user sees.
    const char* path;
    // An errno value that is not necessarily printed: the symbolic link row passes ELOOP, yet its
    // line says "it is a symbolic link". The rows with 0 all carry a reason, since without one
    // there would be nothing to tell after the colon.
    int error;
    const char* line;
  } cases[] = {
      {Action::kOpenDataFile, Reason::kNone, "missing.ov", ENOENT,
       "Cannot open \"missing.ov\": No such file or directory\n"},
      {Action::kOpenDataFile, Reason::kNone, "sub", EACCES,
       "Cannot open \"sub\": Permission denied\n"},
      {Action::kOpenDataFile, Reason::kIsDirectory, "folder", EISDIR,
       "Cannot convert \"folder\": Is a directory\n"},
      {Action::kOpenDataFile, Reason::kIsSymbolicLink, "link.ov", ELOOP,
       "Cannot convert \"link.ov\": it is a symbolic link\n"},
      {Action::kOpenDataFile, Reason::kNotRegularFile, "/dev/null", EINVAL,
       "Cannot convert \"/dev/null\": it is not a regular file\n"},
      {Action::kLock, Reason::kNone, ".", EIO, "Cannot lock \".\": Input/output error\n"},
      {Action::kLock, Reason::kDirectoryInUse, "data.ov", 0,
       "Cannot convert \"data.ov\": another conversion is running in this directory\n"},
      {Action::kLock, Reason::kDataFileInUse, "data.ov", 0,
       "Cannot convert \"data.ov\": another conversion of it is running\n"},
      {Action::kLock, Reason::kFileSystemInUse, "data.ov", 0,
       "Cannot convert \"data.ov\": another conversion is running on this file system\n"},
      {Action::kAllocateBuffers, Reason::kNone, "data.ov", ENOMEM,
       "Cannot convert \"data.ov\": Cannot allocate memory\n"},
      {Action::kReadDataFile, Reason::kNone, "data.ov", EIO,
       "Cannot read \"data.ov\": Input/output error\n"},
      {Action::kCreateBackup, Reason::kNone, "$$backup.ov", EEXIST,
       "Cannot create the backup \"$$backup.ov\": File exists\n"},
      {Action::kCreateBackup, Reason::kNone, ".", EACCES,
       "Cannot create the backup \".\": Permission denied\n"},
      {Action::kCreateBackup, Reason::kBackupIsDataFile, "$$backup.ov", EEXIST,
       "Cannot create the backup \"$$backup.ov\": it is the data file itself\n"},
      {Action::kCreateBackup, Reason::kBackupIsSecondName, "$$backup.ov", EEXIST,
       "Cannot create the backup \"$$backup.ov\": it is a second name of the data file\n"},
      {Action::kReadBackup, Reason::kNone, "$$backup.ov", EIO,
       "Cannot read the backup \"$$backup.ov\": Input/output error\n"},
      {Action::kWriteBackup, Reason::kNone, "orvane-upgrade-abc123.tmp", ENOSPC,
       "Cannot write the backup copy \"orvane-upgrade-abc123.tmp\": No space left on device\n"},
      {Action::kCreateConvertedFile, Reason::kNone, "orvane-upgrade-XXXXXX.tmp", EACCES,
       "Cannot create the converted file \"orvane-upgrade-XXXXXX.tmp\": Permission denied\n"},
      {Action::kSetPermissions, Reason::kNone, "orvane-upgrade-abc123.tmp", EPERM,
       "Cannot set the permissions of the converted file \"orvane-upgrade-abc123.tmp\": "
       "Operation not permitted\n"},
      {Action::kWriteConvertedFile, Reason::kNone, "orvane-upgrade-abc123.tmp", EFBIG,
       "Cannot write the converted file \"orvane-upgrade-abc123.tmp\": File too large\n"},
      {Action::kSyncConvertedFile, Reason::kNone, "orvane-upgrade-abc123.tmp", EIO,
       "Cannot sync the converted file \"orvane-upgrade-abc123.tmp\": Input/output error\n"},
      {Action::kCloseConvertedFile, Reason::kNone, "orvane-upgrade-abc123.tmp", EIO,
       "Cannot close the converted file \"orvane-upgrade-abc123.tmp\": Input/output error\n"},
      {Action::kSyncDirectory, Reason::kNone, ".", EIO,
       "Cannot sync the directory \".\": Input/output error\n"},
      {Action::kReplaceDataFile, Reason::kNone, "data.ov", EXDEV,
       "Cannot replace \"data.ov\": Invalid cross-device link\n"},
      {Action::kReplaceDataFile, Reason::kDataFileChanged, "data.ov", 0,
       "Cannot convert \"data.ov\": it was changed during the conversion\n"},
      {Action::kCreateBackup, Reason::kBackupExposed, "$$backup.ov", 0,
       "Cannot create the backup \"$$backup.ov\": the working directory's file system would "
       "let other users in where the data file does not; convert from a working directory on a "
       "disk that keeps permissions\n"},
      {Action::kSetPermissions, Reason::kConvertedFileExposed, "data.ov", 0,
       "Cannot set the permissions of the converted file \"data.ov\": its file system would let "
       "other users in where the data file does not\n"},
      // The host's words first (EIO here: Windows' runtime words ENOTCONN its own way).
      {Action::kReplaceDataFile, Reason::kFileSystemStoppedAnswering, "D.OV", EIO,
       "Cannot replace \"D.OV\": Input/output error; the file system stopped answering, so what "
       "that name holds now is not known\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compares the whole line, with its punctuation and final newline. The system's wordings are
    // written out in the table, so a row also pins the words used for its errno value.
    EXPECT_EQ(FailureLine(c.action, c.reason, c.path, c.error), c.line);
  }
}

// The one failure that leaves the conversion standing is told as a warning, in the same words.
TEST(Messages, ALateFailureIsAWarningInTheSameWords) {
  // The same arguments appear in the table of failures above. The warning is that line, unchanged,
  // behind the prefix "Warning: the file is converted, but: ", so rewording the directory failure
  // changes both tests.
  EXPECT_EQ(LateFailureWarning(Action::kSyncDirectory, Reason::kNone, ".", EIO),
            "Warning: the file is converted, but: Cannot sync the directory \".\": "
            "Input/output error\n");
  // The prefix does not bypass the escaping: the 0x1b in the path still comes out as \x1b.
  EXPECT_EQ(LateFailureWarning(Action::kSyncDirectory, Reason::kNone, "sub\x1b", EROFS),
            "Warning: the file is converted, but: Cannot sync the directory \"sub\\x1b\": "
            "Read-only file system\n");
}

// LostAttribute covers several cases with one type, and the fields that are set select the
// sentence. The two here are a group that could not be kept and an access control list that could
// not be seen; neither line ends in an errno wording.
TEST(Messages, WhatANewFileCouldNotKeepOrShowIsToldPerFile) {
  LostAttribute group;
  group.file = "data.ov";
  // This flag stands in for an attribute name, which is left unset. The line also tells the
  // consequence, narrowed group permissions, because the user may have to restore access by hand.
  group.group = true;
  EXPECT_EQ(LostAttributeWarning(group),
            "Warning: the file is converted, but \"data.ov\" could not keep the group of the "
            "original; its group permissions were narrowed to those of other users\n");
  LostAttribute hidden;
  // The byte 0x9b stands between two ASCII characters and so belongs to no UTF-8 character; it
  // must appear as \x9b here too.
  hidden.file = "/mnt/server/d\x9b.ov";
  // The raw attribute name does not reach the user: the expected line speaks of "the access
  // control list" instead. An ordinary name such as user.note is quoted as it is, as the next test
  // shows.
  hidden.name = "system.posix_acl_access";
  // Not being able to look differs from a known loss, so the line says "could not be checked" and
  // sends the user to the server.
  hidden.listHidden = true;
  EXPECT_EQ(LostAttributeWarning(hidden),
            "Warning: the file is converted, but the access control list of "
            "\"/mnt/server/d\\x9b.ov\" could not be checked: its file system does not show one, "
            "and its server may have given it one; check it on the server (getfacl)\n");
}

TEST(Messages, EveryKindOfWarningHasItsWords) {
  // A Warning is built from its kind, and then only the fields belonging to that kind are filled
  // in. WarningLine has to choose its words by the kind, as the remaining fields say nothing
  // useful.
  Warning leftover(WarningKind::kLeftover);
  // The values are the kind of leftover, its name and the errno of the failed removal. The
  // resulting line equals the one LeftoverLine gives for the same values further down, without a
  // "Warning:" prefix.
  leftover.leftover = {Leftover::Kind::kBackupCopy, "orvane-upgrade-def456.tmp", EIO};
  Warning dropped(WarningKind::kDroppedBytes);
  dropped.bytes = 17;
  Warning notSynced(WarningKind::kDirectoryNotSynced);
  // Action, path and error together give the same sentence that LateFailureWarning builds; no
  // reason is set, so the errno wording follows the colon.
  notSynced.action = Action::kSyncDirectory;
  notSynced.path = "sub/";
  notSynced.error = EIO;
  Warning attribute(WarningKind::kAttributeNotKept);
  attribute.attribute.file = "data.ov";
  attribute.attribute.name = "user.note";
  attribute.attribute.error = EIO;
  // Needs nothing but its kind: the backup's name in the expected line is not taken from any field
  // set here.
  const Warning inMemory(WarningKind::kBackupInMemory);
  const struct {
    Warning warning;
    std::string line;
  } cases[] = {
      {leftover,
       "Left behind: \"orvane-upgrade-def456.tmp\", a copy of the data file, made for the backup; "
       "it could not be removed: Input/output error\n"},
      {dropped,
       "Warning: 17 bytes at the end of the file form no whole record and were not converted.\n"},
      {notSynced,
       "Warning: the file is converted, but: Cannot sync the directory \"sub/\": "
       "Input/output error\n"},
      {attribute,
       "Warning: the file is converted, but \"data.ov\" could not keep the extended attribute "
       "\"user.note\": Input/output error\n"},
      {inMemory,
       "Warning: the backup \"$$backup.ov\" lies on a file system held in memory and will not "
       "survive a restart; move it to a disk.\n"},
  };
  // One row for each kind, so that a kind added later must be given its words here too.
  std::set<WarningKind> kinds;
  for (const auto& c : cases) kinds.insert(c.warning.kind);
  // The set merges equal kinds, so five rows with one kind repeated would give 4 and fail. The
  // number is written by hand: a row for a new kind makes it 6, and it must be raised together
  // with that row.
  EXPECT_EQ(kinds.size(), 5u);
  for (const auto& c : cases) EXPECT_EQ(WarningLine(c.warning), c.line);
}

// The description is what lets a user decide whether a file may be deleted. An unfinished
// converted file is worthless, while a finished one or the backup holds complete data, so these
// kinds must not share their words.
TEST(Messages, LeftoversAreNamedWithWhatTheyHold) {
  const struct {
    Leftover leftover;
    std::string line;
  } cases[] = {
      {{Leftover::Kind::kConvertedFile, "orvane-upgrade-abc123.tmp", EACCES},
       "Left behind: \"orvane-upgrade-abc123.tmp\", the unfinished converted file; it could not "
       "be removed: Permission denied\n"},
      {{Leftover::Kind::kBackupCopy, "orvane-upgrade-def456.tmp", EIO},
       "Left behind: \"orvane-upgrade-def456.tmp\", a copy of the data file, made for the backup; "
       "it could not be removed: Input/output error\n"},
      {{Leftover::Kind::kBackup, "$$backup.ov", EROFS},
       "Left behind: \"$$backup.ov\", the backup, which holds the data file as it was; it could "
       "not be removed: Read-only file system\n"},
      {{Leftover::Kind::kFinishedConvertedFile, "orvane-upgrade-ghi789.tmp", EACCES},
       "Left behind: \"orvane-upgrade-ghi789.tmp\", the converted file; it could not be removed: "
       "Permission denied\n"},
      // Never told as the backup: a user who restored from it would copy an empty file over
      // the data file.
      {{Leftover::Kind::kBackupClaim, "$$backup.ov", EACCES},
       "Left behind: \"$$backup.ov\", an empty file that claimed the backup's name; it could not "
       "be removed: Permission denied\n"},
  };
  // One row for each kind, so that a kind added later must be given its words here too.
  std::set<Leftover::Kind> kinds;
  for (const auto& c : cases) kinds.insert(c.leftover.kind);
  // Counts distinct kinds, not rows, and has to be raised by hand when a row for a new kind is
  // added.
  EXPECT_EQ(kinds.size(), 5u);
  for (const auto& c : cases) EXPECT_EQ(LeftoverLine(c.leftover), c.line);
}

// KeptLine takes the same Leftover as LeftoverLine but tells of a file that was left in place, not
// of a removal that failed. The error is therefore 0 and the line has no "could not be removed"
// part.
TEST(Messages, WhatAFileSystemThatStoppedAnsweringLeftIsNamedWithWhatItHolds) {
  EXPECT_EQ(KeptLine(Leftover{Leftover::Kind::kBackup, "$$backup.ov", 0}),
            "Kept: \"$$backup.ov\", the backup, which holds the data file as it was\n");
  // The line hedges because the outcome of the rename is unknown: the converted file may still
  // have its temporary name or already bear the data file's. The directory part "w/" is kept so
  // that the user can find it, and the 0x1b is escaped.
  EXPECT_EQ(
      KeptLine(Leftover{Leftover::Kind::kFinishedConvertedFile, "w/orvane-upgrade-a\x1b.tmp", 0}),
      "Kept: \"w/orvane-upgrade-a\\x1b.tmp\", the converted file, unless the rename put "
      "it under the data file's name\n");
}

}  // namespace
}  // namespace orvane::converter
