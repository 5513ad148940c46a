#include "nn/memcheck.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nn/engine.h"
#include "nn/net.h"
#include "nn/nnerror.h"

uint64_t nnmemlimitset = 0;

namespace {

// ---------------------------------------------------------------------------
// Saturating arithmetic: a sum or product beyond UINT64_MAX stays there, so
// no shape can wrap round to a small number.
// ---------------------------------------------------------------------------
constexpr uint64_t SAT = UINT64_MAX;

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? SAT : r;
}

uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? SAT : r;
}

uint64_t mul3(uint64_t a, uint64_t b, uint64_t c) { return mul(mul(a, b), c); }

uint64_t size(int16_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// A block rounded up to the 64-byte alignment of the blocks.
uint64_t aligned(uint64_t bytes) { return bytes >= SAT - 63 ? SAT : (bytes + 63) / 64 * 64; }

// What the allocator keeps beside each small allocation, at most.
constexpr uint64_t PERALLOC = 32;

// Beside an aligned block: the alignment padding and, for a block large
// enough to be mapped on its own, the rounding up to whole pages.
constexpr uint64_t BLOCKEXTRA = 64 + PERALLOC + 4096;

constexpr uint64_t D = sizeof(double);

// The most the engine's own records take: the engine record and one record
// per layer.
constexpr uint64_t ENGINERECORD = 1024;
constexpr uint64_t ENGINELAYER = 512;

// The size of layer i of the walk, and its input count.
void layershape(int i, int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                uint64_t* n, uint64_t* k) {
  *n = size(i == nlayers - 1 ? noutput : hidden[i]);
  *k = size(i == 0 ? ninput : hidden[i - 1]);
}

uint64_t readlimit(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return SAT;
  char text[64] = "";
  bool got = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!got || text[0] < '0' || text[0] > '9') return SAT;  // "max", or nothing
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return SAT;
  return static_cast<uint64_t>(v);
}

// The limits of a group and of every group above it, up to the root of the
// mount: the smallest applies.
uint64_t pathlimit(const std::string& mount, std::string group, const char* file) {
  uint64_t best = SAT;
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

uint64_t nnnetbytes(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden) {
  if (nlayers < 1) return 0;
  uint64_t total = add(sizeof(NET) + PERALLOC, mul(size(nlayers), sizeof(LAYER*)) + PERALLOC);
  for (int i = 0; i < nlayers; i++) {
    uint64_t n, k;
    layershape(i, nlayers, ninput, noutput, hidden, &n, &k);
    uint64_t blocks = mul(4, add(aligned(mul3(n, k, D)), BLOCKEXTRA));
    uint64_t records = add(sizeof(LAYER) + PERALLOC, add(mul(n, sizeof(NEURON*)), PERALLOC));
    uint64_t neurons = mul(n, sizeof(NEURON) + PERALLOC + 4 * (sizeof(VECTOR) + PERALLOC));
    total = add(total, add(blocks, add(records, neurons)));
  }
  return total;
}

uint64_t nnsetbytes(int16_t samp, int16_t n) {
  uint64_t c = size(samp);
  if (c == 0) return 0;
  uint64_t head = aligned(mul(c, sizeof(VECTOR*) + sizeof(VECTOR)));
  return add(add(head, aligned(mul3(c, size(n), D))), BLOCKEXTRA);
}

uint64_t nnmemengine(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                     int16_t samp) {
  if (nlayers < 1 || samp < 1) return 0;
  uint64_t bytes = nnengineneed(nlayers, ninput, noutput, hidden, samp);
  if (bytes == 0) return 0;  // a shape the construction refuses anyway
  // Beside the buffers: the allocator's share of each (at most 11 per layer
  // and 3 more) and the engine's own records.
  uint64_t allocs = add(mul(11, size(nlayers)), 3);
  uint64_t records = add(ENGINERECORD, mul(size(nlayers), ENGINELAYER));
  return add(add(bytes, mul(allocs, BLOCKEXTRA + sizeof(void*) * 2)), records);
}

uint64_t nncgrouplimit(const char* membership, const char* root) {
  FILE* f = std::fopen(membership, "r");
  if (!f) return SAT;
  std::string mount = root;
  uint64_t best = SAT;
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
    uint64_t v = SAT;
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
    uint64_t phys = mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(pagesize));
    if (phys < best) best = phys;
  }
  return best;
}

bool nnmemfits(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
               int16_t samp, bool training, bool engine) {
  uint64_t need = nnnetbytes(nlayers, ninput, noutput, hidden);
  need = add(need, nnsetbytes(samp, ninput));
  if (training) need = add(need, nnsetbytes(samp, noutput));
  if (engine) need = add(need, nnmemengine(nlayers, ninput, noutput, hidden, samp));
  uint64_t limit = nnmemlimitset ? nnmemlimitset : nnmemlimit();
  return need <= limit;
}

void nnmemcheck(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                int16_t samp, bool training) {
  if (!nnmemfits(nlayers, ninput, noutput, hidden, samp, training, training)) nnerror(NNERR_MALLOC);
}
