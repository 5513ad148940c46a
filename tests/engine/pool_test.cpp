// The thread team: a team under an address-space limit (fewer threads,
// never an abort), the team's barrier and chunk claiming with more threads
// than processors, the chunks a product's tiles are cut into, and a forked
// child's own team.
#include "engine/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/cpus.h"
#include "engine/team.h"
#include "support/child.h"

namespace {

// --- A team under an address-space limit ---------------------------------------

// A field of /proc/self/status (VmSize in kB, Threads).
// (Unused in the sanitized build, which leaves out the tests under limits.)
[[maybe_unused]] long status(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string key; f >> key;) {
    if (key == field + ":") {
      long v = 0;
      f >> v;
      return v;
    }
  }
  return -1;
}

// An address-space limit that holds this process and about three more
// worker stacks: fewer than the eight asked for are made, the process has
// exactly that many threads, later teams stay within them and run.
TEST(TeamStart, FewerWhereFewerFitAndLaterTeamsStayWithin) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under an address-space limit";
#else
  // The C library keeps the stacks of ended threads for new ones, also in a
  // forked child, and those take no more address space.
  if (status("Threads") != 1) GTEST_SKIP() << "this process has made threads before (run it alone)";
  zt::CHILD c = zt::runchild([] {
    const long size = status("VmSize") * 1024;
    if (size <= 0) _exit(2);
    const rlim_t lim = static_cast<rlim_t>(size) + 3 * (NNTEAMSTACK + (64u << 10)) + (1u << 20);
    struct rlimit r = {lim, lim};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
    const int team = nnteamstart(8);
    const long threads = status("Threads");
    const int later = nnteamgrow(8);
    std::atomic<int> ran{0};
    nnteamrun(later, [](void* ctx, int, int) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); },
              &ran);
    std::printf("team of %d, %ld threads, later %d, ran %d\n", team, threads, later, ran.load());
    std::fflush(stdout);
    _exit(team >= 1 && team < 8 && threads == team && later == team && ran == team ? 0 : 5);
  });
  EXPECT_EQ(c.status, 0) << "2: no VmSize, 3: setrlimit, 5: team: " << c.out;
  EXPECT_EQ(c.err, "");
#endif
}

TEST(TeamStart, AllWhereAllFit) {
  zt::CHILD c = zt::runchild([] { _exit(nnteamstart(4) == 4 && nnteamgrow(6) == 4 ? 0 : 1); });
  EXPECT_EQ(c.status, 0);
}

// --- Chunks of a product ------------------------------------------------------

// The chunks cover every tile exactly once for any thread count, operand
// sizes and steps (small operands make strips, large ones rectangles); there
// are a few per thread when the product has enough tiles, and one on one
// thread whose operands fit its caches.
TEST(TeamChunks, CoverEveryTileOnce) {
  const int dims[][2] = {{1, 1}, {1, 9}, {9, 1}, {32, 22}, {64, 11}, {7, 5}, {128, 43}, {3, 3},
                         {1024, 22}, {512, 43}};
  for (const auto& d : dims)
    for (int T : {1, 2, 3, 7, 15, 16, 40})
      for (int len : {1, 256, 4096}) {
        SCOPED_TRACE(std::to_string(d[0]) + "x" + std::to_string(d[1]) + " on " +
                     std::to_string(T) + " threads, " + std::to_string(len) + " steps");
        const TEAMCUT c = nnteamcut(d[0], d[1], T, 8, 24, len);
        std::vector<int> seen(static_cast<size_t>(d[0]) * d[1], 0);
        for (int i = 0; i < c.count; ++i) {
          const TEAMRECT r = nnteamrect(c, i);
          ASSERT_LT(r.ia, r.ib);
          ASSERT_LT(r.ja, r.jb);
          for (int a = r.ia; a < r.ib; ++a)
            for (int b = r.ja; b < r.jb; ++b) ++seen[static_cast<size_t>(a) * d[1] + b];
        }
        for (int n : seen) ASSERT_EQ(n, 1);
        // A team has a few chunks per thread where there are enough tiles;
        // one thread cuts only operands beyond its caches.
        const bool large = (static_cast<double>(d[0]) * 8 + d[1] * 24.0) * len * 8 > 512 * 1024;
        if (static_cast<long>(d[0]) * d[1] >= 6L * T && (T > 1 || large)) {
          EXPECT_GE(c.count, 3 * T);
        }
        if (T == 1 && !large) {
          EXPECT_EQ(c.count, 1);
        }
      }
}

