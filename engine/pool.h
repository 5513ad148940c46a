// The engine's workers: one team of threads for the whole run, asleep
// between calls, and the spin-then-sleep wait that both they and the
// team's barrier (engine/team.h) use.
//
// The team: the calling thread is thread 0; threads 1 .. n - 1 are workers
// made when first needed (or at once by nnteamstart), kept for every later
// call, and asleep on a futex between calls, so that an idle team costs no
// processor. A worker that cannot be created only makes the team smaller.
// Size: never more threads than the process may use (engine/cpus.h) and,
// once nnteamstart has made a team, what it could make. One call runs at a
// time: the engine is used by one thread at a time. After fork() the child
// has no workers; it makes new ones when it needs them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

// Stack of each worker: the engine's phases need a few KiB of it.
constexpr size_t NNTEAMSTACK = size_t{1} << 20;

// --- Waiting -----------------------------------------------------------------

// How long a waiting thread spins before it sleeps, in microseconds: at the
// barrier, about as long as the threads of a balanced phase usually arrive
// apart; a worker that has finished a call, as long as the trainer's own
// work between two epochs of a small network takes (a few microseconds),
// far less than waking a sleeping thread costs. Measured from the first
// thread's arrival at a barrier to the last's, on a 15-processor AMD EPYC
// virtual machine with other work on it (load 7 to 10), median and 9 in 10:
// 64-32-10 on 1797 patterns, 2 and 17 us on 4 threads (9 and 98 on 8);
// 64-128-10 on 1438, 5 and 20 us on 4 and 8 threads; 256-512-256-10 on
// 8192, 23 and 49 us on 4. A thread that arrives later than that has
// usually lost its processor, or holds one of the last chunks of a long
// phase (1024-1024-1024-10 on 4 threads: 62 and 136 us). 250 us covers 9
// arrivals in 10 with room to spare, because on a virtual machine a sleep
// costs more than the spin it saves: waking a thread whose processor has
// gone idle takes hundreds of microseconds there, and a thread that wakes
// late makes the next phase's spread larger too. With 250 us against 60,
// the digits shape 64-128-10 on four processors made 1.16 to 1.83 times one
// thread's epochs beside two busy loops against 0.93 to 1.18, and 1.35 to
// 1.68 times alone against 1.06 to 1.49 (alternating runs, load 3).
constexpr int NNSPINUS = 250;

// One step of a spin: tells the processor that this thread is waiting.
inline void nnspinrelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until word differs from seen and returns its new value: with spin,
// spinning for up to NNSPINUS first (the clock read every 32 looks), then
// asleep on the word (a futex) until it changes. Acquire order: every write
// made before the change is visible on return.
inline unsigned nnspinwait(const std::atomic<unsigned>& word, unsigned seen, bool spin) {
  unsigned v;
  if (spin) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(NNSPINUS);
    for (int i = 1;; ++i) {
      if ((v = word.load(std::memory_order_acquire)) != seen) return v;
      if ((i & 31) == 0 && std::chrono::steady_clock::now() > until) break;
      nnspinrelax();
    }
  }
  while ((v = word.load(std::memory_order_acquire)) == seen) word.wait(seen, std::memory_order_acquire);
  return v;
}

// --- The team ----------------------------------------------------------------

// A cap that the library's caller sets (0: none), for the engines made
// afterwards.
extern int nnthreadcap;

// The most threads a team may have now: the processors the process may use
// (nncpusallowed, engine/cpus.h), nnthreadcap and the team nnteamstart
// made. At least 1.
int nnthreadsmax();

// Makes the team now: up to n - 1 workers (fewer when no more can be made),
// and caps every later team at what it has. Returns the team's size, the
// calling thread included.
int nnteamstart(int n);

// Makes sure of workers for a team of n threads, making those missing
// (unless nnteamstart capped the team or a creation failed before). Returns
// the team's size, at most n and at least 1.
int nnteamgrow(int n);

// Runs work(ctx, t, n) on threads t = 0 .. n - 1 of the team, t = 0 on the
// calling thread, and returns when every thread has returned. n is at most
// what nnteamgrow returned.
void nnteamrun(int n, void (*work)(void* ctx, int t, int n), void* ctx);
