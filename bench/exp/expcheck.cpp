// Checks the correctly rounded exponential against MPFR (exp at 53 bits,
// round to nearest) and every vector variant this processor supports against
// the scalar function, bit for bit. Exit status 1 on any mismatch.
//
// Arguments: `count` random ones (default 10^7), half uniform in value over
// the domain and half uniform over its bit patterns (so that tiny |a| and
// subnormals come up), then the domain edges and the hard-case table of
// tests/exp/exphardcases.h. Also reports how often each fast-path copy's
// rounding test refuses and the largest relative error of its unrounded
// value (on every 16th argument; it must stay below the 2^-78.8 the
// analysis in nn/exp.cpp claims), and the same for each vector variant's
// first stage (engine/expvec.h: refusals, and the error against the bound
// the variant claims).
//
// Usage: expcheck [--count N] [--seed S]
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <mpfr.h>

#include "base/isa.h"
#include "engine/expvec.h"
#include "engine/kernels.h"
#include "nn/exp.h"
#include "exp/exphardcases.h"
#include "support/expref.h"

namespace {

using zt::bits;
using zt::mpfrexp;
using zt::same;

// log2 of |(hi + lo) 2^scale - e^a| / e^a.
double log2relerr(double a, const NNEXPDD& d) {
  mpfr_t v, t;
  mpfr_inits2(300, v, t, static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(v, a, MPFR_RNDN);
  mpfr_exp(v, v, MPFR_RNDN);
  mpfr_set_d(t, d.hi, MPFR_RNDN);
  mpfr_add_d(t, t, d.lo, MPFR_RNDN);  // exact at 300 bits
  mpfr_mul_2si(t, t, d.scale, MPFR_RNDN);
  mpfr_sub(t, t, v, MPFR_RNDN);
  mpfr_div(t, t, v, MPFR_RNDN);
  mpfr_abs(t, t, MPFR_RNDN);
  double r = -1e9;
  if (!mpfr_zero_p(t)) {
    mpfr_log2(t, t, MPFR_RNDN);
    r = mpfr_get_d(t, MPFR_RNDN);
  }
  mpfr_clears(v, t, static_cast<mpfr_ptr>(nullptr));
  return r;
}

std::vector<double> arguments(long count, uint64_t seed, long* uniform) {
  std::vector<double> args;
  args.reserve(static_cast<size_t>(count) + 200);
  EXPRNG rng{seed};
  *uniform = count / 2;
  for (long i = 0; i < *uniform; ++i) args.push_back(rng.uniform());
  for (long i = *uniform; i < count; ++i) args.push_back(rng.bitpattern());
  for (double a : expedgecases()) args.push_back(a);
  for (const EXPHARDCASE& c : exphardcases) args.push_back(c.a);
  return args;
}

struct TALLY {
  long mismatches = 0;
  void fail(const char* what, double a, double got, double want) {
    if (mismatches++ < 10)
      std::printf("MISMATCH %s: a = %a gives %a, expected %a\n", what, a, got, want);
  }
};

// Scalar function and slow path against MPFR; fast-path refusals and error.
void checkscalar(const std::vector<double>& args, long uniform, long count, std::vector<double>& scalar,
                 TALLY& t) {
  long refusedu[2] = {0, 0}, refusedb[2] = {0, 0}, refusedx[2] = {0, 0};
  long slowchecked = 0, errchecked = 0;
  double maxerr[2] = {-1e9, -1e9};
  const NNEXPCOPY copies[2] = {NNEXP_BASE, NNEXP_FMA};
  const int ncopies = baseisaruns(BASEISA_FMA) ? 2 : 1;
  scalar.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    double a = args[i];
    double want = mpfrexp(a);
    double got = nnexpround(a);
    scalar[i] = got;
    if (!same(got, want)) t.fail("nnexpround", a, got, want);
    bool extra = static_cast<long>(i) >= count;  // edges and hard cases
    if (extra || i % 16 == 0) {
      double s = nnexpslow(a);
      ++slowchecked;
      if (!same(s, want)) t.fail("nnexpslow", a, s, want);
    }
    for (int c = 0; c < ncopies; ++c) {
      double r;
      if (nnexpfast(a, &r, copies[c])) {
        if (!same(r, want)) t.fail(c ? "fast path (fma)" : "fast path (base)", a, r, want);
      } else {
        ++(extra ? refusedx : static_cast<long>(i) < uniform ? refusedu : refusedb)[c];
      }
      if (!extra && i % 16 == 0 && a != 0.0) {
        double e = log2relerr(a, nnexpfastdd(a, copies[c]));
        if (e > maxerr[c]) maxerr[c] = e;
        errchecked += c == 0;
      }
    }
  }
  std::printf("scalar: %zu arguments (%ld uniform in value, %ld uniform in bit pattern, %zu edges and hard cases)\n",
              args.size(), uniform, count - uniform, args.size() - count);
  std::printf("slow path alone: %ld arguments checked\n", slowchecked);
  for (int c = 0; c < ncopies; ++c) {
    long r = refusedu[c] + refusedb[c];
    std::printf("fast path (%s): rounding test refused %ld of %ld (%.3g; %ld of the uniform-in-value, %ld of the bit-pattern)\n",
                c ? "fma" : "base", r, count, static_cast<double>(r) / count, refusedu[c], refusedb[c]);
    std::printf("fast path (%s): rounding test refused %ld of the %zu edges and hard cases\n",
                c ? "fma" : "base", refusedx[c], args.size() - count);
    std::printf("fast path (%s): largest relative error 2^%.2f over %ld arguments (bound 2^-78.8)\n",
                c ? "fma" : "base", maxerr[c], errchecked);
    if (maxerr[c] > -78.8) {
      std::printf("MISMATCH fast path (%s): error above its bound\n", c ? "fma" : "base");
      ++t.mismatches;
    }
  }
}

// Specials for the sigmoid's range rules, mixed into its input.
const double sigspecials[] = {
    -NNEXP_HIGH, -std::nextafter(NNEXP_HIGH, 0.0), -NNEXP_LOW, -std::nextafter(NNEXP_LOW, 0.0),
    800.0, -800.0, 1e308, -1e308, HUGE_VAL, -HUGE_VAL, std::nan(""), -710.0, 709.0, 0.0, -0.0};

// Each supported vector variant against the scalar results, in rows of
// every length from 1 to 19 so that every tail is exercised.
void checkvector(const std::vector<double>& args, const std::vector<double>& scalar, TALLY& t) {
  std::vector<double> sig(args.size());
  const size_t nspecial = sizeof sigspecials / sizeof sigspecials[0];
  for (size_t i = 0; i < args.size(); ++i)
    sig[i] = i % 997 == 0 ? sigspecials[(i / 997) % nspecial] : -args[i];
  std::vector<double> refo(args.size());
  int refover = 0;
  for (size_t i = 0, len = 1; i < args.size(); i += len, len = len % 19 + 1) {
    int n = static_cast<int>(std::min(len, args.size() - i));
    refover += nnsigmoidrowref(&sig[i], &refo[i], n);
  }
  for (int k = 0; const char* name = nnkernelname(k); ++k) {
    const NNKERNEL* v = nnkernelnamed(name);
    if (v == nullptr) {
      std::printf("vector %s: not supported by this processor, skipped\n", name);
      continue;
    }
    std::vector<double> r(args.size()), o(args.size());
    int over = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0, len = 1; i < args.size(); i += len, len = len % 19 + 1) {
      int n = static_cast<int>(std::min(len, args.size() - i));
      v->exprow(&args[i], &r[i], n);
      over += v->sigmoidrow(&sig[i], &o[i], n);
    }
    long bad = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      if (!same(r[i], scalar[i])) ++bad, t.fail(name, args[i], r[i], scalar[i]);
      if (!same(o[i], refo[i])) ++bad, t.fail("sigmoid row", sig[i], o[i], refo[i]);
    }
    if (over != refover) {
      std::printf("MISMATCH %s: %d overflow lanes, reference %d\n", name, over, refover);
      ++t.mismatches, ++bad;
    }
    // In place: r may equal a.
    std::vector<double> inplace(args.begin(), args.begin() + std::min<size_t>(args.size(), 100003));
    v->exprow(inplace.data(), inplace.data(), static_cast<int>(inplace.size()));
    for (size_t i = 0; i < inplace.size(); ++i)
      if (!same(inplace[i], scalar[i])) ++bad, t.fail("in place", args[i], inplace[i], scalar[i]);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("vector %s: %zu exp and %zu sigmoid values, %d overflow lanes, %ld mismatches (%.2f s)\n",
                name, args.size(), args.size(), over, bad, secs);
  }
}

