// HaveProgram, which decides whether the tests that need a program run or skip: the programs
// it finds on PATH and the names it does not take for one.
#include "support/host_mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace orvane::testing {
namespace {

// Sets PATH for as long as it lives (or unsets it, for null), then puts back what it was.
class PathForTest {
 public:
  explicit PathForTest(const char* path) {
    if (const char* old = std::getenv("PATH"); old != nullptr) {
      had_ = true;
      old_ = old;
    }
    if (path == nullptr) {
      ::unsetenv("PATH");
    } else {
      ::setenv("PATH", path, 1);
    }
  }
  ~PathForTest() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathForTest(const PathForTest&) = delete;
  PathForTest& operator=(const PathForTest&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ProgramsOnPath, AreExecutableRegularFilesInAnyDirectoryOfPath) {
  const ScratchDirectory scratch;
  scratch.Write("first/in-first", "#!/bin/sh\n", 0755);
  scratch.Write("second/in-second", "#!/bin/sh\n", 0755);
  scratch.MakeDirectory("first/a-directory");
  ASSERT_EQ(::chmod(scratch.PathOf("first/a-directory").c_str(), 0755), 0);
  scratch.Write("first/not-executable", "#!/bin/sh\n", 0644);
  scratch.Write("first/shadowed", "#!/bin/sh\n", 0644);
  scratch.Write("second/shadowed", "#!/bin/sh\n", 0755);
  scratch.Write("not-on-path", "#!/bin/sh\n", 0755);
  const std::string path = scratch.PathOf("first") + ":" + scratch.PathOf("second");
  const PathForTest pathForTest(path.c_str());
  const struct {
    std::string name;
    bool found;
  } cases[] = {
      {"in-first", true},
      {"in-second", true},
      {"shadowed", true},  // Not executable in the first directory, executable in the second.
      {"a-directory", false},
      {"not-executable", false},
      {"not-on-path", false},
      {"nowhere", false},
      {"", false},
      // The shell's own programs are not on this PATH, and no shell looks for them.
      {"sh", false},
      {scratch.PathOf("not-on-path"), true},
      {scratch.PathOf("first/a-directory"), false},
      {scratch.PathOf("first/not-executable"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HaveProgram(c.name.c_str()), c.found) << c.name;
  }
}

TEST(ProgramsOnPath, WithoutPathAreLookedForInTheHostsDefaultSearchPath) {
  const PathForTest pathForTest(nullptr);
  EXPECT_TRUE(HaveProgram("sh"));
  EXPECT_FALSE(HaveProgram("orvane-no-such-program"));
}

}  // namespace
}  // namespace orvane::testing
