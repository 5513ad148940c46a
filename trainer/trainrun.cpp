#include "trainer/trainrun.h"

#include <cstdio>

#include "app/engineloop.h"
#include "app/start.h"
#include "base/clock.h"
#include "base/outfile.h"
#include "base/signals.h"
#include "nn/dump.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "nn/train.h"
#include "trainer/trainload.h"
#include "trainer/trainopts.h"

namespace {

// The network of the run; it belongs to the process and lives until it ends.
NET* net = nullptr;

// The coefficients every training starts from (nntrain's eta0 and alpha0):
// the learning coefficient and the momentum coefficient.
constexpr double TRAIN_ETA0 = 0.5;
constexpr double TRAIN_ALPHA0 = 0.9;

// The stopwatch's readings.
int32_t timerstartreading = 0;  // start reading
int32_t timerreading = 0;       // latest reading
int32_t timerlastlap = 0;       // latest lap

}  // namespace

// ---- stopwatch ----

void timerstart() {
  timerreading = baseclock();
  timerstartreading = timerreading;
}

int32_t timerlap() {
  timerreading = baseclock();
  timerlastlap = baseelapsed(timerreading, timerstartreading);
  timerstartreading = timerreading;
  return timerlastlap;
}

// ---- the run ----

int trainrun() {
  net = appstart(topts, true);
  trainload(topts.ftrain);
  if (topts.fdumpin[0] != '\0') {
    std::printf("zolvane: opening dump file [%s] ...\n", topts.fdumpin);
    nnloadfile(topts.fdumpin, net, true);
  }
  // The engine's buffers are taken before training, so that a run that
  // cannot have them is refused here rather than slowed down; the training
  // set, read once, stays as it is.
  appengineready(net, topts.samp, train::inputs);
  // A finished training must not be lost to a weights file that cannot be
  // written: check before training what the final dump will need. Nor may
  // a dump overwrite the training set ("-fdumpin=" naming the same file as
  // "-fdump=" is how a training resumes).
  if (baseoutisinput(topts.fdump, topts.ftrain) || !baseoutprobe(topts.fdump)) nnerror(NNERR_OUTFILE);

  // From here a stop ends the training as its goal would, then the process
  // ends by that signal once the weights are saved: armed before the start
  // line, so that a stop sent once it shows is never one before training.
  basestoparm(&nnstop);
  std::printf("zolvane: start\n");
  if (topts.timing) timerstart();
  nntrain(net, train::inputs, train::targets, topts.samp, topts.goal, TRAIN_ETA0, TRAIN_ALPHA0,
          topts.report, topts.tdump, topts.fdump);
  if (topts.timing) std::printf("zolvane: time elapsed = %ld secs\n", static_cast<long>(timerlap()));
  std::printf("zolvane: dump neural net to [%s]\n", topts.fdump);
  bool saved = nndumpfile(topts.fdump, net, true);
  basestopsaved();
  if (!saved) {
    std::fflush(stdout);
    std::fprintf(stderr, "zolvane: cannot write [%s]\n", topts.fdump);
    return EXIT_WRITEFAIL;
  }
  if (int sig = basestopsignal()) baseexitsignal(sig);
  return EXIT_RUN_OK;
}
