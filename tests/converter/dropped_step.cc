// A step whose end nobody looks at: the build must refuse it, or a failure could go unseen.
#include "converter/step.h"

namespace orvane::converter {

Step NextStep();

void RunsTheStep() {
#if defined(ORVANE_LOOK_AT_THE_STEP)
  if (Step stop = NextStep()) return;
#else
  NextStep();
#endif
}

}  // namespace orvane::converter
