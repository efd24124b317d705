// Paths spelled as their directories list them.
#include "converter/listed_names.h"

#include <cstddef>
#include <vector>

#include "platform/names.h"

namespace orvane::converter {
namespace {

// The name in `directory` that `typed` stands for, as listed; `typed` where none or several.
std::string ListedName(platform::FileSystem& fs, const std::string& directory,
                       const std::string& typed) {
  std::vector<std::string> names;
  if (!fs.ListDirectory(directory, &names).ok()) return typed;
  std::string found;
  int spellings = 0;
  for (const std::string& name : names) {
    if (name == typed) return typed;
    if (platform::SpellsName(typed, name)) {
      found = name;
      ++spellings;
    }
  }
  return spellings == 1 ? found : typed;
}

}  // namespace

std::string ListedPath(platform::FileSystem& fs, const std::string& path) {
  // The directory is made absolute, not the file: a path through a symbolic link at its last
  // part is not followed.
  const std::string directory = platform::DirectoryPartOf(path);
  std::string absolute;
  if (!fs.AbsolutePath(directory.empty() ? "." : directory, &absolute).ok() || absolute.empty() ||
      absolute[0] != '/') {
    return path;
  }
  std::string listed = "/";
  std::size_t at = 1;
  while (at < absolute.size()) {
    std::size_t end = absolute.find('/', at);
    if (end == std::string::npos) end = absolute.size();
    const std::string part = absolute.substr(at, end - at);
    if (!part.empty()) {
      listed += ListedName(fs, listed, part);
      listed += '/';
    }
    at = end + 1;
  }
  return listed + ListedName(fs, listed, platform::LastNamePartOf(path));
}

}  // namespace orvane::converter
