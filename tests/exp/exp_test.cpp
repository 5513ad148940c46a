// The correctly rounded exponential against MPFR (exp at 53 bits, round to
// nearest), its tables against MPFR, and the vector variants against the
// scalar function bit for bit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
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

// --- Tables --------------------------------------------------------------------

// hi, lo of 2^(i/d), 0 <= i < count, as the generator makes them.
void expecttable(const double* tab, long d, long count) {
  mpfr_t v, t;
  mpfr_inits2(400, v, t, static_cast<mpfr_ptr>(nullptr));
  for (long i = 0; i < count; ++i) {
    mpfr_set_si(v, i, MPFR_RNDN);
    mpfr_div_si(v, v, d, MPFR_RNDN);
    mpfr_exp2(v, v, MPFR_RNDN);
    double hi = mpfr_get_d(v, MPFR_RNDN);
    mpfr_sub_d(t, v, hi, MPFR_RNDN);
    double lo = mpfr_get_d(t, MPFR_RNDN);
    EXPECT_EQ(bits(tab[2 * i]), bits(hi)) << "2^(" << i << "/" << d << ") high part";
    EXPECT_EQ(bits(tab[2 * i + 1]), bits(lo)) << "2^(" << i << "/" << d << ") low part";
  }
  mpfr_clears(v, t, static_cast<mpfr_ptr>(nullptr));
}

TEST(ExpTables, PowersOfTwoMatchMpfr) {
  expecttable(nnexptab1, 64, 64);
  expecttable(nnexptab2, 4096, 64);
  expecttable(nnexptab3, 256, 256);
}

TEST(ExpTables, ReductionConstantsMatchMpfr) {
  mpfr_t l, t;
  mpfr_inits2(400, l, t, static_cast<mpfr_ptr>(nullptr));
  mpfr_const_log2(l, MPFR_RNDN);
  mpfr_div_ui(l, l, 4096, MPFR_RNDN);
  // LHI is ln2/4096 to 30 bits, so k * LHI is exact for |k| < 2^23.
  mpfr_t h;
  mpfr_init2(h, 30);
  mpfr_set(h, l, MPFR_RNDN);
  EXPECT_EQ(bits(NNEXP_LHI), bits(mpfr_get_d(h, MPFR_RNDN)));
  mpfr_clear(h);
  mpfr_sub_d(t, l, NNEXP_LHI, MPFR_RNDN);
  EXPECT_EQ(bits(NNEXP_LMID), bits(mpfr_get_d(t, MPFR_RNDN)));
  mpfr_sub_d(t, t, NNEXP_LMID, MPFR_RNDN);
  EXPECT_EQ(bits(NNEXP_LLO), bits(mpfr_get_d(t, MPFR_RNDN)));
  mpfr_ui_div(t, 1, l, MPFR_RNDN);
  EXPECT_EQ(bits(NNEXP_INV), bits(mpfr_get_d(t, MPFR_RNDN)));
  // ln2 * 2^256, limb by limb from the top: floor, then the remainder.
  mpfr_const_log2(l, MPFR_RNDN);
  for (int i = 3; i >= 0; --i) {
    mpfr_mul_2ui(l, l, 64, MPFR_RNDN);
    mpfr_floor(t, l);
    EXPECT_EQ(static_cast<uint64_t>(mpfr_get_ui(t, MPFR_RNDN)), nnexpln2limbs[i]) << "limb " << i;
    mpfr_sub(l, l, t, MPFR_RNDN);
  }
  mpfr_clears(l, t, static_cast<mpfr_ptr>(nullptr));
}

// --- Scalar against MPFR -------------------------------------------------------

TEST(ExpScalar, HardCasesRoundCorrectly) {
  int refused = 0;
  for (const EXPHARDCASE& c : exphardcases) {
    ASSERT_EQ(bits(c.expected), bits(mpfrexp(c.a))) << "table entry for " << c.a << " is stale";
    EXPECT_EQ(bits(nnexpround(c.a)), bits(c.expected)) << std::hexfloat << c.a;
    EXPECT_EQ(bits(nnexpslow(c.a)), bits(c.expected)) << std::hexfloat << c.a;
    for (NNEXPCOPY copy : {NNEXP_BASE, NNEXP_FMA}) {
      if (copy == NNEXP_FMA && !baseisaruns(BASEISA_FMA)) continue;
      double r;
      if (nnexpfast(c.a, &r, copy))
        EXPECT_EQ(bits(r), bits(c.expected)) << std::hexfloat << c.a;
      else
        ++refused;
    }
  }
  // The table exists to reach the slow path through nnexpround.
  EXPECT_GT(refused, 20);
}

