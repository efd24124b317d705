// The standard streams: kept from being taken by the files the process opens, and written
// whole, as text, giving up when the user has asked the run to stop.
#ifndef ORVANE_PLATFORM_STANDARD_STREAMS_H_
#define ORVANE_PLATFORM_STANDARD_STREAMS_H_

#include <cstddef>

#include "platform/file_system.h"
#include "platform/sys_result.h"

namespace orvane::platform {

// Opens every closed standard stream (input, output, error) on the null device, so that no
// file the process opens later can take a standard stream's number and receive its output.
// Called first, before any file is opened.
void ProtectStandardStreams();

// True when standard output is a terminal, where a person watches the marks as they come.
bool StandardOutputIsTerminal();

// The open file behind standard output (1) or standard error (2), to be described by the
// host's file system; not valid when the stream is closed.
FileHandle StandardStream(int stream);

// Writes all of `text` to standard error, as WriteStandardOutput does to standard output.
SysResult WriteStandardError(const char* text, std::size_t size);

// Writes all of `text` to standard output, or fails. Standard output is a text stream: on
// Windows each "\n" goes out as "\r\n". Gives up at once, with EINTR, when an
// interrupting signal has arrived while the write waited.
SysResult WriteStandardOutput(const char* text, std::size_t size);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_STANDARD_STREAMS_H_
