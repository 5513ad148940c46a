#include "engine/teampace.h"

#include <algorithm>

void nnpacestart(TEAMPACE* p, int most) {
  *p = TEAMPACE{};
  p->most = std::max(1, most);
  while (nnpacethreads(p, p->levels - 1) > 1) ++p->levels;
}

int nnpacethreads(const TEAMPACE* p, int v) {
  if (v >= 31) return 1;
  const long long d = 1LL << v;
  return static_cast<int>((p->most + d - 1) / d);
}

int nnpacenext(TEAMPACE* p) {
  p->probe = -1;
  if (p->levels > 1 && p->calls > 0 && p->until <= 0) {
    int v = p->levels - 1;
    if (!p->jump) {
      if (p->level + p->dir < 0 || p->level + p->dir >= p->levels) p->dir = -p->dir;
      v = p->level + p->dir;
    }
    p->jump = false;
    if (v != p->level) p->probe = v;
  }
  return nnpacethreads(p, p->probe >= 0 ? p->probe : p->level);
}

namespace {

// A probe's time against the call before it at the current level.
void probed(TEAMPACE* p, double t) {
  const int v = p->probe;
  const double cur = p->last[p->level];
  p->last[v] = t;
  if (cur == 0 || t < cur) {
    p->dir = v > p->level ? 1 : -1;
    p->level = v;
    p->best = t;
    p->wait = 2;
    // On in the same direction next, unless the levels end there.
    const int on = v + p->dir;
    p->until = on >= 0 && on < p->levels ? 0 : p->wait;
  } else {
    // A probe far slower says the team is well chosen: the next one waits
    // the longest. One about as fast comes back sooner.
    p->wait = t > 1.5 * cur ? PACEMOST : std::min(2 * p->wait, PACEMOST);
    p->until = p->wait;
    p->dir = -p->dir;
    p->best = cur;
  }
}

}  // namespace

void nnpacedone(TEAMPACE* p, double t) {
  if (p->calls++ == 0) {
    p->probe = -1;
    return;
  }
  if (p->probe >= 0) {
    probed(p, t);
    p->probe = -1;
    return;
  }
  p->last[p->level] = t;
  const bool slower = p->best > 0 && t > 1.5 * p->best;
  const bool faster = p->best > 0 && t * 1.5 < p->best;
  if (p->best == 0 || t < p->best) p->best = t;
  --p->until;
  const int bottom = p->levels - 1;
  if (p->level != bottom && p->last[bottom] > 0 && t > p->last[bottom]) {
    p->jump = true;
    p->until = 0;
  } else if (slower && p->level < bottom) {
    p->dir = 1;
    p->until = 0;
  } else if (faster && p->level > 0) {
    p->dir = -1;
    p->until = 0;
  }
}
