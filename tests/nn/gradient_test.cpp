// Gradient check: after one epoch's accumulation, weightgrad and biasgrad
// must equal minus the derivative of half the summed squared error at the
// tentative weights, estimated by central differences. A wrong sign, index
// or layer cannot pass; the test also fails if the gradient is all zero.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "nn/backprop.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"
#include "nn/train.h"

namespace {

double halfsse(NET* net, VECTOR** in, VECTOR** t, int16_t count) {
  double e = 0.0;
  for (int16_t p = 0; p < count; p++) {
    nnforward(net, in[p]);
    LAYER* o = net->layer[net->n - 1];
    for (int16_t j = 0; j < o->n; j++) {
      double d = t[p]->value[j] - o->neuron[j]->out;
      e += 0.5 * d * d;
    }
  }
  return e;
}

// Central difference of halfsse in *x.
double numgrad(NET* net, VECTOR** in, VECTOR** t, int16_t count, double* x) {
  const double h = 1e-6;
  double keep = *x;
  *x = keep + h;
  double up = halfsse(net, in, t, count);
  *x = keep - h;
  double down = halfsse(net, in, t, count);
  *x = keep;
  return (up - down) / (2.0 * h);
}

TEST(Gradient, MatchesCentralDifferences) {
  nnrandomreset();
  wplus = 1.0;
  wminus = -1.0;
  const int16_t hidden[] = {4, 3};
  NET* net = nncreate(3, 3, 2, hidden);
  wplus = 1.5;
  wminus = 0.5;
  // A nonzero trial change, so the gradient must be taken at weight + dweight.
  for (int16_t l = 0; l < net->n; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* nr = net->layer[l]->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; i++) nr->dweight->value[i] = 0.5 * nnrandom() - 0.25;
      nr->bias = 2.0 * nnrandom() - 1.0;
      nr->dbias = 0.5 * nnrandom() - 0.25;
    }
  const int16_t count = 5;
  VECTOR* in[count];
  VECTOR* t[count];
  for (int16_t p = 0; p < count; p++) {
    in[p] = nnnewvector(3);
    t[p] = nnnewvector(2);
    for (int16_t i = 0; i < 3; i++) in[p]->value[i] = 4.0 * nnrandom() - 2.0;
    for (int16_t i = 0; i < 2; i++) t[p]->value[i] = nnrandom();
  }
  nnepochref(net, in, t, count);

  double largest = 0.0;
  int checked = 0;
  for (int16_t l = 0; l < net->n; l++)
    for (int16_t j = 0; j < net->layer[l]->n; j++) {
      NEURON* nr = net->layer[l]->neuron[j];
      std::vector<double> g(nr->weightgrad->value, nr->weightgrad->value + nr->weight->n);
      double bg = nr->biasgrad;
      for (int16_t i = 0; i < nr->weight->n; i++) {
        double d = numgrad(net, in, t, count, &nr->dweight->value[i]);
        EXPECT_NEAR(g[i], -d, 1e-7 + 1e-5 * std::fabs(d)) << "layer " << l << " neuron " << j << " input " << i;
        largest = std::fmax(largest, std::fabs(g[i]));
        checked++;
      }
      double d = numgrad(net, in, t, count, &nr->bias);
      EXPECT_NEAR(bg, -d, 1e-7 + 1e-5 * std::fabs(d)) << "layer " << l << " neuron " << j << " bias";
      checked++;
    }
  EXPECT_EQ(checked, (3 * 4 + 4 * 3 + 3 * 2) + (4 + 3 + 2));
  EXPECT_GT(largest, 1e-3) << "the gradient is (nearly) all zero: the check would pass vacuously";
}

}  // namespace
