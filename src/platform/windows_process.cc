// Console control events and the console's output stream on Windows.
#include <windows.h>
// The rest of the Windows headers need <windows.h> first.
#include <shellapi.h>

#include <malloc.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace orvane::platform {
namespace {

std::atomic<int> pendingInterrupt{0};
// Set once the run has cleaned up, so that a closing console waits for the cleanup.
HANDLE cleanedUp = nullptr;

BOOL WINAPI NoteControlEvent(DWORD event) {
  NoteConsoleControlEvent(event);
  return TRUE;
}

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

// Ctrl-C and Ctrl-Break are noted and the run ends itself; for a console that closes, or a
// session that ends, the process is ended as soon as this returns, so it waits (within the
// few seconds Windows grants) for the cleanup.
int NoteConsoleControlEvent(unsigned long event) {
  const int signalNumber = event == CTRL_C_EVENT       ? SIGINT
                           : event == CTRL_BREAK_EVENT ? SIGBREAK
                                                       : SIGTERM;
  int expected = 0;
  pendingInterrupt.compare_exchange_strong(expected, signalNumber);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (cleanedUp != nullptr) WaitForSingleObject(cleanedUp, 4000);
  }
  return signalNumber;
}

std::vector<std::string> ArgumentsAsTyped(int, char**) {
  // The runtime's argv is in the ANSI code page, which cannot hold every name; the wide
  // command line can. CommandLineToArgvW splits it the way every Windows program does:
  // blanks separate, double quotes group, and nothing is expanded.
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(words[i]));
  LocalFree(words);
  return arguments;
}

void InstallInterruptHandlers() {
  if (cleanedUp == nullptr) cleanedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(NoteControlEvent, TRUE);
}

int PendingInterrupt() { return pendingInterrupt.load(); }

// Console events are never held back (see below), so nothing else can be waiting.
int InterruptWaiting() { return pendingInterrupt.load(); }

void ForgetInterrupts() { pendingInterrupt.store(0); }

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

// Console events only set a flag that the run reads between steps, never within the final
// ones, so there is nothing to hold back here.
InterruptsDeferred::InterruptsDeferred() : savedMask_{} {}
InterruptsDeferred::~InterruptsDeferred() = default;

void EndBySignal(int) {
  if (cleanedUp != nullptr) SetEvent(cleanedUp);
  // The status Windows itself gives a console process ended by Ctrl-C.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

void IgnoreBrokenPipe() {
  // Windows has no SIGPIPE: a write to a closed pipe fails, and the console stops printing.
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
  if (pendingInterrupt.load() != 0) return SysResult::Failure(EINTR);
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

std::uint64_t FileSizeLimit() { return std::numeric_limits<std::uint64_t>::max(); }

unsigned char* AllocateAligned(std::size_t size, std::size_t alignment) {
  return static_cast<unsigned char*>(_aligned_malloc(size, alignment));
}

void FreeAligned(unsigned char* block) { _aligned_free(block); }

}  // namespace orvane::platform
