// The training set parser: layouts, number forms, and each failure code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nn/nnerror.h"
#include "trainer/trainload.h"

namespace {

struct PARSED {
  int16_t code;
  std::vector<double> in;  // every input value, pattern after pattern
  std::vector<double> tg;  // every target value, pattern after pattern
};

// Parses text from memory and copies the values out, so that a test can compare plain vectors
// after both sets are freed. On a failure code both vectors stay empty, because trainparse hands
// over no sets.
PARSED parse(const std::string& text, int16_t samp, int16_t ninput, int16_t noutput) {
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  VECTOR** in = nullptr;
  VECTOR** tg = nullptr;
  PARSED p{trainparse(&r, samp, ninput, noutput, &in, &tg), {}, {}};
  if (p.code == TRAINLOAD_OK) {
    for (int16_t i = 0; i < samp; i++) {
      EXPECT_EQ(in[i]->n, ninput);
      EXPECT_EQ(tg[i]->n, noutput);
      p.in.insert(p.in.end(), in[i]->value, in[i]->value + ninput);
      p.tg.insert(p.tg.end(), tg[i]->value, tg[i]->value + noutput);
    }
    // One free per set is enough, since its table, records and values share a block.
    std::free(in);
    std::free(tg);
  }
  basereaderfree(&r);
  return p;
}

// The four XOR patterns as parse flattens them: two inputs per pattern here, and one target per
// pattern in xortg.
const std::vector<double> xorin = {0, 0, 0, 1, 1, 0, 1, 1};
const std::vector<double> xortg = {0, 1, 1, 0};

struct LAYOUTCASE {
  const char* name;
  const char* text;
};

class TrainParseLayout : public ::testing::TestWithParam<LAYOUTCASE> {};

// Line structure has no meaning: only the order of the numbers counts.
TEST_P(TrainParseLayout, ReadsTheXorSet) {
  // Four patterns of two inputs and one target take 12 numbers, so each layout must supply at
  // least that many in the same order.
  PARSED p = parse(GetParam().text, 4, 2, 1);
  ASSERT_EQ(p.code, TRAINLOAD_OK);
  EXPECT_EQ(p.in, xorin);
  EXPECT_EQ(p.tg, xortg);
}

// The last case has its 12 numbers before the 7, so the parser stops without meeting the words
// that would otherwise be an error.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TrainParseLayout,
    ::testing::Values(LAYOUTCASE{"PatternPerLine", "0 0 0\n0 1 1\n1 0 1\n1 1 0\n"},
                      LAYOUTCASE{"AllOnOneLine", "0 0 0 0 1 1 1 0 1 1 1 0"},
                      LAYOUTCASE{"NumberPerLine", "0\n0\n0\n0\n1\n1\n1\n0\n1\n1\n1\n0\n"},
                      LAYOUTCASE{"CrLfAndTabs", "0\t0 0\r\n0 1\t1\r\n1 0 1\r\n\v1 1\f0"},
                      LAYOUTCASE{"TrailingNumbersAndTextIgnored",
                                 "0 0 0\n0 1 1\n1 0 1\n1 1 0\n7 8 9 garbage, here"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrainParse, NumberForms) {
  // With two inputs and one target per pattern, the third and sixth numbers are the targets: .25e1
  // gives 2.5 and the last gives -0.000001. The other four are inputs.
  PARSED p = parse("+1.5 -2 .25e1 3E-2 1e+2 -0.000001", 2, 2, 1);
  ASSERT_EQ(p.code, TRAINLOAD_OK);
  EXPECT_EQ(p.in, (std::vector<double>{1.5, -2.0, 0.03, 100.0}));
  EXPECT_EQ(p.tg, (std::vector<double>{2.5, -0.000001}));
}

struct FAILCASE {
  const char* name;
  const char* text;
  int16_t samp, ninput, noutput;
  int16_t code;
};

class TrainParseFailure : public ::testing::TestWithParam<FAILCASE> {};

// The code is the whole result checked here; the sizes come from the case because some failures
// depend on them and not on the text.
TEST_P(TrainParseFailure, ReportsItsCode) {
  const FAILCASE& c = GetParam();
  EXPECT_EQ(parse(c.text, c.samp, c.ninput, c.noutput).code, c.code);
}

// OneNumberShort has 11 numbers where 4 * (2 + 1) = 12 are needed. The pattern count is checked
// before anything is allocated or read, so 0 and -3 give NNERR_NOPATTERN although the text is
// valid. A zero input or output size is expected to make the allocation of that set fail, hence
// NNERR_MALLOC.
INSTANTIATE_TEST_SUITE_P(
    Failures, TrainParseFailure,
    ::testing::Values(
        FAILCASE{"OneNumberShort", "0 0 0\n0 1 1\n1 0 1\n1 1", 4, 2, 1, NNERR_INPUT},
        FAILCASE{"Empty", "", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"OnlySpace", " \n\t ", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"Commas", "0,0,0", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"LetterInATarget", "0 0 x", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"NoInfinityText", "inf 0 0", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"NoNanText", "0 nan 0", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"NoHex", "0x1 0 0", 1, 2, 1, NNERR_INPUT},
        FAILCASE{"NoPatterns", "0 0 0", 0, 2, 1, NNERR_NOPATTERN},
        FAILCASE{"NegativeCount", "0 0 0", -3, 2, 1, NNERR_NOPATTERN},
        FAILCASE{"NoInputs", "0 0 0", 1, 0, 1, NNERR_MALLOC},
        FAILCASE{"NoOutputs", "0 0 0", 1, 2, 0, NNERR_MALLOC}),
    [](const auto& info) { return std::string(info.param.name); });

// A comma right after the first number: "0," reads 0, then "," cannot begin
// the second number.
TEST(TrainParse, CommaFailsAtTheSecondNumber) {
  EXPECT_EQ(parse("0, 1 1", 1, 1, 1).code, NNERR_INPUT);
  EXPECT_EQ(parse("0 ,1 1", 1, 1, 1).code, NNERR_INPUT);
  // One input and one target are complete before the comma, so it is never parsed as a number.
  EXPECT_EQ(parse("0 1 ,", 1, 1, 1).code, TRAINLOAD_OK);
}

// Each set is one matrix: pattern i's values start at i * n of pattern 0's.
TEST(TrainParse, SetsAreRowMajorBlocks) {
  std::string text;
  // Writes 0 to 19, four numbers per pattern: pattern 2 is 8 9 10 with target 11, which matches 4
  // * i and 4 * i + 3 below.
  for (int i = 0; i < 5 * 4; i++) text += std::to_string(i) + " ";
  NUMREADER r;
  basereadermem(&r, text.data(), text.size());
  VECTOR** in = nullptr;
  VECTOR** tg = nullptr;
  ASSERT_EQ(trainparse(&r, 5, 3, 1, &in, &tg), TRAINLOAD_OK);
  for (int i = 0; i < 5; i++) {
    // Compares addresses, not values: with three inputs per pattern, pattern 2 must start 6
    // doubles after pattern 0.
    EXPECT_EQ(in[i]->value, in[0]->value + 3 * i);
    EXPECT_EQ(tg[i]->value, tg[0]->value + i);
    EXPECT_EQ(in[i]->value[0], 4.0 * i);
    EXPECT_EQ(tg[i]->value[0], 4.0 * i + 3);
  }
  // The input matrix must begin on a 64-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(in[0]->value) % 64, 0u);
  std::free(in);
  std::free(tg);
  basereaderfree(&r);
}

}  // namespace
