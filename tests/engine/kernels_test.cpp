// Each blocked kernel against its plain reference loop, bit for bit, on sizes
// that cut the register tiles and the reduction passes in awkward places, for
// every kernel variant this processor can run.
#include "engine/kernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/isa.h"
#include "nn/adapt.h"

namespace {

// Values spread over many binary orders of magnitude, with some exact zeros
// of both signs, so that any change in the order of a sum changes its bits.
std::vector<double> values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-20, 20);
  std::uniform_int_distribution<int> kind(0, 19);
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) {
    const int c = i == 0 ? 2 : kind(gen);  // the first element never zero
    v[i] = c == 0 ? 0.0 : c == 1 ? -0.0 : std::ldexp(mant(gen), expo(gen));
  }
  return v;
}

std::vector<uint64_t> bits(const std::vector<double>& v) {
  std::vector<uint64_t> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
  return b;
}

// Whether the matrices differ anywhere: guards against a kernel that leaves
// its output untouched passing against a reference that did the same.
bool changed(const std::vector<double>& before, const std::vector<double>& after) {
  return bits(before) != bits(after);
}

struct Shape {
  int P, N, K, pad;  // pad: extra doubles per row beyond the width
};

// Sizes: single elements, primes, one off the 4-, 8- and 24-wide tiles, and
// reductions longer than one 256-step pass.
const Shape shapes[] = {
    {1, 1, 1, 0},     {1, 1, 7, 2},     {2, 3, 5, 0},    {4, 4, 4, 0},     {5, 3, 17, 1},
    {7, 9, 8, 3},     {8, 24, 16, 0},   {9, 25, 23, 0},  {13, 29, 31, 5},  {17, 1, 300, 0},
    {1, 257, 3, 0},   {23, 47, 1, 2},   {33, 65, 257, 0}, {67, 131, 263, 1}, {101, 11, 517, 0},
    {255, 49, 97, 0}, {3, 600, 10, 4},
};

class KernelTest : public testing::TestWithParam<std::tuple<const char*, Shape>> {
 protected:
  void SetUp() override {
    const char* name = std::get<0>(GetParam());
    if (!nnkernelforce(name)) GTEST_SKIP() << name << " kernels do not run on this processor";
    s = std::get<1>(GetParam());
    work.assign(nnkworksize(s.P, s.N, s.K), 0.0);
  }
  void TearDown() override { nnkernelforce(nullptr); }
  Shape s{};
  std::vector<double> work;
};

TEST_P(KernelTest, ForwardMatchesReference) {
  const int ldx = s.K + s.pad, ldw = s.K + s.pad, lds = s.N + s.pad;
  const auto X = values(static_cast<size_t>(s.P) * ldx, 1);
  const auto W = values(static_cast<size_t>(s.N) * ldw, 2);
  const auto b = values(s.N, 3);
  const auto init = values(static_cast<size_t>(s.P) * lds, 4);  // must be overwritten
  auto S = init, R = init;
  nnkforward(s.P, s.N, s.K, X.data(), ldx, W.data(), ldw, b.data(), S.data(), lds, work.data());
  nnkforwardref(s.P, s.N, s.K, X.data(), ldx, W.data(), ldw, b.data(), R.data(), lds, nullptr);
  EXPECT_TRUE(changed(init, R));
  EXPECT_EQ(bits(S), bits(R));
}

TEST_P(KernelTest, DeltaMatchesReference) {
  // Here the third size is the layer above (M): D is P x M, W is M x N.
  const int M = s.K;
  const int ldd = M + s.pad, ldw = s.N + s.pad, lda = s.N + s.pad;
  const auto D = values(static_cast<size_t>(s.P) * ldd, 5);
  const auto W = values(static_cast<size_t>(M) * ldw, 6);
  const auto init = values(static_cast<size_t>(s.P) * lda, 7);
  auto A = init, R = init;
  nnkdelta(s.P, s.N, M, D.data(), ldd, W.data(), ldw, A.data(), lda, work.data());
  nnkdeltaref(s.P, s.N, M, D.data(), ldd, W.data(), ldw, R.data(), lda, nullptr);
  EXPECT_TRUE(changed(init, R));
  EXPECT_EQ(bits(A), bits(R));
}

