// The console's standard streams on Windows: kept from the files the process opens, and
// written whole as text.
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/signals.h"
#include "platform/standard_streams.h"
#include "platform/windows_text.h"

namespace orvane::platform {
namespace {

// Writes all of `data` to `handle`.
SysResult WriteAll(HANDLE handle, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD ask = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(handle, data, ask, &n, nullptr)) {
      return SysResult::Failure(ErrnoFromWindowsError(GetLastError()));
    }
    if (n == 0) return SysResult::Failure(EIO);
    data += n;
    size -= n;
  }
  return SysResult::Ok();
}

}  // namespace

void ProtectStandardStreams() {
  // A standard handle that names no open object could be given to a file opened later, and
  // the console's writes would then go into that file: such a handle is set to NUL first.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    DWORD flags = 0;
    if (GetHandleInformation(handle, &flags)) continue;
    HANDLE null =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (null != INVALID_HANDLE_VALUE) SetStdHandle(which, null);
  }
}

bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

FileHandle StandardStream(int stream) {
  HANDLE handle = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return FileHandle{};
  return FileHandle{reinterpret_cast<std::intptr_t>(handle)};
}

namespace {

SysResult WriteText(DWORD stream, const char* text, std::size_t size) {
  HANDLE out = GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return SysResult::Failure(EBADF);
  if (PendingInterrupt() != 0) return SysResult::Failure(EINTR);
  // A text stream: every line end becomes "\r\n".
  std::string translated;
  translated.reserve(size + size / 8);
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') translated += '\r';
    translated += text[i];
  }
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A console shows UTF-16; names in any characters then appear as typed.
    const std::wstring wide = Widen(translated);
    const wchar_t* next = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      DWORD n = 0;
      const DWORD ask = left > 0x4000 ? 0x4000 : static_cast<DWORD>(left);
      if (!WriteConsoleW(out, next, ask, &n, nullptr) || n == 0) {
        return SysResult::Failure(ErrnoFromWindowsError(GetLastError()));
      }
      next += n;
      left -= n;
    }
    return SysResult::Ok();
  }
  return WriteAll(out, translated.data(), translated.size());
}

}  // namespace

SysResult WriteStandardOutput(const char* text, std::size_t size) {
  return WriteText(STD_OUTPUT_HANDLE, text, size);
}

SysResult WriteStandardError(const char* text, std::size_t size) {
  return WriteText(STD_ERROR_HANDLE, text, size);
}

}  // namespace orvane::platform
