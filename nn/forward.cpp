/*
 * Computes the network layer by layer, each layer reading the outputs the one below has just
 * stored, and counts exponential overflows on a held line set up once.
 */
#include "nn/forward.h"

#include <mutex>

#include "base/heldlines.h"
#include "nn/terms.h"

namespace {
std::once_flag overflowready;
}  // namespace

void nnoverflowinit() {
  std::call_once(overflowready, [] { baseheldinit("exp: OVERFLOW error\n"); });
}

void nnexpoverflows(int n) {
  // Without this return, a negative n would become a huge count in the cast to uint64_t.
  if (n <= 0) return;
  nnoverflowinit();
  baseheldcount(static_cast<uint64_t>(n));
}

void nnexpoverflow() { nnexpoverflows(1); }

void nnforward(NET* net, VECTOR* input) {
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    LAYER* below = (l > 0) ? net->layer[l - 1] : nullptr;
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      const double* w = nr->weight->value;
      const double* dw = nr->dweight->value;
      int16_t k = nr->weight->n;
      // The sum starts from the bias and takes the inputs in index order; another order could
      // round to different bits.
      nr->sum = nneffective(nr->bias, nr->dbias);
      if (below == nullptr) {
        for (int16_t i = 0; i < k; i++)
          nr->sum = nnstep(nneffective(w[i], dw[i]), input->value[i], nr->sum);
      } else {
        for (int16_t i = 0; i < k; i++)
          nr->sum = nnstep(nneffective(w[i], dw[i]), below->neuron[i]->out, nr->sum);
      }
      nr->out = nnsigmoid(nr->sum);
    }
  }
}
