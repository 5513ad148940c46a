// The batched engine against the per-pattern reference: twenty epochs of
// nnepoch on each path, compared bit for bit (as integers) in every weight,
// change, gradient, per-pattern field, coefficient and error, for a table of
// shapes, pattern counts, block sizes, kernel variants and thread counts.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "app/engineloop.h"
#include "base/heldlines.h"
#include "engine/kernels.h"
#include "engine/cpus.h"
#include "nn/adapt.h"
#include "nn/backprop.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"
#include "nn/train.h"
#include "support/child.h"
#include "support/engineknobs.h"

namespace {

uint64_t bitsof(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Every value the epoch may touch, in a fixed walk.
std::vector<uint64_t> snapshot(const NET* net) {
  std::vector<uint64_t> v;
  for (int l = 0; l < net->n; ++l) {
    const LAYER* y = net->layer[l];
    const size_t nk = static_cast<size_t>(y->n) * y->k;
    for (const double* blk : {y->weights, y->dweights, y->dweightolds, y->weightgrads})
      for (size_t i = 0; i < nk; ++i) v.push_back(bitsof(blk[i]));
    for (int j = 0; j < y->n; ++j) {
      const NEURON* u = y->neuron[j];
      for (double x : {u->out, u->sum, u->delta, u->biasgrad, u->bias, u->dbias, u->dbiasold})
        v.push_back(bitsof(x));
    }
  }
  return v;
}

struct Case {
  std::vector<int16_t> sizes;  // input, hidden..., output
  int16_t count;
  int block;  // 0: the engine's own choice
};

// A network of the case's shape and a training set, drawn the same way every
// time, with the library state of a fresh run.
struct Problem {
  NET* net;
  std::vector<VECTOR*> in, t;
  Problem(const Case& c, uint32_t seed) {
    nnrandomreset();
    const int nl = static_cast<int>(c.sizes.size()) - 1;
    const int k = *std::max_element(c.sizes.begin(), c.sizes.end() - 1);
    wplus = 2.0 / std::sqrt(static_cast<double>(k));  // keeps the units off saturation
    wminus = -wplus;
    torerr = 0.001;
    std::vector<int16_t> hidden(c.sizes.begin() + 1, c.sizes.end() - 1);
    net = nncreate(static_cast<int16_t>(nl), c.sizes.front(), c.sizes.back(), hidden.data());
    wplus = 1.5;
    wminus = 0.5;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int p = 0; p < c.count; ++p) {
      in.push_back(nnnewvector(c.sizes.front()));
      t.push_back(nnnewvector(c.sizes.back()));
      for (int i = 0; i < c.sizes.front(); ++i) in.back()->value[i] = u(gen);
      for (int j = 0; j < c.sizes.back(); ++j) t.back()->value[j] = u(gen) < 0.5 ? 0.1 : 0.9;
    }
  }
};

struct Trace {
  std::vector<uint64_t> errs, coefs;  // per epoch
  std::vector<uint64_t> first, last;  // network after epoch 1 and epoch 20
  int accepted = 0;
};

constexpr int EPOCHS = 20;

// Twenty epochs on the reference path (threads 0) or on the engine, with its
// packed kernels (mode 1) or its direct loops (mode 2, one thread); join 1
// puts every thread in every phase, however small, 0 leaves the engine's
// own rule (small phases on fewer threads, runs of one-thread phases
// without barriers). kept: the training set is promised constant, as the
// trainer does (the engine keeps the rows it gathered from epoch to epoch).
Trace train(const Case& c, int threads, int mode = 1, double join = 1, bool kept = true) {
  Problem pr(c, 7);
  coef = {0.5, 0.9, 0.5};
  zt::ENGINEKNOBS knobs;
  knobs.loop(threads == 0 ? nnepochref : appengineloop)
      .rows(threads == 0 ? nnadaptrowsref : nnengineadaptrows)
      .threads(threads)
      .block(c.block)
      .mode(mode)
      .join(join);
  if (threads > 0 && kept) appengineready(pr.net, c.count, pr.in.data());
  Trace tr;
  double err = 3.37e38;
  for (int e = 0; e < EPOCHS; ++e) {
    const double before = err;
    err = nnepoch(pr.net, pr.in.data(), pr.t.data(), c.count, err);
    if (threads > 0) {
      EXPECT_EQ(appengineloopthreads(), threads) << "the epoch did not run on the path under test";
    }
    if (err != before || e == 0) ++tr.accepted;
    tr.errs.push_back(bitsof(err));
    for (double x : {coef.eta, coef.alpha, coef.alpharatio}) tr.coefs.push_back(bitsof(x));
    if (e == 0) tr.first = snapshot(pr.net);
  }
  tr.last = snapshot(pr.net);
  return tr;
}

// Random shapes: no hidden layer, one, several; sizes from 1 to a few
// hundred, weighted towards small ones so the table runs in seconds.
std::vector<Case> cases() {
  std::vector<Case> v = {
      {{2, 4, 1}, 4, 0},                // exclusive or
      {{1, 1}, 1, 0},                   // the smallest network, one pattern
      {{5, 3}, 37, 8},                  // no hidden layer, a part block
      {{7, 13, 2}, 1, 0},               // one pattern
      {{64, 32, 10}, 101, 0},           // the digits shape, a few patterns
      {{3, 1, 1, 1, 2}, 29, 6},         // units of one
      {{31, 97, 53, 11}, 67, 16},       // primes
      {{257, 25, 9}, 40, 13},           // one past the tiles and passes
      {{17, 263, 1}, 50, 50},           // a reduction longer than one pass
      {{9, 300, 300, 5}, 33, 0},        // wide layers
      {{20, 30, 4}, 60, 32},            // two blocks, the second a part one
      {{6, 9, 3}, 25, 13},              // two blocks of a size off the tiles
  };
  std::mt19937 gen(2024);
  auto size = [&] {
    const int r = std::uniform_int_distribution<int>(0, 9)(gen);
    return static_cast<int16_t>(r < 6 ? std::uniform_int_distribution<int>(1, 40)(gen)
                                      : std::uniform_int_distribution<int>(41, 200)(gen));
  };
  for (int i = 0; i < 10; ++i) {
    Case c;
    const int hidden = std::uniform_int_distribution<int>(0, 3)(gen);
    for (int l = 0; l < hidden + 2; ++l) c.sizes.push_back(size());
    c.count = static_cast<int16_t>(std::uniform_int_distribution<int>(1, 150)(gen));
    c.block = std::uniform_int_distribution<int>(0, 1)(gen) ? 0 : std::uniform_int_distribution<int>(1, 40)(gen);
    v.push_back(c);
  }
  return v;
}

std::string describe(const Case& c) {
  std::string s;
  for (int16_t n : c.sizes) s += (s.empty() ? "" : "-") + std::to_string(n);
  return s + ", " + std::to_string(c.count) + " patterns, block " + std::to_string(c.block);
}

void PrintTo(const Case& c, std::ostream* os) { *os << describe(c); }

// The kernel variant forced for a scope, back to the automatic choice when
// the scope ends (also at a failed ASSERT).
struct FORCEDKERNEL {
  bool ok;
  explicit FORCEDKERNEL(const char* name) : ok(nnkernelforce(name)) {}
  ~FORCEDKERNEL() { nnkernelforce(nullptr); }
};

void expectsame(const Trace& eng, const Trace& ref) {
  ASSERT_EQ(eng.errs, ref.errs);
  ASSERT_EQ(eng.coefs, ref.coefs);
  ASSERT_EQ(eng.first, ref.first);
  ASSERT_EQ(eng.last, ref.last);
}

// One case per test: its reference epochs are computed once and every
// kernel variant this processor runs is compared with them, on one thread,
// on forced teams of 2 and 7 threads (more than some machines have
// processors; on 7 also with the engine's own rule for small phases) and on
// the direct loops; with the training set promised constant, as the trainer
// runs, and on 1 and 7 threads also gathered afresh every epoch.
class EngineProperty : public testing::TestWithParam<Case> {};

TEST_P(EngineProperty, TwentyEpochsMatchTheReferenceOnAnyKernelAndThreadCount) {
  const Case& c = GetParam();
  SCOPED_TRACE(describe(c));
  const Trace ref = train(c, 0);
  ASSERT_GE(ref.accepted, 2) << "training made no progress: the comparison would be weak";
  ASSERT_NE(ref.first, ref.last);
  int variants = 0;
  for (const char* variant : {"portable", "avx2", "avx512"}) {
    FORCEDKERNEL forced(variant);
    if (!forced.ok) continue;  // not supported by this processor
    ++variants;
    // threads, mode, join, rows kept
    const int paths[][4] = {{1, 1, 1, 1}, {2, 1, 1, 1}, {7, 1, 1, 1}, {7, 1, 0, 1},
                            {1, 2, 1, 1}, {1, 1, 1, 0}, {7, 1, 1, 0}};
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(variant) + ", " + std::to_string(path[0]) +
                   (path[1] == 2 ? " thread, direct loops" : " threads") +
                   (path[2] == 0 ? ", small phases on fewer" : "") +
                   (path[3] == 0 ? ", rows gathered every epoch" : ""));
      expectsame(train(c, path[0], path[1], path[2], path[3] != 0), ref);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(variants, 1) << "not even the portable kernels ran";
}

INSTANTIATE_TEST_SUITE_P(Shapes, EngineProperty, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string s = "c" + std::to_string(info.index);
                           for (int16_t n : info.param.sizes) s += "_" + std::to_string(n);
                           return s + "_p" + std::to_string(info.param.count) + "_b" +
                                  std::to_string(info.param.block);
                         });