// The gradient product continues the running sums in G; its blocked kernel
// against the plain loop.
void checkgradient(const Shape& s, std::vector<double>& work) {
  const int ldd = s.N + s.pad, ldx = s.K + s.pad, ldg = s.K + s.pad;
  const auto D = values(static_cast<size_t>(s.P) * ldd, 8);
  const auto X = values(static_cast<size_t>(s.P) * ldx, 9);
  const auto G0 = values(static_cast<size_t>(s.N) * ldg, 10);  // sums of earlier blocks
  const auto bg0 = values(s.N, 11);
  auto G = G0, RG = G0, bg = bg0, rbg = bg0;
  nnkgrad(s.P, s.N, s.K, D.data(), ldd, X.data(), ldx, G.data(), ldg, bg.data(), work.data());
  nnkgradref(s.P, s.N, s.K, D.data(), ldd, X.data(), ldx, RG.data(), ldg, rbg.data(), nullptr);
  EXPECT_TRUE(changed(G0, RG) || changed(bg0, rbg));
  EXPECT_EQ(bits(G), bits(RG));
  EXPECT_EQ(bits(bg), bits(rbg));
}

TEST_P(KernelTest, GradientContinuesRunningSums) { checkgradient(s, work); }

// Running sums in a G of more than 4 MiB are visited in another order of
// tiles (along G's rows); cut tiles at both edges and two passes of steps.
class LargeGradientTest : public KernelTest {};
TEST_P(LargeGradientTest, GradientContinuesRunningSums) { checkgradient(s, work); }

std::string caseName(const testing::TestParamInfo<KernelTest::ParamType>& info) {
  const Shape& s = std::get<1>(info.param);
  return std::string(std::get<0>(info.param)) + "_" + std::to_string(s.P) + "x" +
         std::to_string(s.N) + "x" + std::to_string(s.K) + "_pad" + std::to_string(s.pad);
}

INSTANTIATE_TEST_SUITE_P(Sizes, KernelTest,
                         testing::Combine(testing::Values("portable", "avx2", "avx512"),
                                          testing::ValuesIn(shapes)),
                         caseName);

INSTANTIATE_TEST_SUITE_P(Sizes, LargeGradientTest,
                         testing::Combine(testing::Values("portable", "avx2", "avx512"),
                                          testing::Values(Shape{259, 725, 727, 1})),
                         caseName);

// A sum that starts at +0.0 must stay +0.0 when every product is -0.0
// (-0.0 + 0.0 is +0.0); a kernel that started from its first product would
// give -0.0. The forward sum starts at the bias instead: a bias of -0.0 with
// +0.0 products gives +0.0, and with -0.0 products stays -0.0.
class SignOfZeroTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!nnkernelforce(GetParam())) GTEST_SKIP() << GetParam() << " not supported here";
  }
  void TearDown() override { nnkernelforce(nullptr); }
};

TEST_P(SignOfZeroTest, StartValuesKeepTheirSign) {
  const int P = 9, N = 27, K = 5;
  std::vector<double> work(nnkworksize(P, N, K));
  const std::vector<double> negw(static_cast<size_t>(N) * K, -0.0);
  const std::vector<double> posx(static_cast<size_t>(P) * K, 1.0);
  const std::vector<double> negb(N, -0.0);

  // Delta: D is P x K (layer above of size K), W is K x N.
  std::vector<double> acc(static_cast<size_t>(P) * N, 5.0);
  nnkdelta(P, N, K, posx.data(), K, negw.data(), N, acc.data(), N, work.data());
  for (double a : acc) ASSERT_FALSE(std::signbit(a));
  for (double a : acc) ASSERT_EQ(a, 0.0);

  // Forward with products -0.0 and bias -0.0: every step is -0.0 + -0.0.
  std::vector<double> S(static_cast<size_t>(P) * N, 5.0);
  nnkforward(P, N, K, posx.data(), K, negw.data(), K, negb.data(), S.data(), N, work.data());
  for (double v : S) ASSERT_TRUE(std::signbit(v) && v == 0.0);

  // Forward with products +0.0 and bias -0.0: the first step gives +0.0.
  const std::vector<double> posw(static_cast<size_t>(N) * K, 0.0);
  nnkforward(P, N, K, posx.data(), K, posw.data(), K, negb.data(), S.data(), N, work.data());
  for (double v : S) ASSERT_FALSE(std::signbit(v));
}

