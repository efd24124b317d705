// Scratch directories for tests.
#include "support/scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace orvane::testing {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void ListInto(const std::string& root, const std::string& relative, std::set<std::string>* names) {
  DIR* dir = ::opendir((root + "/" + relative).c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names->insert(child + "/");
      ListInto(root, child, names);
    } else {
      names->insert(child);
    }
  }
  ::closedir(dir);
}

}  // namespace

ScratchDirectory::ScratchDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/orvane-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // Permission bits a test set must not keep the directory from going.
  ::chmod(path_.c_str(), 0700);
  ::nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void ScratchDirectory::Write(const std::string& name, const std::string& bytes,
                             unsigned mode) const {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) MakeDirectory(name.substr(0, slash));
  const std::string full = PathOf(name);
  ::unlink(full.c_str());
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << full << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::fchmod(fd, static_cast<mode_t>(mode)), 0);
  ASSERT_EQ(::close(fd), 0);
}

void ScratchDirectory::MakeDirectory(const std::string& name) const {
  std::string partial;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    partial = name.substr(0, slash);
    ::mkdir(PathOf(partial).c_str(), 0755);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

std::string ScratchDirectory::Read(const std::string& name) const {
  const std::string full = PathOf(name);
  const int fd = ::open(full.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot read " << full << ": " << std::strerror(errno);
    return std::string();
  }
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool ScratchDirectory::Exists(const std::string& name) const {
  struct stat st {};
  return ::lstat(PathOf(name).c_str(), &st) == 0;
}

std::set<std::string> ScratchDirectory::List() const {
  std::set<std::string> names;
  ListInto(path_, "", &names);
  return names;
}

WorkingDirectory::WorkingDirectory(const std::string& path) {
  char current[PATH_MAX];
  if (::getcwd(current, sizeof current) != nullptr) previous_ = current;
  if (::chdir(path.c_str()) != 0) ADD_FAILURE() << "chdir " << path << ": " << std::strerror(errno);
}

WorkingDirectory::~WorkingDirectory() {
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    ADD_FAILURE() << "chdir back: " << std::strerror(errno);
  }
}

}  // namespace orvane::testing
