// Searches for arguments whose e^a lies extremely close to a rounding
// boundary (a midpoint between two doubles) and prints them as the hard-case
// table of tests/exp/exphardcases.h, hardest first.
//
// Two searches, each ranked by MPFR at 400 bits:
//  - near 1: for a random midpoint M = 1 +- odd * 2^-53 or 2^-54 with
//    |M - 1| in each binade 2^-54 .. 2^-14, a = RN(ln M). Then e^a = M e^d
//    with |d| <= ulp(a)/2, so e^a lies within about 2^(e-1) ulp of M when
//    |a| ~ 2^e: the smaller |a|, the harder. Plus the exact forms
//    a = +-odd * 2^-53, 2^-54 whose e^a is a midpoint plus a^2/2.
//  - anywhere in the domain: random arguments (uniform in value and in bit
//    pattern) run through both copies of the fast path on all threads; the
//    ones either copy's rounding test refuses are kept.
//
// Usage: exphard [fast-path samples, default 4e9] [table size, default 64]
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <mpfr.h>

#include "nn/exp.h"

namespace {

struct CASE {
  double a, expected, log2dist;
};

// splitmix64: a small deterministic generator.
struct RNG {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

double frombits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

uint64_t tobits(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// log2 of the distance from e^a to the nearest midpoint, in units of the
// last place of the result's binade; the correctly rounded e^a in *rounded.
double hardness(double a, double* rounded) {
  mpfr_t v;
  mpfr_init2(v, 400);
  mpfr_set_d(v, a, MPFR_RNDN);
  mpfr_exp(v, v, MPFR_RNDN);
  *rounded = mpfr_get_d(v, MPFR_RNDN);
  mpfr_exp_t e = mpfr_get_exp(v);  // v = f 2^e, f in [1/2, 1)
  mpfr_mul_2si(v, v, 53 - e, MPFR_RNDN);  // in [2^52, 2^53): ulps are integers
  mpfr_frac(v, v, MPFR_RNDN);
  mpfr_sub_d(v, v, 0.5, MPFR_RNDN);
  mpfr_abs(v, v, MPFR_RNDN);
  double d = -1e9;  // exactly a midpoint: impossible for a != 0 (e^a is transcendental)
  if (!mpfr_zero_p(v)) {
    mpfr_log2(v, v, MPFR_RNDN);
    d = mpfr_get_d(v, MPFR_RNDN);
  }
  mpfr_clear(v);
  return d;
}

CASE makecase(double a) {
  CASE c;
  c.a = a;
  c.log2dist = hardness(a, &c.expected);
  return c;
}

// a = RN(ln M) for M = 1 + sign * odd * 2^-p.
double lnmidpoint(int sign, uint64_t odd, int p) {
  mpfr_t m;
  mpfr_init2(m, 200);
  mpfr_set_ui(m, 0, MPFR_RNDN);
  mpfr_set_uj(m, odd, MPFR_RNDN);
  mpfr_mul_2si(m, m, -p, MPFR_RNDN);
  if (sign < 0) mpfr_neg(m, m, MPFR_RNDN);
  mpfr_add_ui(m, m, 1, MPFR_RNDN);  // exact at 200 bits
  mpfr_log(m, m, MPFR_RNDN);
  double a = mpfr_get_d(m, MPFR_RNDN);
  mpfr_clear(m);
  return a;
}

void nearone(std::vector<CASE>& out, RNG& rng) {
  for (int sign = -1; sign <= 1; sign += 2) {
    int p = sign > 0 ? 53 : 54;  // midpoints above 1 are odd * 2^-53, below odd * 2^-54
    for (int e = -54; e <= -14; ++e) {
      if (e < -p) continue;
      // odd in [2^(e+p), 2^(e+p+1))
      std::vector<CASE> binade;
      for (int s = 0; s < 4000; ++s) {
        uint64_t lo = uint64_t{1} << (e + p);
        uint64_t odd = (lo + (lo > 1 ? rng.next() % lo : 0)) | 1;
        binade.push_back(makecase(lnmidpoint(sign, odd, p)));
      }
      std::sort(binade.begin(), binade.end(),
                [](const CASE& x, const CASE& y) { return x.log2dist < y.log2dist; });
      for (int s = 0; s < 2 && s < static_cast<int>(binade.size()); ++s) out.push_back(binade[s]);
    }
  }
  for (uint64_t odd = 1; odd <= 7; odd += 2) {
    out.push_back(makecase(std::ldexp(static_cast<double>(odd), -53)));
    out.push_back(makecase(-std::ldexp(static_cast<double>(odd), -54)));
  }
}

// Arguments refused by either fast-path copy among `samples` random ones.
std::vector<double> refused(uint64_t samples) {
  unsigned nt = std::max(1u, std::thread::hardware_concurrency());
  std::vector<double> found;
  std::mutex mu;
  const uint64_t bhigh = tobits(NNEXP_HIGH), blow = tobits(-NNEXP_LOW);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < nt; ++t) {
    pool.emplace_back([&, t] {
      RNG rng{0x5eed0000u + t};
      std::vector<double> mine;
      uint64_t n = samples / nt;
      for (uint64_t s = 0; s < n; ++s) {
        double a;
        if (s & 1) {
          a = NNEXP_LOW + (NNEXP_HIGH - NNEXP_LOW) * rng.unit();
        } else {
          uint64_t u = rng.next() % (bhigh + blow);
          a = u < bhigh ? frombits(u) : -frombits(u - bhigh);
        }
        if (!(a > NNEXP_LOW && a < NNEXP_HIGH)) continue;
        double r;
        if (!nnexpfast(a, &r, NNEXP_AUTO) || !nnexpfast(a, &r, NNEXP_BASE)) mine.push_back(a);
      }
      std::lock_guard<std::mutex> lock(mu);
      found.insert(found.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& th : pool) th.join();
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t samples = argc > 1 ? static_cast<uint64_t>(std::strtod(argv[1], nullptr)) : 4000000000u;
  size_t tablesize = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 64;
  RNG rng{20240601};
  std::vector<CASE> one;
  nearone(one, rng);
  std::vector<double> ref = refused(samples);
  std::vector<CASE> any;
  for (double a : ref) any.push_back(makecase(a));
  auto harder = [](const CASE& x, const CASE& y) { return x.log2dist < y.log2dist; };
  auto same = [](const CASE& x, const CASE& y) { return x.a == y.a; };
  for (std::vector<CASE>* v : {&one, &any}) {
    std::sort(v->begin(), v->end(), [](const CASE& x, const CASE& y) { return x.a < y.a; });
    v->erase(std::unique(v->begin(), v->end(), same), v->end());
    std::sort(v->begin(), v->end(), harder);
  }
  std::fprintf(stderr, "near 1: %zu cases; fast path: %zu refused of %" PRIu64 " samples\n",
               one.size(), any.size(), samples);
  // Half the table from each search, hardest first within each.
  std::vector<CASE> table;
  for (size_t i = 0; i < one.size() && table.size() < tablesize / 2; ++i) table.push_back(one[i]);
  for (size_t i = 0; i < any.size() && table.size() < tablesize; ++i) table.push_back(any[i]);
  for (const CASE& c : table) std::printf("    {%a, %a, %.1f},\n", c.a, c.expected, c.log2dist);
  return 0;
}
