// The vector exponential and sigmoid rows, written once and compiled into
// each vector width (engine/expvec_avx2.cpp, engine/expvec_avx512.cpp), each
// with its own lane operations and compiler flags, as kernels_impl.h is for
// the kernels. The arithmetic is the first stage of engine/expvec.h, in the
// same operations and order at every width; only how T = 2^(k'/256) is
// looked up differs (V::lookup), so each width keeps its own error bound.
//
// A lane type V provides, with D a vector of W doubles, I of W 64-bit
// integers and M the result of a comparison:
//   W, D, I, M;
//   TAB, tables()        what lookup needs, loaded once per row;
//   set1, add, sub, mul, div, fmadd(a, b, c) = a b + c and
//   fnmadd(a, b, c) = c - a b (rounded once), max(a, b) (b where either is
//   NaN, as vmaxpd);
//   bitsof(D), asdouble(I), addi(I, I)   the bits of doubles as integers;
//   scale(I kb)          (kb >> 8) << 52, logical shifts;
//   lookup(kb, tab, &th, &tl)            T = Th + Tl for k' = the low 8 bits
//                                        of kb;
//   gt, lt, ge, eq       ordered quiet comparisons, and bits(M) their lanes
//                        as a bit mask (lane l: bit l);
//   blend(a, b, m)       b in the lanes of m, a elsewhere;
//   loadu, storeu        W doubles; loadn, storen the first min(m, W) of
//                        them (the others read as 0.0 and are not written);
//   storei               W integers.
// Private to this directory. Everything here has internal linkage: the
// copy compiled in one vector file can never be linked into another's
// callers, nor into a caller on a processor without that instruction set.
#include <cfloat>
#include <cstdint>

#include "engine/expvec.h"

