// nnerror: the error line goes to standard output, and the code's status
// ends the process even when that line cannot be written.
#include <gtest/gtest.h>

#include <string>

#include "nn/nnerror.h"
#include "support/child.h"

namespace {

struct ERRCASE {
  int16_t code;
  const char* line;  // on standard output
  int status;
};

void PrintTo(const ERRCASE& c, std::ostream* os) { *os << "code " << c.code; }

// Every code of the table, and one that is not in it. Status 0 for code 0
// would read as success: it ends with 10 instead.
const ERRCASE errcases[] = {
    {0, "nnerror 0: malloc error\n", 10},
    {1, "nnerror 1: train file reading error\n", 1},
    {2, "nnerror 2: train file input error\n", 2},
    {3, "nnerror 3: input/output layer must be specified first\n", 3},
    {4, "nnerror 4: hidden layer more than specified\n", 4},
    {5, "nnerror 5: no training pattern\n", 5},
    {6, "nnerror 6: too many hidden layers specfied\n", 6},
    {7, "nnerror 7: output file cannot be opened\n", 7},
    {8, "nnerror 8: recognition file reading error\n", 8},
    {9, "nnerror 9: dump file reading error\n", 9},
    {11, "nnerror 11: training diverged\n", 11},
    {300, "nnerror 300: unknown error\n", 300 & 0xff},
};

class NnError : public ::testing::TestWithParam<ERRCASE> {};

TEST_P(NnError, LineOnStandardOutputAndStatus) {
  const ERRCASE& c = GetParam();
  zt::CHILD r = zt::runchild([&] { nnerror(c.code); });
  EXPECT_EQ(r.out, c.line);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(nnerrstatus(c.code), c.status);
}

INSTANTIATE_TEST_SUITE_P(Codes, NnError, ::testing::ValuesIn(errcases),
                         [](const auto& info) { return "Code" + std::to_string(info.param.code); });

// A fatal error keeps its own status when its line cannot be written either.
TEST(NnErrorExit, FatalErrorOnFullOutputKeepsItsStatus) {
  zt::CHILD r = zt::runchild([] {
    zt::stdoutfull();
    nnerror(NNERR_MALLOC);
  });
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.err, "");
}

// In the library's calls nnerror returns control to the call's boundary:
// it throws the code and writes nothing.
TEST(NnErrorUnwind, ThrowsTheCodeAndWritesNothing) {
  zt::CAPTURE out(1);
  int16_t caught = -1;
  nnerrorunwinds = true;
  try {
    nnerror(NNERR_OUTFILE);
  } catch (const NNFAULT& f) {
    caught = f.code;
  }
  nnerrorunwinds = false;
  EXPECT_EQ(caught, NNERR_OUTFILE);
  EXPECT_EQ(out.take(), "");
}

}  // namespace