// A team forced to far more threads than processors (32 on one) ends, and
// its epochs have the bits of one thread's. In a child, so that the
// affinity mask of the test process stays as it is.
TEST(EngineThreads, ThirtyTwoThreadsOnOneProcessorGiveTheOneThreadBits) {
  const Case c{{40, 70, 30, 6}, 300, 64};
  const Trace one = train(c, 1);
  zt::CHILD r = zt::runchild([&] {
    cpu_set_t cpu0;
    CPU_ZERO(&cpu0);
    CPU_SET(0, &cpu0);
    if (sched_setaffinity(0, sizeof cpu0, &cpu0) != 0) _exit(2);
    const Trace many = train(c, 32);
    if (appengineloopteam() != 32) _exit(3);
    _exit(many.errs == one.errs && many.coefs == one.coefs && many.first == one.first &&
                  many.last == one.last
              ? 0
              : 1);
  });
  EXPECT_EQ(r.status, 0) << "1: different bits, 2: affinity, 3: not 32 threads\n" << r.err;
}

// The recognizer's passes: blocks through the batched forward give the rows
// and the last pattern's records that nnforward gives pattern by pattern.
TEST(EngineForward, BlocksGiveTheRowsOfThePerPatternPass) {
  const Case c{{23, 41, 7, 3}, 90, 0};
  Problem pr(c, 3);
  for (int l = 0; l < pr.net->n; ++l) {  // a nonzero trial change takes part
    LAYER* y = pr.net->layer[l];
    for (int i = 0; i < y->n * y->k; ++i) y->dweights[i] = 0.01 * std::sin(i);
    for (int j = 0; j < y->n; ++j) y->neuron[j]->dbias = 0.02;
  }
  std::vector<uint64_t> want;
  const LAYER* o = pr.net->layer[pr.net->n - 1];
  for (int p = 0; p < c.count; ++p) {
    nnforward(pr.net, pr.in[p]);
    for (int j = 0; j < o->n; ++j) want.push_back(bitsof(o->neuron[j]->out));
  }
  const std::vector<uint64_t> records = snapshot(pr.net);
  for (int threads : {1, 3}) {
    zt::ENGINEKNOBS knobs;
    knobs.threads(threads).block(32);
    NNENGINE* e = nnenginenew(pr.net, c.count, UINT64_MAX);
    ASSERT_NE(e, nullptr);
    std::vector<uint64_t> got;
    for (int p0 = 0; p0 < c.count; p0 += nnengineblock(e)) {
      const int n = std::min(nnengineblock(e), c.count - p0);
      const double* rows = nnengineforward(e, pr.in.data() + p0, n);
      for (int i = 0; i < n * o->n; ++i) got.push_back(bitsof(rows[i]));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(snapshot(pr.net), records);
    nnenginefree(e);
  }
}

// The rows an engine keeps follow the caller's promises: an epoch on the
// promised table after the weights changed, after its values changed and
// were promised again (a new training on a table at the same address),
// after an epoch on another table and after a forward pass on other rows
// each gives the gradients and error of the reference epoch on the rows it
// was called with. On one block and on two, one and three threads, the
// packed kernels and the direct loops.
TEST(EngineRows, KeptRowsFollowThePromises) {
  struct Path {
    Case c;
    int threads, mode;
  };
  const Path paths[] = {{{{20, 30, 4}, 60, 0}, 1, 1}, {{{20, 30, 4}, 60, 32}, 1, 1},
                        {{{20, 30, 4}, 60, 32}, 3, 1}, {{{5, 7, 3}, 40, 0}, 1, 2}};
  for (const Path& path : paths) {
    SCOPED_TRACE(describe(path.c) + ", " + std::to_string(path.threads) + " threads, mode " +
                 std::to_string(path.mode));
    Problem pr(path.c, 11);
    Problem other(path.c, 12);  // another training set of the same shape
    const int count = path.c.count;
    auto grads = [&] {
      std::vector<uint64_t> v;
      for (int l = 0; l < pr.net->n; ++l) {
        const LAYER* y = pr.net->layer[l];
        for (int i = 0; i < y->n * y->k; ++i) v.push_back(bitsof(y->weightgrads[i]));
        for (int j = 0; j < y->n; ++j) v.push_back(bitsof(y->neuron[j]->biasgrad));
      }
      return v;
    };
    zt::ENGINEKNOBS knobs;
    knobs.threads(path.threads).block(path.c.block).mode(path.mode).join(1);
    NNENGINE* e = nnenginenew(pr.net, count, UINT64_MAX);
    ASSERT_NE(e, nullptr);
    // One epoch on the engine against one on the reference, both on inputs.
    auto same = [&](VECTOR** inputs, VECTOR** targets, const char* what) {
      SCOPED_TRACE(what);
      const double want = nnepochref(pr.net, inputs, targets, static_cast<int16_t>(count));
      const std::vector<uint64_t> wantg = grads();
      const double got = nnengineepoch(e, inputs, targets);
      EXPECT_EQ(bitsof(got), bitsof(want));
      EXPECT_EQ(grads(), wantg);
    };
    auto nudge = [&](double by) {  // new weights, as between two epochs
      for (int l = 0; l < pr.net->n; ++l) {
        LAYER* y = pr.net->layer[l];
        for (int i = 0; i < y->n * y->k; ++i) y->weights[i] += by * std::cos(i + l);
      }
    };
    nnenginerows(e, pr.in.data());
    same(pr.in.data(), pr.t.data(), "first epoch on the promised rows");
    nudge(0.05);
    same(pr.in.data(), pr.t.data(), "kept rows, new weights");
    for (int p = 0; p < count; ++p)
      for (int i = 0; i < pr.in[p]->n; ++i) pr.in[p]->value[i] = 1.0 - pr.in[p]->value[i];
    nnenginerows(e, pr.in.data());
    same(pr.in.data(), pr.t.data(), "the same table with new values, promised again");
    same(other.in.data(), pr.t.data(), "another table");
    same(pr.in.data(), pr.t.data(), "the promised table after another");
    nnengineforward(e, other.in.data(), std::min(count, nnengineblock(e)));
    same(pr.in.data(), pr.t.data(), "the promised table after a forward pass on other rows");
    nnenginerows(e, nullptr);
    same(other.in.data(), pr.t.data(), "no promise");
    nnenginefree(e);
    if (HasFailure()) return;
  }
}

// A neuron whose sum is at or below -709.7822265625 writes the exponential's
// overflow line once per evaluation; the engine writes as many as the
// reference, from any thread.
TEST(EngineForward, OverflowLinesAsManyAsTheReference) {
  const Case c{{4, 6, 2}, 10, 4};
  Problem pr(c, 5);
  LAYER* h = pr.net->layer[0];
  for (int i = 0; i < h->k; ++i) h->weights[i] = -2000.0;  // unit 0 overflows on most patterns
  auto lines = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("exp: OVERFLOW error\n"); at != std::string::npos;
         at = s.find("exp: OVERFLOW error\n", at + 1))
      ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  for (int p = 0; p < c.count; ++p) nnforward(pr.net, pr.in[p]);
  baseheldflush();
  const size_t want = lines(testing::internal::GetCapturedStderr());
  ASSERT_GT(want, 0u);
  zt::ENGINEKNOBS knobs;
  knobs.threads(3);
  NNENGINE* e = nnenginenew(pr.net, c.count, UINT64_MAX);
  ASSERT_NE(e, nullptr);
  testing::internal::CaptureStderr();
  for (int p0 = 0; p0 < c.count; p0 += nnengineblock(e))
    nnengineforward(e, pr.in.data() + p0, std::min(nnengineblock(e), c.count - p0));
  baseheldflush();
  EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), want);
  nnenginefree(e);
}

