#include "recognizer/recogrun.h"

#include <cstdio>

#include "app/engineloop.h"
#include "app/memcheck.h"
#include "app/start.h"
#include "base/outfile.h"
#include "engine/engine.h"
#include "nn/dump.h"
#include "nn/forward.h"
#include "nn/nnerror.h"
#include "recognizer/recogload.h"
#include "recognizer/recogopts.h"

namespace {

// The network of the run; it belongs to the process and lives until it ends.
NET* net = nullptr;

}  // namespace

bool recogpasses(NET* network, VECTOR** patterns, int16_t count, FILE* stream) {
  if (count < 1) return true;
  // The batched engine runs a block of patterns per call and gives the rows
  // that nnforward would leave. Its buffers are taken only where they fit
  // into the memory the process can have; without them the patterns go one
  // by one through nnforward.
  NNENGINE* engine = nullptr;
  SHAPE shape = ropts;
  shape.samp = count;
  if (appmemfits(shape, false, true)) engine = appenginemake(network, count);
  if (engine == nullptr) {
    for (int16_t p = 0; p < count; p++) {
      nnforward(network, patterns[p]);
      if (!nnoutrow(stream, network)) return false;
    }
    return true;
  }
  const int block = nnengineblock(engine);
  const int16_t nout = network->layer[network->n - 1]->n;
  bool ok = true;
  for (int first = 0; ok && first < count; first += block) {
    int n = count - first < block ? count - first : block;
    const double* rows = nnengineforward(engine, patterns + first, n);
    for (int i = 0; ok && i < n; i++) {
      nnenginesetout(network, rows + static_cast<size_t>(i) * static_cast<size_t>(nout));
      ok = nnoutrow(stream, network);
    }
  }
  nnenginefree(engine);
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
