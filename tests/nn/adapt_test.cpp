#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "nn/adapt.h"
#include "nn/backprop.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"
#include "nn/train.h"
#include "support/child.h"

namespace {

// One output neuron with two inputs whose per-weight values the cases set.
NET* oneneuron(double g0, double g1, double dw0, double dw1) {
  NET* net = nncreate(1, 2, 1, nullptr);
  NEURON* nr = net->layer[0]->neuron[0];
  nr->weightgrad->value[0] = g0;
  nr->weightgrad->value[1] = g1;
  nr->dweight->value[0] = dw0;
  nr->dweight->value[1] = dw1;
  // The biases never enter nnadapt's sums: values that would dominate them.
  nr->biasgrad = 1e6;
  nr->dbias = -1e6;
  return net;
}

struct ADAPTCASE {
  const char* name;
  double g[2];       // summed weight gradients
  double dw[2];      // trial change just tested
  double eta;        // eta before
  double wanteta;
  double wantratio;  // alpharatio after
  double wantalpha;
};

class Adapt : public ::testing::TestWithParam<ADAPTCASE> {};

TEST_P(Adapt, Coefficients) {
  const ADAPTCASE& c = GetParam();
  nnrandomreset();
  NET* net = oneneuron(c.g[0], c.g[1], c.dw[0], c.dw[1]);
  coef = {c.eta, 0.9, 0.5};
  nnadapt(net);
  EXPECT_DOUBLE_EQ(coef.eta, c.wanteta);
  EXPECT_DOUBLE_EQ(coef.alpharatio, c.wantratio);
  EXPECT_DOUBLE_EQ(coef.alpha, c.wantalpha);
}

// gnorm = |g|, dnorm = |dw| (each floored at 0.0001), cosine = g.dw / (gnorm
// dnorm); eta *= 0.5 cosine + 1 (floored), alpharatio = 0.1 gnorm / dnorm,
// alpha = eta alpharatio. Worked by hand with g = (3, 4), |g| = 5.
INSTANTIATE_TEST_SUITE_P(
    HandComputed, Adapt,
    ::testing::Values(
        // Zero trial change: cosine 0, eta kept, ratio 0.5 / 0.0001 = 1000 gnorm.
        ADAPTCASE{"FirstEpochZeroChange", {3, 4}, {0, 0}, 0.5, 0.5, 5000.0, 2500.0},
        ADAPTCASE{"SameDirectionGrowsEta", {3, 4}, {0.3, 0.4}, 0.5, 0.75, 1.0, 0.75},
        ADAPTCASE{"OppositeShrinksEta", {3, 4}, {-0.3, -0.4}, 0.5, 0.25, 1.0, 0.25},
        ADAPTCASE{"OrthogonalKeepsEta", {3, 4}, {4, -3}, 0.5, 0.5, 0.1, 0.05},
        // gnorm 1e-5 counts as 0.0001: cosine 3e-6 / (0.0001 * 0.5) = 0.06.
        ADAPTCASE{"TinyGradientFloored", {1e-5, 0}, {0.3, 0.4}, 0.5, 0.515, 2e-5, 0.515 * 2e-5},
        ADAPTCASE{"EtaFloor", {3, 4}, {-0.3, -0.4}, 0.0001, 0.0001, 1.0, 0.0001},
        // A NaN sum floors gnorm, and the NaN eta, to 0.0001.
        ADAPTCASE{"NaNGradient", {NAN, 0}, {0.3, 0.4}, 0.5, 0.0001, 2e-5, 0.0001 * 2e-5}),
    [](const ::testing::TestParamInfo<ADAPTCASE>& info) { return std::string(info.param.name); });

struct REJECTCASE {
  const char* name;
  double eta, ratio;
  double wanteta, wantalpha;
};

class Reject : public ::testing::TestWithParam<REJECTCASE> {};

TEST_P(Reject, HalvesEtaDownToTheFloor) {
  const REJECTCASE& c = GetParam();
  coef = {c.eta, 123.0, c.ratio};
  nnreject();
  EXPECT_EQ(coef.eta, c.wanteta);
  EXPECT_EQ(coef.alpha, c.wantalpha);
  EXPECT_EQ(coef.alpharatio, c.ratio);
}

INSTANTIATE_TEST_SUITE_P(
    HandComputed, Reject,
    ::testing::Values(REJECTCASE{"Halved", 0.5, 0.5, 0.25, 0.125},
                      REJECTCASE{"HalfBelowFloor", 0.00015, 2.0, 0.0001, 0.0002},
                      REJECTCASE{"AtFloor", 0.0001, 4.0, 0.0001, 0.0004},
                      REJECTCASE{"NaNEta", NAN, 1.0, 0.0001, 0.0001}),
    [](const ::testing::TestParamInfo<REJECTCASE>& info) { return std::string(info.param.name); });

// A neuron with every per-weight value set: w = (1, 2), dw = (0.5, -0.25),
// dwo = (9, 9), g = (3, 4) summed over 2 patterns; bias 0.125, dbias 0.25,
// dbiasold 7, biasgrad 2; eta 0.5, alpha 0.25.
NEURON* updatecase(NET** out) {
  nnrandomreset();
  NET* net = nncreate(1, 2, 1, nullptr);
  NEURON* nr = net->layer[0]->neuron[0];
  nr->weight->value[0] = 1.0;
  nr->weight->value[1] = 2.0;
  nr->dweight->value[0] = 0.5;
  nr->dweight->value[1] = -0.25;
  nr->dweightold->value[0] = 9.0;
  nr->dweightold->value[1] = 9.0;
  nr->weightgrad->value[0] = 3.0;
  nr->weightgrad->value[1] = 4.0;
  nr->bias = 0.125;
  nr->dbias = 0.25;
  nr->dbiasold = 7.0;
  nr->biasgrad = 2.0;
  coef = {0.5, 0.25, 0.5};
  *out = net;
  return nr;
}

TEST(Update, CommitFoldsTheChangeIn) {
  NET* net;
  NEURON* nr = updatecase(&net);
  nnupdate(net, 2, 1);
  EXPECT_EQ(nr->weightgrad->value[0], 1.5);
  EXPECT_EQ(nr->weightgrad->value[1], 2.0);
  EXPECT_EQ(nr->biasgrad, 1.0);
  EXPECT_EQ(nr->weight->value[0], 1.5);
  EXPECT_EQ(nr->weight->value[1], 1.75);
  EXPECT_EQ(nr->dweightold->value[0], 0.5);
  EXPECT_EQ(nr->dweightold->value[1], -0.25);
  EXPECT_EQ(nr->dweight->value[0], 0.875);   // 1.5 * 0.5 + 0.5 * 0.25
  EXPECT_EQ(nr->dweight->value[1], 0.9375);  // 2 * 0.5 - 0.25 * 0.25
  EXPECT_EQ(nr->bias, 0.375);
  EXPECT_EQ(nr->dbiasold, 0.25);
  EXPECT_EQ(nr->dbias, 0.5625);  // 1 * 0.5 + 0.25 * 0.25
}

TEST(Update, NoCommitLeavesCommittedValuesExactly) {
  NET* net;
  NEURON* nr = updatecase(&net);
  nnupdate(net, 2, 0);
  EXPECT_EQ(nr->weight->value[0], 1.0);
  EXPECT_EQ(nr->weight->value[1], 2.0);
  EXPECT_EQ(nr->dweightold->value[0], 9.0);
  EXPECT_EQ(nr->dweightold->value[1], 9.0);
  EXPECT_EQ(nr->bias, 0.125);
  EXPECT_EQ(nr->dbiasold, 7.0);
  EXPECT_EQ(nr->dweight->value[0], 3.0);   // 1.5 * 0.5 + 9 * 0.25
  EXPECT_EQ(nr->dweight->value[1], 3.25);  // 2 * 0.5 + 9 * 0.25
  EXPECT_EQ(nr->dbias, 2.25);              // 1 * 0.5 + 7 * 0.25
}

// The documented first accepted epoch of a fresh network: eta unchanged,
// alpharatio about 1000 gnorm, nothing added to the weights, and the new
// trial change exactly eta times the averaged gradient.
TEST(Update, FirstAcceptedEpochOfAFreshNetwork) {
  nnrandomreset();
  const int16_t hidden[] = {3};
  NET* net = nncreate(2, 2, 1, hidden);
  NET* copy = nullptr;
  nnrandomreset();
  copy = nncreate(2, 2, 1, hidden);
  VECTOR* in[4];
  VECTOR* t[4];
  for (int p = 0; p < 4; p++) {
    in[p] = nnnewvector(2);
    t[p] = nnnewvector(1);
    in[p]->value[0] = p & 1;
    in[p]->value[1] = (p >> 1) & 1;
    t[p]->value[0] = (p == 1 || p == 2) ? 1.0 : 0.0;
  }
  coef = {0.5, 0.9, 0.5};
  double err = nnepoch(net, in, t, 4, 3.37e38);
  // The epoch's error is the mean over patterns and outputs of the squares.
  double sum = nnepochref(copy, in, t, 4);
  EXPECT_EQ(err, (sum / 4.0) / 1.0);
  double g2 = 0.0;
  for (int16_t l = copy->n - 1; l >= 0; l--)
    for (int16_t j = 0; j < copy->layer[l]->n; j++) {
      VECTOR* g = copy->layer[l]->neuron[j]->weightgrad;
      for (int16_t i = 0; i < g->n; i++) g2 = std::fma(g->value[i], g->value[i], g2);
    }
  EXPECT_EQ(coef.eta, 0.5);
  EXPECT_NEAR(coef.alpharatio, 1000.0 * std::sqrt(g2), 1e-9 * coef.alpharatio);
  EXPECT_EQ(coef.alpha, 0.5 * coef.alpharatio);
  for (int16_t l = 0; l < net->n; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* a = net->layer[l]->neuron[j];
      NEURON* b = copy->layer[l]->neuron[j];
      EXPECT_EQ(a->bias, b->bias);
      EXPECT_EQ(a->dbias, 0.5 * (b->biasgrad / 4.0));
      for (int16_t i = 0; i < a->weight->n; i++) {
        EXPECT_EQ(a->weight->value[i], b->weight->value[i]);
        EXPECT_EQ(a->dweight->value[i], 0.5 * (b->weightgrad->value[i] / 4.0));
        EXPECT_NE(a->dweight->value[i], 0.0);
      }
    }
}

// An epoch whose error exceeds the carried one by more than torerr is
// rejected: eta halved, committed values untouched, the carried error kept.
TEST(Update, RejectedEpochKeepsWeightsAndError) {
  nnrandomreset();
  NET* net = nncreate(1, 2, 1, nullptr);
  nnrandomreset();
  NET* copy = nncreate(1, 2, 1, nullptr);
  VECTOR* in[1] = {nnnewvector(2)};
  VECTOR* t[1] = {nnnewvector(1)};
  in[0]->value[0] = 1.0;
  coef = {0.5, 0.9, 0.5};
  double err = nnepoch(net, in, t, 1, 0.0);  // its error is far above 0 + 0.001
  EXPECT_EQ(err, 0.0);
  EXPECT_EQ(coef.eta, 0.25);
  EXPECT_EQ(coef.alpha, 0.25 * 0.5);
  NEURON* a = net->layer[0]->neuron[0];
  NEURON* b = copy->layer[0]->neuron[0];
  EXPECT_EQ(a->bias, b->bias);
  EXPECT_EQ(a->dbiasold, 0.0);
  for (int16_t i = 0; i < 2; i++) {
    EXPECT_EQ(a->weight->value[i], b->weight->value[i]);
    EXPECT_EQ(a->dweightold->value[i], 0.0);
  }
  EXPECT_LT(a->dweight->value[0], 0.0);  // target 0: the trial change points down
}

// A commit that would leave a weight or bias non-finite, or a trial change
// that is not a number, ends the run with fatal error 11.
struct DIVERGECASE {
  const char* name;
  int commit;
  double w, dw, g, bias, dbias;
  int wantstatus;  // 99: nnupdate returned
};

class Diverge : public ::testing::TestWithParam<DIVERGECASE> {};

TEST_P(Diverge, Status) {
  const DIVERGECASE& c = GetParam();
  zt::CHILD r = zt::runchild([&c] {
    nnrandomreset();
    NET* net = nncreate(1, 1, 1, nullptr);
    NEURON* nr = net->layer[0]->neuron[0];
    nr->weight->value[0] = c.w;
    nr->dweight->value[0] = c.dw;
    nr->weightgrad->value[0] = c.g;
    nr->bias = c.bias;
    nr->dbias = c.dbias;
    coef = {0.5, 0.9, 0.5};
    nnupdate(net, 1, c.commit);
  });
  EXPECT_EQ(r.status, c.wantstatus);
  EXPECT_EQ(r.out, c.wantstatus == 11 ? "nnerror 11: training diverged\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Diverge,
    ::testing::Values(DIVERGECASE{"WeightOverflows", 1, 1e308, 1e308, 0.0, 0.0, 0.0, 11},
                      DIVERGECASE{"BiasOverflows", 1, 0.0, 0.0, 0.0, -1e308, -1e308, 11},
                      DIVERGECASE{"InfiniteChangeCommitted", 1, 1.0, INFINITY, 0.0, 0.0, 0.0, 11},
                      DIVERGECASE{"NaNTrialChange", 0, 1.0, 0.0, NAN, 0.0, 0.0, 11},
                      DIVERGECASE{"HugeButFiniteCommit", 1, 1e308, -1e308, 0.0, 1e308, 7e307, 99},
                      DIVERGECASE{"UncommittedOverflowIsNotChecked", 0, 1e308, 1e308, 0.0, 0.0, 0.0, 99}),
    [](const ::testing::TestParamInfo<DIVERGECASE>& info) { return std::string(info.param.name); });

}  // namespace
