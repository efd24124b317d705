// Tests of which error numbers say that the host or the file system offers an operation not here.
#include "platform/not_offered.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(NotOffered, EachPredicateTakesExactlyItsOwnErrors) {
  const struct {
    int error;
    const char* name;
    bool unsupported;
    bool linkImpossible;
    bool attributeNotKept;
    bool noLock;
    bool directWriteRefused;
  } cases[] = {
      {ENOSYS, "ENOSYS", true, true, true, true, true},
      {ENOTSUP, "ENOTSUP", true, true, true, true, true},
      {EOPNOTSUPP, "EOPNOTSUPP", true, true, true, true, true},
      {EXDEV, "EXDEV", false, true, false, false, false},
      {EMLINK, "EMLINK", false, true, false, false, false},
      {EPERM, "EPERM", false, true, true, false, false},
      {EACCES, "EACCES", false, false, true, false, false},
      {ENOLCK, "ENOLCK", false, false, false, true, false},
      {EINVAL, "EINVAL", false, false, false, true, true},
      // Failures that any way of doing it would meet too, and a lock somebody else holds.
      {EWOULDBLOCK, "EWOULDBLOCK", false, false, false, false, false},
      {EIO, "EIO", false, false, false, false, false},
      {ENOSPC, "ENOSPC", false, false, false, false, false},
      {EEXIST, "EEXIST", false, false, false, false, false},
      {ENOENT, "ENOENT", false, false, false, false, false},
      {EROFS, "EROFS", false, false, false, false, false},
      {ENAMETOOLONG, "ENAMETOOLONG", false, false, false, false, false},
      {0, "0", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unsupported(c.error), c.unsupported) << c.name;
    EXPECT_EQ(LinkImpossible(c.error), c.linkImpossible) << c.name;
    EXPECT_EQ(AttributeNotKeptHere(c.error), c.attributeNotKept) << c.name;
    EXPECT_EQ(NoLockHere(c.error), c.noLock) << c.name;
    EXPECT_EQ(DirectWriteRefused(c.error), c.directWriteRefused) << c.name;
  }
}

}  // namespace
}  // namespace orvane::platform
