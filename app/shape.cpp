#include "app/shape.h"

#include "nn/nnerror.h"
#include "opt/opt.h"
#include "opt/optvalue.h"

bool appshapeapply(SHAPE* s, int16_t code, const char* value) {
  switch (code) {
    case OPT_INPUT: s->ninput = optint16(value); return true;
    case OPT_OUTPUT: s->noutput = optint16(value); return true;
    case OPT_NHIDDEN: {
      int16_t n = optint16(value);
      if (s->ninput <= 0 || s->noutput <= 0) nnerror(NNERR_IOFIRST);
      if (n > SHAPE_HIDDENMAX) nnerror(NNERR_HIDDENMAX);
      s->nhidden = n;
      return true;
    }
    case OPT_HIDDEN:
      // Sizes count only after "-hh=" and only up to its count; others are dropped.
      if (s->hgiven < s->nhidden) s->hidden[s->hgiven++] = optint16(value);
      return true;
    case OPT_SAMP: s->samp = optint16(value); return true;
    default: return false;
  }
}

void appshapefinal(const SHAPE& s) {
  if (s.hgiven < s.nhidden) nnerror(NNERR_HIDDENSIZES);
}
