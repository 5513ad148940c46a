#include "trainer/trainrun.h"

#include <csignal>
#include <cstdio>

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

// ---- stopwatch ----

int32_t timerstartreading = 0;  // start reading
int32_t timerreading = 0;       // latest reading
int32_t timerlastlap = 0;       // latest lap

// ---- signals ----

// The signal that asked training to stop, 0 while none has.
volatile std::sig_atomic_t stopsignal = 0;

// During training: the first signal asks nntrain to stop after the epoch under
// way; a second one ends the process at once.
void stophandler(int sig) {
  if (stopsignal != 0) {
    nndiehandler(sig);
    return;
  }
  stopsignal = sig;
  nnstop = 1;
}

// ---- the run ----

}  // namespace

void timerstart() {
  timerreading = nnclock();
  timerstartreading = timerreading;
}

int32_t timerlap() {
  timerreading = nnclock();
  timerlastlap = nnelapsed(timerreading, timerstartreading);
  timerstartreading = timerreading;
  return timerlastlap;
}

int trainrun() {
  net = appstart(topts, true);
  trainload(topts.ftrain);
  if (topts.fdumpin[0] != '\0') {
    std::printf("zolvane: opening dump file [%s] ...\n", topts.fdumpin);
    nnloadfile(topts.fdumpin, net, true);
  }
  // A finished training must not be lost to a weights file that cannot be
  // written: check before training what the final dump will need.
  if (!nnoutprobe(topts.fdump)) nnerror(NNERR_OUTFILE);

  std::printf("zolvane: start\n");
  if (topts.timing) timerstart();
  nncatchsignals(stophandler);
  nntrain(net, inputs, targets, topts.samp, topts.goal, 0.5, 0.9, topts.report, topts.tdump,
          topts.fdump);
  if (topts.timing) std::printf("zolvane: time elapsed = %ld secs\n", static_cast<long>(timerlap()));
  std::printf("zolvane: dump neural net to [%s]\n", topts.fdump);
  if (!nndumpfile(topts.fdump, net, true)) {
    std::fflush(stdout);
    std::fprintf(stderr, "zolvane: cannot write [%s]\n", topts.fdump);
    return EXIT_WRITEFAIL;
  }
  return stopsignal != 0 ? EXIT_SIGNAL_BASE + stopsignal : EXIT_RUN_OK;
}