INSTANTIATE_TEST_SUITE_P(Variants, SignOfZeroTest, testing::Values("portable", "avx2", "avx512"));

// The epilogues' panel writers against the layout's definition: element
// (i, j) of the block goes to panel i / w (rows as lanes) or j / w (columns
// as lanes), step j or i, lane i % w or j % w, and nothing else in the
// panels changes. Rectangles: whole aligned tiles of either width, the cut
// ones at the edges of a product, single rows (the gathered inputs).
class PanelWriterTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!nnkernelforce(GetParam())) GTEST_SKIP() << GetParam() << " not supported here";
    kr = nnkernel();
  }
  void TearDown() override { nnkernelforce(nullptr); }
  const NNKERNEL* kr = nullptr;
};

TEST_P(PanelWriterTest, WriteEveryElementWhereTheLayoutSays) {
  const int mr = kr->mr, nr = kr->nr;
  struct Rect {
    int i0, i1, j0, j1;
  };
  const Rect rects[] = {
      {0, mr, 0, nr},          {mr, 2 * mr, nr, 2 * nr}, {0, mr, 2 * nr, 2 * nr + 5},
      {mr, mr + 3, 0, nr},     {3, 4, 0, 3 * nr + 1},   {2, 2 * mr + 1, 5, nr + 9},
      {0, 1, 0, 1},
  };
  const int R = 3 * mr + 2, C = 3 * nr + 4;  // the matrix the panels hold
  for (int w : {mr, nr}) {
    for (bool byrows : {true, false}) {
      const int lanes = byrows ? R : C, steps = byrows ? C : R;
      const ptrdiff_t stride = static_cast<ptrdiff_t>(steps) * w;
      const size_t size = static_cast<size_t>((lanes + w - 1) / w) * stride;
      for (const Rect& r : rects) {
        SCOPED_TRACE(std::string(byrows ? "rows" : "columns") + " as lanes, width " +
                     std::to_string(w) + ", rows " + std::to_string(r.i0) + ".." +
                     std::to_string(r.i1) + ", columns " + std::to_string(r.j0) + ".." +
                     std::to_string(r.j1));
        const ptrdiff_t ld = r.j1 - r.j0 + 3;
        const auto src = values(static_cast<size_t>(r.i1 - r.i0) * ld, 21);
        const auto before = values(size, 22);
        auto got = before, want = before;
        for (int i = r.i0; i < r.i1; ++i)
          for (int j = r.j0; j < r.j1; ++j) {
            const int lane = byrows ? i : j, step = byrows ? j : i;
            want[(lane / w) * stride + static_cast<ptrdiff_t>(step) * w + lane % w] =
                src[(i - r.i0) * ld + (j - r.j0)];
          }
        (byrows ? kr->rowlanes : kr->collanes)(got.data(), w, stride, r.i0, r.i1, r.j0, r.j1,
                                               src.data(), ld);
        EXPECT_EQ(bits(got), bits(want));
      }
    }
  }
}

TEST_P(PanelWriterTest, DeltaRowMatchesTheFormula) {
  for (int n : {1, 7, 8, 9, 24, 61}) {
    const auto out = values(n, 31), acc = values(n, 32);
    std::vector<double> d(n + 1, 5.0);
    kr->deltarow(out.data(), acc.data(), d.data(), n);
    for (int i = 0; i < n; ++i) {
      const double want = (out[i] * (1.0 - out[i])) * acc[i];
      EXPECT_EQ(bits({d[i]}), bits({want})) << "element " << i << " of " << n;
    }
    EXPECT_EQ(d[n], 5.0) << "wrote past the row";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, PanelWriterTest, testing::Values("portable", "avx2", "avx512"));

// The per-epoch rows beside the products against their plain loops, bit for
// bit: sizes that cut the vectors and the groups of panels, sums that go on
// from earlier values, and the update's two ways and its divergence flag.
class RowsTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!nnkernelforce(GetParam())) GTEST_SKIP() << GetParam() << " not supported here";
    kr = nnkernel();
  }
  void TearDown() override { nnkernelforce(nullptr); }
  const NNKERNEL* kr = nullptr;
};

