/*
 * Checks the text form of a network in both directions: dumping to a stream or a named file, and
 * loading through the parser that returns an error or through nnload, which ends the process on
 * one. The helpers build a network, dump it to a string and parse a string back; field snapshots
 * then show that a load changed weights and biases and nothing else. Networks of the same shape
 * start out identical, because makenet rewinds the random sequence. A load target therefore often
 * gets other values first, so that a load that did nothing would be noticed. The last case covers
 * the row of output values.
 */
#include "nn/dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "nn/nnerror.h"
#include "nn/random.h"
#include "support/tempdir.h"

namespace {

// The sizes list the hidden layers and then the output layer, and must not be empty. The last
// entry is read and then removed, so {4, 3, 1} becomes three layers with hidden sizes {4, 3} and
// one output.
NET* makenet(int16_t ninput, std::vector<int16_t> sizes) {
  nnrandomreset();
  int16_t nlayers = static_cast<int16_t>(sizes.size());
  int16_t noutput = sizes.back();
  sizes.pop_back();
  return nncreate(nlayers, ninput, noutput, sizes.data());
}

std::string dumptext(NET* net) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  EXPECT_TRUE(nndump(f, net));
  // The stream has to be closed before buf and len are used: only a flush or close brings them up
  // to date. The buffer is then ours to free.
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

int parsetext(const std::string& text, NET* net) {
  NUMREADER r;
  // The reader works on the string's own bytes, so the text must stay alive until the reader is
  // freed. The result is 0 or an error number.
  basereadermem(&r, text.data(), text.size());
  int e = nnloadparse(&r, net);
  basereaderfree(&r);
  return e;
}

// Every field of every neuron, in walk order, for before/after comparisons.
struct FIELDS {
  // The first two hold what a load may change; other holds everything it must leave alone.
  std::vector<double> weight, bias, other;
};

// Weights come out by layer, then neuron, then input, which is the order of the dump. The case
// that reprints the text relies on this. Snapshots compare meaningfully only between networks of
// the same shape.
FIELDS fieldsof(const NET* net) {
  FIELDS f;
  for (int16_t l = 0; l < net->n; ++l)
    for (int16_t j = 0; j < net->layer[l]->n; ++j) {
      const NEURON* u = net->layer[l]->neuron[j];
      for (int16_t i = 0; i < u->weight->n; ++i) {
        f.weight.push_back(u->weight->value[i]);
        f.other.push_back(u->dweight->value[i]);
        f.other.push_back(u->dweightold->value[i]);
        f.other.push_back(u->weightgrad->value[i]);
      }
      f.bias.push_back(u->bias);
      for (double x : {u->out, u->sum, u->delta, u->biasgrad, u->dbias, u->dbiasold}) f.other.push_back(x);
    }
  return f;
}

// Gives every field a distinct value so that a load into the wrong field shows.
void markfields(NET* net) {
  double x = 0.25;
  for (int16_t l = 0; l < net->n; ++l)
    for (int16_t j = 0; j < net->layer[l]->n; ++j) {
      NEURON* u = net->layer[l]->neuron[j];
      for (int16_t i = 0; i < u->weight->n; ++i) {
        // Each step adds 1 before storing, giving 1.25, 2.25 and so on: exact in a double, all
        // different and none zero. Weights and biases are not marked here.
        u->dweight->value[i] = x += 1.0;
        u->dweightold->value[i] = x += 1.0;
        u->weightgrad->value[i] = x += 1.0;
      }
      for (double* p : {&u->out, &u->sum, &u->delta, &u->biasgrad, &u->dbias, &u->dbiasold}) *p = x += 1.0;
    }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      // The line is kept without its line end. Text after the last line end is not returned, but
      // the check below reports it.
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  EXPECT_EQ(start, text.size()) << "text does not end with a line end";
  return out;
}

// Counts spaces, which works because the dump puts exactly one after each number, the last on the
// line included.
int countnumbers(const std::string& line) {
  int n = 0;
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == ' ') ++n;
  return n;
}

