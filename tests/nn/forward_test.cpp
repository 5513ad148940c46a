#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <ostream>
#include <string>

#include "base/heldlines.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"
#include "support/child.h"

namespace {

// Sets every committed and tentative weight and bias of a network.
void setall(NET* net, double w, double dw, double b, double db) {
  for (int16_t l = 0; l < net->n; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* nr = net->layer[l]->neuron[j];
      nnfillvector(nr->weight, w);
      nnfillvector(nr->dweight, dw);
      nr->bias = b;
      nr->dbias = db;
    }
}

// The length passes through int16_t, so a list may hold at most 32767 values. List order is kept:
// the first value meets weight 0.
VECTOR* vec(std::initializer_list<double> xs) {
  VECTOR* v = nnnewvector(static_cast<int16_t>(xs.size()));
  int16_t i = 0;
  for (double x : xs) v->value[i++] = x;
  return v;
}

// The sigmoid of one sum: its value, bit for bit, and whether it writes the
// exponential's overflow line.
struct SIGMOIDCASE {
  const char* name;
  double sum;
  double want;
  bool overflow;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages.
void PrintTo(const SIGMOIDCASE& c, std::ostream* os) { *os << c.name; }

// For large sums exp(-sum) is far below the spacing of doubles near 1, so adding 1 gives exactly
// 1.
const SIGMOIDCASE sigmoidcases[] = {
    {"HalfAtZero", 0.0, 0.5, false},
    // Large sums are exactly one and silent.
    {"LargeSumIsExactlyOne", 708.39599609375, 1.0, false},
    {"HugeSumIsOne", 1e300, 1.0, false},
    {"InfiniteSumIsOne", INFINITY, 1.0, false},
    // Below the overflow bound it is the library's exponential.
    {"JustAboveTheOverflowBoundIsLibraryExp", -709.0, 1.0 / (std::exp(709.0) + 1.0), false},
    {"PositiveSumIsLibraryExp", 2.0, 1.0 / (std::exp(-2.0) + 1.0), false},
    {"VeryNegativeSumWritesTheOverflowLine", -709.7822265625, 1.0 / (DBL_MAX + 1.0), true},
};

class Sigmoid : public ::testing::TestWithParam<SIGMOIDCASE> {};

TEST_P(Sigmoid, ValueAndOverflowLine) {
  const SIGMOIDCASE& c = GetParam();
  zt::CAPTURE err(2);
  double out = nnsigmoid(c.sum);
  baseheldflush();
  EXPECT_EQ(err.take(), c.overflow ? "exp: OVERFLOW error\n" : "");
  EXPECT_EQ(out, c.want);
  if (c.overflow) {  // the smallest quotient, not zero
    EXPECT_GT(out, 0.0);
    EXPECT_LT(out, 1e-308);
  }
}

// The case name becomes part of the test name, as in Sums/Sigmoid.ValueAndOverflowLine/HalfAtZero,
// so names must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Sums, Sigmoid, ::testing::ValuesIn(sigmoidcases),
                         [](const auto& info) { return std::string(info.param.name); });

class Forward : public ::testing::Test {
 protected:
  // A fixed random state makes each test independent of the order in which tests run.
  void SetUp() override { nnrandomreset(); }
};

TEST_F(Forward, ZeroSumGivesHalf) {
  const int16_t hidden[] = {3};
  // Two layers of neurons, two inputs and two outputs: layer 0 has the 3 hidden neurons, layer 1
  // the 2 outputs. The inputs have no layer of their own.
  NET* net = nncreate(2, 2, 2, hidden);
  setall(net, 0.0, 0.0, 0.0, 0.0);
  nnforward(net, vec({0.7, -0.2}));
  for (int16_t l = 0; l < 2; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      EXPECT_EQ(net->layer[l]->neuron[j]->sum, 0.0);
      EXPECT_EQ(net->layer[l]->neuron[j]->out, 0.5);
    }
}

// The overflow line comes once per neuron evaluation that meets the rule.
TEST_F(Forward, OverflowLinePerNeuron) {
  NET* net = nncreate(1, 2, 3, nullptr);
  setall(net, 0.0, 0.0, -709.7822265625, 0.0);
  zt::CAPTURE err(2);
  nnforward(net, vec({1.0, 1.0}));
  // Held until a flush point, then written as they arose.
  const std::string before = err.take();
  zt::CAPTURE flushed(2);
  baseheldflush();
  EXPECT_EQ(before, "");
  EXPECT_EQ(flushed.take(), "exp: OVERFLOW error\nexp: OVERFLOW error\nexp: OVERFLOW error\n");
  for (int16_t j = 0; j < 3; j++) {
    double out = net->layer[0]->neuron[j]->out;
    EXPECT_GT(out, 0.0);
    EXPECT_LT(out, 1e-308);
  }
}

TEST_F(Forward, SaturatedHighSumIsOneSilently) {
  NET* net = nncreate(1, 1, 2, nullptr);
  // The sum is split over bias and dbias to show that both are added. 8.39599609375 is a multiple
  // of 1/2048, so the addition is exact.
  setall(net, 0.0, 0.0, 700.0, 8.39599609375);
  zt::CAPTURE err(2);
  nnforward(net, vec({3.0}));
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(net->layer[0]->neuron[0]->sum, 708.39599609375);
  EXPECT_EQ(net->layer[0]->neuron[0]->out, 1.0);
}

// A 2-2-1 network worked through by hand: tentative weights are weight +
// dweight, the sum starts from bias + dbias, and the hidden outputs feed the
// output neuron.
TEST_F(Forward, HandComputedTwoLayerNetwork) {
  const int16_t hidden[] = {2};
  NET* net = nncreate(2, 2, 1, hidden);
  NEURON* h0 = net->layer[0]->neuron[0];
  NEURON* h1 = net->layer[0]->neuron[1];
  NEURON* o = net->layer[1]->neuron[0];
  // Using weight and bias alone would give h0 a sum of 0.125 instead of 1.0625. These binary
  // fractions keep the hidden sums exact.
  h0->weight->value[0] = 0.5;  h0->dweight->value[0] = 0.25;
  h0->weight->value[1] = -1.0; h0->dweight->value[1] = 0.5;
  h0->bias = 0.125;            h0->dbias = -0.0625;
  h1->weight->value[0] = 2.0;  h1->dweight->value[0] = 0.0;
  h1->weight->value[1] = 1.0;  h1->dweight->value[1] = -2.0;
  h1->bias = 0.0;              h1->dbias = 0.0;
  o->weight->value[0] = 1.5;   o->dweight->value[0] = -0.5;
  o->weight->value[1] = -1.0;  o->dweight->value[1] = 0.0;
  o->bias = 0.25;              o->dbias = 0.25;
  // Extra input elements are ignored.
  nnforward(net, vec({2.0, 1.0, 99.0}));
  // h0: 0.0625 + 0.75 * 2 + (-0.5) * 1 = 1.0625; h1: 2 * 2 + (-1) * 1 = 3.
  EXPECT_EQ(h0->sum, 1.0625);
  EXPECT_EQ(h1->sum, 3.0);
  double o0 = 1.0 / (std::exp(-1.0625) + 1.0);
  double o1 = 1.0 / (std::exp(-3.0) + 1.0);
  EXPECT_EQ(h0->out, o0);
  EXPECT_EQ(h1->out, o1);
  // Starts from 0.25 + 0.25 and adds the terms in input order. o0 and o1 are rounded values, so
  // another order could change the last bit and fail the exact comparison.
  double s = 0.5;
  s = 1.0 * o0 + s;
  s = -1.0 * o1 + s;
  EXPECT_EQ(o->sum, s);
  EXPECT_EQ(o->out, 1.0 / (std::exp(-s) + 1.0));
}

TEST_F(Forward, NoHiddenLayerReadsTheInputDirectly) {
  NET* net = nncreate(1, 2, 1, nullptr);
  NEURON* o = net->layer[0]->neuron[0];
  nnforward(net, vec({1.0, -1.0}));
  // Only weight and bias enter the expected sum, so this relies on dweight and dbias being zero in
  // a new network.
  double s = o->bias + 0.0;
  s = o->weight->value[0] * 1.0 + s;
  s = o->weight->value[1] * -1.0 + s;
  EXPECT_EQ(o->sum, s);
}

TEST_F(Forward, RepeatedCallsGiveIdenticalValues) {
  const int16_t hidden[] = {4, 3};
  NET* net = nncreate(3, 2, 2, hidden);
  VECTOR* in = vec({0.3, 0.9});
  nnforward(net, in);
  double a = net->layer[2]->neuron[0]->out, b = net->layer[2]->neuron[1]->sum;
  // A different input overwrites the stored sums and outputs, so the next call must compute them
  // afresh.
  nnforward(net, vec({5.0, -5.0}));
  nnforward(net, in);
  EXPECT_EQ(net->layer[2]->neuron[0]->out, a);
  EXPECT_EQ(net->layer[2]->neuron[1]->sum, b);
}

}  // namespace