TEST_P(RowsTest, BiasSumsMatchTheReference) {
  const int mr = kr->mr;
  for (int n : {1, mr - 1, mr, 3 * mr + 1, 9 * mr + 2})
    for (int P : {1, 7, 150}) {
      const int panels = (n + mr - 1) / mr;
      const ptrdiff_t stride = static_cast<ptrdiff_t>(P) * mr + 3;
      auto d = values(static_cast<size_t>(panels) * stride, 41);
      for (int q = 0; q < panels; ++q)  // the lanes past n hold 0.0, as in the engine's panels
        for (int p = 0; p < P; ++p)
          for (int r = n - q * mr; r < mr; ++r)
            if (r >= 0) d[q * stride + p * mr + r] = 0.0;
      const auto bg0 = values(static_cast<size_t>(n) + 1, 42);
      for (const auto& [q0, q1] : {std::pair{0, panels}, std::pair{1, panels}, std::pair{0, 1}}) {
        if (q0 >= q1) continue;
        SCOPED_TRACE(std::to_string(n) + " units, " + std::to_string(P) + " patterns, panels " +
                     std::to_string(q0) + ".." + std::to_string(q1));
        auto got = bg0, want = bg0;
        kr->biassums(d.data(), stride, q0, q1, P, n, got.data());
        nnkbiassumsref(d.data(), stride, mr, q0, q1, P, n, want.data());
        EXPECT_TRUE(changed(bg0, want));
        EXPECT_EQ(bits(got), bits(want));
      }
    }
}

TEST_P(RowsTest, OutputTileMatchesTheReference) {
  for (int rows = 1; rows <= kr->mr; ++rows)
    for (int w : {1, 3, 10, 24, 33, 70}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(w) + " columns");
      const ptrdiff_t ld = w + 2;
      auto o = values(static_cast<size_t>(rows) * ld, 43);
      for (double& x : o) x = std::fabs(std::sin(x));  // outputs in [0, 1]
      const auto tv = values(static_cast<size_t>(rows) * ld, 44);
      std::vector<const double*> t;
      for (int i = 0; i < rows; ++i) t.push_back(tv.data() + i * ld + 1);
      const auto d0 = values(static_cast<size_t>(rows) * ld, 45), s0 = values(rows, 46);
      auto d = d0, s = s0, rd = d0, rs = s0;
      kr->outtile(o.data(), ld, t.data(), d.data(), ld, rows, w, s.data());
      nnkouttileref(o.data(), ld, t.data(), rd.data(), ld, rows, w, rs.data());
      EXPECT_TRUE(changed(d0, rd) && changed(s0, rs));
      EXPECT_EQ(bits(d), bits(rd));
      EXPECT_EQ(bits(s), bits(rs));
    }
}

// The gathered inputs land where the two layouts say, and nothing else in
// the panels changes.
TEST_P(RowsTest, GatheredRowsLandWhereTheLayoutsSay) {
  const int mr = kr->mr, nr = kr->nr;
  for (int k : {1, 5, nr, nr + 1, 64, 100})
    for (int rows : {1, mr - 1, mr}) {
      if (rows < 1) continue;
      SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(k));
      const int p = 2 * mr, R = 3 * mr;  // the rows the panels hold
      const ptrdiff_t fstride = static_cast<ptrdiff_t>(k) * mr, gstride = static_cast<ptrdiff_t>(R) * nr;
      const auto fx0 = values(static_cast<size_t>(3) * fstride, 54);
      const auto gx0 = values(static_cast<size_t>((k + nr - 1) / nr) * gstride, 55);
      const auto data = values(static_cast<size_t>(rows) * (k + 1), 56);
      std::vector<const double*> src;
      for (int i = 0; i < rows; ++i) src.push_back(data.data() + i * (k + 1));
      auto fx = fx0, gx = gx0, wfx = fx0, wgx = gx0;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < k; ++j) {
          const int r = p + i;
          wfx[(r / mr) * fstride + j * mr + r % mr] = src[i][j];
          wgx[(j / nr) * gstride + r * nr + j % nr] = src[i][j];
        }
      kr->gatherrows(src.data(), rows, k, p, fx.data(), fstride, gx.data(), gstride);
      EXPECT_EQ(bits(fx), bits(wfx));
      EXPECT_EQ(bits(gx), bits(wgx));
    }
}

