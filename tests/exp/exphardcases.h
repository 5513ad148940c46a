// Test inputs for the correctly rounded exponential, shared by the unit
// tests (tests/exp/exp_test.cpp) and the checker (bench/exp/expcheck.cpp):
// the hard-case table, the domain edges and the random argument generator.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nn/exp.h"

// a, e^a rounded to nearest (from MPFR), and log2 of the distance from e^a
// to the nearest midpoint between doubles, in units of the last place.
struct EXPHARDCASE {
  double a, expected, log2dist;
};

// Output of `exphard 1.5e10 72` (bench/exp/exphard.cpp), hardest first in
// each half. First half: e^a next to a midpoint near 1 (a = RN(ln M) for
// midpoints M, and a = -2^-54, 2^-53 whose e^a is a midpoint plus a^2/2);
// these need over 105 bits to round. Second half: arguments that a fast-path
// copy's rounding test refused among 1.5 * 10^10 random ones.
inline constexpr EXPHARDCASE exphardcases[] = {
    {-0x1p-54, 0x1p+0, -56.0},
    {0x1.fffbfffffc001p-39, 0x1.0000000004p+0, -55.0},
    {0x1.ffefffffff001p-41, 0x1.0000000001p+0, -55.0},
    {0x1.ffdfffffff801p-42, 0x1.00000000008p+0, -55.0},
    {0x1.ffbfffffffc01p-43, 0x1.00000000004p+0, -55.0},
    {0x1.ff7fffffffe01p-44, 0x1.00000000002p+0, -55.0},
    {0x1.fefffffffff01p-45, 0x1.00000000001p+0, -55.0},
    {0x1.fdfffffffff81p-46, 0x1.000000000008p+0, -55.0},
    {0x1.fbfffffffffc1p-47, 0x1.000000000004p+0, -55.0},
    {0x1.f7fffffffffe1p-48, 0x1.000000000002p+0, -55.0},
    {0x1.efffffffffff1p-49, 0x1.000000000001p+0, -55.0},
    {0x1.dfffffffffff9p-50, 0x1.0000000000008p+0, -55.0},
    {0x1.bfffffffffffdp-51, 0x1.0000000000004p+0, -55.0},
    {0x1p-53, 0x1.0000000000001p+0, -55.0},
    {0x1.7ffffffffffffp-52, 0x1.0000000000002p+0, -55.0},
    {-0x1.816a000002444p-39, 0x1.fffffffff9fa5p-1, -53.2},
    {-0x1.6a0000000002p-47, 0x1.fffffffffffa5p-1, -53.2},
    {-0x1.2c0000000000bp-48, 0x1.fffffffffffdap-1, -53.2},
    {-0x1.a80000000000bp-49, 0x1.fffffffffffe5p-1, -53.2},
    {-0x1.6000000000002p-51, 0x1.ffffffffffffap-1, -53.2},
    {-0x1.4000000000001p-52, 0x1.ffffffffffffdp-1, -53.2},
    {-0x1.8000000000001p-53, 0x1.ffffffffffffep-1, -53.2},
    {-0x1.8p-53, 0x1.fffffffffffffp-1, -52.8},
    {0x1.02d3fffffefa5p-39, 0x1.000000000205ap+0, -52.2},
    {-0x1.bb27000005fe4p-38, 0x1.fffffffff226cp-1, -52.1},
    {-0x1.1364000000942p-40, 0x1.fffffffffdd93p-1, -52.1},
    {-0x1.d938000000dabp-41, 0x1.fffffffffe26cp-1, -52.1},
    {-0x1.36400000000bcp-44, 0x1.ffffffffffd93p-1, -52.1},
    {-0x1.938000000009fp-45, 0x1.ffffffffffe6cp-1, -52.1},
    {-0x1.9000000000005p-50, 0x1.ffffffffffff3p-1, -52.1},
    {-0x1.c89b200032e69p-35, 0x1.ffffffff8dd94p-1, -52.1},
    {0x1.fffe7fffe0003p-36, 0x1.000000001ffffp+0, -52.1},
    {-0x1.1700000000026p-46, 0x1.fffffffffff75p-1, -51.9},
    {-0x1.91700000004ebp-42, 0x1.ffffffffff375p-1, -51.9},
    {0x1.fff9fffff8003p-38, 0x1.0000000007fffp+0, -51.8},
    {0x1.ffe7fffffe003p-40, 0x1.0000000001fffp+0, -51.8},
    {-0x1.5a988571c2cbfp+9, 0x1.e9c4bafac828ap-1001, -35.8},
    {-0x1.5e9d30676c6e6p+9, 0x1.446f4d12b30ecp-1012, -33.0},
    {0x1.d2485a7279828p+8, 0x1.a0ec5c08a085cp+672, -32.8},
    {0x1.3c1b9e8bd5e1p+5, 0x1.010d08477ba55p+57, -32.5},
    {0x1.ab49d20daf8bp+6, 0x1.149bb1aa39b1fp+154, -31.5},
    {-0x1.8a6748f76edbbp+8, 0x1.fe9d17ff87531p-570, -31.2},
    {-0x1.95762c2a81113p+8, 0x1.07a961e2d002cp-585, -31.2},
    {0x1.37496919563f8p+6, 0x1.355276b0d84abp+112, -31.1},
    {0x1.ec4f18d0ddbe8p+7, 0x1.1755f550837ffp+355, -31.0},
    {0x1.c5a39ef05b83cp+7, 0x1.2c8d5bb0a94a3p+327, -30.8},
    {0x1.f897f7aedf2ap+7, 0x1.fb888a76d0cd1p+363, -30.8},
    {-0x1.612e25da0e2d5p+9, 0x1.ea2dedf1b2e5ep-1020, -30.7},
    {-0x1.245f6d0d299d3p+9, 0x1.4f965e25d6a25p-844, -30.5},
    {0x1.1e696fe8851c6p+9, 0x1.5421cf143a5e2p+826, -30.5},
    {0x1.2807a1d815adep+9, 0x1.1e520cb7ca1d3p+854, -30.5},
    {-0x1.aa871b470aep+4, 0x1.7462f66a42eb3p-39, -30.3},
    {-0x1.7416bb3322ebcp+8, 0x1.23e702fe927fap-537, -30.1},
    {0x1.fdd40ba0a7bc8p+8, 0x1.70d14cd8120f6p+735, -30.1},
    {0x1.46fba99223fb4p+9, 0x1.637d9265f4108p+943, -30.1},
    {-0x1.fe492e256dde6p+8, 0x1.c1cb32d5370ap-737, -30.1},
    {-0x1.1022a3746a86bp+9, 0x1.b8a615e296f1bp-786, -29.8},
    {-0x1.264ff149cff58p+7, 0x1.9f760eed70d11p-213, -29.8},
    {-0x1.4ab5229deb6p+4, 0x1.222458e8265dp-30, -29.4},
    {0x1.b701e5fa2733p+6, 0x1.43afda66b19f4p+158, -29.4},
    {-0x1.a0f7ca501badap+7, 0x1.2a6c661529026p-301, -29.3},
    {-0x1.91a0ae922239p+6, 0x1.1ac2dd5dad3aep-145, -29.2},
    {-0x1.fe8dc0f708266p+7, 0x1.a3bc3bad957d1p-369, -29.2},
    {0x1.296e04386e804p+9, 0x1.263dc895cfe9dp+858, -29.1},
    {-0x1.35c09bdf1e0ecp+8, 0x1.168c2b8e929dcp-447, -29.1},
    {-0x1.1d9ae3255907ep+9, 0x1.e3bd0e19868e6p-825, -29.1},
    {-0x1.203a2a1724a3p+7, 0x1.101aec139f47ep-208, -29.1},
    {0x1.4f2b3f0e65c7ep+9, 0x1.11110bb7e9755p+967, -29.0},
    {-0x1.37531c82040aap+8, 0x1.ce8cd5a3b26abp-450, -28.9},
    {-0x1.eafc85f49afap+4, 0x1.a82d27e0d145p-45, -28.9},
    {-0x1.f891b9bc98403p+8, 0x1.0af4c83620c29p-728, -28.8},
    {0x1.7be4d38e15c14p+8, 0x1.0ce8e0f68c276p+548, -28.8},
};

