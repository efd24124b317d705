// One conversion of a 0.99 data file to the 1.00 format, in place, keeping the original as the
// backup.
#ifndef ORVANE_CONVERTER_CONVERSION_RUN_H_
#define ORVANE_CONVERTER_CONVERSION_RUN_H_

#include <string>
#include <vector>

#include "converter/direct_writer.h"
#include "converter/outcome.h"
#include "platform/file_system.h"

namespace orvane::converter {

// Converts the data file `fileName` (as typed by the user) and tells how it went. At every
// instant `fileName` holds either its original content or the complete converted file, and
// kBackupFileName, once it exists, holds the complete original; an existing kBackupFileName
// is never replaced.
// `directWrites` says when and how the converted file is written past the host's cache.
ConversionOutcome ConvertDataFile(const std::string& fileName, ConversionObserver& observer,
                                  platform::FileSystem& fileSystem,
                                  const DirectWriteSettings& directWrites = DirectWriteSettings());

// Puts `warnings` in the order they are told: kind by kind, in the order the kinds are listed,
// and within a kind in the order they came.
void OrderWarningsByKind(std::vector<Warning>& warnings);

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_CONVERSION_RUN_H_
