// Scratch directories for tests, on any host.
#include "support/scratch_directory.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// Names are UTF-8 throughout the tests, as in the tool.
fs::path Path(const std::string& utf8) { return fs::u8path(utf8); }
std::string Utf8(const fs::path& path) { return path.generic_u8string(); }

}  // namespace

ScratchDirectory::ScratchDirectory(ScratchPlace place) {
  std::error_code error;
  const fs::path memory = "/dev/shm";
  const fs::path base = place == ScratchPlace::kMemory && fs::is_directory(memory, error)
                            ? memory
                            : fs::temp_directory_path(error);
#ifdef _WIN32
  // The C runtime makes the name unique among the files there; a directory made by another
  // process between the name and the directory makes the next try take another name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring name = (base / L"orvane-test-XXXXXX").wstring();
    if (_wmktemp_s(name.data(), name.size() + 1) != 0) break;
    if (_wmkdir(name.c_str()) == 0) {
      path_ = Utf8(fs::path(name));
      return;
    }
    if (errno != EEXIST) break;
  }
  ADD_FAILURE() << "cannot create a scratch directory in " << Utf8(base);
#else
  std::string name = Utf8(base / "orvane-test-XXXXXX");
  if (::mkdtemp(name.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a scratch directory in " << Utf8(base) << ": "
                  << std::strerror(errno);
    return;
  }
  // Open to others as a user's own directories are, not only to its owner as made: tests run
  // the tool as another user in it.
  if (::chmod(name.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot open " << name << " to others: " << std::strerror(errno);
  }
  path_ = name;
#endif
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code error;
  // Permission bits and read-only attributes a test set must not keep anything from going.
  fs::permissions(Path(path_), fs::perms::owner_all, fs::perm_options::add, error);
  for (auto it = fs::recursive_directory_iterator(Path(path_), error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(Path(path_), error);
}

void ScratchDirectory::Write(const std::string& name, const std::string& bytes,
                             unsigned mode) const {
  const fs::path full = Path(PathOf(name));
  std::error_code error;
  fs::create_directories(full.parent_path(), error);
  if (fs::exists(fs::symlink_status(full, error))) {
    fs::permissions(full, fs::perms::owner_write, fs::perm_options::add, error);
    fs::remove(full, error);
  }
  {
    std::ofstream out(full, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << Utf8(full);
  }
#ifdef _WIN32
  // Windows keeps one permission: read-only.
  if ((mode & 0222) == 0) {
    fs::permissions(full, fs::perms::all, fs::perm_options::remove, error);
  }
#else
  ASSERT_EQ(::chmod(Utf8(full).c_str(), static_cast<mode_t>(mode)), 0);
#endif
}

void ScratchDirectory::MakeDirectory(const std::string& name) const {
  std::error_code error;
  fs::create_directories(Path(PathOf(name)), error);
  ASSERT_FALSE(error) << name << ": " << error.message();
}

std::string ScratchDirectory::Read(const std::string& name) const {
  // An absolute name is read as it is; any other is taken inside the directory.
  const fs::path given = Path(name);
  const fs::path full = given.is_absolute() ? given : Path(PathOf(name));
  std::ifstream in(full, std::ios::binary | std::ios::ate);
  if (!in) {
    ADD_FAILURE() << "cannot read " << Utf8(full);
    return std::string();
  }
  // One read of the whole file: the tests read megabytes thousands of times.
  std::string content(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (!in) ADD_FAILURE() << "cannot read all of " << Utf8(full);
  return content;
}

bool ScratchDirectory::Exists(const std::string& name) const {
  std::error_code error;
  return fs::exists(fs::symlink_status(Path(PathOf(name)), error));
}

std::set<std::string> ScratchDirectory::List() const {
  std::set<std::string> names;
  std::error_code error;
  const fs::path root = Path(path_);
  for (auto it = fs::recursive_directory_iterator(root, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = Utf8(fs::relative(it->path(), root, error));
    if (it->is_directory(error) && !it->is_symlink(error)) relative += "/";
    names.insert(relative);
  }
  return names;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
  std::error_code error;
  previous_ = Utf8(fs::current_path(error));
  fs::current_path(Path(path), error);
  if (error) ADD_FAILURE() << "cannot change to " << path << ": " << error.message();
}

WorkingDirectory::~WorkingDirectory() {
  std::error_code error;
  if (!previous_.empty()) fs::current_path(Path(previous_), error);
  if (error) ADD_FAILURE() << "cannot change back: " << error.message();
}

}  // namespace orvane::testing
