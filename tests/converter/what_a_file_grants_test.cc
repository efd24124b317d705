// What a new file grants, looked at once it has its mode and list: the comparison with what it
// was to grant, and a converted file that grants more, refused before the replacement.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/access_rights.h"
#include "converter/conversion_run.h"
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/other_user.h"
#include "support/reference_conversion.h"

namespace orvane::converter {
namespace {

using platform::ExtendedAttribute;

// A stored access list: the owner rw-, the owning group and the mask `group`, other users
// `others`, and each named entry given (tag 0x02 for a user, 0x08 for a group).
struct Named {
  unsigned tag;
  std::uint32_t id;
  unsigned permissions;
};
std::vector<ExtendedAttribute> List(unsigned group, unsigned others,
                                    const std::vector<Named>& named, unsigned mask = 07) {
  std::string list("\x02\0\0\0", 4);
  const auto entry = [&](unsigned tag, unsigned permissions, std::uint32_t id) {
    testing::AppendAccessListEntry(&list, tag, permissions, id);
  };
  entry(0x01, 6, ~0u);
  for (const Named& n : named) {
    if (n.tag == 0x02) entry(n.tag, n.permissions, n.id);
  }
  entry(0x04, group, ~0u);
  for (const Named& n : named) {
    if (n.tag == 0x08) entry(n.tag, n.permissions, n.id);
  }
  entry(0x10, mask, ~0u);
  entry(0x20, others, ~0u);
  return {{platform::kAccessListAttribute, list}};
}

TEST(WhatAFileGrants, MoreIsReadOrWriteBeyondWhatWasAskedInAnyClassOrNamedEntry) {
  const std::vector<ExtendedAttribute> none;
  const struct {
    const char* why;
    std::uint32_t shown;
    std::vector<ExtendedAttribute> shownAttributes;
    std::uint32_t allowed;
    std::vector<ExtendedAttribute> allowedAttributes;
    bool more;
  } cases[] = {
      {"the same", 0640, none, 0640, none, false},
      {"less", 0600, none, 0640, none, false},
      {"every file 0777, a private one asked", 0777, none, 0600, none, true},
      {"every file 0777, one everyone may read and write", 0777, none, 0666, none, false},
      {"others may read", 0604, none, 0600, none, true},
      {"the group may write", 0660, none, 0640, none, true},
      {"the owner may write", 0600, none, 0400, none, true},
      // A class that may read may copy the file and run the copy.
      {"an execute bit where the class may read", 0755, none, 0644, none, false},
      {"an execute bit where the class may not read", 0601, none, 0600, none, true},
      {"setuid", 04644, none, 0644, none, true},
      {"setgid", 02644, none, 0644, none, true},
      {"setuid asked", 04755, none, 04755, none, false},
      {"the original's list", 0660, List(6, 0, {{0x02, 1234, 6}}, 6), 0660,
       List(6, 0, {{0x02, 1234, 6}}, 6), false},
      {"a named user the original did not have", 0640, List(4, 0, {{0x02, 1234, 6}}, 6), 0640, none,
       true},
      {"a named user held back by the mask", 0640, List(4, 0, {{0x02, 1234, 6}}, 4), 0640, none,
       true},
      {"a named user with no more than others had", 0644, List(4, 4, {{0x02, 1234, 4}}, 4), 0644,
       none, false},
      {"a named group widened", 0660, List(4, 0, {{0x08, 50, 6}}, 6), 0660,
       List(4, 0, {{0x08, 50, 4}}, 6), true},
      {"a named user narrowed by the mask", 0640, List(4, 0, {{0x02, 1234, 6}}, 4), 0660,
       List(4, 0, {{0x02, 1234, 6}}, 6), false},
      {"a list that cannot be read",
       0600,
       {{platform::kAccessListAttribute, "junk"}},
       0600,
       none,
       true},
      {"the list lost", 0640, none, 0640, List(4, 0, {{0x02, 1234, 6}}, 6), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(GrantsMore(c.shown, c.shownAttributes, c.allowed, c.allowedAttributes), c.more);
  }
}

TEST(WhatAFileGrants, AConvertedFileThatGrantsMoreThanTheDataFileIsRefusedBeforeTheReplacement) {
  // A file system that adds read and write for everyone to every mode it is given: the
  // private data file (made before, as it was) did not grant that, its converted file would.
  const struct {
    const char* why;
    std::uint32_t added;
    std::uint32_t mode;
    bool refused;
  } cases[] = {
      {"a file system that keeps modes", 0, 0600, false},
      {"every mode widened, a private data file", 0066, 0600, true},
      {"every mode widened, a data file anyone may read and write", 0066, 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::MemoryFileSystem::Kind kind;
    kind.permissionsAdded = c.added;
    testing::MemoryFileSystem fs(kind);
    fs.Put("data.ov", testing::Sample(), c.mode);
    testing::MarkRecorder marks;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
    if (!c.refused) {
      EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
      EXPECT_EQ(fs.Content("data.ov"), testing::SampleConverted());
      continue;
    }
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, Action::kSetPermissions);
    EXPECT_EQ(outcome.reason, Reason::kConvertedFileExposed);
    EXPECT_EQ(outcome.path, "data.ov");
    EXPECT_EQ(fs.Names(), std::vector<std::string>{"data.ov"});
    EXPECT_EQ(fs.Content("data.ov"), testing::Sample());
  }
}

}  // namespace
}  // namespace orvane::converter
