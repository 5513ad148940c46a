#include "engine/teampace.h"

#include <algorithm>
#include <utility>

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

namespace {

// Whether the next probe waits for the budget: a larger team's probe that
// only the interval calls for, while the slow probes have cost too much.
bool held(const TEAMPACE* p) {
  if (p->urgent || p->jump || p->fresh) return false;
  int dir = p->dir;
  if (p->level + dir < 0 || p->level + dir >= p->levels) dir = -dir;
  return dir < 0 && p->lost > PACEBUDGET * p->spent;
}

}  // namespace

int nnpacebegin(TEAMPACE* p) {
  if (p->probe >= 0 && p->probeleft > 0) return nnpacethreads(p, p->probe);
  p->probe = -1;
  if (p->levels > 1 && p->calls >= PACEWARM && p->until <= 0 && !held(p)) {
    p->urgent = false;
    int v = p->levels - 1;
    if (!p->jump) {
      if (p->level + p->dir < 0 || p->level + p->dir >= p->levels) p->dir = -p->dir;
      v = p->level + p->dir;
    }
    p->jump = false;
    if (v != p->level) {
      p->probe = v;
      p->probeleft = v < p->level ? 2 : 1;
    }
  }
  return nnpacethreads(p, p->probe >= 0 ? p->probe : p->level);
}

namespace {

// The median of the recent times at the current level (of those there are:
// the larger of two), and whether all PACERECENT are there.
double recentmedian(const TEAMPACE* p, bool* full) {
  double v[PACERECENT];
  int n = 0;
  for (double t : p->recent)
    if (t > 0) v[n++] = t;
  *full = n == PACERECENT;
  if (n == 0) return 0;
  for (int i = 1; i < n; ++i)  // a few values: insertion
    for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
  return v[n / 2];
}

void remember(TEAMPACE* p, double t) {
  for (int i = PACERECENT - 1; i > 0; --i) p->recent[i] = p->recent[i - 1];
  p->recent[0] = t;
}

// A probe's time against the recent calls at the current level.
void probed(TEAMPACE* p, double t) {
  const int v = p->probe;
  if (v == p->levels - 1) p->one = t;
  bool full;
  const double cur = recentmedian(p, &full);
  if (cur == 0 || t < cur) {
    p->dir = v > p->level ? 1 : -1;
    p->level = v;
    p->ref = t;
    for (double& r : p->recent) r = 0;
    remember(p, t);
    p->wait = 2;
    p->fresh = true;
    // On in the same direction next, unless the levels end there.
    const int on = v + p->dir;
    p->until = on >= 0 && on < p->levels ? 0 : p->wait;
  } else {
    // A larger team's probe twice as slow as the team or more counts
    // against the budget (not one that noise made slower); both its calls
    // ran about that long.
    if (v < p->level && t > PACELOSS * cur) p->lost += 2 * (t - cur);
    p->wait = p->fresh           ? 2
              : t > PACECHANGE * cur ? PACEMOST
                              : std::min(2 * p->wait, PACEMOST);
    p->fresh = false;
    p->until = p->wait;
    p->dir = -p->dir;
    p->ref = cur;  // the current team's times as they are now
  }
}

}  // namespace

void nnpacedone(TEAMPACE* p, double t) {
  if (p->calls++ < PACEWARM) return;
  p->spent += t;
  if (p->probe >= 0) {
    if (--p->probeleft > 0) return;  // the probe's first call: threads waking
    probed(p, t);
    p->probe = -1;
    return;
  }
  const int bottom = p->levels - 1;
  if (p->level == bottom) p->one = t;
  remember(p, t);
  if (p->ref == 0) p->ref = t;
  bool full;
  const double cur = recentmedian(p, &full);
  --p->until;
  if (!full) return;
  if (p->level != bottom && p->one > 0 && cur > p->one) {
    p->jump = true;
    p->until = 0;
  } else if (cur > PACECHANGE * p->ref && p->level < bottom) {
    p->dir = 1;
    p->until = 0;
    p->urgent = true;
  } else if (cur * PACECHANGE < p->ref && p->level > 0) {
    p->dir = -1;
    p->until = 0;
    p->urgent = true;
  }
}
