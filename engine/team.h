// The engine's view of its thread team during a call: the phase barrier,
// the chunks of a phase that any thread may claim, and how the tiles of a
// product are cut into those chunks. Private to engine/.
//
// A phase is work that needs what the phase before wrote; TEAM::begin()
// starts each one after the one before. Within a phase the work is cut into chunks
// that TEAM::share hands out (a product's tiles are cut by nnteamcut): each
// thread first claims the chunks of its own even, contiguous range, then
// helps with the others' ranges, so that a thread that has lost its
// processor to another process delays the phase by at most the one chunk it
// holds. The threads themselves are engine/pool.h's.
#pragma once

#include <atomic>

#include "engine/pool.h"

// The team's barrier. A thread that arrives early waits as engine/pool.h's
// nnspinwait does: it spins for up to NNSPINUS, then sleeps on a futex until
// the last one arrives, so that when another process has taken a processor
// from one of the threads, the waiting ones give theirs back instead of
// keeping every processor busy until it returns. A team larger than the
// processors it may use does not spin at all: the thread it waits for may
// be waiting for its processor. Release and acquire order make every write
// of a phase visible to the next.
struct TEAMBAR {
  int n = 1;          // threads that meet here
  bool spin = false;  // whether an early one spins first
  alignas(64) std::atomic<int> count{0};      // arrived in this round
  alignas(64) std::atomic<unsigned> gen{0};   // rounds completed

  void reset(int threads, bool spins) {
    n = threads;
    spin = spins;
    count.store(0, std::memory_order_relaxed);
  }
  void wait() {
    if (n <= 1) return;
    const unsigned g = gen.load(std::memory_order_acquire);
    if (count.fetch_add(1, std::memory_order_acq_rel) == n - 1) {
      count.store(0, std::memory_order_relaxed);
      gen.store(g + 1, std::memory_order_release);
      gen.notify_all();
      return;
    }
    nnspinwait(gen, g, spin);
  }
};

// Per thread, the chunks of its own range claimed so far in a phase.
struct alignas(64) TEAMSLOT {
  std::atomic<int> claimed{0};
};

// The team's shared state for a call: the barrier and two sets of claim
// counters (one per thread each) that alternate by phase. start() readies
// them for a call of n threads, before any of them runs.
struct TEAMSTATE {
  TEAMBAR bar;
  TEAMSLOT* slots[2] = {nullptr, nullptr};
  void start(int n, bool spin) {
    bar.reset(n, spin);
    for (int t = 0; t < n; ++t) {
      slots[0][t].claimed.store(0, std::memory_order_relaxed);
      slots[1][t].claimed.store(0, std::memory_order_relaxed);
    }
  }
};

// The least work a thread takes part in a phase for, in multiply-adds (or
// the like): about 16 us of one core's work at full speed, a few times the
// spread of the threads' arrivals at a barrier (engine/pool.h: 17 us in 9 of
// 10 phases of 64-32-10 on 4 threads). A phase with less than that for each
// thread runs on fewer: a thread that joins one with less holds the others
// up longer at its end, in its arrival, than it saves them.
constexpr double NNTEAMJOIN = 131072;

// Chunk i of thread o's own range, of `active` threads sharing chunks in
// segments of seg[0], seg[1], ... (numbered on from one segment to the
// next): its even, contiguous part of each segment in turn. -1 past the
// range's end.
inline int nnteamown(const int* seg, int nseg, int active, int o, int i) {
  for (int s = 0, base = 0; s < nseg; base += seg[s], ++s) {
    const int a = static_cast<int>(static_cast<long>(seg[s]) * o / active);
    const int len = static_cast<int>(static_cast<long>(seg[s]) * (o + 1) / active) - a;
    if (i < len) return base + a + i;
    i -= len;
  }
  return -1;
}

// One thread's view of the team during a call. Every thread of the team
// goes through the same phases: begin() with the phase's work, share() its
// chunks. The threads that take part in a phase are the first `active` of
// the team; the others go straight on to the next phase's beginning, where
// they wait for this one to end. A phase on one thread that follows one on
// one thread needs no barrier: thread 0 runs both, in order.
struct TEAM {
  TEAMSTATE* st;
  int shares;  // the most threads the work is cut for (chunk sizes only)
  int size;    // threads in the team of this call
  int me;      // this thread
  double join = NNTEAMJOIN;  // the least work a thread takes part for
  int phase = -1;  // the phase under way (-1: none yet)
  int active = 0;  // threads that take part in it