// Each supported variant's first stage alone (nnexpvecfirst*): how often its
// rounding test refuses, how often nnexpround's fast path then refuses the
// same lanes too (they go on to the slow path), and the largest relative
// error of its unrounded value on every 16th argument, against the bound
// the variant claims. Arguments outside the domain are left out.
void checkfirst(const std::vector<double>& args, long uniform, long count, TALLY& t) {
  for (int k = 0; const char* name = nnkernelname(k); ++k) {
    const NNKERNEL* v = nnkernelnamed(name);
    if (v == nullptr) continue;
    long inside[3] = {0, 0, 0}, refused[3] = {0, 0, 0}, again[3] = {0, 0, 0};
    long errchecked = 0;
    double maxerr = -1e9;
    std::vector<double> block;
    std::vector<size_t> where;
    std::vector<NNEXPDD> d(64);
    auto flush = [&] {
      int n = static_cast<int>(block.size());
      if (n == 0) return;
      int r = v->expfirst(block.data(), d.data(), n);
      for (int l = 0; l < n; ++l) {
        size_t i = where[l];
        int set = static_cast<long>(i) >= count ? 2 : static_cast<long>(i) < uniform ? 0 : 1;
        ++inside[set];
        if (r > 0) {  // which lanes: one at a time
          NNEXPDD one;
          double y;
          if (v->expfirst(&block[l], &one, 1) != 0) {
            ++refused[set];
            again[set] += !nnexpfast(block[l], &y);
          }
        }
        if (set != 2 && i % 16 == 0 && block[l] != 0.0) {
          double e = log2relerr(block[l], d[l]);
          if (e > maxerr) maxerr = e;
          ++errchecked;
        }
      }
      block.clear();
      where.clear();
    };
    for (size_t i = 0; i < args.size(); ++i) {
      if (!(args[i] > NNEXP_LOW && args[i] < NNEXP_HIGH)) continue;
      block.push_back(args[i]);
      where.push_back(i);
      if (block.size() == 64) flush();
    }
    flush();
    const char* sets[3] = {"uniform in value", "uniform in bit pattern (inside the domain)",
                           "edges and hard cases"};
    for (int set = 0; set < 3; ++set)
      std::printf("first stage %s, %s: refused %ld of %ld (%.3g), of those %ld refused by the fast path too\n",
                  name, sets[set], refused[set], inside[set],
                  inside[set] ? static_cast<double>(refused[set]) / inside[set] : 0.0, again[set]);
    std::printf("first stage %s: largest relative error 2^%.2f over %ld arguments (bound 2^%.1f)\n",
                name, maxerr, errchecked, v->expbound);
    if (maxerr > v->expbound) {
      std::printf("MISMATCH first stage %s: error above its bound\n", name);
      ++t.mismatches;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long count = 10000000;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--count" && i + 1 < argc) {
      count = std::atol(argv[++i]);
    } else if (opt == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else {
      std::fprintf(stderr, "usage: expcheck [--count N] [--seed S]\n");
      return 2;
    }
  }
  if (count < 2) {
    std::fprintf(stderr, "expcheck: --count must be at least 2\n");
    return 2;
  }
  std::printf("expcheck: seed %" PRIu64 ", MPFR %s, FMA copy %s\n", seed, mpfr_get_version(),
              baseisaruns(BASEISA_FMA) ? "in use" : "not supported here");
  long uniform;
  std::vector<double> args = arguments(count, seed, &uniform);
  std::vector<double> scalar;
  TALLY t;
  auto t0 = std::chrono::steady_clock::now();
  checkscalar(args, uniform, count, scalar, t);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("scalar check: %.1f s\n", secs);
  checkvector(args, scalar, t);
  t0 = std::chrono::steady_clock::now();
  checkfirst(args, uniform, count, t);
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("first-stage check: %.1f s\n", secs);
  std::printf("%s: %ld mismatches\n", t.mismatches ? "FAILED" : "passed", t.mismatches);
  return t.mismatches ? 1 : 0;
}
