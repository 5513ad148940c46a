// The recognition set parser: layouts, the count rules, and each failure code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nn/nnerror.h"
#include "recognizer/recogload.h"

namespace {

// What one parse gave. null and in are filled only when code is RECOGLOAD_OK; after a failure they
// keep false and empty.
struct PARSED {
  int16_t code;
  bool null;               // the set came back null
  std::vector<double> in;  // every value, pattern after pattern
};

PARSED parse(const std::string& text, int16_t samp, int16_t ninput) {
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  // Starts as a non-null pointer, so that a set of no patterns passes only if recogparse stores
  // the null itself.
  VECTOR** in = reinterpret_cast<VECTOR**>(&r);  // must be overwritten on success
  PARSED p{recogparse(&r, samp, ninput, &in), false, {}};
  if (p.code == RECOGLOAD_OK) {
    p.null = in == nullptr;
    for (int16_t i = 0; i < samp; i++) {
      EXPECT_EQ(in[i]->n, ninput);
      // The values of all patterns lie in one run: with ninput 2, pattern 1 starts at in[0]->value
      // + 2.
      EXPECT_EQ(in[i]->value, in[0]->value + i * ninput);
      p.in.insert(p.in.end(), in[i]->value, in[i]->value + ninput);
    }
    // Only the pointer table is freed, so vectors or values given allocations of their own would
    // have to be freed here too.
    std::free(in);
  }
  basereaderfree(&r);
  return p;
}

struct CASE {
  const char* name;
  const char* text;
  int16_t samp, ninput;
  int16_t code;
  std::vector<double> values;  // expected on success
};

class RecogParse : public ::testing::TestWithParam<CASE> {};

TEST_P(RecogParse, Reads) {
  const CASE& c = GetParam();
  PARSED p = parse(c.text, c.samp, c.ninput);
  ASSERT_EQ(p.code, c.code);
  if (c.code == RECOGLOAD_OK) {
    EXPECT_EQ(p.in, c.values);
    EXPECT_EQ(p.null, c.samp < 1);
  }
}

const std::vector<double> two = {0, 0, 1, 1};

// samp * ninput numbers are needed, so 2 by 2 takes four: "0 0 1" is short, and whatever follows
// the fourth number is ignored, even text. A count below 1 succeeds without looking at the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecogParse,
    ::testing::Values(
        CASE{"PatternPerLine", "0 0\n1 1\n", 2, 2, RECOGLOAD_OK, two},
        CASE{"AllOnOneLine", "0 0 1 1", 2, 2, RECOGLOAD_OK, two},
        CASE{"NumberPerLine", "0\n0\n1\n1\n", 2, 2, RECOGLOAD_OK, two},
        CASE{"TrailingNumbersIgnored", "0 0 1 1 5 6 7", 2, 2, RECOGLOAD_OK, two},
        CASE{"TrailingTextIgnored", "0 0 1 1 , abc", 2, 2, RECOGLOAD_OK, two},
        CASE{"SignsPointsExponents", "-1.5 +2e-1 3.", 1, 3, RECOGLOAD_OK, {-1.5, 0.2, 3.0}},
        CASE{"NoPatternsReadsNothing", "not numbers at all", 0, 2, RECOGLOAD_OK, {}},
        CASE{"NegativeCountReadsNothing", "", -1, 2, RECOGLOAD_OK, {}},
        CASE{"ShortSet", "0 0 1", 2, 2, NNERR_INPUT, {}},
        CASE{"Empty", "", 1, 2, NNERR_INPUT, {}},
        CASE{"CommaBetweenNumbers", "0,0 1 1", 2, 2, NNERR_INPUT, {}},
        CASE{"Letter", "0 0 1 x", 2, 2, NNERR_INPUT, {}},
        CASE{"NoInputs", "0 0", 1, 0, NNERR_MALLOC, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
