// The number reader and writer and the weights file do not depend on the
// locale: with a comma-decimal LC_NUMERIC in force in the process, every text
// reads to the same bits and every value writes to the same text as in the
// C locale.
#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nn/dump.h"
#include "nn/net.h"
#include "base/numio.h"

namespace {

// Tests use positions in this table: entry 0 must stay 1.5 and entry 7 must stay 1e400, which is
// beyond the range of double and reads as infinity with NUM_OK.
const char* const TEXTS[] = {"1.5",   "-0.000001", "+.5",      "7.",       "12345678.875",
                             "1e-5",  "-2.5E+3",   "1e400",    "-1e400",   "4.9e-324",
                             "1e-330", "0.1",      "123456789012345678901234567890"};

const double VALUES[] = {0.5, -12345.5, 1e-7, -4e-7, 0.0000005, 1.0 / 3.0, 1e300, -0.0};

std::vector<double> readall() {
  std::vector<double> got;
  for (const char* t : TEXTS) {
    NUMREADER r;
    basereadermem(&r, t, std::strlen(t));
    double x = -99.0;
    EXPECT_EQ(basereadnumber(&r, &x), NUM_OK) << t;
    got.push_back(x);
  }
  return got;
}

std::vector<std::string> formatall() {
  std::vector<std::string> got;
  char buf[NUMTEXT_MAX];
  // baseformat returns the text length, which bounds the string taken from buf.
  for (double v : VALUES) got.emplace_back(buf, baseformat(v, buf));
  return got;
}

std::string dumptext(NET* net) {
  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  EXPECT_TRUE(nndump(mem, net));
  // The stream must be closed before text and len are used, because open_memstream only brings
  // them up to date on a flush or close. The buffer is then the caller's to free.
  std::fclose(mem);
  std::string s(text, len);
  std::free(text);
  return s;
}

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE", "fr_FR"}) {
      if (setlocale(LC_NUMERIC, name) == nullptr) continue;
      char buf[32];
      // Printing 0.5 proves that the decimal separator really is a comma; a successful setlocale
      // alone does not.
      std::snprintf(buf, sizeof buf, "%.1f", 0.5);
      if (std::strcmp(buf, "0,5") == 0) return;  // the locale is in force
    }
    setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no comma-decimal locale is installed (localedef -i de_DE -f UTF-8 de_DE.UTF-8)";
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override { setlocale(LC_NUMERIC, "C"); }

  // Runs f in the C locale and then in the comma locale again.
  template <class F>
  auto both(F f) {
    char* saved = setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string comma = saved ? saved : "C";
    setlocale(LC_NUMERIC, "C");
    auto inc = f();
    setlocale(LC_NUMERIC, comma.c_str());
    auto incomma = f();
    return std::make_pair(inc, incomma);
  }
};

TEST_F(CommaLocale, ReaderGivesTheSameBits) {
  auto [c, comma] = both(readall);
  ASSERT_EQ(c.size(), comma.size());
  // Comparing bytes also tells -0.0 from 0.0, which == would not.
  for (size_t i = 0; i < c.size(); i++)
    EXPECT_EQ(std::memcmp(&c[i], &comma[i], sizeof(double)), 0) << TEXTS[i];
  EXPECT_EQ(c[0], 1.5);
  EXPECT_TRUE(std::isinf(c[7]));
}

TEST_F(CommaLocale, ReaderStopsAtAComma) {
  // A reader that followed the locale would take this as 2.5. Here the first read yields 2 and
  // leaves the comma, on which the second read fails.
  const std::string text = "2,5";
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  double x = 0.0;
  ASSERT_EQ(basereadnumber(&r, &x), NUM_OK);
  EXPECT_EQ(x, 2.0);
  EXPECT_EQ(basereadnumber(&r, &x), NUM_BAD);
}

TEST_F(CommaLocale, WriterGivesTheSameText) {
  auto [c, comma] = both(formatall);
  EXPECT_EQ(comma, c);
  EXPECT_EQ(comma[0], "0.500000");
  EXPECT_EQ(comma[1], "-12345.500000");
}

TEST_F(CommaLocale, WeightsFileRoundTrip) {
  const int16_t hidden[] = {3};
  // Static, so that the lambda below can use net without capturing it.
  static NET* net = nncreate(2, 2, 1, hidden);
  static NET* back = nncreate(2, 2, 1, hidden);
  auto [c, comma] = both([] { return dumptext(net); });
  EXPECT_EQ(comma, c);
  EXPECT_EQ(comma.find(','), std::string::npos);
  NUMREADER r;
  basereadermem(&r, comma.data(), comma.size());
  // The comma locale is still in force after both, so this parse and the second dump run under it
  // too.
  ASSERT_EQ(nnloadparse(&r, back), 0);
  EXPECT_EQ(dumptext(back), comma);
}

}  // namespace
