/*
 * Pins down what nncreate leaves in a new network: the drawn weights and biases, the memory layout
 * of each layer, the zeroed fields and the response to bad sizes. Drawn values are checked by
 * replay: a test builds, calls nnrandomreset, then draws the same numbers again in the order the
 * builder used. The bounds wplus and wminus, the random state and nnerrorunwinds are shared
 * globals, so each test must start from known values and put back what it changes. Bad sizes
 * normally end the process, so those cases run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "nn/net.h"
#include "nn/nnerror.h"
#include "nn/random.h"
#include "support/child.h"

namespace {

// Builds with the default bounds from the start of the random sequence and
// puts the bounds back afterwards.
class Construct : public ::testing::Test {
 protected:
  void SetUp() override {
    wplus = 1.5;
    wminus = 0.5;
    nnrandomreset();
  }
  // Runs even when an ASSERT leaves the test early, so bounds changed by one test do not reach the
  // next.
  void TearDown() override {
    wplus = 1.5;
    wminus = 0.5;
  }
};

TEST_F(Construct, TwoInputExampleWeightsAndBiases) {
  const int16_t hidden[] = {2};
  NET* net = nncreate(2, 2, 1, hidden);
  NEURON* n0 = net->layer[0]->neuron[0];
  NEURON* n1 = net->layer[0]->neuron[1];
  // A weight is (wplus - wminus) * r + wminus, here r + 0.5: the first draw 0.577131092280 gives
  // 1.077131092280.
  EXPECT_NEAR(n0->weight->value[0], 1.077131092280, 5e-13);
  EXPECT_NEAR(n0->weight->value[1], 1.123065859697, 5e-13);
  // The third draw over 5000: 0.769736401269 / 5000 = 0.00015394728. The tolerance shrinks by the
  // same factor, 5e-13 / 5000 = 1e-16.
  EXPECT_NEAR(n0->bias, 0.0001539472802537, 1e-16);
  EXPECT_NEAR(n1->weight->value[0], 1.338073820221, 5e-13);
  EXPECT_NEAR(n1->weight->value[1], 0.836399274746, 5e-13);
  EXPECT_NEAR(n1->bias, 0.0001713938642445, 1e-16);
}

// One nncreate consumes, for each layer and neuron, k weight draws then one
// bias draw; the 2-4-3-1 network takes 23 + 8 = 31 values in that order.
TEST_F(Construct, DrawOrderAndCountOf2431) {
  const int16_t hidden[] = {4, 3};
  NET* net = nncreate(3, 2, 1, hidden);
  int16_t a, b, c;
  // Must be read before the reset below, which would wipe out the position nncreate reached.
  nnrandomstate(&a, &b, &c);

  nnrandomreset();
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; i++) {
        double r = nnrandom();
        // Exact equality holds because this repeats the same arithmetic on the same draw; 1.0 is
        // wplus - wminus and 0.5 is wminus.
        EXPECT_EQ(nr->weight->value[i], 1.0 * r + 0.5) << l << "/" << j << "/" << i;
      }
      EXPECT_EQ(nr->bias, nnrandom() / 5000.0) << l << "/" << j;
    }
  }
  int16_t x, y, z;
  nnrandomstate(&x, &y, &z);
  EXPECT_EQ(a, x);
  EXPECT_EQ(b, y);
  EXPECT_EQ(c, z);

  nnrandomreset();
  // The replay above took its loop limits from the network itself; this count is independent: 2*4
  // + 4*3 + 3*1 = 23 weights and 4 + 3 + 1 = 8 biases.
  for (int i = 0; i < 31; i++) nnrandom();
  nnrandomstate(&x, &y, &z);
  EXPECT_EQ(a, x);
  EXPECT_EQ(b, y);
  EXPECT_EQ(c, z);
}

// Shape, per-layer input counts and the contiguous row-major blocks.
TEST_F(Construct, ShapeAndBlockLayout) {
  const int16_t hidden[] = {4, 3};
  NET* net = nncreate(3, 2, 5, hidden);
  ASSERT_EQ(net->n, 3);
  const int16_t sizes[] = {4, 3, 5};
  // Each layer's input count is the size of the layer before it, starting with the 2 network
  // inputs.
  const int16_t inputs[] = {2, 4, 3};
  for (int16_t l = 0; l < 3; l++) {
    LAYER* layer = net->layer[l];
    ASSERT_EQ(layer->n, sizes[l]);
    ASSERT_EQ(layer->k, inputs[l]);
    for (double* block : {layer->weights, layer->dweights, layer->dweightolds, layer->weightgrads})
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      for (VECTOR* v : {nr->weight, nr->dweight, nr->dweightold, nr->weightgrad})
        EXPECT_EQ(v->n, inputs[l]);
      // Pointers are compared, not values: a neuron's vector is a view into its layer's block. In
      // layer 1, with k = 4, neuron 2 starts at element 8.
      EXPECT_EQ(nr->weight->value, layer->weights + j * layer->k);
      EXPECT_EQ(nr->dweight->value, layer->dweights + j * layer->k);
      EXPECT_EQ(nr->dweightold->value, layer->dweightolds + j * layer->k);
      EXPECT_EQ(nr->weightgrad->value, layer->weightgrads + j * layer->k);
    }
  }
}

TEST_F(Construct, EveryOtherFieldStartsAtZero) {
  const int16_t hidden[] = {4, 3};
  NET* net = nncreate(3, 2, 2, hidden);
  for (int16_t l = 0; l < net->n; l++) {
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* nr = net->layer[l]->neuron[j];
      EXPECT_EQ(nr->out, 0.0);
      EXPECT_EQ(nr->sum, 0.0);
      EXPECT_EQ(nr->delta, 0.0);
      EXPECT_EQ(nr->biasgrad, 0.0);
      EXPECT_EQ(nr->dbias, 0.0);
      EXPECT_EQ(nr->dbiasold, 0.0);
      for (int16_t i = 0; i < nr->weight->n; i++) {
        EXPECT_EQ(nr->dweight->value[i], 0.0);
        EXPECT_EQ(nr->dweightold->value[i], 0.0);
        EXPECT_EQ(nr->weightgrad->value[i], 0.0);
        // Draws lie in [0, 1), so weights fall in [0.5, 1.5) and biases below 1 / 5000 = 0.0002.
        EXPECT_GE(nr->weight->value[i], 0.5);
        EXPECT_LT(nr->weight->value[i], 1.5);
      }
      EXPECT_GE(nr->bias, 0.0);
      EXPECT_LT(nr->bias, 0.0002);
    }
  }
}

TEST_F(Construct, NoHiddenLayerReadsNoHiddenSizes) {
  // With one layer, the output layer takes the 3 inputs directly, and the null pointer must never
  // be dereferenced.
  NET* net = nncreate(1, 3, 2, nullptr);
  ASSERT_EQ(net->n, 1);
  EXPECT_EQ(net->layer[0]->n, 2);
  EXPECT_EQ(net->layer[0]->neuron[1]->weight->n, 3);
}

// The output layer draws last, so changing only its size keeps every hidden
// value.
TEST_F(Construct, OutputSizeLeavesHiddenLayersUnchanged) {
  const int16_t hidden[] = {3};
  NET* a = nncreate(2, 2, 1, hidden);
  // Without this reset the second network would continue the sequence and differ everywhere. With
  // it, both give their first 3 * (2 + 1) = 9 draws to the hidden layer.
  nnrandomreset();
  NET* b = nncreate(2, 2, 4, hidden);
  for (int16_t j = 0; j < 3; j++) {
    EXPECT_EQ(a->layer[0]->neuron[j]->bias, b->layer[0]->neuron[j]->bias);
    for (int16_t i = 0; i < 2; i++)
      EXPECT_EQ(a->layer[0]->neuron[j]->weight->value[i], b->layer[0]->neuron[j]->weight->value[i]);
  }
}

TEST_F(Construct, ReversedBoundsGiveWeightsInTheOpenLowerRange) {
  // The span wplus - wminus becomes -2, so r = 0 gives exactly 1.0 and r near 1 approaches -1.0
  // without reaching it: the closed end is now the upper one.
  wplus = -1.0;
  wminus = 1.0;
  NET* net = nncreate(1, 50, 4, nullptr);
  nnrandomreset();
  for (int16_t j = 0; j < 4; j++) {
    NEURON* nr = net->layer[0]->neuron[j];
    for (int16_t i = 0; i < 50; i++) {
      double r = nnrandom();
      EXPECT_EQ(nr->weight->value[i], -2.0 * r + 1.0);
      EXPECT_GT(nr->weight->value[i], -1.0);
      EXPECT_LE(nr->weight->value[i], 1.0);
    }
    // The biases do not depend on the bounds.
    EXPECT_EQ(nr->bias, nnrandom() / 5000.0);
  }
}

TEST_F(Construct, EqualBoundsGiveThatBoundEverywhere) {
  // The span is zero, so the draw drops out and 0 * r + 0.25 is exact.
  wplus = 0.25;
  wminus = 0.25;
  NET* net = nncreate(1, 7, 3, nullptr);
  for (int16_t j = 0; j < 3; j++)
    for (int16_t i = 0; i < 7; i++) EXPECT_EQ(net->layer[0]->neuron[j]->weight->value[i], 0.25);
}

TEST_F(Construct, NewVectorIsZeroAndFillSetsEveryElement) {
  VECTOR* v = nnnewvector(5);
  ASSERT_EQ(v->n, 5);
  for (int16_t i = 0; i < 5; i++) EXPECT_EQ(v->value[i], 0.0);
  // The fill returns the vector it was given, not a copy.
  EXPECT_EQ(nnfillvector(v, -2.5), v);
  for (int16_t i = 0; i < 5; i++) EXPECT_EQ(v->value[i], -2.5);
}

// A size of 0 or below anywhere is a failed allocation: fatal error 0, which
// ends the process with status 10.
struct BADSIZE {
  // Becomes the test's name suffix, so it must be unique and a valid identifier part.
  const char* name;
  std::function<void()> build;
};

class BadSize : public ::testing::TestWithParam<BADSIZE> {};

TEST_P(BadSize, IsMallocError) {
  zt::CHILD c = zt::runchild(GetParam().build);
  EXPECT_EQ(c.status, 10);
  EXPECT_EQ(c.out, "nnerror 0: malloc error\n");
  EXPECT_EQ(c.err, "");
}

// Where the error unwinds (the library), the layers built before the bad
// one are released first: the sanitizer build's leak check sees none.
TEST(BadSizeUnwinds, HalfBuiltNetworkIsReleased) {
  const int16_t sizes[] = {4, 4};
  // Starts at a value that is no error code; 0 would match the malloc error even if nothing were
  // thrown.
  int16_t caught = -1;
  nnerrorunwinds = true;
  try {
    nncreate(3, 2, 0, sizes);
  } catch (const NNFAULT& f) {
    caught = f.code;
  }
  // Left set, a fatal error in a later test would throw instead of ending the process.
  nnerrorunwinds = false;
  EXPECT_EQ(caught, NNERR_MALLOC);
}

// These sit at namespace scope so that the captureless lambdas below can name them.
const int16_t zero[] = {0};
const int16_t minus[] = {-3};
const int16_t four[] = {4, 4};

// Each case spoils one size and keeps the others valid, so the error can be traced to that
// argument. INT16_MIN is included because its negation does not fit in int16_t.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BadSize,
    ::testing::Values(BADSIZE{"NoLayers", [] { nncreate(0, 2, 1, nullptr); }},
                      BADSIZE{"NegativeLayers", [] { nncreate(-1, 2, 1, nullptr); }},
                      BADSIZE{"ZeroInput", [] { nncreate(1, 0, 1, nullptr); }},
                      BADSIZE{"ZeroOutput", [] { nncreate(1, 2, 0, nullptr); }},
                      BADSIZE{"ZeroOutputAfterHidden", [] { nncreate(3, 2, 0, four); }},
                      BADSIZE{"ZeroHidden", [] { nncreate(2, 2, 1, zero); }},
                      BADSIZE{"NegativeInput", [] { nncreate(2, -5, 1, four); }},
                      BADSIZE{"NegativeHidden", [] { nncreate(2, 2, 1, minus); }},
                      BADSIZE{"MostNegative", [] { nncreate(1, INT16_MIN, 1, nullptr); }},
                      BADSIZE{"ZeroVector", [] { nnnewvector(0); }},
                      BADSIZE{"NegativeVector", [] { nnnewvector(-7); }},
                      BADSIZE{"ZeroLayer", [] { nnnewlayer(0, 3); }},
                      BADSIZE{"LayerWithoutInputs", [] { nnnewlayer(3, 0); }}),
    [](const ::testing::TestParamInfo<BADSIZE>& info) { return std::string(info.param.name); });

}  // namespace
