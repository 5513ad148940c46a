/*
 * Parses the recognition file number by number into a newly allocated pattern set; a parse failure
 * travels back as a code and ends the process only after reader and descriptor are released.
 */
#include "recognizer/recogload.h"

#include <unistd.h>

#include <cstdlib>

#include "nn/nnerror.h"
#include "recognizer/recogopts.h"

namespace recog {
VECTOR** inputs = nullptr;
}  // namespace recog

int16_t recogparse(NUMREADER* r, int16_t samp, int16_t ninput, VECTOR*** in) {
  if (samp < 1) {
    *in = nullptr;
    return RECOGLOAD_OK;
  }
  VECTOR** set = nnnewset(samp, ninput);
  if (set == nullptr) return NNERR_MALLOC;
  for (int16_t p = 0; p < samp; p++) {
    VECTOR* v = set[p];
    for (int16_t j = 0; j < v->n; j++) {
      NUMSTATUS s = basereaditem(r, &v->value[j]);
      if (s != NUM_OK) {
        // *in is still unwritten here, so the caller never holds the freed block.
        std::free(set);
        return s == NUM_IOERR ? NNERR_RECOGFILE : NNERR_INPUT;
      }
    }
  }
  *in = set;
  return RECOGLOAD_OK;
}

void recogload(const char* name) {
  int fd = baseopenread(name);
  if (fd < 0) nnerror(NNERR_RECOGFILE);
  int16_t code = RECOGLOAD_OK;
  if (ropts.samp >= 1) {
    NUMREADER r;
    if (!basereaderfd(&r, fd)) nnerror(NNERR_MALLOC);
    code = recogparse(&r, ropts.samp, ropts.ninput, &recog::inputs);
    basereaderfree(&r);
  }
  close(fd);
  // Compared with -1 rather than tested for nonzero, since NNERR_MALLOC is 0.
  if (code != RECOGLOAD_OK) nnerror(code);
}