TEST(ExpScalar, DomainEdgesRoundCorrectly) {
  for (double a : expedgecases()) {
    double want = mpfrexp(a);
    EXPECT_EQ(bits(nnexpround(a)), bits(want)) << std::hexfloat << a;
    EXPECT_EQ(bits(nnexpslow(a)), bits(want)) << std::hexfloat << a;
  }
  // The extremes of the range: just above DBL_MIN and just below DBL_MAX.
  EXPECT_GE(nnexpround(std::nextafter(NNEXP_LOW, 0.0)), DBL_MIN);
  EXPECT_LT(nnexpround(std::nextafter(NNEXP_HIGH, 0.0)), DBL_MAX);
}

// One body for both distributions of the checker, 2 * 10^5 arguments each.
class ExpRandom : public testing::TestWithParam<bool> {};

TEST_P(ExpRandom, MatchesMpfr) {
  const bool bitpattern = GetParam();
  EXPRNG rng{bitpattern ? 77u : 76u};
  long mismatches = 0, slow = 0;
  for (int i = 0; i < 200000; ++i) {
    double a = bitpattern ? rng.bitpattern() : rng.uniform();
    double want = mpfrexp(a);
    if (!same(nnexpround(a), want) && mismatches++ < 5)
      ADD_FAILURE() << "nnexpround(" << std::hexfloat << a << ") != " << want;
    double r;
    if (nnexpfast(a, &r, NNEXP_BASE) && !same(r, want) && mismatches++ < 5)
      ADD_FAILURE() << "base fast path at " << std::hexfloat << a;
    if (i % 8 == 0) {
      ++slow;
      if (!same(nnexpslow(a), want) && mismatches++ < 5)
        ADD_FAILURE() << "nnexpslow(" << std::hexfloat << a << ") != " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(slow, 25000);
}

INSTANTIATE_TEST_SUITE_P(Distributions, ExpRandom, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "UniformBitPattern" : "UniformValue");
                         });

// The fast path's unrounded value stays within the 2^-78.8 that its
// rounding test relies on (nn/exp.cpp gives the argument).
TEST(ExpScalar, FastPathErrorWithinBound) {
  mpfr_t v, t;
  mpfr_inits2(300, v, t, static_cast<mpfr_ptr>(nullptr));
  for (NNEXPCOPY copy : {NNEXP_BASE, NNEXP_FMA}) {
    if (copy == NNEXP_FMA && !baseisaruns(BASEISA_FMA)) continue;
    EXPRNG rng{5};
    double worst = -1e9;
    for (int i = 0; i < 20000; ++i) {
      double a = rng.uniform();
      NNEXPDD d = nnexpfastdd(a, copy);
      mpfr_set_d(v, a, MPFR_RNDN);
      mpfr_exp(v, v, MPFR_RNDN);
      mpfr_set_d(t, d.hi, MPFR_RNDN);
      mpfr_add_d(t, t, d.lo, MPFR_RNDN);
      mpfr_mul_2si(t, t, d.scale, MPFR_RNDN);
      mpfr_sub(t, t, v, MPFR_RNDN);
      mpfr_div(t, t, v, MPFR_RNDN);
      mpfr_abs(t, t, MPFR_RNDN);
      if (mpfr_zero_p(t)) continue;
      mpfr_log2(t, t, MPFR_RNDN);
      worst = std::max(worst, mpfr_get_d(t, MPFR_RNDN));
    }
    EXPECT_LT(worst, -78.8) << (copy == NNEXP_FMA ? "fma" : "base") << " copy";
    // A double-double result, not a rounded double: errors far below 2^-53.
    EXPECT_GT(worst, -110.0) << "no error measured";
  }
  mpfr_clears(v, t, static_cast<mpfr_ptr>(nullptr));
}

TEST(ExpScalar, OutsideDomainSaturatesWithoutCrashing) {
  const struct {
    double a, want;
  } cases[] = {
      {NNEXP_HIGH, HUGE_VAL}, {1000.0, HUGE_VAL}, {HUGE_VAL, HUGE_VAL},
      {NNEXP_LOW, 0.0},       {-1000.0, 0.0},     {-HUGE_VAL, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(nnexpround(c.a)), bits(c.want)) << c.a;
    EXPECT_EQ(bits(nnexpslow(c.a)), bits(c.want)) << c.a;
  }
  EXPECT_TRUE(std::isnan(nnexpround(std::nan(""))));
  EXPECT_TRUE(std::isnan(nnexpslow(-std::nan(""))));
}

// --- Vector variants against the scalar function --------------------------------

