// Tests of the parts of a path and of the spellings a file system may answer to for one name.
#include "platform/names.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(FileSystemNames, SpellingsOfANameAreItsCaseAndItsShortForm) {
  const struct {
    const char* lastName;
    bool spells;
  } cases[] = {
      {"$$backup.ov", true},   {"$$BACKUP.OV", true},   {"$$Backup.oV", true},
      {"$$BACK~1.OV", true},   {"$$back~9.ov", true},   {"$$BACK~123.OV", true},
      {"$$backup.ov ", false}, {"$$backup.ovx", false}, {"$backup.ov", false},
      {"$$BACK~.OV", false},   {"$$BACK~A.OV", false},  {"$$BACKU~1.OV", false},
      {"$$BACK~1.OVX", false}, {"data.ov", false},      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpellsName(c.lastName, "$$backup.ov"), c.spells) << c.lastName;
  }
}

TEST(FileSystemNames, SpellingsOfAPathAreTheCaseOfEachPartAndTheShortFormOfTheLast) {
  const struct {
    const char* a;
    const char* b;
    bool spells;
  } cases[] = {
      {"/mnt/stick/d.ov", "/mnt/stick/d.ov", true},
      {"/mnt/stick/D.OV", "/mnt/stick/d.ov", true},
      {"/MNT/Stick/d.ov", "/mnt/stick/D.ov", true},
      {"/mnt/stick/$$BACK~1.OV", "/mnt/stick/$$backup.ov", true},
      {"/mnt/stick/$$backup.ov", "/mnt/stick/$$BACK~2.OV", true},
      {"/mnt/stick/d.ov", "/mnt/stick/e.ov", false},
      {"/mnt/stick/d.ov", "/mnt/other/d.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stick/sub/d.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stickd.ov", false},
      {"/mnt/stick/d.ov", "/mnt/stick/d.ov.tmp", false},
      // Latin, Greek and Cyrillic letters fold as exFAT folds them; a character of another
      // script may be another's case, and is taken for it.
      {"/mnt/st\xc3\xa9/d.ov", "/mnt/ST\xc3\x89/d.ov", true},              // é É
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/D\xc3\x89.OV", true},        // é É
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/d\xc3\xbc.ov", false},       // é ü
      {"/mnt/stick/\xc4\x8d.ov", "/mnt/stick/\xc4\x8c.ov", true},          // č Č
      {"/mnt/stick/\xc4\xba.ov", "/mnt/stick/\xc4\xb9.ov", true},          // ĺ Ĺ
      {"/mnt/stick/\xc5\xbe.ov", "/mnt/stick/\xc5\xbd.ov", true},          // ž Ž
      {"/mnt/stick/\xc3\xbf.ov", "/mnt/stick/\xc5\xb8.ov", true},          // ÿ Ÿ
      {"/mnt/stick/\xce\xb1.ov", "/mnt/stick/\xce\x91.ov", true},          // α Α
      {"/mnt/stick/\xd0\xb4.ov", "/mnt/stick/\xd0\x94.ov", true},          // д Д
      {"/mnt/stick/\xd1\x91.ov", "/mnt/stick/\xd0\x81.ov", true},          // ё Ё
      {"/mnt/stick/\xd0\xb4.ov", "/mnt/stick/\xd0\xb5.ov", false},         // д е
      {"/mnt/stick/\xce\xac.ov", "/mnt/stick/\xce\x86.ov", true},          // ά Ά, taken alike
      {"/mnt/stick/\xe4\xb8\x80.ov", "/mnt/stick/\xe4\xba\x8c.ov", true},  // taken alike
      {"/mnt/stick/\xe4\xb8\x80.ov", "/mnt/stick/a.ov", false},
      {"/mnt/stick/d\xc3\xa9.ov", "/mnt/stick/de.ov", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpellsSamePath(c.a, c.b), c.spells) << c.a << " " << c.b;
  }
}

TEST(DirectoryPartOf, KeepsEverythingUpToTheLastSeparator) {
  const struct {
    const char* path;
    const char* directory;
  } cases[] = {
      {"data.ov", ""},           {"sub/data.ov", "sub/"}, {"/abs/olute/data.ov", "/abs/olute/"},
      {"/data.ov", "/"},         {"dir/", "dir/"},        {"", ""},
#ifdef _WIN32
      {"sub\\data.ov", "sub\\"}, {"C:data.ov", "C:"},     {"C:\\a/b\\data.ov", "C:\\a/b\\"},
#else
      {"back\\slash.ov", ""},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryPartOf(c.path), c.directory) << c.path;
}

}  // namespace
}  // namespace orvane::platform
