// A conversion observer that keeps the progress marks as the user would see them.
#ifndef ORVANE_TESTS_SUPPORT_MARK_RECORDER_H_
#define ORVANE_TESTS_SUPPORT_MARK_RECORDER_H_

#include <string>

#include "converter/outcome.h"

namespace orvane::testing {

class MarkRecorder final : public converter::ConversionObserver {
 public:
  void GroupWritten() override { marks += "\nM "; }
  void ItemWritten() override { marks += "A "; }
  void AllGroupsWritten() override { marks += "\n"; }
  std::string marks;
};

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_MARK_RECORDER_H_
