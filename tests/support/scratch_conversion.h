// One conversion's setting on real files: a scratch directory that is the working directory,
// a test file system over the host's and a recorder of the progress marks.
#ifndef ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_
#define ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_

#include <string>

#include "converter/conversion_run.h"
#include "support/faulty_file_system.h"
#include "support/mark_recorder.h"
#include "support/scratch_directory.h"

namespace orvane::testing {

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

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_SCRATCH_CONVERSION_H_
