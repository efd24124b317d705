// Tests of the tool's texts: names shown safely, failures and leftovers told in full.
#include "converter/messages.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace orvane::converter {
namespace {

using namespace std::string_literals;

TEST(Messages, NamesShowEveryByteAsTypedButControlBytesAsEscapes) {
  const struct {
    std::string name;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(PrintableName(c.name), c.shown);
  }
}

TEST(Messages, EveryLineNamesTheFileSafely) {
  EXPECT_EQ(FailureLine(Action::kOpenDataFile, Reason::kNone, "a\nb.ov", ENOENT),
            "Cannot open \"a\\nb.ov\": No such file or directory\n");
  EXPECT_EQ(FailureLine(Action::kReplaceDataFile, Reason::kDataFileChanged, "data.ov", 0),
            "Cannot convert \"data.ov\": it was changed during the conversion\n");
  EXPECT_EQ(UsageText("orvane\x1b"),
            "\n\tUsage: orvane\\x1b datafilename\n\n"
            "Converts \"datafilename\" to the new Orvane 1.00 format.\n"
            "Saves a backup copy to \"$$backup.ov\".\n");
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(LeftoverLine(c.leftover), c.line);
}

}  // namespace
}  // namespace orvane::converter
