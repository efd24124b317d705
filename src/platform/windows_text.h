// Conversions between the tool's UTF-8 strings and Windows' UTF-16, and Windows errors as errno
// values.
#ifndef ORVANE_PLATFORM_WINDOWS_TEXT_H_
#define ORVANE_PLATFORM_WINDOWS_TEXT_H_

#ifdef _WIN32

#include <string>

namespace orvane::platform {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);

// The errno value that tells the same as a Windows error code, so that messages read alike
// on every host.
int ErrnoFromWindowsError(unsigned long error);

}  // namespace orvane::platform

#endif  // _WIN32
#endif  // ORVANE_PLATFORM_WINDOWS_TEXT_H_
