// Numbers in the files end to end: a number whose value rounds to infinity,
// a dangling exponent ("1e", "1e+") and numbers run together ("1.5.5",
// "1-1", "0,5") are input errors in the training set (status 2), the
// recognition set (status 2) and the weights file (status 9); an underflow
// still reads as zero. Option values keep their
// reading ("-err=1e" is 1, "-err=1e400" infinity).
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace {

const std::string TRAINER = ZOLVANE_PATH;
const std::string RECOGNIZER = ZOLVISH_PATH;

// A 2-1 network whose unit has the weights 1 and 1 and the bias 0.
const std::string ONES_DMP = "1.000000 1.000000 \n0.000000 \n";

enum class FILEKIND { TRAIN, RECOG, WEIGHTS };

struct NUMCASE {
  const char* name;
  FILEKIND kind;
  const char* text;  // the file under test
  int status;
  const char* out;   // standard output
};

void PrintTo(const NUMCASE& c, std::ostream* os) { *os << c.name; }

const char* const TRAIN_ERR = "nnerror 2: train file input error\n";
const char* const RECOG_ERR =
    "opening dump file [w.dmp] ...\nstart recognizing...\nnnerror 2: train file input error\n";
const char* const WEIGHTS_ERR = "opening dump file [w.dmp] ...\nnnerror 9: dump file reading error\n";

const NUMCASE numcases[] = {
    {"TrainingOverflow", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1e400 0 1\n1 1 0\n", 2, TRAIN_ERR},
    {"TrainingNegativeOverflow", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1 0 1\n1 1 -1e400\n", 2, TRAIN_ERR},
    {"TrainingDanglingExponentLast", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1 0 1\n1 1 1e", 2, TRAIN_ERR},
    {"TrainingDanglingSignedExponent", FILEKIND::TRAIN, "0 0 0\n0 1e+ 1\n1 0 1\n1 1 0\n", 2,
     TRAIN_ERR},
    {"RecognitionOverflowPair", FILEKIND::RECOG, "0 0\n1e400 -1e400\n", 2, RECOG_ERR},
    {"RecognitionDanglingExponent", FILEKIND::RECOG, "0 0\n.5e+x 1\n", 2, RECOG_ERR},
    {"RecognitionDanglingExponentLast", FILEKIND::RECOG, "0 0\n1 2.5e", 2, RECOG_ERR},
    // Numbers run together: no number, not two (every later one would shift).
    {"TrainingPointRunTogether", FILEKIND::TRAIN, "0.222222.5 0 0\n0 1 1\n1 0 1\n1 1 0\n", 2,
     TRAIN_ERR},
    {"TrainingMinusRunTogether", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1-1 0 1\n1 1 0\n", 2, TRAIN_ERR},
    {"TrainingExponentThenPoint", FILEKIND::TRAIN, "0 0 0\n0 1e5.5 1\n1 0 1\n1 1 0\n", 2,
     TRAIN_ERR},
    {"TrainingLastNumberDecimalComma", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1 0 1\n1 1 0,5\n", 2,
     TRAIN_ERR},
    {"TrainingLastNumberHex", FILEKIND::TRAIN, "0 0 0\n0 1 1\n1 0 1\n1 1 0x1p3", 2, TRAIN_ERR},
    {"RecognitionPlusRunTogether", FILEKIND::RECOG, "0 0\n1+1 1\n", 2, RECOG_ERR},
    {"RecognitionLastNumberLetter", FILEKIND::RECOG, "0 0\n1 1a", 2, RECOG_ERR},
    {"WeightsPointRunTogether", FILEKIND::WEIGHTS, "1.000000 1.5.5 \n0.000000 \n", 9, WEIGHTS_ERR},
    {"WeightsLastNumberComma", FILEKIND::WEIGHTS, "1.000000 1.000000 \n0.000000,\n", 9,
     WEIGHTS_ERR},
    {"WeightsOverflow", FILEKIND::WEIGHTS, "1e400 1.000000 \n0.000000 \n", 9, WEIGHTS_ERR},
    {"WeightsDanglingExponent", FILEKIND::WEIGHTS, "1e 1.000000 \n0.000000 \n", 9, WEIGHTS_ERR},
};

class Numbers : public e2e::Test, public ::testing::WithParamInterface<NUMCASE> {};

// Each refusal comes before anything is written: no weights file, and an
// earlier result file keeps its content.
TEST_P(Numbers, BadNumberIsAnInputError) {
  const NUMCASE& c = GetParam();
  e2e::RESULT r;
  if (c.kind == FILEKIND::TRAIN) {
    dir.write("t.trn", c.text);
    r = run(TRAINER, {"-i=2", "-o=1", "-samp=4", "-ftrain=t.trn", "-fdump=w.dmp"});
    EXPECT_EQ(dir.list(), std::vector<std::string>{"t.trn"});
  } else {
    dir.write("w.dmp", c.kind == FILEKIND::WEIGHTS ? c.text : ONES_DMP);
    dir.write("r.rgn", c.kind == FILEKIND::RECOG ? c.text : "0 0\n1 1\n");
    dir.write("r.out", "earlier\n");
    r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=2", "-frecog=r.rgn", "-fdump=w.dmp", "-fout=r.out"});
    EXPECT_EQ(dir.read("r.out").value_or(""), "earlier\n");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"r.out", "r.rgn", "w.dmp"}));
  }
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Files, Numbers, ::testing::ValuesIn(numcases),
                         [](const auto& info) { return std::string(info.param.name); });

class NumberReadings : public e2e::Test {};

// The byte behind the last number needed is looked at, nothing beyond it:
// whatever follows a blank is not read, and the file may end right there.
TEST_F(NumberReadings, NothingBeyondTheByteAfterTheLastNumber) {
  dir.write("w.dmp", ONES_DMP);
  for (const char* text : {"1 -1 x,y", "1 -1\n0,5 0x1p3", "1 -1"}) {
    dir.write("r.rgn", text);
    e2e::RESULT r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=1", "-frecog=r.rgn", "-fdump=w.dmp",
                                     "-fout=r.out"});
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(dir.read("r.out").value_or(""), "0.500000 \n") << text;
  }
}

