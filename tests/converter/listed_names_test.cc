// Paths spelled as their directories list them, on real directories of a disk that keeps case:
// the one listed spelling is taken, an exact one first, and anything unclear keeps the typed one.
#include "converter/listed_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

TEST(ListedNames, EachPartIsTheOneListedSpellingOfItOrAsTyped) {
  testing::ScratchDirectory scratch;
  scratch.Write("data/d.ov", "x");
  scratch.Write("data/\xcf\x80\xce\xb5\xce\xbb\xce\xac\xcf\x84\xce\xb5\xcf\x82.ov", "x");
  scratch.Write("twice/a.ov", "x");
  scratch.Write("twice/A.ov", "x");
  scratch.Write("exact/B.OV", "x");
  scratch.Write("exact/b.ov", "x");
  scratch.Write("closed/c.ov", "x");
  ASSERT_EQ(::chmod(scratch.PathOf("closed").c_str(), 0311), 0);
  testing::WorkingDirectory cwd(scratch.path());
  platform::FileSystem& fs = platform::HostFileSystem();
  std::string root;
  ASSERT_TRUE(fs.AbsolutePath(".", &root).ok());
  const struct {
    const char* typed;
    std::string listed;
  } cases[] = {
      {"data/d.ov", root + "/data/d.ov"},
      {"data/D.OV", root + "/data/d.ov"},
      // Only where a directory of that spelling exists can the path be made absolute.
      {"data/../data/D.Ov", root + "/data/d.ov"},
      {"data/\xce\xa0\xce\x95\xce\x9b\xce\x86\xce\xa4\xce\x95\xce\xa3.OV",
       root + "/data/\xcf\x80\xce\xb5\xce\xbb\xce\xac\xcf\x84\xce\xb5\xcf\x82.ov"},
      {"data/e.ov", root + "/data/e.ov"},
      {"twice/A.OV", root + "/twice/A.OV"},  // Two spellings listed: neither is taken.
      {"exact/b.ov", root + "/exact/b.ov"},  // The exact one, though another spells it too.
      {"exact/B.OV", root + "/exact/B.OV"},
      {"nowhere/d.ov", "nowhere/d.ov"},  // Its directory cannot be made absolute.
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListedPath(fs, c.typed), c.listed) << c.typed;
  }
  // A directory that may be entered but not read lists nothing: as typed (root reads anyway).
  if (::geteuid() != 0) {
    EXPECT_EQ(ListedPath(fs, "closed/C.OV"), root + "/closed/C.OV");
  }
  ASSERT_EQ(::chmod(scratch.PathOf("closed").c_str(), 0755), 0);
  // The working directory's own parts, listed from the root down.
  {
    testing::WorkingDirectory inData(scratch.PathOf("data"));
    EXPECT_EQ(ListedPath(fs, "D.OV"), root + "/data/d.ov");
  }
}

}  // namespace
}  // namespace orvane::converter