// Each kernel variant's exponential rows (engine/kernels.h), where this
// processor runs its instruction set.
class ExpVector : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    variant = nnkernelnamed(GetParam());
    if (variant == nullptr)
      GTEST_SKIP() << "this processor lacks the instructions of variant " << GetParam()
                   << (std::string(GetParam()) == "avx512" ? " (avx512f, avx512dq)" : " (avx2, fma)");
  }

  // Random, edge and hard arguments.
  static std::vector<double> arguments() {
    std::vector<double> a = expedgecases();
    for (const EXPHARDCASE& c : exphardcases) a.push_back(c.a);
    EXPRNG rng{99};
    for (int i = 0; i < 20000; ++i) a.push_back(i % 2 ? rng.uniform() : rng.bitpattern());
    return a;
  }

  const NNKERNEL* variant = nullptr;
};

TEST_P(ExpVector, ExpMatchesScalarForEveryRowLength) {
  std::vector<double> a = arguments();
  // Rows of length 0 to 19 in turn cover every tail of 4 and 8 lanes.
  std::vector<double> r(a.size(), -1.0);
  for (size_t i = 0, len = 0; i < a.size(); i += len, len = (len + 1) % 20)
    variant->exprow(&a[i], &r[i], static_cast<int>(std::min(len, a.size() - i)));
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(bits(r[i]), bits(nnexpround(a[i]))) << std::hexfloat << a[i];
  // In place.
  std::vector<double> b = a;
  variant->exprow(b.data(), b.data(), static_cast<int>(b.size()));
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(b[i]), bits(r[i])) << std::hexfloat << a[i];
}

TEST_P(ExpVector, ExpLeavesElementsPastTheRowAlone) {
  std::vector<double> a(16, 1.0), r(16, 7.0);
  variant->exprow(a.data(), r.data(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bits(r[i]), bits(nnexpround(1.0)));
  for (int i = 5; i < 16; ++i) EXPECT_EQ(r[i], 7.0) << i;
}

// The range rules and overflow count on fixed inputs, then random rows.
TEST_P(ExpVector, SigmoidRowFollowsTheRangeRules) {
  const struct {
    double s, o;
    int over;
  } cases[] = {
      {-NNEXP_HIGH, 1.0 / (DBL_MAX + 1.0), 1},  // -s at the overflow bound
      {-800.0, 1.0 / (DBL_MAX + 1.0), 1},
      {-HUGE_VAL, 1.0 / (DBL_MAX + 1.0), 1},
      {-NNEXP_LOW, 1.0, 0},  // -s at the lower bound: E = 0
      {800.0, 1.0, 0},
      {HUGE_VAL, 1.0, 0},
      {0.0, 0.5, 0},
      {-std::nextafter(NNEXP_HIGH, 0.0), 1.0 / (nnexpround(std::nextafter(NNEXP_HIGH, 0.0)) + 1.0), 0},
      {2.0, 1.0 / (nnexpround(-2.0) + 1.0), 0},
  };
  for (const auto& c : cases) {
    double o;
    EXPECT_EQ(nnsigmoidrowref(&c.s, &o, 1), c.over) << c.s;
    EXPECT_EQ(bits(o), bits(c.o)) << c.s;
    EXPECT_EQ(variant->sigmoidrow(&c.s, &o, 1), c.over) << c.s;
    EXPECT_EQ(bits(o), bits(c.o)) << c.s;
  }
  double nan = std::nan(""), o;
  EXPECT_EQ(variant->sigmoidrow(&nan, &o, 1), 0);
  EXPECT_TRUE(std::isnan(o));
}

TEST_P(ExpVector, SigmoidRowMatchesReferenceForEveryRowLength) {
  std::vector<double> s = arguments();
  for (double& x : s) x = -x;
  const double specials[] = {-NNEXP_HIGH, -NNEXP_LOW, -800.0, 800.0, std::nan(""), -HUGE_VAL};
  for (size_t i = 0; i < s.size(); i += 37) s[i] = specials[(i / 37) % 6];
  std::vector<double> ref(s.size()), o(s.size());
  int refover = 0, over = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len, len = (len + 1) % 20) {
    int n = static_cast<int>(std::min(len, s.size() - i));
    refover += nnsigmoidrowref(&s[i], &ref[i], n);
    over += variant->sigmoidrow(&s[i], &o[i], n);
  }
  EXPECT_EQ(over, refover);
  EXPECT_GT(refover, 0);
  for (size_t i = 0; i < s.size(); ++i) ASSERT_TRUE(same(o[i], ref[i])) << std::hexfloat << s[i];
  // In place.
  std::vector<double> t = s;
  EXPECT_EQ(variant->sigmoidrow(t.data(), t.data(), static_cast<int>(t.size())), refover);
  for (size_t i = 0; i < s.size(); ++i) ASSERT_TRUE(same(t[i], ref[i])) << std::hexfloat << s[i];
}

