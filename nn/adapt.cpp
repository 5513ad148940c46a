#include "nn/adapt.h"

#include <cmath>

#include "nn/nnerror.h"
#include "nn/terms.h"

COEF coef = {0.5, 0.9, 0.5};

void nnadapt(NET* net) {
  double g2 = 0.0;
  double d2 = 0.0;
  double gd = 0.0;
  for (int16_t l = static_cast<int16_t>(net->n - 1); l >= 0; l--) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      const double* g = nr->weightgrad->value;
      const double* dw = nr->dweight->value;
      for (int16_t i = 0; i < nr->weight->n; i++) {
        g2 = nnstep(g[i], g[i], g2);
        d2 = nnstep(dw[i], dw[i], d2);
        gd = nnstep(g[i], dw[i], gd);
      }
    }
  }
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
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      double* w = nr->weight->value;
      double* dw = nr->dweight->value;
      double* dwo = nr->dweightold->value;
      double* g = nr->weightgrad->value;
      nr->biasgrad = nr->biasgrad / c;
      for (int16_t i = 0; i < nr->weight->n; i++) {
        g[i] = g[i] / c;
        if (commit != 0) {
          w[i] = w[i] + dw[i];
          // A weights file must never hold a value that cannot be read back.
          if (!std::isfinite(w[i])) nnerror(NNERR_DIVERGED);
          dwo[i] = dw[i];
        }
        dw[i] = g[i] * eta + dwo[i] * alpha;
        if (std::isnan(dw[i])) nnerror(NNERR_DIVERGED);
      }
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