  // Begins the next phase, of about `work` multiply-adds: ends the one
  // before (a barrier, unless both run on one thread) and sets who takes
  // part. Every thread computes the same from the same work.
  void begin(double work) {
    const int want = work >= join * size ? size : static_cast<int>(work / join);
    const int next = want < 1 ? 1 : want;
    if (phase >= 0 && !(active == 1 && next == 1)) {
      // Each thread zeroes its own counter of the other set for the next
      // phase first, which nobody reads before the barrier.
      st->slots[(phase + 1) & 1][me].claimed.store(0, std::memory_order_relaxed);
      st->bar.wait();
    } else if (phase >= 0 && me == 0) {
      st->slots[(phase + 1) & 1][0].claimed.store(0, std::memory_order_relaxed);  // thread 0's alone
    }
    ++phase;
    active = next;
  }

  // The threads a phase's work is cut for: those that take part, at most
  // the shares.
  int cut() const { return active < shares ? active : shares; }

  // Chunks 0 .. n - 1 of the phase: each thread that takes part has an
  // even, contiguous range of them (neighbouring tiles, for its caches) and
  // claims those first, then helps with the others' ranges. Each chunk is
  // claimed once, by one thread.
  template <class F>
  void share(int n, F&& work) const {
    const int one[1] = {n};
    share(one, 1, work);
  }

  // The same for chunks in segments of seg[0], seg[1], ... chunks (numbered
  // on from one segment to the next): each thread's own range holds its
  // even, contiguous part of every segment, so that phases whose segments
  // run over the same patterns in the same order give each thread the same
  // rows in every one of them, and it reads what it wrote itself.
  template <class F>
  void share(const int* seg, int nseg, F&& work) const {
    if (me >= active) return;
    TEAMSLOT* c = st->slots[phase & 1];
    for (int v = 0; v < active; ++v) {
      const int o = (me + v) % active;
      for (;;) {
        const int i = c[o].claimed.fetch_add(1, std::memory_order_relaxed);
        const int j = nnteamown(seg, nseg, active, o, i);
        if (j < 0) break;
        work(j);
      }
    }
  }
};

// --- Chunks of a product ------------------------------------------------------

// A rectangle of tiles: row panels [ia, ib) by column panels [ja, jb).
struct TEAMRECT {
  int ia, ib, ja, jb;
};

// The mp x np tiles of a product (mr and nr the lanes of a row and a column
// panel, len the steps) cut into chunks for T threads to share: about 32
// per thread, so that the last chunks of a phase are small and the threads
// arrive at its end together. Each chunk reads its rows of the left operand
// and its columns of the right one whole: where one operand is small enough
// to stay in a core's caches, chunks are strips across all of it; otherwise
// rectangles, as many strips one way as the other's size asks, so that the
// two together are read as few times as can be. On one thread, one chunk
// where both operands fit in a quarter of 2 MiB (the driver blocks the
// tiles for the caches itself; more chunks would only be more calls),
// otherwise blocks of about 256 rows by as many columns as make 32 chunks,
// whose operands share the core's second-level cache.
// Chunk i covers nnteamrect(cut, i), row strip after row strip (or column
// strip after column strip); the chunks cover every tile once.
struct TEAMCUT {
  int mp, np;
  int h, w;    // row and column panels per chunk (the last ones may be smaller)
  int across;  // chunks per row strip
  int count;   // chunks
  // Chunks numbered down the column strips, one after another, instead of
  // along the row strips: where the left operand is the small one, so that
  // a thread's even part of the chunks reads a part of the right one.
  bool bycols = false;
};
TEAMCUT nnteamcut(int mp, int np, int T, int mr, int nr, int len);
// The same tiles cut into row strips only, each across every column panel:
// about 32 per thread (T threads; one chunk on one), so that the tiles of
// each row lie in one chunk, visited by one thread in column order.
TEAMCUT nnteamcutrows(int mp, int np, int T);
TEAMRECT nnteamrect(const TEAMCUT& cut, int i);