// Below the smallest subnormal a value reads as zero: the sum is 0 + 0 and
// the output the sigmoid of 0.
TEST_F(NumberReadings, UnderflowReadsAsZero) {
  dir.write("w.dmp", ONES_DMP);
  dir.write("r.rgn", "1e-400 -1e-400\n");
  e2e::RESULT r = run(RECOGNIZER, {"-i=2", "-o=1", "-samp=1", "-frecog=r.rgn", "-fdump=w.dmp", "-fout=r.out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("r.out").value_or(""), "0.500000 \n");
}

// "-err=1e" is a goal of 1, which the first epoch reaches; "-err=1e400" a
// goal of infinity, at which no epoch runs.
TEST_F(NumberReadings, OptionValuesKeepTheirReading) {
  dir.write("xor.trn", "0 0 0\n0 1 1\n1 0 1\n1 1 0\n");
  const std::vector<std::string> base = {"-i=2", "-o=1", "-hh=1", "-h=4", "-samp=4",
                                         "-ftrain=xor.trn", "-r=1"};
  std::vector<std::string> one = base, inf = base;
  one.push_back("-err=1e");
  inf.push_back("-err=1e400");
  e2e::RESULT r1 = run(TRAINER, one);
  EXPECT_EQ(r1.status, 0);
  EXPECT_EQ(r1.out.rfind("zolvane: start\nnntrain: cycle 1, mean square error per unit =", 0), 0u)
      << r1.out;
  EXPECT_EQ(r1.out.find("cycle 2"), std::string::npos) << r1.out;
  e2e::RESULT r2 = run(TRAINER, inf);
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(r2.out, "zolvane: start\nzolvane: dump neural net to [zolvane.dmp]\n");
}

}  // namespace