// Chunks tiled by column strips number them down each strip: a thread's
// even part of them is a part of the right operand's columns.
TEST(TeamChunks, ColumnStripsNumberedDownTheColumns) {
  // 2 x 6 tiles of a small left operand (the gradient of a 10-unit layer
  // on 1438 patterns of 128 inputs) on 2 threads: one tile a chunk.
  const TEAMCUT c = nnteamcut(2, 6, 2, 8, 24, 1438);
  ASSERT_TRUE(c.bycols);
  ASSERT_EQ(c.count, 12);
  for (int i = 0; i < c.count; ++i) {
    const TEAMRECT r = nnteamrect(c, i);
    EXPECT_EQ(r.ia, i % 2) << i;
    EXPECT_EQ(r.ja, i / 2) << i;
  }
  // A small right operand: row strips.
  EXPECT_FALSE(nnteamcut(180, 6, 2, 8, 24, 64).bycols);
}

// A thread's own chunks in segments: its even part of each segment, in
// order; every chunk in one thread's range; segments of the same count
// give each thread the same places in each.
TEST(TeamChunks, OwnRangesTakeAnEvenPartOfEverySegment) {
  const std::vector<std::vector<int>> cases = {{60}, {4, 12, 60}, {0, 5, 0, 7}, {60, 60}, {1, 1, 1}};
  for (const std::vector<int>& seg : cases)
    for (int active : {1, 2, 3, 7}) {
      SCOPED_TRACE(std::to_string(seg.size()) + " segments, " + std::to_string(active) + " threads");
      int total = 0;
      for (int n : seg) total += n;
      std::vector<int> owner(static_cast<size_t>(total), -1);
      for (int o = 0; o < active; ++o) {
        int last = -1;
        for (int i = 0;; ++i) {
          const int j = nnteamown(seg.data(), static_cast<int>(seg.size()), active, o, i);
          if (j < 0) break;
          ASSERT_LT(j, total);
          ASSERT_GT(j, last);  // in order
          last = j;
          ASSERT_EQ(owner[static_cast<size_t>(j)], -1);
          owner[static_cast<size_t>(j)] = o;
        }
      }
      for (int o : owner) ASSERT_GE(o, 0);
      // Within each segment the owners run 0, 1, ... in contiguous parts,
      // each within one chunk of the others' length.
      for (size_t s = 0, base = 0; s < seg.size(); base += static_cast<size_t>(seg[s]), ++s) {
        std::vector<int> len(static_cast<size_t>(active), 0);
        for (int k = 0; k < seg[s]; ++k) {
          const int o = owner[base + static_cast<size_t>(k)];
          if (k > 0) {
            ASSERT_LE(owner[base + static_cast<size_t>(k) - 1], o);
          }
          ++len[static_cast<size_t>(o)];
        }
        const auto [lo, hi] = std::minmax_element(len.begin(), len.end());
        EXPECT_LE(*hi - *lo, 1);
      }
      if (seg.size() == 2 && seg[0] == seg[1]) {
        for (int k = 0; k < seg[0]; ++k) {
          EXPECT_EQ(owner[static_cast<size_t>(k)], owner[static_cast<size_t>(seg[0] + k)]) << k;
        }
      }
    }
}

// --- The team at work ----------------------------------------------------------

// Phases of chunks on a team, each with its work in multiples of what a
// thread takes part for: each chunk checks that every chunk of the phase
// before is done (phases never overlap, also where runs of one-thread phases
// go without a barrier) and that it runs on a thread that takes part, and
// counts itself.
struct PHASES {
  std::vector<int> chunks;                  // per phase
  std::vector<double> joins;                // per phase: its work over NNTEAMJOIN
  std::vector<std::vector<int>> segs;       // per phase: its chunks in segments, or none
  std::vector<std::vector<std::atomic<int>>> done;  // per phase and chunk
  std::vector<std::atomic<int>> finished;   // per phase
  std::atomic<int> overlaps{0}, threads{0}, outside{0};
  TEAMSTATE st;
  std::vector<TEAMSLOT> slots[2];
  PHASES(std::vector<int> c, std::vector<double> j, int n)
      : chunks(std::move(c)), joins(std::move(j)), done(chunks.size()), finished(chunks.size()) {
    for (size_t p = 0; p < chunks.size(); ++p)
      done[p] = std::vector<std::atomic<int>>(static_cast<size_t>(chunks[p]));
    for (int s = 0; s < 2; ++s) {
      slots[s] = std::vector<TEAMSLOT>(static_cast<size_t>(n));
      st.slots[s] = slots[s].data();
    }
  }
};