TEST_P(RowsTest, AdaptSumsMatchTheReference) {
  for (long n : {0L, 1L, 2L, 3L, 17L, 4736L}) {
    SCOPED_TRACE(std::to_string(n) + " weights");
    const auto g = values(static_cast<size_t>(n) + 1, 47), dw = values(static_cast<size_t>(n) + 1, 48);
    const auto s0 = values(3, 49);
    auto got = s0, want = s0;
    kr->adaptsums(g.data(), dw.data(), n, got.data());
    nnadaptrowsref.sums(g.data(), dw.data(), n, want.data());
    if (n > 0) {
      EXPECT_TRUE(changed(s0, want));
    }
    EXPECT_EQ(bits(got), bits(want));
  }
}

TEST_P(RowsTest, UpdateMatchesTheReferenceAndFlagsDivergence) {
  // Where the trouble is put: nowhere, a commit that overflows a weight, a
  // gradient that makes the new change NaN; at the first element, inside a
  // vector and in the tail.
  enum { NONE, OVERFLOW, NAN_CHANGE };
  for (long n : {1L, 5L, 8L, 13L, 100L})
    for (bool commit : {false, true})
      for (int trouble : {NONE, OVERFLOW, NAN_CHANGE})
        for (long at : {0L, n / 2, n - 1}) {
          if (trouble == NONE && at != 0) continue;
          SCOPED_TRACE(std::to_string(n) + " weights, commit " + std::to_string(commit) +
                       ", trouble " + std::to_string(trouble) + " at " + std::to_string(at));
          auto g = values(static_cast<size_t>(n), 50), w = values(static_cast<size_t>(n), 51);
          auto dw = values(static_cast<size_t>(n), 52), dwo = values(static_cast<size_t>(n), 53);
          if (trouble == OVERFLOW) w[at] = dw[at] = DBL_MAX;
          if (trouble == NAN_CHANGE) g[at] = std::nan("");
          auto rg = g, rw = w, rdw = dw, rdwo = dwo;
          const bool bad = kr->update(g.data(), w.data(), dw.data(), dwo.data(), n, 150.0, 0.37,
                                      0.9, commit);
          const bool rbad = nnadaptrowsref.update(rg.data(), rw.data(), rdw.data(), rdwo.data(), n,
                                                  150.0, 0.37, 0.9, commit);
          EXPECT_EQ(rbad, trouble == NAN_CHANGE || (trouble == OVERFLOW && commit));
          EXPECT_EQ(bad, rbad);
          EXPECT_EQ(bits(g), bits(rg));
          EXPECT_EQ(bits(w), bits(rw));
          EXPECT_EQ(bits(dw), bits(rdw));
          EXPECT_EQ(bits(dwo), bits(rdwo));
        }
}

INSTANTIATE_TEST_SUITE_P(Variants, RowsTest, testing::Values("portable", "avx2", "avx512"));

// The processor test of base/isa.h decides alone: each kernel variant (and
// with it the exponential rows of its instruction set) runs exactly where
// that set runs, and the engine takes the widest of them.
TEST(Dispatch, TheWidestVariantTheProcessorRuns) {
  const std::pair<const char*, BASEISA> sets[] = {
      {"portable", BASEISA_PORTABLE}, {"avx2", BASEISA_AVX2}, {"avx512", BASEISA_AVX512}};
  const char* widest = nullptr;
  for (const auto& [name, isa] : sets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nnkernelnamed(name) != nullptr, baseisaruns(isa));
    if (baseisaruns(isa)) widest = name;
  }
  ASSERT_NE(widest, nullptr);
  EXPECT_STREQ(nnkernel()->name, widest);
}

}  // namespace
