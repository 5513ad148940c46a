#include "trainer/trainrun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "nn/dump.h"
#include "nn/memcheck.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "nn/outfile.h"
#include "nn/signals.h"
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

int32_t clockseconds() { return static_cast<int32_t>(std::time(nullptr)); }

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

// Loads the "-fdumpin=" file into net. A name that does not exist leaves the
// initial weights; anything else that cannot be read as a complete weights
// file of this shape is fatal.
void loadearlier(const char* name, NET* net) {
  FILE* stream = std::fopen(name, "r");
  if (stream == nullptr) {
    if (errno == ENOENT) return;
    nnerror(NNERR_DUMPFILE);
  }
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) nnerror(NNERR_DUMPFILE);
  nnload(stream, net);
  std::fclose(stream);
}

}  // namespace

void timerstart() {
  timerreading = clockseconds();
  timerstartreading = timerreading;
}

int32_t timerlap() {
  timerreading = clockseconds();
  timerlastlap = static_cast<int32_t>(static_cast<uint32_t>(timerreading) -
                                      static_cast<uint32_t>(timerstartreading));
  timerstartreading = timerreading;
  return timerlastlap;
}

int trainrun() {
  // Progress lines must reach a pipe or a file as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  nncatchsignals(nndiehandler);

  nnmemcheck(static_cast<int16_t>(topts.nhidden + 1), topts.ninput, topts.noutput, topts.hidden,
             topts.samp, true);
  net = nncreate(static_cast<int16_t>(topts.nhidden + 1), topts.ninput, topts.noutput,
                      topts.hidden);
  trainload(topts.ftrain);
  if (topts.fdumpin[0] != '\0') {
    std::printf("zolvane: opening dump file [%s] ...\n", topts.fdumpin);
    loadearlier(topts.fdumpin, net);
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
