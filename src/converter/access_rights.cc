// Copies the original's attributes to a new file and never lets a lost access list widen its mode.
#include "converter/access_rights.h"

#include <algorithm>
#include <cerrno>

#include "converter/backup_adoption.h"
#include "platform/not_offered.h"

namespace orvane::converter {

platform::SysResult DropInheritedAccessList(
    platform::FileSystem& fs, platform::FileHandle file,
    const std::vector<platform::ExtendedAttribute>& original) {
  std::vector<platform::ExtendedAttribute> present;
  if (platform::SysResult r = fs.ReadAttributes(file, &present); !r.ok()) return r;
  const bool inherited = std::any_of(present.begin(), present.end(), [&](const auto& p) {
    return p.name == platform::kAccessListAttribute;
  });
  if (!inherited || SameAccessList(present, original)) return platform::SysResult::Ok();
  const platform::SysResult r = fs.RemoveAttribute(file, platform::kAccessListAttribute);
  // Gone already: nothing is granted through it.
  if (!r.ok() && r.error() == ENODATA) return platform::SysResult::Ok();
  return r;
}

platform::SysResult CopyAccessRights(platform::FileSystem& fs, platform::FileHandle file,
                                     const std::vector<platform::ExtendedAttribute>& attributes,
                                     const std::string& shownName, std::uint32_t* permissions,
                                     std::vector<LostAttribute>* lost) {
  // What the new file has already (a label its directory gave it, say) is not set again: a
  // change that changes nothing can still be refused.
  std::vector<platform::ExtendedAttribute> present;
  if (!attributes.empty() && !fs.ReadAttributes(file, &present).ok()) present.clear();
  for (const platform::ExtendedAttribute& attribute : attributes) {
    const bool there = std::any_of(present.begin(), present.end(), [&](const auto& p) {
      return p.name == attribute.name && p.value == attribute.value;
    });
    if (there) continue;
    const platform::SysResult r = fs.WriteAttribute(file, attribute);
    if (r.ok()) continue;
    if (!platform::AttributeNotKeptHere(r.error())) return r;
    const bool accessList = attribute.name == platform::kAccessListAttribute;
    lost->push_back(LostAttribute{shownName, attribute.name, r.error(), accessList});
    if (accessList) {
      // A list that cannot be read gives the group nothing it can be sure of.
      const std::uint32_t group = platform::AccessListOwningGroupBits(attribute.value).value_or(0);
      *permissions &= ~std::uint32_t{0070} | (group << 3);
    }
  }
  return platform::SysResult::Ok();
}

}  // namespace orvane::converter
