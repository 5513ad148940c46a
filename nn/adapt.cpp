#include "nn/adapt.h"

#include <cmath>

#include "nn/nnerror.h"
#include "nn/terms.h"

COEF coef = {0.5, 0.9, 0.5};

namespace {

void sumsref(const double* g, const double* dw, long n, double* s) {
  double g2 = s[0], d2 = s[1], gd = s[2];
  for (long i = 0; i < n; i++) {
    g2 = nnstep(g[i], g[i], g2);
    d2 = nnstep(dw[i], dw[i], d2);
    gd = nnstep(g[i], dw[i], gd);
  }
  s[0] = g2;
  s[1] = d2;
  s[2] = gd;
}

bool updateref(double* g, double* w, double* dw, double* dwo, long n, double c, double eta,
               double alpha, bool commit) {
  bool bad = false;
  for (long i = 0; i < n; i++) {
    g[i] = g[i] / c;
    if (commit) {
      w[i] = w[i] + dw[i];
      // A weights file must never hold a value that cannot be read back.
      if (!std::isfinite(w[i])) bad = true;
      dwo[i] = dw[i];
    }
    dw[i] = g[i] * eta + dwo[i] * alpha;
    if (std::isnan(dw[i])) bad = true;
  }
  return bad;
}

}  // namespace

const NNADAPTROWS nnadaptrowsref = {&sumsref, &updateref};
NNADAPTROWS nnadaptrows = nnadaptrowsref;

void nnadapt(NET* net) {
  // The sums run over the weights of the layers from the output layer down,
  // each layer's neurons in order, each neuron's inputs in order: a layer's
  // block in its row-major order.
  double s[3] = {0.0, 0.0, 0.0};
  for (int16_t l = static_cast<int16_t>(net->n - 1); l >= 0; l--) {
    const LAYER* layer = net->layer[l];
    nnadaptrows.sums(layer->weightgrads, layer->dweights, static_cast<long>(layer->n) * layer->k, s);
  }
  const double g2 = s[0], d2 = s[1], gd = s[2];
  // The gradients are sums over the training set, so gnorm is the pattern
  // count times the length of the averaged gradient.
  double gnorm = nnfloor(std::sqrt(g2));
  double dnorm = nnfloor(std::sqrt(d2));
  double cosine = gd / (gnorm * dnorm);
  coef.eta = nnfloor((0.5 * cosine + 1.0) * coef.eta);
  coef.alpharatio = (0.1 * gnorm) / dnorm;
  coef.alpha = coef.eta * coef.alpharatio;
}

void nnreject() {
  coef.eta = nnfloor(coef.eta * 0.5);
  coef.alpha = coef.eta * coef.alpharatio;
}

// Divergence. A committed value that is not finite could never be written to
// a weights file and read back, so such a commit ends the run. A trial change
// that is not a number ends it too: every output of the next epoch would be
// NaN, that epoch rejected, its gradients NaN, and so every later trial, so
// training could never end by itself. (It arises, for example, when the
// summed squared gradient overflows: alpha becomes infinite and multiplies a
// last change of 0.0.) An infinite trial change may still be rejected and
// replaced by a finite one, so it is left to the commit check.
void nnupdate(NET* net, int16_t count, int commit) {
  double c = static_cast<double>(count);
  double eta = coef.eta;
  double alpha = coef.alpha;
  for (int16_t l = static_cast<int16_t>(net->n - 1); l >= 0; l--) {
    LAYER* layer = net->layer[l];
    // Each weight on its own: the whole block at once gives every value
    // what the walk neuron by neuron gives it.
    if (nnadaptrows.update(layer->weightgrads, layer->weights, layer->dweights, layer->dweightolds,
                           static_cast<long>(layer->n) * layer->k, c, eta, alpha, commit != 0))
      nnerror(NNERR_DIVERGED);
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      nr->biasgrad = nr->biasgrad / c;
      if (commit != 0) {
        nr->bias = nr->bias + nr->dbias;
        if (!std::isfinite(nr->bias)) nnerror(NNERR_DIVERGED);
        nr->dbiasold = nr->dbias;
      }
      nr->dbias = nr->biasgrad * eta + nr->dbiasold * alpha;
      if (std::isnan(nr->dbias)) nnerror(NNERR_DIVERGED);
    }
  }
}
