// A fresh directory per test that removes itself, with helpers to put files in it and read them
// back.
#ifndef ORVANE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
#define ORVANE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_

#include <set>
#include <string>

namespace orvane::testing {

// Where a scratch directory lies.
enum class ScratchPlace {
  kTemporary,  // The host's directory for temporary files, on a disk as a user's files are.
  // A file system held in memory (/dev/shm), where the host has one: for tests of many runs
  // that sync often and check no durability. Elsewhere, the directory for temporary files.
  kMemory,
};

class ScratchDirectory {
 public:
  explicit ScratchDirectory(ScratchPlace place = ScratchPlace::kTemporary);
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string PathOf(const std::string& name) const { return path_ + "/" + name; }

  // Writes `bytes` to `name` (relative to the directory), making parent directories as needed.
  void Write(const std::string& name, const std::string& bytes, unsigned mode = 0644) const;
  void MakeDirectory(const std::string& name) const;
  // The whole content of `name`; fails the test if it cannot be read.
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // Every name below the directory, directories marked with a trailing '/'.
  std::set<std::string> List() const;

 private:
  std::string path_;
};

// Makes a scratch directory the working directory for as long as it lives.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SCRATCH_DIRECTORY_H_
