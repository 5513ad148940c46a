// The processors the process may use (engine/cpus.h).
#include "engine/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/cgroup.h"

namespace {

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

}  // namespace

int nncpuquota(const char* membership, const char* root) {
  int best = 0;
  for (const BASECGROUPDIR& d : basecgroupwalk(membership, root, "cpu")) {
    const int q = groupquota(d.path, d.v2);
    if (q > 0 && (best == 0 || q < best)) best = q;
  }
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

int nncpusallowed() {
  int n = nnaffinitycpus();
  for (int cap : {nncpuquota(BASECGROUP_MEMBERSHIP, BASECGROUP_ROOT),
                  nnompthreads(std::getenv("OMP_NUM_THREADS"))})
    if (cap > 0) n = std::min(n, cap);
  return std::max(1, n);
}
