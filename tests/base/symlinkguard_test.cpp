// The guard of fs.protected_symlinks serves only the suites CTest runs one at
// a time: in a test of another suite it fails the test and changes nothing.
#include "support/symlinkguard.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

TEST(SymlinkGuard, RefusedOutsideTheLockedSuites) {
  EXPECT_NONFATAL_FAILURE(
      {
        zt::SymlinkSetting s(1);
        EXPECT_FALSE(s.ok());
      },
      "only the test suites named PlantedLink may change fs.protected_symlinks");
}

}  // namespace