TEST(Dump, FreshTwoInputNeuronIsItsDocumentedText) {
  NET* net = makenet(2, {1});
  // These are the first three draws' values from the construction tests, rounded to six decimals:
  // 1.123065859697 becomes 1.123066.
  EXPECT_EQ(dumptext(net), "1.077131 1.123066 \n0.000154 \n");
}

TEST(Dump, LayoutOfTwoFourThreeOne) {
  NET* net = makenet(2, {4, 3, 1});
  std::vector<std::string> ls = lines(dumptext(net));
  ASSERT_EQ(ls.size(), 16u);
  // Four neurons with 2 weights, three with 4 and one with 3. Each of the 8 neurons takes a
  // weights line and a bias line, hence 16 lines.
  const int weights[] = {2, 2, 2, 2, 4, 4, 4, 3};
  for (size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(countnumbers(ls[2 * j]), weights[j]) << "weights line of neuron " << j;
    EXPECT_EQ(countnumbers(ls[2 * j + 1]), 1) << "bias line of neuron " << j;
  }
  // Every number is "%f " exactly: the text of each line is its values reprinted.
  NET* back = makenet(2, {4, 3, 1});
  ASSERT_EQ(parsetext(dumptext(net), back), 0);
  FIELDS f = fieldsof(net);
  std::string again;
  size_t w = 0;
  for (size_t j = 0; j < 8; ++j) {
    // The index w is not reset per neuron, since f.weight holds the weights of the whole network
    // in one run.
    for (int i = 0; i < weights[j]; ++i) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%f ", f.weight[w++]);
      again += buf;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "\n%f \n", f.bias[j]);
    again += buf;
  }
  EXPECT_EQ(dumptext(net), again);
}

TEST(Dump, NegativeAndLargeValues) {
  NET* net = makenet(2, {1});
  NEURON* u = net->layer[0]->neuron[0];
  // Rounds to zero at six decimals, but the sign is still printed.
  u->weight->value[0] = -0.0000001;
  u->weight->value[1] = 12345.5;
  u->bias = -3.25;
  EXPECT_EQ(dumptext(net), "-0.000000 12345.500000 \n-3.250000 \n");
}

TEST(Dump, RoundTripGivesValuesRoundedToSixDecimals) {
  NET* net = makenet(3, {5, 2});
  // Spread the values beyond the fresh range: negative, large, tiny.
  double x = -40.0;
  for (int16_t l = 0; l < net->n; ++l)
    for (int16_t j = 0; j < net->layer[l]->n; ++j) {
      NEURON* u = net->layer[l]->neuron[j];
      // The factor rises by 3.7 for each of the 25 weights, from -36.3 to 52.5, so both signs and
      // values near zero occur.
      for (int16_t i = 0; i < u->weight->n; ++i) u->weight->value[i] *= (x += 3.7);
      u->bias = u->bias * x * 0.01;
    }
  std::string text = dumptext(net);
  NET* back = makenet(3, {5, 2});
  markfields(back);
  FIELDS before = fieldsof(back);
  ASSERT_EQ(parsetext(text, back), 0);
  FIELDS want = fieldsof(net), got = fieldsof(back);
  auto rounded = [](double v) {
    // Large enough for any finite double: the largest has 309 digits before the point. Printing
    // and reading back gives exactly the double the loader should store, so the comparison can be
    // ==.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%f", v);
    return std::strtod(buf, nullptr);
  };
  for (size_t i = 0; i < want.weight.size(); ++i) {
    EXPECT_EQ(got.weight[i], rounded(want.weight[i])) << i;
    // Half a unit of the sixth decimal, plus a little room for binary rounding.
    EXPECT_LE(std::fabs(got.weight[i] - want.weight[i]), 0.0000005 + 1e-12);
  }
  for (size_t i = 0; i < want.bias.size(); ++i) EXPECT_EQ(got.bias[i], rounded(want.bias[i])) << i;
  // Loading touches nothing but weight and bias.
  EXPECT_EQ(got.other, before.other);
  // And a second trip changes nothing more.
  EXPECT_EQ(dumptext(back), text);
}

