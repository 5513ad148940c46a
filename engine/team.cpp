// How the tiles of a product are cut into chunks for the team (team.h).
#include "engine/team.h"

#include <algorithm>
#include <cmath>

TEAMCUT nnteamcut(int mp, int np, int T, int mr, int nr, int len) {
  TEAMCUT c;
  c.mp = mp;
  c.np = np;
  long x = 1, y = 1;  // column and row strips
  const double a = static_cast<double>(mp) * mr * len * sizeof(double);  // operand bytes
  const double b = static_cast<double>(np) * nr * len * sizeof(double);
  constexpr double CACHED = 2.0 * 1024 * 1024;
  if (T <= 1 && a + b <= CACHED / 4) {
    // One thread, operands that stay in the second-level cache together:
    // one chunk, one call of the driver (which blocks the tiles itself).
    x = y = 1;
  } else if (T <= 1) {
    // One thread: blocks of about 256 rows by as many columns as make 32,
    // whose two operands share the second-level cache.
    const long tiles = (static_cast<long>(mp) * np + 31) / 32;
    const long h = std::max(1L, std::min<long>({mp, (256 + mr - 1) / mr, tiles}));
    y = (mp + h - 1) / h;
    x = (np + (tiles + h - 1) / h - 1) / ((tiles + h - 1) / h);
  } else {
    const long want = 32L * T;
    if (b <= CACHED && b <= a) {
      y = want;  // every chunk reads the small right operand whole
    } else if (a <= CACHED) {
      x = want;  // every chunk reads the small left operand whole
      c.bycols = true;
    } else {  // each operand is read once per strip of the other: balance the two
      x = std::lround(std::sqrt(static_cast<double>(want) * b / a));
      x = std::max(1L, std::min<long>(np, x));
      y = (want + x - 1) / x;
    }
    y = std::max(1L, std::min<long>(mp, y));
    x = std::max(1L, std::min<long>(np, std::max(x, (want + y - 1) / y)));
    y = std::max(1L, std::min<long>(mp, std::max(y, (want + x - 1) / x)));
  }
  c.h = static_cast<int>((mp + y - 1) / y);
  c.w = static_cast<int>((np + x - 1) / x);
  c.across = (np + c.w - 1) / c.w;
  c.count = (mp + c.h - 1) / c.h * c.across;
  return c;
}

TEAMCUT nnteamcutrows(int mp, int np, int T) {
  TEAMCUT c;
  c.mp = mp;
  c.np = np;
  const long y = T <= 1 ? 1 : std::min<long>(mp, 32L * T);  // one thread: one chunk
  c.h = static_cast<int>((mp + y - 1) / y);
  c.w = np;
  c.across = 1;
  c.count = (mp + c.h - 1) / c.h;
  return c;
}

TEAMRECT nnteamrect(const TEAMCUT& c, int i) {
  const int down = (c.mp + c.h - 1) / c.h;
  const int r = (c.bycols ? i % down : i / c.across) * c.h;
  const int q = (c.bycols ? i / down : i % c.across) * c.w;
  return TEAMRECT{r, std::min(r + c.h, c.mp), q, std::min(q + c.w, c.np)};
}
