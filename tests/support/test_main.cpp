// Test entry: before any test runs, the process gets folders of its own (see test_env.h).
#include <gtest/gtest.h>

#include "support/test_env.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static qv::testing::TempDir process_root;
  qv::testing::isolate_environment(process_root.path());
  return RUN_ALL_TESTS();
}