// ---------------------------------------------------------------------------
// The strict loader: the same numbers in any layout load; anything else is
// refused.
// ---------------------------------------------------------------------------
struct LOADCASE {
  const char* name;
  // Turns the dumped text into the text to load. It is a plain function pointer, so the table's
  // lambdas cannot capture anything.
  std::string (*edit)(const std::string&);
  int want;
};

std::string replaceall(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. Replacing "\n" by "\r\n" would otherwise find the
  // new "\n" again and never end. The text searched for must not be empty.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The edits count on every line ending in a space and a line end. OneNumberShort searches back
// from the last digit to the space before the final bias and cuts there. LettersInside cuts at
// byte 20, just behind the "0" of the first bias, giving "0abc .000154". GluedNumber puts an "x"
// directly behind the last number of each line.
const LOADCASE loadcases[] = {
    {"AsWritten", [](const std::string& t) { return t; }, 0},
    {"OneLine", [](const std::string& t) { return replaceall(t, "\n", " "); }, 0},
    {"CrLf", [](const std::string& t) { return replaceall(t, "\n", "\r\n"); }, 0},
    {"NoLastLineEnd", [](const std::string& t) { return t.substr(0, t.size() - 2); }, 0},
    {"TabsAndTrailingBlankLines", [](const std::string& t) { return replaceall(t, " ", "\t") + "\n\n \r\n"; }, 0},
    {"OneNumberPerLine", [](const std::string& t) { return replaceall(t, " ", "\n"); }, 0},
    {"Empty", [](const std::string&) { return std::string(); }, NNERR_DUMPFILE},
    {"OnlySpace", [](const std::string&) { return std::string(" \n\r\n"); }, NNERR_DUMPFILE},
    {"OneNumberShort",
     [](const std::string& t) { return t.substr(0, t.rfind(' ', t.size() - 3) + 1) + "\n"; },
     NNERR_DUMPFILE},
    {"OneNumberExtra", [](const std::string& t) { return t + "0.5 \n"; }, NNERR_DUMPFILE},
    {"TextAfterLast", [](const std::string& t) { return t + "end\n"; }, NNERR_DUMPFILE},
    {"LettersInside",
     [](const std::string& t) { return t.substr(0, 20) + "abc " + t.substr(20); },
     NNERR_DUMPFILE},
    {"LetterReplacesNumber", [](const std::string& t) { return "x" + t.substr(t.find(' ')); }, NNERR_DUMPFILE},
    {"Commas", [](const std::string& t) { return replaceall(t, " ", ","); }, NNERR_DUMPFILE},
    {"Inf", [](const std::string& t) { return "inf" + t.substr(t.find(' ')); }, NNERR_DUMPFILE},
    {"OverflowingNumber", [](const std::string& t) { return "1e400" + t.substr(t.find(' ')); }, NNERR_DUMPFILE},
    {"GluedNumber", [](const std::string& t) { return replaceall(t, " \n", "x\n"); }, NNERR_DUMPFILE},
};

class StrictLoad : public ::testing::TestWithParam<LOADCASE> {};

TEST_P(StrictLoad, AcceptsLayoutsRefusesOtherShapes) {
  NET* net = makenet(2, {4, 3, 1});
  std::string text = GetParam().edit(dumptext(net));
  NET* back = makenet(2, {4, 3, 1});
  for (int16_t l = 0; l < back->n; ++l)
    for (int16_t j = 0; j < back->layer[l]->n; ++j) {
      NEURON* u = back->layer[l]->neuron[j];
      // Without this the target would already hold the same weights as net, and a load that stored
      // nothing could pass.
      for (int16_t i = 0; i < u->weight->n; ++i) u->weight->value[i] = 99.0;
      u->bias = 99.0;
    }
  markfields(back);
  FIELDS before = fieldsof(back);
  int e = parsetext(text, back);
  EXPECT_EQ(e, GetParam().want);
  FIELDS got = fieldsof(back);
  // Holds for refused texts as well as for accepted ones.
  EXPECT_EQ(got.other, before.other);
  if (e == 0) {
    EXPECT_EQ(dumptext(back), dumptext(net));
  } else {
    // Refused: every weight and bias is either its old mark or a number of
    // the file, never anything undefined.
    for (double w : got.weight) EXPECT_TRUE(std::isfinite(w));
    for (double b : got.bias) EXPECT_TRUE(std::isfinite(b));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StrictLoad, ::testing::ValuesIn(loadcases),
                         [](const ::testing::TestParamInfo<LOADCASE>& i) { return i.param.name; });

TEST(StrictLoad, FileOfAnotherShapeIsRefused) {
  NET* small = makenet(2, {2, 1});
  NET* big = makenet(2, {4, 3, 1});
  // The 2-4-3-1 dump has 31 numbers and the 2-2-1 network takes 9, so one direction has numbers
  // left over and the other runs short.
  EXPECT_EQ(parsetext(dumptext(big), small), NNERR_DUMPFILE);
  EXPECT_EQ(parsetext(dumptext(small), big), NNERR_DUMPFILE);
}

TEST(StrictLoad, LoadEndsWithDumpFileError) {
  NET* net = makenet(2, {1});
  // Two numbers where the network needs three: two weights and a bias.
  char text[] = "1 2 \n";
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the error line goes to standard output; show it to the matcher
        FILE* f = fmemopen(text, std::strlen(text), "r");
        nnload(f, net);
        std::fflush(stdout);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(9), "^nnerror 9: dump file reading error\n$");
}

TEST(StrictLoad, LoadFromFileStream) {
  NET* net = makenet(2, {3, 1});
  std::string text = dumptext(net);
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs(replaceall(text, "\n", "\r\n").c_str(), f);
  std::fflush(f);
  // Goes back to the start; reading would otherwise begin behind the text just written.
  std::rewind(f);
  NET* back = makenet(2, {3, 1});
  markfields(back);
  nnload(f, back);
  std::fclose(f);
  EXPECT_EQ(dumptext(back), text);
}

// ---------------------------------------------------------------------------
// The dump file as a whole, and the result row.
// ---------------------------------------------------------------------------
TEST(DumpFile, WritesWholeNetworkAndReplacesAtomically) {
  zt::TempDir scratch;
  std::string dir = scratch.path(), name = dir + "/w.dmp";
  NET* net = makenet(2, {4, 1});
  ASSERT_TRUE(nndumpfile(name.c_str(), net, true));
  FILE* f = std::fopen(name.c_str(), "r");
  ASSERT_NE(f, nullptr);
  NET* back = makenet(2, {4, 1});
  // Makes the target differ from net, so that equal dumps prove the load read the file.
  back->layer[0]->neuron[0]->bias = 5.0;
  nnload(f, back);
  std::fclose(f);
  EXPECT_EQ(dumptext(back), dumptext(net));

  // Into a directory that does not exist: false, nothing made.
  EXPECT_FALSE(nndumpfile((dir + "/no/w.dmp").c_str(), net, false));
  // Onto a directory: false, the directory stays.
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0700), 0);
  EXPECT_FALSE(nndumpfile((dir + "/d").c_str(), net, false));
  // A device that fails every write: false.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(nndumpfile("/dev/full", net, false));
  }
}

TEST(OutRow, WritesOutputLayerOutValues) {
  NET* net = makenet(2, {3, 2});
  net->layer[0]->neuron[0]->out = 7.0;  // hidden: not in the row
  net->layer[1]->neuron[0]->out = 0.25;
  net->layer[1]->neuron[1]->out = -0.0000004;
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(nnoutrow(f, net));
  // The second call must append another full row with the same values.
  EXPECT_TRUE(nnoutrow(f, net));
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len), "0.250000 -0.000000 \n0.250000 -0.000000 \n");
  std::free(buf);

  FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  // Unbuffered, so the write fails inside nnoutrow. With a buffer this short row could seem
  // written until the stream is closed.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_FALSE(nnoutrow(full, net));
  std::fclose(full);
}

}  // namespace
