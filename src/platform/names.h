// Names of files: the parts of a path, the tool's temporary names, and the spellings by which
// a file system that folds case or keeps short forms answers to one name.
#ifndef ORVANE_PLATFORM_NAMES_H_
#define ORVANE_PLATFORM_NAMES_H_

#include <string>

namespace orvane::platform {

// The part of `path` that names its directory, up to and including the last separator (and,
// on Windows, a drive such as "C:"); empty when `path` is a bare name in the current directory.
std::string DirectoryPartOf(const std::string& path);

// The part of `path` after DirectoryPartOf: the name of the entry in its directory.
std::string LastNamePartOf(const std::string& path);

// Temporary files of the tool are named `kTemporaryPrefix`, six letters or digits, then
// `kTemporarySuffix`, so that a user who finds one left by a power cut knows whose it is.
inline constexpr char kTemporaryPrefix[] = "orvane-upgrade-";
inline constexpr char kTemporarySuffix[] = ".tmp";

// True when `lastName` is `name` itself or another spelling of it that some file system
// answers to: the same letters in another case, or its 8.3 short form ("$$BACK~1.OV" for
// "$$backup.ov"). Only the last part of a path is compared; the directory is for the caller.
bool SpellsName(const std::string& lastName, const std::string& name);

// True when the absolute paths `a` and `b` may name one entry on a file system that folds the
// case of names: every directory part the same but for case, and one last part spelled as the
// other, as SpellsName tells.
bool SpellsSamePath(const std::string& a, const std::string& b);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_NAMES_H_
