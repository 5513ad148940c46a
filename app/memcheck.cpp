#include "app/memcheck.h"

#include "base/memlimit.h"
#include "base/satarith.h"
#include "engine/engine.h"
#include "nn/net.h"
#include "nn/nnerror.h"

uint64_t appmemlimitset = 0;

uint64_t appmemlimit() {
  if (appmemlimitset != 0) return appmemlimitset;
  static const uint64_t machine = nnmemlimit();
  return machine;
}

uint64_t appenginebytes(const SHAPE& s) {
  if (s.samp < 1) return 0;
  return nnengineneed(appnlayers(s), s.ninput, s.noutput, s.hidden, s.samp, appmemlimit());
}

bool appmemfits(const SHAPE& s, bool training, bool engine) {
  uint64_t need = nnnetbytes(appnlayers(s), s.ninput, s.noutput, s.hidden);
  need = nnsatadd(need, nnsetbytes(s.samp, s.ninput));
  if (training) need = nnsatadd(need, nnsetbytes(s.samp, s.noutput));
  if (engine) need = nnsatadd(need, appenginebytes(s));
  return need <= appmemlimit();
}

void appmemcheck(const SHAPE& s, bool training) {
  if (!appmemfits(s, training, training)) nnerror(NNERR_MALLOC);
}
