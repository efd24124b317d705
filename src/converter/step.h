// How one step of a run ends: it lets the run go on, it failed, or a signal asked the run to stop.
#ifndef ORVANE_CONVERTER_STEP_H_
#define ORVANE_CONVERTER_STEP_H_

#include <optional>
#include <string>
#include <variant>

#include "converter/outcome.h"
#include "platform/sys_result.h"

namespace orvane::converter {

// A step that could not be done: what the run was doing, on what file, the host's error
// number, and the run's own reason where that number does not say why.
struct Failure {
  Action action = Action::kNone;
  std::string path;
  int error = 0;
  Reason reason = Reason::kNone;
};

// The user asked the run to stop, with this signal.
struct Interruption {
  int signal = 0;
};

// Why a run stops before its end. A step that returns no Stop lets the run go on.
using Stop = std::variant<Failure, Interruption>;
using Step = std::optional<Stop>;

// A failed host call as a Stop: an interrupting signal that cut the call short is an
// Interruption, anything else a Failure of `action` on `path`, for the reason the host gave.
Stop StopFor(Action action, const std::string& path, platform::SysResult result);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_STEP_H_
