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

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_ACCESS_RIGHTS_H_
