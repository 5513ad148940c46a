// Prints hashes of the correctly rounded exponential's results over a fixed
// sweep, so that builds for other processors (aarch64, x86-64 without FMA
// or AVX, under an emulator) can be compared with the native one: equal
// hashes mean equal bits. Needs no MPFR.
//
// Usage: expsweep [count, default 2000000]
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/isa.h"
#include "engine/kernels.h"
#include "nn/exp.h"
#include "exp/exphardcases.h"

namespace {

// FNV-1a over the bits of each double.
struct HASH {
  uint64_t h = 0xcbf29ce484222325u;
  void add(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    for (int i = 0; i < 8; ++i) h = (h ^ ((b >> (8 * i)) & 0xff)) * 0x100000001b3u;
  }
};

}  // namespace

int main(int argc, char** argv) {
  long count = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::vector<double> args;
  EXPRNG rng{2024};
  for (long i = 0; i < count; ++i) args.push_back(i % 2 ? rng.uniform() : rng.bitpattern());
  for (double a : expedgecases()) args.push_back(a);
  for (const EXPHARDCASE& c : exphardcases) args.push_back(c.a);
  HASH round, slow, base, sigmoid;
  long refused = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    round.add(nnexpround(args[i]));
    if (i % 64 == 0 || static_cast<long>(i) >= count) slow.add(nnexpslow(args[i]));
    double r;
    if (nnexpfast(args[i], &r, NNEXP_BASE))
      base.add(r);
    else
      ++refused;
  }
  std::vector<double> s(args.size()), o(args.size());
  for (size_t i = 0; i < args.size(); ++i) s[i] = -args[i];
  // The sigmoid row the engine runs here: its kernel variant's.
  const NNKERNEL* kr = nnkernel();
  int over = kr->sigmoidrow(s.data(), o.data(), static_cast<int>(s.size()));
  for (double x : o) sigmoid.add(x);
  std::printf("expsweep: %zu arguments, FMA copy %s, vector variant %s\n", args.size(),
              baseisaruns(BASEISA_FMA) ? "in use" : "not in use", kr->name);
  std::printf("nnexpround  %016" PRIx64 "\n", round.h);
  std::printf("nnexpslow   %016" PRIx64 "\n", slow.h);
  std::printf("fast base   %016" PRIx64 " (%ld refused)\n", base.h, refused);
  std::printf("sigmoid row %016" PRIx64 " (%d overflows)\n", sigmoid.h, over);
  return 0;
}