// The domain's edges and the special points of the reduction.
inline std::vector<double> expedgecases() {
  std::vector<double> v = {
      std::nextafter(NNEXP_LOW, 0.0),
      std::nextafter(std::nextafter(NNEXP_LOW, 0.0), 0.0),
      std::nextafter(NNEXP_HIGH, 0.0),
      std::nextafter(std::nextafter(NNEXP_HIGH, 0.0), 0.0),
      -708.0, 709.0, -700.0, 700.0, -1.0, 1.0, -0.5, 0.5,
      0.0, -0.0,
      DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN, -DBL_MIN, 1e-300, -1e-300,
      0x1p-60, -0x1p-60, std::nextafter(0x1p-60, 0.0), -std::nextafter(0x1p-60, 0.0),
      std::nextafter(0x1p-60, 1.0), -std::nextafter(0x1p-60, 1.0),
      0x1p-54, -0x1p-54, 0x1p-53, -0x1p-53, std::nextafter(-0x1p-54, 0.0),
      std::nextafter(-0x1p-54, -1.0), std::nextafter(0x1p-53, 0.0), std::nextafter(0x1p-53, 1.0),
  };
  // Around k ln2/d + ln2/(2d), where a reduction's k changes, and around
  // k ln2/d, for k at the table ends and where the power of two changes:
  // d = 4096 for the scalar fast path, d = 256 for the vector first stage
  // (k = 16 i + j with 16-entry tables on AVX-512; k = 2^18 is the largest).
  const double ln2 = 0x1.62e42fefa39efp-1;
  const struct {
    long d;
    std::vector<long> ks;
  } reductions[] = {
      {4096, {0, 1, -1, 63, 64, -64, 4095, 4096, -4096, 4097, 1023L * 4096, -1022L * 4096}},
      {256, {1, -1, 15, 16, -16, 17, 255, 256, -256, 257, 1023L * 256, -1022L * 256, 262143, 262144}},
  };
  for (const auto& red : reductions)
    for (long k : red.ks) {
      double mid = (static_cast<double>(k) + 0.5) * (ln2 / static_cast<double>(red.d));
      double at = static_cast<double>(k) * (ln2 / static_cast<double>(red.d));
      for (double x : {mid, at}) {
        if (!(x > NNEXP_LOW && x < NNEXP_HIGH)) continue;
        v.push_back(x);
        v.push_back(std::nextafter(x, -1e9));
        v.push_back(std::nextafter(x, 1e9));
      }
    }
  return v;
}

// splitmix64, and the checker's two argument distributions over the domain.
struct EXPRNG {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // Uniform in value over the open domain.
  double uniform() {
    for (;;) {
      double u = static_cast<double>(next() >> 11) * 0x1p-53;
      double a = NNEXP_LOW + (NNEXP_HIGH - NNEXP_LOW) * u;
      if (a > NNEXP_LOW && a < NNEXP_HIGH) return a;
    }
  }
  // Uniform over the bit patterns of the doubles in the domain (each sign's
  // patterns from +-0 up to, not including, the bound's).
  double bitpattern() {
    uint64_t high = bitsof(NNEXP_HIGH), low = bitsof(-NNEXP_LOW);
    uint64_t u = next() % (high + low);
    return u < high ? fromb(u) : -fromb(u - high);
  }
  static uint64_t bitsof(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }
  static double fromb(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
  }
};
