// One conversion's setting on real files: a scratch directory that is the working directory,
// a test file system over the host's and a recorder of the progress marks.
#ifndef ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_
#define ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_

#include <cstdint>
#include <string>

#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/mark_recorder.h"
#include "support/scratch_directory.h"

namespace orvane::testing {

// The bytes that a conversion which stands warns were not converted: 0 without that warning.
inline std::uint64_t DroppedBytes(const converter::ConversionOutcome& outcome) {
  for (const converter::Warning& warning : outcome.warnings) {
    if (warning.kind == converter::WarningKind::kDroppedBytes) return warning.bytes;
  }
  return 0;
}

class ScratchConversion {
 public:
  ScratchConversion() : cwd_(scratch.path()) {}

  // Converts `name` through `fs`, as the tool would in `scratch`.
  converter::ConversionOutcome Convert(const std::string& name = "data.ov") {
    return converter::ConvertDataFile(name, marks, fs);
  }
  // The same, with the converted file written as `directWrites` say.
  converter::ConversionOutcome Convert(const std::string& name,
                                       const converter::DirectWriteSettings& directWrites) {
    return converter::ConvertDataFile(name, marks, fs, directWrites);
  }

  ScratchDirectory scratch;

 private:
  // Declared here so that it is made after the directory and undone before it goes.
  WorkingDirectory cwd_;

 public:
  FaultyFileSystem fs;
  MarkRecorder marks;
};

// True when a conversion in a scratch directory like the tests' gets to write past the cache
// (under some emulators the host refuses it from the start).
inline bool DirectWritesTakenHere() {
  ScratchConversion run;
  run.scratch.Write("data.ov", DataFile099(SampleGroups()));
  converter::DirectWriteSettings settings;
  settings.fromSize = 0;
  run.Convert("data.ov", settings);
  // Only direct writes give the file its room beforehand.
  return run.fs.calls(Operation::kResize) > 0;
}

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_
