#include "base/memlimit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/satarith.h"

namespace {

uint64_t readlimit(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return NNSAT;
  char text[64] = "";
  bool got = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!got || text[0] < '0' || text[0] > '9') return NNSAT;  // "max", or nothing
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return NNSAT;
  return static_cast<uint64_t>(v);
}

// The limits of a group and of every group above it, up to the root of the
// mount: the smallest applies.
uint64_t pathlimit(const std::string& mount, std::string group, const char* file) {
  uint64_t best = NNSAT;
  for (;;) {
    while (!group.empty() && group.back() == '/') group.pop_back();
    uint64_t v = readlimit(mount + group + "/" + file);
    if (v < best) best = v;
    if (group.empty()) break;
    size_t slash = group.find_last_of('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
  return best;
}

}  // namespace

uint64_t nncgrouplimit(const char* membership, const char* root) {
  FILE* f = std::fopen(membership, "r");
  if (!f) return NNSAT;
  std::string mount = root;
  uint64_t best = NNSAT;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    // "id:controllers:path"; v2 has id 0 and no controllers.
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t c1 = s.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string id = s.substr(0, c1), controllers = s.substr(c1 + 1, c2 - c1 - 1);
    std::string group = s.substr(c2 + 1);
    uint64_t v = NNSAT;
    if (id == "0" && controllers.empty()) {
      v = pathlimit(mount, group, "memory.max");
    } else {
      bool memory = false;
      for (size_t at = 0; at <= controllers.size();) {
        size_t comma = controllers.find(',', at);
        if (comma == std::string::npos) comma = controllers.size();
        if (controllers.compare(at, comma - at, "memory") == 0 && comma - at == 6) memory = true;
        at = comma + 1;
      }
      if (memory) v = pathlimit(mount + "/memory", group, "memory.limit_in_bytes");
    }
    if (v < best) best = v;
  }
  std::fclose(f);
  return best;
}

uint64_t nnmemlimit() {
  uint64_t best = nncgrouplimit("/proc/self/cgroup", "/sys/fs/cgroup");
  long pages = sysconf(_SC_PHYS_PAGES);
  long pagesize = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && pagesize > 0) {
    uint64_t phys = nnsatmul(static_cast<uint64_t>(pages), static_cast<uint64_t>(pagesize));
    if (phys < best) best = phys;
  }
  return best;
}
