// Runs the tool as the unprivileged user nobody, and builds the stored form of an access list, for
// tests of who may do what.
#ifndef ORVANE_TESTS_SUPPORT_OTHER_USER_H_
#define ORVANE_TESTS_SUPPORT_OTHER_USER_H_

#include <cstdint>
#include <string>

#include "support/scratch_directory.h"

namespace orvane::testing {

inline constexpr std::uint32_t kNobody = 65534;
inline constexpr std::uint32_t kNoGroup = 65534;

#ifndef _WIN32
// For ToolOptions::beforeExec: the child gives up root for the user and group nobody, with no
// other groups. Needs root.
void BecomeNobody();

// A copy of the tool in `bin`, which anybody may enter, for a user who may not enter the build
// tree (a checkout in a private directory). Returns its path.
std::string ToolCopyForAnyone(const ScratchDirectory& bin);
#endif

// Linux's stored form of an access list (system.posix_acl_access), built by hand: the owner
// rw-, the user nobody rw-, the owning group `group`, the mask rw-, others r--. With the
// owning group r--, `ls -l` shows 0664.
std::string AccessListBytes(unsigned group = 4);

// Appends one entry of that stored form to `list`: its tag (1 the owner, 2 a named user, 4 the
// owning group, 8 a named group, 0x10 the mask, 0x20 others), its permissions (read 4, write 2,
// execute 1) and the id it names (~0u where it names nobody).
void AppendAccessListEntry(std::string* list, unsigned tag, unsigned permissions, std::uint32_t id);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_OTHER_USER_H_
