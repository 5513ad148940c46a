/*
 * Pushes each pattern's error down from the output layer, turning it into a delta per neuron and
 * adding delta times input to running gradient sums. Those sums stay in the network between calls,
 * so one clearing serves a whole epoch. The forward pass must come first, since its out values are
 * read both for the deltas and as inputs to the layer above.
 */
#include "nn/backprop.h"

#include "nn/forward.h"
#include "nn/terms.h"

void nnclear(NET* net) {
  for (int16_t l = static_cast<int16_t>(net->n - 1); l >= 0; l--) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      nr->biasgrad = 0.0;
      for (int16_t i = 0; i < nr->weightgrad->n; i++) nr->weightgrad->value[i] = 0.0;
    }
  }
}

namespace {

// Adds delta * x_i to every weightgrad element of a neuron of layer l; its
// inputs are the pattern for layer 0, the outputs of layer l - 1 otherwise.
void nnaddgrad(NET* net, int16_t l, NEURON* nr, const VECTOR* input) {
  double* g = nr->weightgrad->value;
  int16_t k = nr->weight->n;
  if (l == 0) {
    for (int16_t i = 0; i < k; i++) g[i] = nnstep(nr->delta, input->value[i], g[i]);
  } else {
    LAYER* below = net->layer[l - 1];
    for (int16_t i = 0; i < k; i++) g[i] = nnstep(nr->delta, below->neuron[i]->out, g[i]);
  }
}

}  // namespace

double nnbackprop(NET* net, VECTOR* input, VECTOR* target) {
  double sumsq = 0.0;
  int16_t top = static_cast<int16_t>(net->n - 1);
  LAYER* outl = net->layer[top];
  for (int16_t j = 0; j < outl->n; j++) {
    NEURON* nr = outl->neuron[j];
    double diff = target->value[j] - nr->out;
    nr->delta = nnoutdelta(nr->out, diff);
    nr->biasgrad = nr->biasgrad + nr->delta;
    nnaddgrad(net, top, nr, input);
    sumsq = nnsqstep(diff, sumsq);
  }
  // Runs downwards because a delta needs all the deltas above it finished. With one layer, top is
  // 0, so l starts at -1 and nothing runs.
  for (int16_t l = static_cast<int16_t>(top - 1); l >= 0; l--) {
    LAYER* layer = net->layer[l];
    LAYER* above = net->layer[l + 1];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      double acc = 0.0;
      for (int16_t m = 0; m < above->n; m++) {
        NEURON* up = above->neuron[m];
        // Input j of every neuron above is this neuron's out, hence index j into their weights.
        acc = nnstep(nneffective(up->weight->value[j], up->dweight->value[j]), up->delta, acc);
      }
      nr->delta = nnhiddendelta(nr->out, acc);
      nr->biasgrad = nr->biasgrad + nr->delta;
      nnaddgrad(net, l, nr, input);
    }
  }
  return sumsq;
}

double nnepochref(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count) {
  nnclear(net);
  double sum = 0.0;
  // A count of 0 leaves the gradients cleared and returns 0.0.
  for (int16_t i = 0; i < count; i++) {
    nnforward(net, inputs[i]);
    sum = nnbackprop(net, inputs[i], targets[i]) + sum;
  }
  return sum;
}
