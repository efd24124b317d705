// How one step of a run ends: it lets the run go on, it failed, or a signal asked the run to stop.
#ifndef ORVANE_CONVERTER_STEP_H_
#define ORVANE_CONVERTER_STEP_H_

#include <optional>
#include <string>
#include <utility>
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

// Why a run stops before its end.
using Stop = std::variant<Failure, Interruption>;

// How a step ends: true where the run stops here, for the Stop it holds; false (made from
// std::nullopt, or empty) where the run goes on. A Step that nobody looks at would lose a
// failure unseen, so dropping one does not build: `if (Step stop = Next()) return stop;`.
class [[nodiscard]] Step {
 public:
  // Converting, so that a step reads `return std::nullopt;` to go on and `return Failure{...};`
  // or `return StopFor(...);` to stop.
  Step() = default;
  Step(std::nullopt_t) {}
  Step(Stop stop) : stop_(std::move(stop)) {}
  Step(Failure failure) : stop_(std::move(failure)) {}
  Step(Interruption interruption) : stop_(interruption) {}

  // True where the run stops here.
  explicit operator bool() const { return stop_.has_value(); }
  // Why the run stops; only where it does.
  const Stop& operator*() const { return *stop_; }
  const Stop* operator->() const { return &*stop_; }

 private:
  std::optional<Stop> stop_;
};

// A failed host call as a Stop: an interrupting signal that cut the call short is an
// Interruption, anything else a Failure of `action` on `path`, for the reason the host gave.
Stop StopFor(Action action, const std::string& path, platform::SysResult result);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_STEP_H_
