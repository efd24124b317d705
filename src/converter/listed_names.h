// The spelling by which a directory lists an entry that the user named in another case: where
// names fold, a FUSE daemon may die renaming over a file that a reader holds open under another
// spelling (exfat-fuse does), so the final rename uses the names as they are listed.
#ifndef ORVANE_CONVERTER_LISTED_NAMES_H_
#define ORVANE_CONVERTER_LISTED_NAMES_H_

#include <string>

#include "platform/file_system.h"

namespace orvane::converter {

// `path` made absolute, with each of its parts as its directory lists it: the part itself
// where the directory lists it so, else the one listed name that is another spelling of it
// (platform::SpellsName). A part that no listing or more than one listed name answers to, or
// a directory that cannot be listed, keeps its spelling as typed; where `path` cannot be made
// absolute, it is returned as it is.
std::string ListedPath(platform::FileSystem& fileSystem, const std::string& path);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_LISTED_NAMES_H_
