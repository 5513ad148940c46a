// The process's one team of workers (engine/pool.h).
#include "engine/pool.h"

#include <pthread.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <vector>

#include "engine/cpus.h"

namespace {

// A worker: its place in the team and the word it sleeps on, raised once
// per call it takes part in.
struct alignas(64) WORKER {
  std::atomic<unsigned> go{0};
  int t = 0;
};

// The team of the process. Never destroyed: workers still sleep in it when
// the process exits.
struct POOL {
  std::vector<WORKER*> workers;  // thread t is workers[t - 1]
  int cap = 0;                   // most threads a team may have (0: no cap)
  bool full = false;             // a creation failed: no more are tried
  // The call under way, written before the workers are woken.
  void (*work)(void*, int, int) = nullptr;
  void* ctx = nullptr;
  int n = 1;
  alignas(64) std::atomic<int> pending{0};  // workers still in the call
};

POOL* thepool = nullptr;

// In a child of fork() only the forking thread exists: it starts afresh,
// keeping the cap (the limits that made it still hold).
void forgetworkers() {
  if (thepool == nullptr) return;
  POOL* fresh = new POOL;
  fresh->cap = thepool->cap;
  fresh->full = thepool->full;
  thepool = fresh;  // the old record and its workers' records are left behind
}

POOL& pool() {
  if (thepool == nullptr) {
    thepool = new POOL;
    pthread_atfork(nullptr, nullptr, forgetworkers);
  }
  return *thepool;
}

void* workerloop(void* arg) {
  WORKER* w = static_cast<WORKER*>(arg);
  for (unsigned seen = 0;;) {
    // A worker that has just finished a call spins for the next one first:
    // between two epochs of a small network the trainer's own work is far
    // shorter than waking a sleeping thread.
    seen = nnspinwait(w->go, seen, true);
    POOL& p = *thepool;
    p.work(p.ctx, w->t, p.n);
    if (p.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) p.pending.notify_one();
  }
  return nullptr;
}

// One more worker; false when it cannot be made.
bool addworker(POOL& p) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, NNTEAMSTACK);
  WORKER* w = new (std::nothrow) WORKER;
  bool made = false;
  if (w != nullptr) {
    w->t = static_cast<int>(p.workers.size()) + 1;
    p.workers.push_back(w);
    pthread_t id;
    made = pthread_create(&id, &attr, workerloop, w) == 0;
    if (!made) {
      p.workers.pop_back();
      delete w;
    }
  }
  pthread_attr_destroy(&attr);
  return made;
}

}  // namespace

int nnthreadcap = 0;

int nnthreadsmax() {
  int n = nncpusallowed();
  for (int cap : {pool().cap, nnthreadcap})
    if (cap > 0) n = std::min(n, cap);
  return std::max(1, n);
}

int nnteamgrow(int n) {
  POOL& p = pool();
  if (p.cap > 0) n = std::min(n, p.cap);
  if (n <= 1) return 1;
  while (static_cast<int>(p.workers.size()) < n - 1 && !p.full && p.cap == 0)
    if (!addworker(p)) p.full = true;
  return 1 + std::min(n - 1, static_cast<int>(p.workers.size()));
}

int nnteamstart(int n) {
  POOL& p = pool();
  const int size = nnteamgrow(std::max(n, 1));
  p.cap = size;
  return size;
}

void nnteamrun(int n, void (*work)(void* ctx, int t, int n), void* ctx) {
  if (n <= 1) {
    work(ctx, 0, 1);
    return;
  }
  POOL& p = pool();
  p.work = work;
  p.ctx = ctx;
  p.n = n;
  p.pending.store(n - 1, std::memory_order_relaxed);
  for (int t = 1; t < n; ++t) {
    WORKER* w = p.workers[t - 1];
    w->go.fetch_add(1, std::memory_order_release);
    w->go.notify_one();  // no system call for a worker that is still spinning
  }
  work(ctx, 0, n);
  for (int v; (v = p.pending.load(std::memory_order_acquire)) != 0;)
    p.pending.wait(v, std::memory_order_acquire);
}
