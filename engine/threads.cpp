#include "engine/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// --- What the process may use ------------------------------------------------

// The first bytes of a small file ("" when it cannot be read).
std::string readsmall(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  char text[128];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  return std::string(text, n);
}

// A decimal number at *p (after white space), advancing *p; false when
// there is none or it is out of range.
bool number(const char** p, long long* v) {
  while (std::isspace(static_cast<unsigned char>(**p))) ++*p;
  if (!std::isdigit(static_cast<unsigned char>(**p)) && **p != '-') return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoll(*p, &end, 10);
  if (end == *p || errno == ERANGE) return false;
  *p = end;
  return true;
}

// quota / period rounded up, at most INT_MAX; 0 for no quota.
int ceilratio(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const unsigned long long q = static_cast<unsigned long long>(quota);
  const unsigned long long p = static_cast<unsigned long long>(period);
  const unsigned long long r = q / p + (q % p != 0);
  return r > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(r);
}

// One group's quota in processors, rounded up; 0 for none. v2: cpu.max
// holds "max PERIOD" or "QUOTA PERIOD"; v1: cpu.cfs_quota_us (-1 for none)
// and cpu.cfs_period_us.
int groupquota(const std::string& dir, bool v2) {
  long long quota = 0, period = 0;
  if (v2) {
    const std::string text = readsmall(dir + "/cpu.max");
    const char* p = text.c_str();
    if (!number(&p, &quota) || !number(&p, &period)) return 0;  // "max", or nothing
  } else {
    const std::string q = readsmall(dir + "/cpu.cfs_quota_us");
    const std::string t = readsmall(dir + "/cpu.cfs_period_us");
    const char* a = q.c_str();
    const char* b = t.c_str();
    if (!number(&a, &quota) || !number(&b, &period)) return 0;
  }
  return ceilratio(quota, period);
}

// The smallest quota of a group and every group above it, up to the mount's
// root; 0 when none has one.
int pathquota(const std::string& mount, std::string group, bool v2) {
  int best = 0;
  for (;;) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    const int q = groupquota(mount + group, v2);
    if (q > 0 && (best == 0 || q < best)) best = q;
    if (group.empty()) break;
    const size_t slash = group.find_last_of('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
  return best;
}

// True when the comma-separated list holds name.
bool listed(const std::string& list, const char* name) {
  const size_t n = std::strlen(name);
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma - at == n && list.compare(at, n, name) == 0) return true;
    at = comma + 1;
  }
  return false;
}

bool isdir(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// --- The team ----------------------------------------------------------------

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

// A worker that has just finished a call looks for the next one this long
// before it sleeps: between two epochs of a small network the trainer's own
// work takes a few microseconds, far less than waking a sleeping thread
// costs (tens of microseconds, hundreds on a virtual machine whose idle
// processors the host takes back), while a longer gap finds the team
// asleep. As long as the barrier's spin (engine/team.h), for the same reason.
constexpr int IDLESPINUS = 250;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The next call's word, spinning for IDLESPINUS first, then asleep.
unsigned nextcall(WORKER* w, unsigned seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(IDLESPINUS);
  for (int i = 1;; ++i) {
    const unsigned g = w->go.load(std::memory_order_acquire);
    if (g != seen) return g;
    if ((i & 31) == 0 && std::chrono::steady_clock::now() > until) break;
    relax();
  }
  unsigned g;
  while ((g = w->go.load(std::memory_order_acquire)) == seen) w->go.wait(seen, std::memory_order_acquire);
  return g;
}

void* workerloop(void* arg) {
  WORKER* w = static_cast<WORKER*>(arg);
  for (unsigned seen = 0;;) {
    seen = nextcall(w, seen);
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

int nncpuquota(const char* membership, const char* root) {
  FILE* f = std::fopen(membership, "r");
  if (!f) return 0;
  int best = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // "id:controllers:path"; v2 has id 0 and no controllers.
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t c1 = s.find(':');
    const size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    const std::string id = s.substr(0, c1), controllers = s.substr(c1 + 1, c2 - c1 - 1);
    const std::string group = s.substr(c2 + 1);
    int q = 0;
    if (id == "0" && controllers.empty()) {
      q = pathquota(root, group, true);
    } else if (listed(controllers, "cpu")) {
      // v1 mounts the hierarchy under its controller list ("cpu,cpuacct"),
      // usually with a "cpu" link beside it.
      std::string mount = std::string(root) + "/" + controllers;
      if (!isdir(mount)) mount = std::string(root) + "/cpu";
      q = pathquota(mount, group, false);
    }
    if (q > 0 && (best == 0 || q < best)) best = q;
  }
  std::fclose(f);
  return best;
}

int nnompthreads(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  int first = 0;
  for (;;) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    if (errno == ERANGE || v > static_cast<unsigned long>(INT_MAX)) v = INT_MAX;
    if (v == 0) return 0;
    if (first == 0) first = static_cast<int>(v);
    p = end;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') return first;
    if (*p != ',') return 0;
    ++p;
  }
}

int nnaffinitycpus() {
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, bytes, set);
    const int n = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (got == 0) return std::max(1, n);
    if (err != EINVAL) break;  // EINVAL: the mask is larger than the set
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(std::min<long>(n, INT_MAX)) : 1;
}

int nnthreadsmax() {
  int n = nnaffinitycpus();
  for (int cap : {nncpuquota("/proc/self/cgroup", "/sys/fs/cgroup"),
                  nnompthreads(std::getenv("OMP_NUM_THREADS")), pool().cap})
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