// A tile of short rows, strided on both sides (and in place), gives the
// rows the reference gives one by one, with as many overflow lanes.
TEST_P(ExpVector, SigmoidTileMatchesReferenceRowByRow) {
  std::vector<double> s = arguments();
  for (double& x : s) x = -x;
  const double specials[] = {-NNEXP_HIGH, -NNEXP_LOW, -800.0, 800.0, std::nan(""), -HUGE_VAL};
  for (size_t i = 0; i < s.size(); i += 29) s[i] = specials[(i / 29) % 6];
  int refover = 0, over = 0;
  for (int rows : {1, 2, 5, 8})
    for (int w : {1, 3, 7, 8, 9, 10, 16, 23, 24, 32}) {
      SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(w));
      const ptrdiff_t lds = w + 3, ldo = w + 1;
      ASSERT_LE(static_cast<size_t>(rows * lds), s.size());
      std::vector<double> ref(static_cast<size_t>(rows * ldo), 7.0), o = ref;
      for (int i = 0; i < rows; ++i) refover += nnsigmoidrowref(&s[i * lds], &ref[i * ldo], w);
      over += variant->sigmoidtile(s.data(), lds, o.data(), ldo, rows, w);
      for (size_t i = 0; i < o.size(); ++i) ASSERT_TRUE(same(o[i], ref[i])) << i;  // gaps untouched too
      std::vector<double> t(s.begin(), s.begin() + rows * lds);
      variant->sigmoidtile(t.data(), lds, t.data(), lds, rows, w);
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < w; ++j) ASSERT_TRUE(same(t[i * lds + j], ref[i * ldo + j]));
    }
  EXPECT_EQ(over, refover);
  EXPECT_GT(refover, 0);
}

// The first stage's unrounded value stays within the bound the variant
// claims (engine/expvec.h gives the argument for the vector ones).
TEST_P(ExpVector, FirstStageErrorWithinBound) {
  EXPRNG rng{6};
  std::vector<double> a;
  for (int i = 0; i < 20000; ++i) a.push_back(rng.uniform());
  for (double x : expedgecases())
    if (x != 0.0 && std::fabs(x) > 1e-300) a.push_back(x);
  std::vector<NNEXPDD> d(a.size());
  variant->expfirst(a.data(), d.data(), static_cast<int>(a.size()));
  mpfr_t v, t;
  mpfr_inits2(300, v, t, static_cast<mpfr_ptr>(nullptr));
  double worst = -1e9;
  for (size_t i = 0; i < a.size(); ++i) {
    mpfr_set_d(v, a[i], MPFR_RNDN);
    mpfr_exp(v, v, MPFR_RNDN);
    mpfr_set_d(t, d[i].hi, MPFR_RNDN);
    mpfr_add_d(t, t, d[i].lo, MPFR_RNDN);
    mpfr_mul_2si(t, t, d[i].scale, MPFR_RNDN);
    mpfr_sub(t, t, v, MPFR_RNDN);
    mpfr_div(t, t, v, MPFR_RNDN);
    mpfr_abs(t, t, MPFR_RNDN);
    if (mpfr_zero_p(t)) continue;
    mpfr_log2(t, t, MPFR_RNDN);
    worst = std::max(worst, mpfr_get_d(t, MPFR_RNDN));
  }
  mpfr_clears(v, t, static_cast<mpfr_ptr>(nullptr));
  EXPECT_LT(worst, variant->expbound);
  EXPECT_GT(worst, -110.0) << "no error measured";
}

// Every hard case lies far closer to a midpoint than the first stage's
// margin, so its rounding test must refuse each one; on random arguments it
// refuses rarely (expected about 2 in 10^5 for the vector variants).
TEST_P(ExpVector, FirstStageRefusesHardCasesAndFewOthers) {
  for (const EXPHARDCASE& c : exphardcases) {
    NNEXPDD d;
    EXPECT_EQ(variant->expfirst(&c.a, &d, 1), 1) << std::hexfloat << c.a;
  }
  EXPRNG rng{7};
  std::vector<double> a(100000);
  for (double& x : a) x = rng.uniform();
  std::vector<NNEXPDD> d(a.size());
  EXPECT_LT(variant->expfirst(a.data(), d.data(), static_cast<int>(a.size())), 100);
}

INSTANTIATE_TEST_SUITE_P(Variants, ExpVector, testing::Values("portable", "avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

}  // namespace
