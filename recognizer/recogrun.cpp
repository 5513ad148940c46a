#include "recognizer/recogrun.h"

#include <cstdio>

#include "app/passes.h"
#include "app/start.h"
#include "base/heldlines.h"
#include "base/outfile.h"
#include "nn/dump.h"
#include "nn/nnerror.h"
#include "recognizer/recogload.h"
#include "recognizer/recogopts.h"

namespace {

// The network of the run; it belongs to the process and lives until it ends.
NET* net = nullptr;

struct ROWOUT {
  FILE* stream;
};

// The overflow lines of the passes go out every 256 patterns and at the
// end; a result file on standard output or standard error writes them
// before each write of its own (base/outfile.h), so that they come before
// the rows of their patterns there.
constexpr int HELD_EVERY = 256;

bool writerow(void* ctx, NET* network, int16_t p) {
  if (p % HELD_EVERY == 0) baseheldflush();
  return nnoutrow(static_cast<ROWOUT*>(ctx)->stream, network);
}

}  // namespace

bool recogpasses(NET* network, VECTOR** patterns, int16_t count, FILE* stream) {
  ROWOUT out{stream};
  bool ok = apppasses(network, ropts, patterns, count, writerow, &out);
  baseheldflush();
  return ok;
}

int recogrun() {
  // Each line reaches a pipe or a file as it is written, also while the
  // recognition set is still being read.
  net = appstart(ropts, false);
  std::printf("opening dump file [%s] ...\n", ropts.fdump);
  nnloadfile(ropts.fdump, net, false);
  std::printf("start recognizing...\n");
  recogload(ropts.frecog);

  // The result file must not be one of the files just read.
  OUTFILE out;
  if (baseoutisinput(ropts.fout, ropts.fdump) || baseoutisinput(ropts.fout, ropts.frecog) ||
      !baseoutopen(&out, ropts.fout))
    nnerror(NNERR_OUTFILE);
  bool ok = recogpasses(net, recog::inputs, ropts.samp, out.stream);
  if (ok) {
    ok = baseoutclose(&out, true);
  } else {
    baseoutabort(&out);
  }
  if (!ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "zolvish: cannot write [%s]\n", ropts.fout);
    return EXIT_WRITEFAIL;
  }
  return EXIT_RUN_OK;
}
