// Turns a failed host call into the Stop that the run reports.
#include "converter/step.h"

#include <cerrno>

#include "platform/signals.h"

namespace orvane::converter {

Stop StopFor(Action action, const std::string& path, platform::SysResult result) {
  if (result.error() == EINTR && platform::PendingInterrupt() != 0) {
    return Interruption{platform::PendingInterrupt()};
  }
  return Failure{action, path, result.error()};
}

}  // namespace orvane::converter
