// Scratch directories: each a new empty directory of its own in the place asked for, open to the
// other users that tests run the tool as, and gone with everything in it when it ends.
#include "support/scratch_directory.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

TEST(ScratchDirectories, EachIsANewEmptyDirectoryInThePlaceAskedFor) {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  ASSERT_FALSE(error) << error.message();
  const bool haveMemory = fs::is_directory("/dev/shm", error);
  const struct {
    const char* why;
    ScratchPlace place;
    fs::path base;
  } places[] = {
      {"temporary files", ScratchPlace::kTemporary, temporary},
      {"in memory", ScratchPlace::kMemory, haveMemory ? fs::path("/dev/shm") : temporary},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.why);
    const ScratchDirectory scratch(p.place);
    const fs::path path = fs::u8path(scratch.path());
    EXPECT_TRUE(fs::is_directory(path, error)) << scratch.path();
    const std::string name = path.filename().u8string();
    // By the names, not by the host's identity of files, which Windows' C++ runtime lacks.
    EXPECT_EQ((p.base / name).lexically_normal().generic_u8string(),
              path.lexically_normal().generic_u8string());
    EXPECT_EQ(name.rfind("orvane-test-", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("orvane-test-XXXXXX").size()) << name;
    EXPECT_EQ(scratch.List(), std::set<std::string>{});
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "not open to the other users tests run the tool as";
#endif
  }
}

TEST(ScratchDirectories, ManyAtOnceHaveNamesOfTheirOwn) {
  // Fewer than the C runtime's unique names of one process on Windows (26).
  std::vector<std::unique_ptr<ScratchDirectory>> all;
  std::set<std::string> paths;
  for (int i = 0; i < 20; ++i) {
    all.push_back(std::make_unique<ScratchDirectory>());
    EXPECT_FALSE(all.back()->path().empty());
    all.back()->Write("mine", std::to_string(i));
    paths.insert(all.back()->path());
  }
  EXPECT_EQ(paths.size(), all.size());
  // Each holds its own file still: no two of them are one directory.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->List(), std::set<std::string>{"mine"});
    EXPECT_EQ(all[i]->Read("mine"), std::to_string(i));
  }
}

TEST(ScratchDirectories, GoesWithEverythingInItWhenItEnds) {
  std::string path;
  {
    const ScratchDirectory scratch;
    path = scratch.path();
    scratch.Write("a read-only file", "bytes", 0444);
    scratch.Write("sub/deeper/file", "more bytes");
    scratch.Write("sub/read-only", "", 0400);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"a read-only file", "sub/", "sub/deeper/",
                                                     "sub/deeper/file", "sub/read-only"}));
  }
  std::error_code error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::u8path(path), error))) << path;
}

}  // namespace
}  // namespace orvane::testing
