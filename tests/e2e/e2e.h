// End-to-end test harness: runs the built programs in a fresh scratch
// directory and captures what they did.
//
//   class MyTest : public e2e::Test {};
//   TEST_F(MyTest, Case) {
//     dir.write("a.rsp", "-i=2\n");
//     e2e::RESULT r = run(ZOLVANE_PATH, {"@a.rsp"});
//     EXPECT_EQ(r.status, 0);
//   }
//
// A program runs with the scratch directory as its working directory, its
// standard output and standard error captured separately, and its standard
// input either the given text or empty. The scratch directory and the
// runner are the shared test support's (support/tempdir.h, support/child.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"
#include "support/tempdir.h"

namespace e2e {

using zt::RESULT;
using zt::run;
using zt::RUNOPTS;
using zt::TempDir;

// Fixture with a fresh scratch directory per test.
class Test : public ::testing::Test {
 protected:
  TempDir dir;
  RESULT run(const std::string& program, const std::vector<std::string>& args,
             const RUNOPTS& opts = {}) {
    return zt::run(program, args, dir.path(), opts);
  }
};

}  // namespace e2e