namespace {

// The lane bits of the first m lanes (all of them for m >= W).
template <class V>
inline unsigned lanes(int m) {
  return m >= V::W ? (1u << V::W) - 1 : (1u << m) - 1;
}

// The first stage's value before rounding: e^a ~ (hi + lo) 2^m, with scale
// = m << 52 (mod 2^64) to add to the bits of the rounded hi + lo.
template <class V>
struct STAGE {
  typename V::D hi, lo;
  typename V::I scale;
};

template <class V>
inline STAGE<V> firststage(typename V::D a, const typename V::TAB& tab) {
  using D = typename V::D;
  // k = round(a * 256/ln2) in the low bits of ks; kd = k; m = k >> 8 into
  // the exponent.
  const D shift = V::set1(NNEXP_SHIFT);
  const D ks = V::fmadd(a, V::set1(NNEXPVEC_INV), shift);
  const D kd = V::sub(ks, shift);
  const typename V::I kb = V::bitsof(ks);

  // r = rh + rl.
  const D rh0 = V::fnmadd(kd, V::set1(NNEXPVEC_LHI), a);
  const D rh = V::fnmadd(kd, V::set1(NNEXPVEC_LMID), rh0);
  const D rl = V::fnmadd(kd, V::set1(NNEXPVEC_LMID), V::sub(rh0, rh));

  D th, tl;
  V::lookup(kb, tab, &th, &tl);

  // q = rh^2 (1/2 + rh/6 + rh^2/24 + rh^3/120 + rh^4/720).
  D p = V::fmadd(rh, V::set1(NNEXPVEC_C6), V::set1(NNEXP_C5));
  p = V::fmadd(rh, p, V::set1(NNEXP_C4));
  p = V::fmadd(rh, p, V::set1(NNEXP_C3));
  p = V::fmadd(rh, p, V::set1(0.5));
  const D q = V::mul(V::mul(rh, rh), p);

  // hi + lo = Th + Th rh (as s + e1) + c (1 + rh) + Th q, c = Th rl + Tl.
  const D s = V::fmadd(th, rh, th);
  const D e1 = V::fmadd(th, rh, V::sub(th, s));
  const D c = V::fmadd(th, rl, tl);
  const D lo = V::fmadd(th, q, V::add(V::fmadd(c, rh, c), e1));
  return {s, lo, V::scale(kb)};
}

// The rounding test: *y = the stage's value rounded and scaled; returns the
// lanes where the test passed. A NaN a fails it (NaN propagates to y1 and
// y2); lanes outside the domain are the callers' to mask.
template <class V>
inline unsigned roundtest(const STAGE<V>& f, typename V::D* y) {
  const typename V::D err = V::set1(NNEXPVEC_ERR);
  const typename V::D y1 = V::add(f.hi, V::sub(f.lo, err));
  const typename V::D y2 = V::add(f.hi, V::add(f.lo, err));
  *y = V::asdouble(V::addi(V::bitsof(y1), f.scale));
  return V::bits(V::eq(y1, y2));
}

// Lanes inside the open domain (none for NaN).
template <class V>
inline unsigned inside(typename V::D a) {
  return V::bits(V::gt(a, V::set1(NNEXP_LOW))) & V::bits(V::lt(a, V::set1(NNEXP_HIGH)));
}

// Lanes `redo` of y replaced by nnexpround of the same lanes of a.
template <class V>
inline typename V::D redolanes(typename V::D a, typename V::D y, unsigned redo) {
  alignas(64) double av[V::W], yv[V::W];
  V::storeu(av, a);
  V::storeu(yv, y);
  for (int l = 0; l < V::W; ++l)
    if (redo >> l & 1) yv[l] = nnexpround(av[l]);
  return V::loadu(yv);
}

// A block of W lanes is done in two steps, so that the row loops can start
// two blocks before finishing either: their dependency chains then overlap
// (about 8 % faster with AVX2 and a few per cent with AVX-512 than one
// block at a time). start runs the first stage and the test; finish sends
// the refused lanes to nnexpround (y is then the block's result).
template <class V>
struct BLOCK {
  typename V::D a, y;
  unsigned redo;
};

template <class V>
inline BLOCK<V> expstart(typename V::D a, const typename V::TAB& tab) {
  BLOCK<V> b;
  b.a = a;
  b.redo = (roundtest<V>(firststage<V>(a, tab), &b.y) & inside<V>(a)) ^ lanes<V>(V::W);
  return b;
}

template <class V>
inline void expfinish(BLOCK<V>& b) {
  if (b.redo != 0) b.y = redolanes<V>(b.a, b.y, b.redo);
}

// Both blocks finished, with one branch for the likely case.
template <class V>
inline void expfinish(BLOCK<V>& b0, BLOCK<V>& b1) {
  if (__builtin_expect((b0.redo | b1.redo) != 0, 0)) {
    expfinish<V>(b0);
    expfinish<V>(b1);
  }
}

// The sigmoid's E for x = -s among `live` lanes, and 1/(E + 1). x <=
// NNEXP_LOW is raised to NNEXP_LOW (max keeps a NaN of its second operand):
// E is then below 2^-1021 instead of 0, and E + 1 = 1 either way. Lanes
// above the domain are over; only NaN and refused lanes go to nnexpround.
template <class V>
struct SIGBLOCK {
  BLOCK<V> b;
  typename V::M over;
};

template <class V>
inline SIGBLOCK<V> sigmoidstart(typename V::D s, const typename V::TAB& tab, unsigned live) {
  SIGBLOCK<V> g;
  g.b.a = V::max(V::set1(NNEXP_LOW), V::mul(s, V::set1(-1.0)));
  g.over = V::ge(g.b.a, V::set1(NNEXP_HIGH));
  g.b.redo = ~(roundtest<V>(firststage<V>(g.b.a, tab), &g.b.y) | V::bits(g.over)) & live;
  return g;
}

// 1/(E + 1) of a finished block; adds its overflow lanes among `live` to
// *overflows. The overflow lanes' value, 1/(DBL_MAX + 1), is subnormal, and
// a division that yields a subnormal takes many times as long as one that
// does not (a saturated network has such lanes in every row): those lanes
// divide 1 by 1 instead and take the value computed once, the same division.
template <class V>
inline typename V::D sigmoidend(const SIGBLOCK<V>& g, unsigned live, int* overflows) {
  static constexpr double OVERFLOWED = 1.0 / (DBL_MAX + 1.0);
  const typename V::D e = V::blend(g.b.y, V::set1(0.0), g.over);
  *overflows += __builtin_popcount(V::bits(g.over) & live);
  const typename V::D q = V::div(V::set1(1.0), V::add(e, V::set1(1.0)));
  return V::blend(q, V::set1(OVERFLOWED), g.over);
}

// --- The rows ------------------------------------------------------------------

template <class V>
void exprow(const double* a, double* r, int n) {
  constexpr int W = V::W;
  const typename V::TAB tab = V::tables();
  int i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    BLOCK<V> b0 = expstart<V>(V::loadu(a + i), tab), b1 = expstart<V>(V::loadu(a + i + W), tab);
    expfinish<V>(b0, b1);
    V::storeu(r + i, b0.y);
    V::storeu(r + i + W, b1.y);
  }
  for (; i < n; i += W) {  // missing lanes of the tail read as 0.0, inside the domain
    BLOCK<V> b = expstart<V>(V::loadn(a + i, n - i), tab);
    expfinish<V>(b);
    V::storen(r + i, n - i, b.y);
  }
}

