// The engine's thread team: its barrier and the two ways its threads share
// the work of a phase. Private to engine/.
//
// A phase is work that needs what the phase before wrote; phases are
// separated by TEAM::sync(). Within a phase the work is either split
// statically (TEAM::eachshare: share t of T for every t this thread takes)
// or cut into chunks that any thread may claim (TEAM::chunks), so that a
// thread slowed down by anything else on the machine does fewer.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>

// The team's barrier. A thread that arrives early spins for a while (the
// usual wait between balanced phases is tens of microseconds, a phase lasts
// about a millisecond), then sleeps until the last one arrives: when another
// process has taken a core from one of the threads for longer, the waiting
// ones free theirs instead of keeping every core busy until it comes back.
// The spin outlasts a phase because waking a sleeping thread costs tens of
// microseconds, more on a virtual machine whose idle processors the host
// takes back. After its first 50 microseconds the spin yields the processor
// now and then, so that a thread it waits for that shares its core (more
// threads than cores, or another program's) gets to run. Release and acquire
// order make every write of a phase visible to the next.
class TEAMBAR {
 public:
  void reset(int n) {
    n_ = n;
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
    const auto start = std::chrono::steady_clock::now();
    const auto yieldfrom = start + std::chrono::microseconds(YIELDUS);
    const auto until = start + std::chrono::microseconds(SPINUS);
    for (int i = 0;; ++i) {
      if (gen_.load(std::memory_order_acquire) != g) return;
      if ((i & 63) == 63) {
        const auto t = std::chrono::steady_clock::now();
        if (t > until) break;
        if (t > yieldfrom) sched_yield();
      }
      relax();
    }
    while (gen_.load(std::memory_order_acquire) == g) gen_.wait(g, std::memory_order_acquire);
  }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr int YIELDUS = 50, SPINUS = 5000;
  int n_ = 1;
  alignas(64) std::atomic<int> count_{0};
  alignas(64) std::atomic<unsigned> gen_{0};
};

// Per thread, the chunks of its own range claimed so far in a phase.
struct alignas(64) TEAMSLOT {
  std::atomic<int> claimed{0};
};

// The team's shared state: the barrier and two sets of claim counters (one
// per thread each) that alternate by phase.
struct TEAMSTATE {
  TEAMBAR bar;
  TEAMSLOT* slots[2] = {nullptr, nullptr};
};

// One thread's view of the team during a call.
struct TEAM {
  TEAMSTATE* st;
  int shares;  // the work is cut into this many shares
  int size;    // threads in the team (the runtime may give fewer than shares)
  int me;      // this thread
  int phase = 0;

  // Share t of `shares` for every t this thread takes, in turn.
  template <class F>
  void eachshare(F&& work) const {
    for (int t = me; t < shares; t += size) work(t);
  }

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
