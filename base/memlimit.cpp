#include "base/memlimit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cgroup.h"
#include "base/satarith.h"

namespace {

// The first line of a file as a byte count; BASE_SAT for "max", nothing, or a
// file that cannot be read.
uint64_t readlimit(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return BASE_SAT;
  char text[64] = "";
  bool got = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!got || text[0] < '0' || text[0] > '9') return BASE_SAT;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return BASE_SAT;
  return static_cast<uint64_t>(v);
}

// The value of "key value" in a file of such lines (memory.stat,
// /proc/meminfo, /proc/self/status; a unit such as "kB" after the value is
// the caller's); BASE_SAT when the key is not there.
uint64_t readkey(const std::string& path, const char* key) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return BASE_SAT;
  const size_t n = std::strlen(key);
  uint64_t v = BASE_SAT;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) != 0 || (line[n] != ' ' && line[n] != '\t' && line[n] != ':'))
      continue;
    const char* p = line + n + (line[n] == ':' ? 1 : 0);
    char* end = nullptr;
    unsigned long long x = std::strtoull(p, &end, 10);
    if (end != p) v = static_cast<uint64_t>(x);
    break;
  }
  std::fclose(f);
  return v;
}

// What one control group's files say.
struct GROUPFILES {
  const char* limit;     // memory.max, memory.limit_in_bytes
  const char* usage;     // memory.current, memory.usage_in_bytes
  const char* inactive;  // the key of the inactive file pages in memory.stat (hierarchical)
};

constexpr GROUPFILES V2 = {"memory.max", "memory.current", "inactive_file"};
constexpr GROUPFILES V1 = {"memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// The room left in one group: its limit less what it uses, inactive file
// pages not counted (the kernel reclaims them first); the limit alone when
// the usage cannot be read; BASE_SAT when there is no limit.
uint64_t groupfree(const std::string& dir, const GROUPFILES& g, bool headroom) {
  uint64_t limit = readlimit(dir + "/" + g.limit);
  if (limit == BASE_SAT || !headroom) return limit;
  uint64_t usage = readlimit(dir + "/" + g.usage);
  if (usage == BASE_SAT) return limit;
  uint64_t inactive = readkey(dir + "/memory.stat", g.inactive);
  if (inactive != BASE_SAT) usage = usage > inactive ? usage - inactive : 0;
  return limit > usage ? limit - usage : 0;
}

// The smallest over every group of a controller that binds the process
// (base/cgroup.h), v2's files or v1's.
uint64_t controllerfree(const char* membership, const char* root, const char* controller,
                        const GROUPFILES& v2, const GROUPFILES& v1, bool headroom) {
  uint64_t best = BASE_SAT;
  for (const BASECGROUPDIR& d : basecgroupwalk(membership, root, controller)) {
    const uint64_t v = groupfree(d.path, d.v2 ? v2 : v1, headroom);
    if (v < best) best = v;
  }
  return best;
}

uint64_t cgroupfree(const char* membership, const char* root, bool headroom) {
  return controllerfree(membership, root, "memory", V2, V1, headroom);
}

uint64_t kib(uint64_t v) { return v == BASE_SAT ? BASE_SAT : basesatmul(v, 1024); }

// A resource limit less what the process has of it.
uint64_t rlimitfree(int resource, uint64_t used) {
  struct rlimit r {};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return BASE_SAT;
  if (used == BASE_SAT) return static_cast<uint64_t>(r.rlim_cur);
  return r.rlim_cur > used ? static_cast<uint64_t>(r.rlim_cur) - used : 0;
}

}  // namespace

uint64_t basecgrouplimit(const char* membership, const char* root) {
  return cgroupfree(membership, root, false);
}

uint64_t basecgroupheadroom(const char* membership, const char* root) {
  return cgroupfree(membership, root, true);
}

uint64_t basememlimit() {
  uint64_t best = basecgrouplimit(BASECGROUP_MEMBERSHIP, BASECGROUP_ROOT);
  long pages = sysconf(_SC_PHYS_PAGES);
  long pagesize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pagesize > 0) {
    uint64_t phys = basesatmul(static_cast<uint64_t>(pages), static_cast<uint64_t>(pagesize));
    if (phys < best) best = phys;
  }
  return best;
}

uint64_t baseaddressroom() {
  uint64_t as = rlimitfree(RLIMIT_AS, kib(readkey("/proc/self/status", "VmSize")));
  uint64_t data = rlimitfree(RLIMIT_DATA, kib(readkey("/proc/self/status", "VmData")));
  return as < data ? as : data;
}

uint64_t basememheadroom() {
  uint64_t best = basecgroupheadroom(BASECGROUP_MEMBERSHIP, BASECGROUP_ROOT);
  uint64_t avail = kib(readkey("/proc/meminfo", "MemAvailable"));
  if (avail == BASE_SAT) avail = basememlimit();
  if (avail < best) best = avail;
  uint64_t room = baseaddressroom();
  return room < best ? room : best;
}

bool basethreadslimited() {
  if (baseaddressroom() != BASE_SAT) return true;
  struct rlimit r {};
  // A process limit that a user's processes could come near.
  if (getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < 65536) return true;
  constexpr GROUPFILES PIDS = {"pids.max", "pids.current", ""};
  return controllerfree(BASECGROUP_MEMBERSHIP, BASECGROUP_ROOT, "pids", PIDS, PIDS, false) != BASE_SAT;
}