template <class V>
int sigmoidrow(const double* s, double* o, int n) {
  constexpr int W = V::W;
  const typename V::TAB tab = V::tables();
  const unsigned all = lanes<V>(W);
  int overflows = 0;
  int i = 0;
  for (; i + 2 * W <= n; i += 2 * W) {
    SIGBLOCK<V> g0 = sigmoidstart<V>(V::loadu(s + i), tab, all);
    SIGBLOCK<V> g1 = sigmoidstart<V>(V::loadu(s + i + W), tab, all);
    expfinish<V>(g0.b, g1.b);
    V::storeu(o + i, sigmoidend<V>(g0, all, &overflows));
    V::storeu(o + i + W, sigmoidend<V>(g1, all, &overflows));
  }
  for (; i < n; i += W) {
    const unsigned live = lanes<V>(n - i);
    SIGBLOCK<V> g = sigmoidstart<V>(V::loadn(s + i, n - i), tab, live);
    expfinish<V>(g.b);
    V::storen(o + i, n - i, sigmoidend<V>(g, live, &overflows));
  }
  return overflows;
}

// A tile of rows x w sums (rows lds apart) into outputs (rows ldo apart):
// the tile's vectors taken in turn, two at a time, so that a tile of short
// rows keeps as many chains in flight as one long row, with the tables
// loaded once.
template <class V>
int sigmoidtile(const double* s, ptrdiff_t lds, double* o, ptrdiff_t ldo, int rows, int w) {
  constexpr int W = V::W;
  if (rows <= 0 || w <= 0) return 0;
  const typename V::TAB tab = V::tables();
  const int nv = (w + W - 1) / W, total = rows * nv;
  int overflows = 0;
  // The tile's vectors in turn: row r, its vector at column c (counters
  // moved on by hand: no division a vector).
  int r = 0, c = 0;
  auto next = [&](ptrdiff_t* is, ptrdiff_t* io) {
    *is = r * lds + c;
    *io = r * ldo + c;
    const int m = w - c;  // elements of the row from here on
    if ((c += W) >= w) {
      c = 0;
      ++r;
    }
    return m;
  };
  int k = 0;
  for (; k + 2 <= total; k += 2) {
    ptrdiff_t s0, o0, s1, o1;
    const int m0 = next(&s0, &o0), m1 = next(&s1, &o1);
    const unsigned l0 = lanes<V>(m0), l1 = lanes<V>(m1);
    SIGBLOCK<V> g0 = sigmoidstart<V>(m0 >= W ? V::loadu(s + s0) : V::loadn(s + s0, m0), tab, l0);
    SIGBLOCK<V> g1 = sigmoidstart<V>(m1 >= W ? V::loadu(s + s1) : V::loadn(s + s1, m1), tab, l1);
    expfinish<V>(g0.b, g1.b);
    const typename V::D r0 = sigmoidend<V>(g0, l0, &overflows);
    const typename V::D r1 = sigmoidend<V>(g1, l1, &overflows);
    if (m0 >= W) V::storeu(o + o0, r0); else V::storen(o + o0, m0, r0);
    if (m1 >= W) V::storeu(o + o1, r1); else V::storen(o + o1, m1, r1);
  }
  if (k < total) {
    ptrdiff_t s0, o0;
    const int m0 = next(&s0, &o0);
    const unsigned l0 = lanes<V>(m0);
    SIGBLOCK<V> g = sigmoidstart<V>(V::loadn(s + s0, m0), tab, l0);
    expfinish<V>(g.b);
    V::storen(o + o0, m0, sigmoidend<V>(g, l0, &overflows));
  }
  return overflows;
}

template <class V>
int firstrow(const double* a, NNEXPDD* d, int n) {
  constexpr int W = V::W;
  const typename V::TAB tab = V::tables();
  int refused = 0;
  for (int i = 0; i < n; i += W) {
    const STAGE<V> f = firststage<V>(V::loadn(a + i, n - i), tab);
    typename V::D y;
    refused += __builtin_popcount(~roundtest<V>(f, &y) & lanes<V>(n - i));
    alignas(64) double hi[W], lo[W];
    alignas(64) int64_t sc[W];
    V::storeu(hi, f.hi);
    V::storeu(lo, f.lo);
    V::storei(sc, f.scale);
    for (int l = 0; l < W && i + l < n; ++l) d[i + l] = {hi[l], lo[l], static_cast<int>(sc[l] >> 52)};
  }
  return refused;
}

}  // namespace
