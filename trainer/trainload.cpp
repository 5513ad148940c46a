/*
 * Reads the training patterns into two sets of vectors. trainload opens the file and supplies the
 * sizes from topts, trainparse allocates and fills the sets, and readvector reads one vector at a
 * time. Codes travel back up to trainload, which alone turns them into a fatal error.
 */
#include "trainer/trainload.h"

#include <unistd.h>

#include <cstdlib>

#include "nn/nnerror.h"
#include "trainer/trainopts.h"

namespace train {
VECTOR** inputs = nullptr;
VECTOR** targets = nullptr;
}  // namespace train

namespace {


// Reads v's n values; TRAINLOAD_OK or the fatal error code.
int16_t readvector(NUMREADER* r, VECTOR* v) {
  for (int16_t j = 0; j < v->n; j++) {
    switch (basereaditem(r, &v->value[j])) {
      case NUM_OK: break;
      case NUM_IOERR: return NNERR_TRAINFILE;
      default: return NNERR_INPUT;
    }
  }
  return TRAINLOAD_OK;
}

}  // namespace

int16_t trainparse(NUMREADER* r, int16_t samp, int16_t ninput, int16_t noutput,
                   VECTOR*** in, VECTOR*** tg) {
  if (samp < 1) return NNERR_NOPATTERN;
  VECTOR** ins = nnnewset(samp, ninput);
  VECTOR** tgs = nnnewset(samp, noutput);
  int16_t code = TRAINLOAD_OK;
  // If just one set was allocated, the cleanup below still releases it; free ignores the null one.
  if (ins == nullptr || tgs == nullptr) code = NNERR_MALLOC;
  for (int16_t i = 0; code == TRAINLOAD_OK && i < samp; i++) {
    // Inputs come before targets, as in the file; a failed input vector skips its targets and ends
    // the loop.
    code = readvector(r, ins[i]);
    if (code == TRAINLOAD_OK) code = readvector(r, tgs[i]);
  }
  if (code != TRAINLOAD_OK) {
    std::free(ins);
    std::free(tgs);
    return code;
  }
  *in = ins;
  *tg = tgs;
  return TRAINLOAD_OK;
}

void trainload(const char* name) {
  int fd = baseopenread(name);
  if (fd < 0) nnerror(NNERR_TRAINFILE);
  if (topts.samp < 1) nnerror(NNERR_NOPATTERN);
  NUMREADER r;
  if (!basereaderfd(&r, fd)) nnerror(NNERR_MALLOC);
  // On failure the two globals keep their null values, since trainparse assigns them at its very
  // end.
  int16_t code = trainparse(&r, topts.samp, topts.ninput,
                            topts.noutput, &train::inputs, &train::targets);
  basereaderfree(&r);
  close(fd);
  if (code != TRAINLOAD_OK) nnerror(code);
}
