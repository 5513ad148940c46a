/*
 * Prepares the process and refuses a run that cannot fit before nncreate allocates anything.
 */
#include "app/start.h"

#include <cstdio>

#include "app/engineloop.h"
#include "app/memcheck.h"
#include "base/signals.h"
#include "nn/adapt.h"
#include "nn/forward.h"
#include "nn/train.h"

NET* appstart(const SHAPE& s, bool training) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  basesignalsinit();
  nnoverflowinit();
  appthreads(s, training);
  appmemcheck(s, training);
  NET* net = nncreate(appnlayers(s), s.ninput, s.noutput, s.hidden);
  if (training) {
    // Set for training only; a recognizer's start leaves both hooks as they were.
    nnepochloop = appengineloop;
    nnadaptrows = nnengineadaptrows;
  }
  return net;
}