void runphases(void* ctx, int t, int n) {
  PHASES* ph = static_cast<PHASES*>(ctx);
  ph->threads.fetch_add(1);
  TEAM tm{&ph->st, n, n, t};
  for (size_t p = 0; p < ph->chunks.size(); ++p) {
    tm.begin(ph->joins[p] * NNTEAMJOIN);
    const int active = std::clamp(static_cast<int>(ph->joins[p]), 1, n);
    auto chunk = [&](int i) {
      if (p > 0 && ph->finished[p - 1].load() != ph->chunks[p - 1]) ph->overlaps.fetch_add(1);
      if (t >= active) ph->outside.fetch_add(1);
      if (i % 7 == 0) sched_yield();  // lets the others run into the barrier meanwhile
      ph->done[p][static_cast<size_t>(i)].fetch_add(1);
      ph->finished[p].fetch_add(1);
    };
    const std::vector<int>& seg = ph->segs.empty() ? std::vector<int>{} : ph->segs[p];
    if (seg.empty())
      tm.share(ph->chunks[p], chunk);
    else
      tm.share(seg.data(), static_cast<int>(seg.size()), chunk);
  }
}

// 24 threads on one processor, through phases of many chunks, of fewer
// chunks than threads, of one and of none, on the whole team, on a few of
// its threads and on one (a run of three one-thread phases among them);
// then the same team size again (the sleeping workers take the next call).
// Some phases' chunks come in segments.
TEST(TeamWork, EveryChunkOncePhasesApartOnMoreThreadsThanProcessors) {
  zt::CHILD c = zt::runchild([] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    const int n = nnteamgrow(24);
    if (n != 24) _exit(3);
    for (int call = 0; call < 3; ++call) {
      PHASES ph({1000, 5, 1, 0, 23, 24, 25, 300, 40, 41, 42, 17, 200, 9},
                {100, 100, 100, 100, 30, 5.5, 0.5, 100, 0.2, 1, 1.9, 3, 24, 0}, n);
      // Some phases cut in segments, as the backward phases are.
      ph.segs.resize(ph.chunks.size());
      ph.segs[0] = {4, 96, 900};
      ph.segs[7] = {0, 150, 150};
      ph.segs[12] = {1, 199};
      ph.st.start(n, n <= nnaffinitycpus());
      nnteamrun(n, runphases, &ph);
      int wrong = 0;
      for (size_t p = 0; p < ph.chunks.size(); ++p)
        for (const std::atomic<int>& d : ph.done[p]) wrong += d.load() != 1;
      std::printf("call %d: %d threads, %d chunks not run once, %d overlaps, %d outside\n", call,
                  ph.threads.load(), wrong, ph.overlaps.load(), ph.outside.load());
      if (ph.threads != n || wrong != 0 || ph.overlaps != 0 || ph.outside != 0) _exit(4);
    }
    _exit(0);
  });
  EXPECT_EQ(c.status, 0) << c.out;
}

// Teams of every size from one to more than the processors, one after
// another on the same workers: each thread runs once per call with its own
// index.
TEST(TeamWork, EachThreadOncePerCallWhateverTheSize) {
  for (int n : {1, 2, 5, 3, 17, 8, 1, 16}) {
    SCOPED_TRACE(std::to_string(n) + " threads");
    ASSERT_EQ(nnteamgrow(n), n);
    std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
    struct CTX {
      std::vector<std::atomic<int>>* seen;
      int n;
      std::atomic<int> wrongsize{0};
    } ctx{&seen, n};
    nnteamrun(
        n,
        [](void* p, int t, int size) {
          CTX* c = static_cast<CTX*>(p);
          if (size != c->n) c->wrongsize.fetch_add(1);
          (*c->seen)[static_cast<size_t>(t)].fetch_add(1);
        },
        &ctx);
    for (int t = 0; t < n; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)].load(), 1) << "thread " << t;
    EXPECT_EQ(ctx.wrongsize.load(), 0);
  }
}

// A child of fork() has none of its parent's workers: it makes its own and
// its team runs instead of waiting for threads that are not there.
TEST(TeamWork, AForkedChildMakesItsOwnTeam) {
  ASSERT_EQ(nnteamgrow(4), 4);
  std::atomic<int> ran{0};
  auto count = [](void* p, int, int) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
  nnteamrun(4, count, &ran);
  ASSERT_EQ(ran.load(), 4);
  zt::CHILD c = zt::runchild([&] {
    std::atomic<int> inchild{0};
    const int n = nnteamgrow(4);
    nnteamrun(n, count, &inchild);
    _exit(n == 4 && inchild == 4 ? 0 : 1);
  });
  EXPECT_EQ(c.status, 0);
}

}  // namespace
