#include "recognizer/recogrun.h"

#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <initializer_list>

#include "nn/dump.h"
#include "nn/forward.h"
#include "nn/memcheck.h"
#include "nn/nnerror.h"
#include "nn/outfile.h"
#include "recognizer/recogload.h"
#include "recognizer/recogopts.h"

namespace {

// The network of the run; it belongs to the process and lives until it ends.
NET* net = nullptr;

// Removes any temporary result file, then lets the signal take its default
// action (it is delivered again when the handler returns).
void diehandler(int sig) {
  nnoutcleanup();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

// Installs diehandler for SIGINT and SIGTERM, except where a signal was
// ignored when the process started (a background job keeps ignoring it).
void catchsignals() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = diehandler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

// Loads the weights file; every failure, a missing file included, is fatal.
void loadweights(const char* name, NET* net) {
  FILE* stream = std::fopen(name, "r");
  if (stream == nullptr) nnerror(NNERR_DUMPFILE);
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode)) nnerror(NNERR_DUMPFILE);
  nnload(stream, net);
  std::fclose(stream);
}

}  // namespace

bool recogpasses(NET* net, VECTOR** patterns, int16_t count, FILE* stream) {
  for (int16_t p = 0; p < count; p++) {
    nnforward(net, patterns[p]);
    if (!nnoutrow(stream, net)) return false;
  }
  return true;
}

int recogrun() {
  // Each line reaches a pipe or a file as it is written, also while the
  // recognition set is still being read.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  catchsignals();
  nnmemcheck(static_cast<int16_t>(ropts.nhidden + 1), ropts.ninput, ropts.noutput, ropts.hidden,
             ropts.samp, false);
  net = nncreate(static_cast<int16_t>(ropts.nhidden + 1), ropts.ninput, ropts.noutput,
                      ropts.hidden);
  std::printf("opening dump file [%s] ...\n", ropts.fdump);
  loadweights(ropts.fdump, net);
  std::printf("start recognizing...\n");
  recogload(ropts.frecog);

  OUTFILE out;
  if (!nnoutopen(&out, ropts.fout)) nnerror(NNERR_OUTFILE);
  bool ok = recogpasses(net, inputs, ropts.samp, out.stream);
  if (ok) {
    ok = nnoutclose(&out, true);
  } else {
    nnoutabort(&out);
  }
  if (!ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "zolvish: cannot write [%s]\n", ropts.fout);
    return EXIT_WRITEFAIL;
  }
  return EXIT_RUN_OK;
}
