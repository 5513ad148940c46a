// The trainer's option handling on its settings record and the library settings.
#include "trainer/trainopts.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "nn/net.h"
#include "support/progopts.h"

namespace {

// Field by field (the texts up to their terminators), so padding and the bytes
// behind a text's end do not count.
void expectsame(const TRAINOPTS& a, const TRAINOPTS& b) {
  EXPECT_STREQ(a.ftrain, b.ftrain);
  EXPECT_EQ(a.ninput, b.ninput);
  EXPECT_EQ(a.noutput, b.noutput);
  EXPECT_EQ(a.nhidden, b.nhidden);
  for (int i = 0; i < SHAPE_HIDDENMAX; ++i) EXPECT_EQ(a.hidden[i], b.hidden[i]) << i;
  EXPECT_EQ(a.hgiven, b.hgiven);
  EXPECT_EQ(a.samp, b.samp);
  EXPECT_EQ(a.goal, b.goal);
  EXPECT_EQ(a.report, b.report);
  EXPECT_EQ(a.timing, b.timing);
  EXPECT_EQ(a.tdump, b.tdump);
  EXPECT_STREQ(a.fdump, b.fdump);
  EXPECT_STREQ(a.fdumpin, b.fdumpin);
}

// The template arguments tie the fixture to the trainer's own record and option loop, so apply()
// fills the global topts and each test starts from a fresh record.
class TrainOpts : public zt::PROGOPTS<TRAINOPTS, topts, trainopts> {
 protected:
  TrainOpts() : PROGOPTS("zolvane") {}
};

TEST_F(TrainOpts, StartValues) {
  // A newly built record is checked, not topts, so the defaults are tested apart from any option
  // handling.
  const TRAINOPTS t;
  EXPECT_STREQ(t.ftrain, "");
  EXPECT_EQ(t.ninput, 0);
  EXPECT_EQ(t.noutput, 0);
  EXPECT_EQ(t.nhidden, 0);
  EXPECT_EQ(t.hgiven, 0);
  for (int16_t h : t.hidden) EXPECT_EQ(h, 0);
  EXPECT_EQ(t.samp, 0);
  EXPECT_EQ(t.goal, 0.01);
  EXPECT_EQ(t.report, 0);
  EXPECT_EQ(t.timing, 0);
  EXPECT_EQ(t.tdump, 0);
  EXPECT_STREQ(t.fdump, "zolvane.dmp");
  EXPECT_STREQ(t.fdumpin, "");
}

TEST_F(TrainOpts, EveryOptionSetsItsField) {
  // Two options get 70000 to show the different widths: the 16-bit input count keeps 70000 - 65536
  // = 4464, while the dump time holds the full number. In "-w-=-1" the second minus belongs to the
  // value.
  apply({"-ftrain=x.trn", "-i=70000", "-o=3", "-samp=10", "-fdump=out.dmp", "-fdumpin=in.dmp",
         "-err=0.5", "-torerr=0.25", "-r=100", "-t", "-tdump=70000", "-w+=2.5", "-w-=-1"});
  EXPECT_STREQ(topts.ftrain, "x.trn");
  EXPECT_EQ(topts.ninput, 4464);
  EXPECT_EQ(topts.noutput, 3);
  EXPECT_EQ(topts.samp, 10);
  EXPECT_STREQ(topts.fdump, "out.dmp");
  EXPECT_STREQ(topts.fdumpin, "in.dmp");
  EXPECT_EQ(topts.goal, 0.5);
  EXPECT_EQ(torerr, 0.25);
  EXPECT_EQ(topts.report, 100);
  EXPECT_EQ(topts.timing, 1);
  EXPECT_EQ(topts.tdump, 70000);
  EXPECT_EQ(wplus, 2.5);
  EXPECT_EQ(wminus, -1.0);
}

TEST_F(TrainOpts, RecognizerOptionsAndCommentsChangeNothing) {
  // "//-i=5" is a comment as a whole, so the input count stays 0. The library settings are checked
  // separately because they lie outside the record.
  apply({"-frecog=x.rgn", "-fout=x.out", "//", "//-i=5", "-frecog=", "-fout="});
  expectsame(topts, TRAINOPTS{});
  EXPECT_EQ(wplus, 1.5);
  EXPECT_EQ(wminus, 0.5);
  EXPECT_EQ(torerr, 0.001);
}

TEST_F(TrainOpts, AnyTextAfterDashTSetsTiming) {
  // "-terr=5" looks close to "-err=" and "-torerr=", but is taken as "-t" with text after it, so
  // neither error setting moves.
  apply({"-terr=5"});
  EXPECT_EQ(topts.timing, 1);
  EXPECT_EQ(torerr, 0.001);
  EXPECT_EQ(topts.tdump, 0);
}

TEST_F(TrainOpts, ValuesWithoutNumbersGiveZero) {
  // A value without a number overwrites the setting with zero and does not leave the default: the
  // goal goes from 0.01 to 0, and torerr from 0.001 to 0.
  apply({"-err=abc", "-r=", "-torerr=x", "-tdump=-"});
  EXPECT_EQ(topts.goal, 0.0);
  EXPECT_EQ(topts.report, 0);
  EXPECT_EQ(torerr, 0.0);
  EXPECT_EQ(topts.tdump, 0);
}

TEST_F(TrainOpts, LastValueWins) {
  apply({"-i=2", "-i=3", "-fdump=a", "-fdump=b", "-err=1", "-err=2"});
  EXPECT_EQ(topts.ninput, 3);
  EXPECT_STREQ(topts.fdump, "b");
  EXPECT_EQ(topts.goal, 2.0);
}

// nhidden is the count from "-hh=", while the length of hidden is the number of sizes accepted.
// The two can differ, so a case states both.
struct SHAPECASE {
  const char* name;
  std::vector<std::string> args;
  int16_t nhidden;
  std::vector<int16_t> hidden;  // hidden[0 .. hgiven-1]
};

// GoogleTest finds this by its name and argument types and prints the case's name in messages, not
// the raw bytes of the struct.
void PrintTo(const SHAPECASE& c, std::ostream* os) { *os << c.name; }

// TrainOpts already derives from testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class TrainShape : public TrainOpts, public ::testing::WithParamInterface<SHAPECASE> {};

TEST_P(TrainShape, HiddenSizesTaken) {
  const SHAPECASE& c = GetParam();
  apply(c.args);
  EXPECT_EQ(topts.nhidden, c.nhidden);
  ASSERT_EQ(topts.hgiven, static_cast<int16_t>(c.hidden.size()));
  for (size_t i = 0; i < c.hidden.size(); ++i) EXPECT_EQ(topts.hidden[i], c.hidden[i]) << i;
  // Slots beyond the accepted sizes must still be zero, which shows that a dropped size was not
  // stored anywhere.
  for (int i = topts.hgiven; i < SHAPE_HIDDENMAX; ++i) EXPECT_EQ(topts.hidden[i], 0) << i;
}

// Fills all 128 places with the sizes 1 to 128, then adds a 999 that must be dropped and not
// written past the last place.
std::vector<std::string> hh128() {
  std::vector<std::string> a = {"-i=2", "-o=1", "-hh=128"};
  for (int i = 0; i < 128; ++i) a.push_back("-h=" + std::to_string(i + 1));
  a.push_back("-h=999");
  return a;
}

std::vector<int16_t> sizes128() {
  std::vector<int16_t> v;
  for (int i = 0; i < 128; ++i) v.push_back(static_cast<int16_t>(i + 1));
  return v;
}

// A size is taken only while fewer sizes than the current count are held. In LaterCountKeepsSizes,
// 4 fills the count of 1, raising it to 2 lets 3 in, and 9 is dropped. Lowering the count removes
// nothing: SmallerLaterCountKeepsSizes ends with a count of 1 and two sizes. A count of -3 is
// recorded as it is, but admits no size.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrainShape,
    ::testing::Values(
        SHAPECASE{"ExtraSizeDropped", {"-i=2", "-o=1", "-hh=1", "-h=4", "-h=3"}, 1, {4}},
        SHAPECASE{"SizeBeforeCountDropped", {"-h=5", "-i=2", "-o=1", "-hh=2", "-h=4", "-h=3"},
                  2, {4, 3}},
        SHAPECASE{"LaterCountKeepsSizes",
                  {"-i=2", "-o=1", "-hh=1", "-h=4", "-hh=2", "-h=3", "-h=9"}, 2, {4, 3}},
        SHAPECASE{"SmallerLaterCountKeepsSizes",
                  {"-i=2", "-o=1", "-hh=2", "-h=4", "-h=3", "-hh=1", "-h=9"}, 1, {4, 3}},
        SHAPECASE{"NoHiddenLayers", {"-i=2", "-o=1", "-hh=0", "-h=4"}, 0, {}},
        SHAPECASE{"NoCountAtAll", {"-i=2", "-o=1", "-h=4"}, 0, {}},
        SHAPECASE{"NegativeCountPassesTheOptions", {"-i=2", "-o=1", "-hh=-3", "-h=4"}, -3, {}},
        SHAPECASE{"SizesAreSixteenBit", {"-i=2", "-o=1", "-hh=2", "-h=70000", "-h=-1"}, 2,
                  {4464, -1}},
        SHAPECASE{"MostHiddenLayers", hh128(), 128, sizes128()}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
