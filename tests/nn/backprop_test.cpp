#include <gtest/gtest.h>

#include <cmath>

#include "nn/backprop.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"

namespace {

VECTOR* vec(std::initializer_list<double> xs) {
  VECTOR* v = nnnewvector(static_cast<int16_t>(xs.size()));
  int16_t i = 0;
  for (double x : xs) v->value[i++] = x;
  return v;
}

class Backprop : public ::testing::Test {
 protected:
  void SetUp() override { nnrandomreset(); }
};

// One output neuron: delta = (out * diff) * (1 - out), the gradients are
// delta and delta * x, and the result is diff^2. The extra target element is
// not read.
TEST_F(Backprop, OutputLayerOnePattern) {
  NET* net = nncreate(1, 2, 1, nullptr);
  NEURON* o = net->layer[0]->neuron[0];
  VECTOR* in = vec({0.5, -2.0});
  VECTOR* t = vec({1.0, 1000.0});
  nnclear(net);
  nnforward(net, in);
  double sumsq = nnbackprop(net, in, t);
  double diff = 1.0 - o->out;
  double delta = (o->out * diff) * (1.0 - o->out);
  EXPECT_EQ(o->delta, delta);
  EXPECT_EQ(o->biasgrad, delta);
  EXPECT_EQ(o->weightgrad->value[0], delta * 0.5);
  EXPECT_EQ(o->weightgrad->value[1], delta * -2.0);
  EXPECT_EQ(sumsq, diff * diff);
  EXPECT_GT(delta, 0.0);  // the target is above the output: uphill in out
}

// A hidden neuron's delta collects (w + dw) * delta of the layer above, one
// fused multiply-add per step in ascending order, times out * (1 - out); its
// gradients use the inputs.
TEST_F(Backprop, HiddenLayerUsesTentativeWeightsAbove) {
  const int16_t hidden[] = {2};
  NET* net = nncreate(2, 2, 2, hidden);
  for (int16_t m = 0; m < 2; m++) {
    NEURON* up = net->layer[1]->neuron[m];
    up->dweight->value[0] = 0.25 * (m + 1);
    up->dweight->value[1] = -0.5;
  }
  VECTOR* in = vec({1.0, 0.5});
  VECTOR* t = vec({0.0, 1.0});
  nnclear(net);
  nnforward(net, in);
  double sumsq = nnbackprop(net, in, t);
  NEURON* o0 = net->layer[1]->neuron[0];
  NEURON* o1 = net->layer[1]->neuron[1];
  double d0 = 0.0 - o0->out, d1 = 1.0 - o1->out;
  EXPECT_EQ(sumsq, std::fma(d1, d1, std::fma(d0, d0, 0.0)));
  for (int16_t j = 0; j < 2; j++) {
    NEURON* h = net->layer[0]->neuron[j];
    double acc = 0.0;
    acc = std::fma(o0->weight->value[j] + o0->dweight->value[j], o0->delta, acc);
    acc = std::fma(o1->weight->value[j] + o1->dweight->value[j], o1->delta, acc);
    double delta = (h->out * (1.0 - h->out)) * acc;
    EXPECT_EQ(h->delta, delta) << j;
    EXPECT_EQ(h->weightgrad->value[0], delta * 1.0) << j;
    EXPECT_EQ(h->weightgrad->value[1], delta * 0.5) << j;
    // The output layer's gradients use the hidden outputs as inputs.
    EXPECT_EQ(o1->weightgrad->value[j], o1->delta * h->out) << j;
  }
}

TEST_F(Backprop, SaturatedOutputHasZeroDelta) {
  const int16_t hidden[] = {1};
  NET* net = nncreate(2, 1, 2, hidden);
  net->layer[1]->neuron[0]->bias = 800.0;  // out exactly 1.0
  VECTOR* in = vec({0.0});
  VECTOR* t = vec({0.0, 1.0});
  nnclear(net);
  nnforward(net, in);
  // The forward pass never gives exactly 0.0 (at most 1 / (DBL_MAX + 1)).
  net->layer[1]->neuron[1]->out = 0.0;
  ASSERT_EQ(net->layer[1]->neuron[0]->out, 1.0);
  ASSERT_EQ(net->layer[1]->neuron[1]->out, 0.0);
  EXPECT_EQ(nnbackprop(net, in, t), 2.0);
  EXPECT_EQ(net->layer[1]->neuron[0]->delta, 0.0);
  EXPECT_EQ(net->layer[1]->neuron[1]->delta, 0.0);
  EXPECT_EQ(net->layer[0]->neuron[0]->delta, 0.0);
}

TEST_F(Backprop, ZeroOutgoingWeightsGiveZeroHiddenDelta) {
  const int16_t hidden[] = {2};
  NET* net = nncreate(2, 2, 2, hidden);
  for (int16_t m = 0; m < 2; m++) {
    NEURON* up = net->layer[1]->neuron[m];
    up->weight->value[1] = 0.75;
    up->dweight->value[1] = -0.75;
  }
  VECTOR* in = vec({1.0, 1.0});
  nnclear(net);
  nnforward(net, in);
  nnbackprop(net, in, vec({0.0, 0.0}));
  EXPECT_NE(net->layer[0]->neuron[0]->delta, 0.0);
  EXPECT_EQ(net->layer[0]->neuron[1]->delta, 0.0);
}

// Accumulation over patterns, then nnclear empties every accumulator.
TEST_F(Backprop, AccumulatesAcrossPatternsAndClears) {
  const int16_t hidden[] = {3};
  NET* net = nncreate(2, 2, 1, hidden);
  VECTOR* a = vec({1.0, 0.0});
  VECTOR* b = vec({0.0, 1.0});
  VECTOR* t = vec({0.0});
  nnclear(net);
  nnforward(net, a);
  nnbackprop(net, a, t);
  double da = net->layer[0]->neuron[2]->delta;
  nnforward(net, b);
  nnbackprop(net, b, t);
  double db = net->layer[0]->neuron[2]->delta;
  NEURON* h = net->layer[0]->neuron[2];
  EXPECT_EQ(h->biasgrad, (0.0 + da) + db);
  EXPECT_EQ(h->weightgrad->value[0], (0.0 + da * 1.0) + db * 0.0);
  EXPECT_EQ(h->weightgrad->value[1], (0.0 + da * 0.0) + db * 1.0);
  nnclear(net);
  for (int16_t l = 0; l < net->n; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* nr = net->layer[l]->neuron[j];
      EXPECT_EQ(nr->biasgrad, 0.0);
      for (int16_t i = 0; i < nr->weightgrad->n; i++) EXPECT_EQ(nr->weightgrad->value[i], 0.0);
    }
}

}  // namespace
