// Option value conversions.
#include "opt/optvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>

namespace {

// One text read at both widths. Results wrap instead of saturating, so in every row v16 equals the
// low 16 bits of v32.
struct INTCASE {
  const char* text;
  int16_t v16;
  int32_t v32;
};

void PrintTo(const INTCASE& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class OptInt : public ::testing::TestWithParam<INTCASE> {};

TEST_P(OptInt, SixteenAndThirtyTwoBits) {
  const INTCASE& c = GetParam();
  EXPECT_EQ(optint16(c.text), c.v16) << '"' << c.text << '"';
  EXPECT_EQ(optint32(c.text), c.v32) << '"' << c.text << '"';
}

// 70000 gives 70000 - 65536 = 4464 in 16 bits, and 32768 becomes -32768. Reading stops at the
// first character that is no digit, so "0x10" is 0 and "1e3" is 1. A sign must stand directly
// before the digits: "- 5" is 0. The byte 0xa0 is not skipped as white space.
INSTANTIATE_TEST_SUITE_P(
    Table, OptInt,
    ::testing::Values(
        INTCASE{"2", 2, 2}, INTCASE{"+5", 5, 5}, INTCASE{"-1", -1, -1},
        INTCASE{"70000", 4464, 70000}, INTCASE{"-70000", -4464, -70000},
        INTCASE{"32767", 32767, 32767}, INTCASE{"32768", -32768, 32768},
        INTCASE{"65535", -1, 65535}, INTCASE{"65536", 0, 65536},
        INTCASE{"2147483647", -1, 2147483647},
        INTCASE{"2147483648", 0, std::numeric_limits<int32_t>::min()},
        INTCASE{"4294967295", -1, -1}, INTCASE{"4294967296", 0, 0},
        INTCASE{"4294967297", 1, 1},
        // 10^20 - 1 wraps to 1661992959 in 32 bits, whose low 16 bits are 0xffff.
        INTCASE{"99999999999999999999", -1, 1661992959},
        INTCASE{" \t\n\v\f\r12", 12, 12}, INTCASE{"12abc", 12, 12}, INTCASE{"12.9", 12, 12},
        INTCASE{"1e3", 1, 1}, INTCASE{"0x10", 0, 0}, INTCASE{"007", 7, 7},
        INTCASE{"", 0, 0}, INTCASE{"abc", 0, 0}, INTCASE{"-", 0, 0}, INTCASE{"+-5", 0, 0},
        INTCASE{"- 5", 0, 0}, INTCASE{"\xa0" "5", 0, 0}, INTCASE{"\x01" "5", 0, 0}));

struct DOUBLECASE {
  const char* text;
  double value;
};

void PrintTo(const DOUBLECASE& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class OptDouble : public ::testing::TestWithParam<DOUBLECASE> {};

TEST_P(OptDouble, LongestNumberPrefix) {
  const DOUBLECASE& c = GetParam();
  double got = optdouble(c.text);
  // Bit for bit: the value is what a correctly rounded decimal read gives.
  EXPECT_EQ(got, c.value) << '"' << c.text << '"';
  // -0.0 and 0.0 compare equal, so only the sign bit tells that "-0" kept its sign while "-" gave
  // a plain zero.
  EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << '"' << c.text << '"';
}

// An exponent without digits is dropped, so "1e+" is 1.0. Forms that strtod would accept are not
// numbers here: "inf" and "nan" give 0.0, and "0x10" stops after its first 0. "1e400" is beyond
// the range of a double and becomes infinity.
INSTANTIATE_TEST_SUITE_P(
    Table, OptDouble,
    ::testing::Values(
        DOUBLECASE{"0.5", 0.5}, DOUBLECASE{"0.1", 0.1}, DOUBLECASE{"0.01", 0.01},
        DOUBLECASE{"0.001", 0.001}, DOUBLECASE{"  1.25", 1.25},
        DOUBLECASE{"\t\n\v\f\r 3", 3.0}, DOUBLECASE{"+.5", 0.5}, DOUBLECASE{"-.5", -0.5},
        DOUBLECASE{"5.", 5.0}, DOUBLECASE{"-2e3", -2000.0}, DOUBLECASE{"1E-2", 0.01},
        DOUBLECASE{"1e+2", 100.0}, DOUBLECASE{"1e", 1.0}, DOUBLECASE{"1e+", 1.0},
        DOUBLECASE{"1ex", 1.0}, DOUBLECASE{"1.5.3", 1.5}, DOUBLECASE{"12abc", 12.0},
        DOUBLECASE{"1,5", 1.0}, DOUBLECASE{"0x10", 0.0}, DOUBLECASE{"-0", -0.0},
        DOUBLECASE{"1e400", std::numeric_limits<double>::infinity()},
        DOUBLECASE{"", 0.0}, DOUBLECASE{"abc", 0.0}, DOUBLECASE{".", 0.0},
        DOUBLECASE{"-", 0.0}, DOUBLECASE{"+", 0.0}, DOUBLECASE{"e5", 0.0},
        DOUBLECASE{"inf", 0.0}, DOUBLECASE{"nan", 0.0}, DOUBLECASE{"- 1", 0.0},
        DOUBLECASE{"\xa0" "1", 0.0}));

TEST(OptText, CopiesAtMost127Characters) {
  // Room for 127 characters and the terminator. The fill with 'x' leaves no zero byte in the
  // field, so the empty text passes only if opttext writes the terminator itself.
  char field[128];
  std::memset(field, 'x', sizeof field);
  opttext(field, "");
  EXPECT_STREQ(field, "");
  opttext(field, "a b.trn");
  EXPECT_STREQ(field, "a b.trn");
  std::string max(127, 'm');
  opttext(field, max.c_str());
  EXPECT_EQ(std::string(field), max);
  std::string longer(200, 'l');
  // The first 127 of the 200 characters are kept and the other 73 dropped without any report.
  opttext(field, longer.c_str());
  EXPECT_EQ(std::string(field), std::string(127, 'l'));
}

}  // namespace
