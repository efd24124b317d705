// Runs the end-to-end tests with every run of the executable under valgrind's memcheck.
#include <gtest/gtest.h>

#include "support/run_tool.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Any error or leak makes the tool's exit status 99, which every test notices. Memory
  // still reachable at exit is not counted: the C++ runtime keeps its emergency exception
  // pool until the process ends, and a process ended by a signal never frees it.
  orvane::testing::SetToolWrapper({"valgrind", "--quiet", "--error-exitcode=99",
                                   "--leak-check=full",
                                   "--show-leak-kinds=definite,indirect,possible",
                                   "--errors-for-leak-kinds=definite,indirect,possible"});
  return RUN_ALL_TESTS();
}
