// baseexit: standard output is flushed and closed at exit, and a run that would
// end with status 0 ends with 12 and a line on standard error when that fails.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/exitstatus.h"
#include "support/child.h"

namespace {

struct EXITCASE {
  const char* name;
  bool full;          // standard output on /dev/full
  bool unbuffered;    // the text is written (and fails) before baseexit
  int status;         // given to baseexit
  int want;           // the process's status
  const char* err;    // its standard error
};

void PrintTo(const EXITCASE& c, std::ostream* os) { *os << c.name; }

const EXITCASE cases[] = {
    {"WrittenStatusZero", false, false, 0, 0, ""},
    {"BufferedTextFailsAtExit", true, false, 0, 12, "zolvish: cannot write standard output\n"},
    {"EarlierWriteFailed", true, true, 0, 12, "zolvish: cannot write standard output\n"},
    {"OtherStatusKept", true, false, 7, 7, ""},
    {"UsageStatusKept", true, false, 1, 1, ""},
};

class BaseExit : public ::testing::TestWithParam<EXITCASE> {};

TEST_P(BaseExit, Status) {
  const EXITCASE& c = GetParam();
  zt::CHILD r = zt::runchild([&] {
    basesetprogname("zolvish");
    if (c.full) zt::stdoutfull();
    if (c.unbuffered) std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("some output\n");
    baseexit(c.status);
  });
  EXPECT_EQ(r.status, c.want);
  EXPECT_EQ(r.err, c.err);
  if (!c.full) {
    EXPECT_EQ(r.out, "some output\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BaseExit, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
