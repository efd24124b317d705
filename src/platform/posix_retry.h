// One rule for every POSIX call that a signal may interrupt: go on, unless the user asked to stop.
#ifndef ORVANE_PLATFORM_POSIX_RETRY_H_
#define ORVANE_PLATFORM_POSIX_RETRY_H_

#include <cerrno>

#include "platform/signals.h"

namespace orvane::platform {

// Calls `call` until it returns something other than -1 with errno EINTR. When an
// interrupting signal is what cut the call short, its EINTR is returned at once, so that
// Ctrl-C during a slow read or write is acted on now, not after it.
template <typename Call>
auto RetryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR || PendingInterrupt() != 0) return result;
  }
}

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_POSIX_RETRY_H_