// The memory an engine says it needs is what it takes, for the packed and
// the direct layouts and several thread counts.
TEST(EngineMemory, NeedMatchesWhatIsTaken) {
  const Case shapes[] = {{{2, 4, 1}, 4, 0}, {{5, 3}, 37, 0}, {{31, 97, 53, 11}, 300, 0},
                         {{257, 25, 9}, 1000, 0}};
  for (const Case& c : shapes)
    for (int threads : {1, 3})
      for (int mode : {0, 1}) {
        SCOPED_TRACE(describe(c) + ", " + std::to_string(threads) + " threads, mode " +
                     std::to_string(mode));
        Problem pr(c, 1);
        zt::ENGINEKNOBS knobs;
        knobs.threads(threads).mode(mode);
        std::vector<int16_t> hidden(c.sizes.begin() + 1, c.sizes.end() - 1);
        const size_t need = nnengineneed(static_cast<int16_t>(c.sizes.size() - 1), c.sizes.front(),
                                         c.sizes.back(), hidden.data(), c.count, UINT64_MAX);
        NNENGINE* e = nnenginenew(pr.net, c.count, UINT64_MAX);
        ASSERT_NE(e, nullptr);
        EXPECT_GT(need, 0u);
        EXPECT_EQ(nnenginebytes(e), need);
        nnenginefree(e);
      }
}

