// Copies the original's attributes to a new file and never lets a lost access list widen its mode.
#include "converter/access_rights.h"

#include <algorithm>
#include <cerrno>

#include "converter/backup_adoption.h"
#include "platform/not_offered.h"

namespace orvane::converter {
namespace {

const std::string* AccessList(const std::vector<platform::ExtendedAttribute>& attributes) {
  const auto found = std::find_if(attributes.begin(), attributes.end(), [](const auto& a) {
    return a.name == platform::kAccessListAttribute;
  });
  return found == attributes.end() ? nullptr : &found->value;
}

// What a named entry of a list lets its user or group do: its bits, as far as the mask allows.
std::uint32_t Effective(const platform::AccessEntry& entry,
                        const std::vector<platform::AccessEntry>& list) {
  for (const platform::AccessEntry& mask : list) {
    if (mask.tag == platform::kMaskTag) return entry.permissions & mask.permissions;
  }
  return entry.permissions;
}

bool Named(const platform::AccessEntry& entry) {
  return entry.tag == platform::kNamedUserTag || entry.tag == platform::kNamedGroupTag;
}

}  // namespace

bool GrantsMore(std::uint32_t shown,
                const std::vector<platform::ExtendedAttribute>& shownAttributes,
                std::uint32_t allowed,
                const std::vector<platform::ExtendedAttribute>& allowedAttributes) {
  if ((shown & ~allowed & 06000) != 0) return true;
  for (const unsigned shift : {6U, 3U, 0U}) {
    const std::uint32_t theirs = shown >> shift & 07;
    const std::uint32_t ours = allowed >> shift & 07;
    std::uint32_t more = theirs & ~ours;
    if ((ours & 04) != 0) more &= ~std::uint32_t{01};
    if (more != 0) return true;
  }
  const std::string* shownList = AccessList(shownAttributes);
  if (shownList == nullptr) return false;
  const auto theirs = platform::AccessListEntries(*shownList);
  if (!theirs) return true;
  std::vector<platform::AccessEntry> ours;
  if (const std::string* allowedList = AccessList(allowedAttributes); allowedList != nullptr) {
    const auto read = platform::AccessListEntries(*allowedList);
    if (read) ours = *read;
  }
  // The owner's, the owning group's and other users' entries are the mode's bits, checked above
  // (with a list, the group's bits are its mask, which bounds the owning group's entry).
  for (const platform::AccessEntry& entry : *theirs) {
    if (!Named(entry)) continue;
    std::uint32_t had = allowed & 07;
    for (const platform::AccessEntry& own : ours) {
      if (own.tag == entry.tag && own.id == entry.id) had = Effective(own, ours);
    }
    if ((Effective(entry, *theirs) & ~had) != 0) return true;
  }
  return false;
}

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
