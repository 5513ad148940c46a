// The engine's view of its thread team during a call: the phase barrier,
// the chunks of a phase that any thread may claim, and how the tiles of a
// product are cut into those chunks. Private to engine/.
//
// A phase is work that needs what the phase before wrote; phases are
// separated by TEAM::sync(). Within a phase the work is cut into chunks
// (TEAM::chunks; a product's by nnteamchunks): each thread first claims the
// chunks of its own even, contiguous range, then helps with the others'
// ranges, so that a thread that has lost its processor to another process
// delays the phase by at most the one chunk it holds. The threads
// themselves are engine/threads.h's.
#pragma once

#include <atomic>
#include <chrono>

// The team's barrier. A thread that arrives early spins for about as long
// as the threads of a balanced phase usually arrive apart, then sleeps on a
// futex until the last one arrives, so that when another process has taken
// a processor from one of the threads, the waiting ones give theirs back
// instead of keeping every processor busy until it returns. Measured from
// the first thread's arrival to the last's, on a 15-processor AMD EPYC
// virtual machine with other work on it (load 7 to 10), median and 9 in 10:
// 64-32-10 on 1797 patterns, 2 and 17 us on 4 threads (9 and 98 on 8);
// 64-128-10 on 1438, 5 and 20 us on 4 and 8 threads; 256-512-256-10 on
// 8192, 23 and 49 us on 4. A thread that arrives later than that has
// usually lost its processor, or holds one of the last chunks of a long
// phase (1024-1024-1024-10 on 4 threads: 62 and 136 us). SPINUS covers 9
// arrivals in 10 with room to spare, because on a virtual machine a sleep
// costs more than the spin it saves: waking a thread whose processor has
// gone idle takes hundreds of microseconds there, and a thread that wakes
// late makes the next phase's spread larger too. With 250 us against 60,
// the digits shape 64-128-10 on four processors made 1.16 to 1.83 times one
// thread's epochs beside two busy loops against 0.93 to 1.18, and 1.35 to
// 1.68 times alone against 1.06 to 1.49 (alternating runs, load 3). A team
// larger than the processors it may use does not spin at all: the thread it
// waits for may be waiting for its processor. Release and acquire order
// make every write of a phase visible to the next.
class TEAMBAR {
 public:
  // n threads meet here; spin: whether an early one spins first.
  void reset(int n, bool spin) {
    n_ = n;
    spin_ = spin;
    count_.store(0, std::memory_order_relaxed);
  }
  void wait() {
    if (n_ <= 1) return;
    const unsigned g = gen_.load(std::memory_order_acquire);
    if (count_.fetch_add(1, std::memory_order_acq_rel) == n_ - 1) {
      count_.store(0, std::memory_order_relaxed);
      gen_.store(g + 1, std::memory_order_release);
      gen_.notify_all();
      return;
    }
    if (spin_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SPINUS);
      for (int i = 1;; ++i) {
        if (gen_.load(std::memory_order_acquire) != g) return;
        if ((i & 31) == 0 && std::chrono::steady_clock::now() > until) break;
        relax();
      }
    }
    while (gen_.load(std::memory_order_acquire) == g) gen_.wait(g, std::memory_order_acquire);
  }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  static constexpr int SPINUS = 250;
  int n_ = 1;
  bool spin_ = false;
  alignas(64) std::atomic<int> count_{0};
  alignas(64) std::atomic<unsigned> gen_{0};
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

// One thread's view of the team during a call.
struct TEAM {
  TEAMSTATE* st;
  int shares;  // the work is cut for this many threads (chunk sizes only)
  int size;    // threads in the team of this call
  int me;      // this thread
  int phase = 0;

  // Chunks 0 .. n - 1 of the phase: each thread has an even, contiguous range
  // of them (neighbouring tiles, for its caches) and claims those first, then
  // helps with the others' ranges. Each chunk is claimed once, by one thread.
  template <class F>
  void chunks(int n, F&& work) const {
    TEAMSLOT* c = st->slots[phase & 1];
    for (int v = 0; v < size; ++v) {
      const int o = (me + v) % size;
      const int q0 = static_cast<int>(static_cast<long>(n) * o / size);
      const int len = static_cast<int>(static_cast<long>(n) * (o + 1) / size) - q0;
      for (int i; (i = c[o].claimed.fetch_add(1, std::memory_order_relaxed)) < len;) work(q0 + i);
    }
  }

  // Ends the phase. Each thread zeroes its own counter of the other set for
  // the next phase first, which nobody reads before the barrier.
  void sync() {
    st->slots[(phase + 1) & 1][me].claimed.store(0, std::memory_order_relaxed);
    st->bar.wait();
    ++phase;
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
// two together are read as few times as can be. On one thread, blocks of
// about 256 rows by as many columns as make 32 chunks, whose operands share
// the core's second-level cache.
// Chunk i covers nnteamchunk(c, i), row strip after row strip; the chunks
// cover every tile once.
struct TEAMCHUNKS {
  int mp, np;
  int h, w;    // row and column panels per chunk (the last ones may be smaller)
  int across;  // chunks per row strip
  int count;
};
TEAMCHUNKS nnteamchunks(int mp, int np, int T, int mr, int nr, int len);
TEAMRECT nnteamchunk(const TEAMCHUNKS& c, int i);
