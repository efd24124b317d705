// The set of interrupting signals, for the POSIX sources that hold them back while they wait.
#ifndef ORVANE_PLATFORM_POSIX_SIGNAL_SET_H_
#define ORVANE_PLATFORM_POSIX_SIGNAL_SET_H_

#include <signal.h>

namespace orvane::platform {

// Every signal that InstallInterruptHandlers makes only note its arrival.
sigset_t InterruptSet();

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_POSIX_SIGNAL_SET_H_
