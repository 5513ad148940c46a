/*
 * Fills a SHAPE option by option: the variants that return a code do the deciding, and the other
 * two turn that code into a fatal exit.
 */
#include "app/shape.h"

#include "nn/nnerror.h"
#include "opt/opt.h"
#include "opt/optvalue.h"

bool appshapetake(SHAPE* s, int16_t code, const char* value, int16_t* refused) {
  *refused = -1;
  switch (code) {
    case OPT_INPUT: s->ninput = optint16(value); return true;
    case OPT_OUTPUT: s->noutput = optint16(value); return true;
    case OPT_NHIDDEN: {
      int16_t n = optint16(value);
      if (s->ninput <= 0 || s->noutput <= 0) *refused = NNERR_IOFIRST;
      else if (n > SHAPE_HIDDENMAX) *refused = NNERR_HIDDENMAX;
      else s->nhidden = n;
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

bool appshapeapply(SHAPE* s, int16_t code, const char* value) {
  int16_t refused;
  bool shape = appshapetake(s, code, value, &refused);
  // Code 0 is a fatal error too, so only -1 can mean "not refused".
  if (refused >= 0) nnerror(refused);
  return shape;
}

int16_t appshapefinalcode(const SHAPE& s) { return s.hgiven < s.nhidden ? NNERR_HIDDENSIZES : -1; }

void appshapefinal(const SHAPE& s) {
  if (int16_t code = appshapefinalcode(s); code >= 0) nnerror(code);
}
