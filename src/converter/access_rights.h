// A copy of a file's access rights beyond its mode: extended attributes and access control lists.
#ifndef ORVANE_CONVERTER_ACCESS_RIGHTS_H_
#define ORVANE_CONVERTER_ACCESS_RIGHTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "converter/outcome.h"
#include "platform/file_system.h"

namespace orvane::converter {

// Gives `file` every attribute in `attributes` (the original's). An attribute that the file
// system or this process cannot keep is told in `*lost` under `shownName`, and the run goes
// on; any other failure is returned. Where the access control list is lost, the group bits
// of `*permissions` are narrowed to what the list gave the owning group, so that the mode
// grants nobody more than the list did (with a list, the group bits are its mask, which
// may be wider than the owning group's own entry).
platform::SysResult CopyAccessRights(platform::FileSystem& fs, platform::FileHandle file,
                                     const std::vector<platform::ExtendedAttribute>& attributes,
                                     const std::string& shownName, std::uint32_t* permissions,
                                     std::vector<LostAttribute>* lost);

// Removes from the new file `file` an access control list that it did not get from the
// original (a directory's default list gives one to every file made in it), before a byte of
// it is written: the original's access is the most anyone may have through its copies. The
// original's own list, if it has one, is given to the file later by CopyAccessRights.
platform::SysResult DropInheritedAccessList(
    platform::FileSystem& fs, platform::FileHandle file,
    const std::vector<platform::ExtendedAttribute>& original);

// True where a file that shows the permission bits `shown` and the attributes `shownAttributes`
// (its access control list among them, where its file system shows one) lets some user do
// more than the bits `allowed` with the attributes `allowedAttributes` would: read or write
// in a class of users that was not to, run where that class was not to read (a class that may
// read may copy the file and run the copy), setuid or setgid; or, through a named entry of its
// list, more than that user or group had (more than other users, where it had no entry). A
// list that cannot be read is taken to grant everything.
bool GrantsMore(std::uint32_t shown,
                const std::vector<platform::ExtendedAttribute>& shownAttributes,
                std::uint32_t allowed,
                const std::vector<platform::ExtendedAttribute>& allowedAttributes);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_ACCESS_RIGHTS_H_
