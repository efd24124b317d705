// The error numbers that say an operation is not offered here, as not_offered.h names them.
#include "platform/not_offered.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace orvane::platform {

bool Unsupported(int error) {
  static constexpr int kErrors[] = {ENOSYS, ENOTSUP, EOPNOTSUPP};
  return std::find(std::begin(kErrors), std::end(kErrors), error) != std::end(kErrors);
}

bool LinkImpossible(int error) {
  return error == EXDEV || error == EPERM || error == EMLINK || Unsupported(error);
}

bool AttributeNotKeptHere(int error) {
  return error == EPERM || error == EACCES || Unsupported(error);
}

bool NoLockHere(int error) { return error == ENOLCK || error == EINVAL || Unsupported(error); }

bool DirectWriteRefused(int error) { return error == EINVAL || Unsupported(error); }

}  // namespace orvane::platform