// Small networks stay on one thread; OMP_NUM_THREADS bounds the team of a
// large one (in a child, which may set its environment).
TEST(EngineThreads, ChosenFromTheWorkAndBoundedByTheLimit) {
  Problem xr(Case{{2, 4, 1}, 4, 0}, 1);
  NNENGINE* e = nnenginenew(xr.net, 4, UINT64_MAX);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(nnenginethreads(e), 1);
  nnenginefree(e);

  zt::CHILD r = zt::runchild([] {
    Problem big(Case{{200, 200, 200, 10}, 1000, 0}, 1);
    setenv("OMP_NUM_THREADS", "3", 1);
    NNENGINE* b = nnenginenew(big.net, 1000, UINT64_MAX);
    if (b == nullptr) _exit(2);
    const int n = nnenginethreads(b);
    std::printf("%d threads\n", n);
    _exit(n >= 1 && n <= 3 && (n >= 2 || nnaffinitycpus() < 2) ? 0 : 1);
  });
  EXPECT_EQ(r.status, 0) << r.out;
}

// Blocks are as large as the memory allows: a small limit gives the smallest
// block (and says so in the engine's need), a roomy one a larger block; the
// engine takes what its need says in both cases, and the bits do not change.
TEST(EngineMemory, BlocksShrinkUnderASmallLimit) {
  const Case c{{64, 64, 10}, 3000, 0};  // 2048 x 64 doubles stay within the cache bound
  const int16_t hidden[] = {64};
  struct Row {
    uint64_t limit;
    int least, most;  // of the block
  };
  const Row rows[] = {{uint64_t{1} << 20, 256, 256}, {uint64_t{16} << 30, 2048, c.count}};
  std::vector<std::vector<uint64_t>> bits;
  for (const Row& r : rows) {
    SCOPED_TRACE("limit " + std::to_string(r.limit));
    Problem pr(c, 1);
    NNENGINE* e = nnenginenew(pr.net, c.count, r.limit);
    ASSERT_NE(e, nullptr);
    EXPECT_GE(nnengineblock(e), r.least);
    EXPECT_LE(nnengineblock(e), r.most);
    EXPECT_EQ(nnenginebytes(e), nnengineneed(2, 64, 10, hidden, c.count, r.limit));
    const double sum = nnengineepoch(e, pr.in.data(), pr.t.data());
    std::vector<uint64_t> b{bitsof(sum)};
    for (int l = 0; l < pr.net->n; ++l) {
      const LAYER* y = pr.net->layer[l];
      for (size_t i = 0; i < static_cast<size_t>(y->n) * y->k; ++i)
        b.push_back(bitsof(y->weightgrads[i]));
    }
    bits.push_back(b);
    nnenginefree(e);
  }
  EXPECT_EQ(bits[0], bits[1]);
}

}  // namespace
