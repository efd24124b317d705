// Which standard stream, if any, writes into the data file or the backup: the run would write its
// own marks and messages into the very file it is to keep or convert.
#ifndef ORVANE_CONVERTER_STREAM_CLASH_H_
#define ORVANE_CONVERTER_STREAM_CLASH_H_

#include <string>

#include "platform/file_system.h"

namespace orvane::converter {

struct StreamClash {
  bool output = false;
  bool error = false;
  bool backup = false;  // The file is the backup, not the data file.
};

// Looks at the open streams `output` and `error` (either may be invalid: closed) through
// `fileSystem`, against the data file `fileName` and the backup. A stream counts as writing
// into one of them when it is the same file, when it was opened under a name that spells the
// file's path where names fold, or, whatever its name and device, when it is a regular file
// with the file's size and times: one file seen through another view (a bind mount, a FUSE
// view, an overlay's upper layer) may show another device and inode number, so that nothing
// else tells. That is a false refusal at worst. A stream or file whose status cannot be read
// counts as no clash.
StreamClash FindStreamClash(const std::string& fileName, platform::FileSystem& fileSystem,
                            platform::FileHandle output, platform::FileHandle error);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_STREAM_CLASH_H_
