#include "nn/train.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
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

double nntrain(NET* net, VECTOR** inputs, VECTOR** targets, int16_t count, double goal,
               double eta0, double alpha0, int16_t report, int32_t tdump, const char* dumpname) {
  reportint = report;
  coef.eta = eta0;
  coef.alpha = alpha0;
  double err = ERR_START;
  int32_t start = 0;
  if (tdump != 0) start = baseclock();
  int64_t cycle = 0;
  while (err > goal) {
    cycle = cycle + 1;
    err = nnepoch(net, inputs, targets, count, err);
    if (report != 0) nnreport(cycle, err);
    if (nnstop != 0) return err;
    if (tdump != 0) {
      int32_t now = baseclock();
      if (tdump < 0 || baseelapsed(now, start) >= tdump) {
        // A dump that fails keeps the earlier file; training goes on.
        if (!nndumpfile(dumpname, net, false))
          std::fprintf(stderr, "%s: cannot write [%s]\n", baseprogname(), dumpname);
        start = now;
      }
      // A stop that came during the timed dump counts as one during the
      // epoch before it: no further epoch begins.
      if (nnstop != 0) return err;
    }
  }
  return err;
}
