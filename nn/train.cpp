#include "nn/train.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "base/heldlines.h"
#include "nn/adapt.h"
#include "nn/backprop.h"
#include "nn/dump.h"
#include "nn/nnerror.h"

int16_t reportint = 0;
std::atomic<int> nnstop{0};

NNEPOCHLOOP nnepochloop = nnepochref;

namespace {

// The carried error before the first epoch.
constexpr double ERR_START = 3.37e38;

// alpharatio in a fresh process.
constexpr double ALPHARATIO_START = 0.5;

}  // namespace

double nnepoch(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double preverr) {
  double sum = nnepochloop(net, inputs, targets, count);
  LAYER* outl = net->layer[net->n - 1];
  double e = (sum / static_cast<double>(count)) / static_cast<double>(outl->n);
  if (preverr + torerr >= e) {
    nnadapt(net);
    nnupdate(net, count, 1);
    return e;
  }
  // Rejected, also when e is not a number: the comparison above is false.
  nnreject();
  nnupdate(net, count, 0);
  return preverr;
}

void nnreport(int64_t cycle, double err) {
  if (reportint == 0) return;
  // A negative interval prints at the same cycles as its magnitude.
  if (cycle % reportint == 0)
    std::printf("nntrain: cycle %" PRId64 ", mean square error per unit =%f\n", cycle, err);
}

void nntrainbegin(NNTRAINING* t, NET* net, VECTOR** inputs, VECTOR** targets, int16_t count,
                  double goal, double eta0, double alpha0) {
  coef.eta = eta0;
  coef.alpha = alpha0;
  *t = NNTRAINING{net, inputs, targets, count, goal, ERR_START, 0};
}

int nntrainrun(NNTRAINING* t, int64_t maxepochs, NNAFTEREPOCH after, void* ctx) {
  for (int64_t done = 0; t->err > t->goal; ++done) {
    if (done >= maxepochs) return NNEND_LIMIT;
    t->cycle = t->cycle + 1;
    t->err = nnepoch(t->net, t->inputs, t->targets, t->count, t->err);
    if (!after(ctx, t)) return t->err > t->goal ? NNEND_STOP : NNEND_GOAL;
  }
  return NNEND_GOAL;
}

void nntrainfresh(NET* net) {
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    const size_t w = static_cast<size_t>(layer->n) * static_cast<size_t>(layer->k);
    for (size_t i = 0; i < w; i++) {
      layer->dweights[i] = 0.0;
      layer->dweightolds[i] = 0.0;
      layer->weightgrads[i] = 0.0;
    }
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      nr->out = nr->sum = nr->delta = nr->biasgrad = 0.0;
      nr->dbias = nr->dbiasold = 0.0;
    }
  }
  coef.alpharatio = ALPHARATIO_START;
}

namespace {

// What nntrain does between epochs.
struct PROGRESS {
  int16_t report;
  int32_t tdump;
  const char* dumpname;
  int32_t start;  // of the timed-dump interval
};

bool afterepoch(void* ctx, const NNTRAINING* t) {
  PROGRESS* p = static_cast<PROGRESS*>(ctx);
  // The epoch's overflow lines come before its progress line.
  baseheldflush();
  if (p->report != 0) nnreport(t->cycle, t->err);
  if (nnstop != 0) return false;
  if (p->tdump != 0) {
    int32_t now = baseclock();
    if (p->tdump < 0 || baseelapsed(now, p->start) >= p->tdump) {
      // A dump that fails keeps the earlier file; training goes on.
      if (!nndumpfile(p->dumpname, t->net, false))
        std::fprintf(stderr, "%s: cannot write [%s]\n", baseprogname(), p->dumpname);
      p->start = now;
    }
    // A stop that came during the timed dump counts as one during the
    // epoch before it: no further epoch begins.
    if (nnstop != 0) return false;
  }
  return true;
}

}  // namespace

double nntrain(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double goal,
               double eta0, double alpha0, int16_t report, int32_t tdump, const char* dumpname) {
  reportint = report;
  NNTRAINING t;
  nntrainbegin(&t, net, inputs, targets, count, goal, eta0, alpha0);
  PROGRESS p{report, tdump, dumpname, 0};
  if (tdump != 0) p.start = baseclock();
  nntrainrun(&t, INT64_MAX, afterepoch, &p);
  return t.err;
}
