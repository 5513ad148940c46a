// Speed of the correctly rounded exponential: ns per value for the scalar
// nnexpround (and each fast-path copy), every vector variant this processor
// supports (exp and the fused sigmoid row), and the C library's std::exp,
// on arguments typical of the sigmoid: uniform in [-30, 30].
//
// Checks before it times: every variant must give nnexpround's bits on the
// benchmark's arguments, or the program stops with status 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/isa.h"
#include "engine/expvec.h"
#include "engine/kernels.h"
#include "nn/exp.h"

namespace {

constexpr int N = 4096;  // values per row: fits in L1 with its results

std::vector<double> arguments() {
  std::vector<double> a(N);
  uint64_t s = 12345;
  for (double& x : a) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    x = -30.0 + 60.0 * static_cast<double>(s >> 11) * 0x1p-53;
  }
  return a;
}

const std::vector<double> args = arguments();

void scalar(benchmark::State& st) {
  std::vector<double> r(N);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i) r[i] = nnexpround(args[i]);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void fastcopy(benchmark::State& st, NNEXPCOPY copy) {
  std::vector<double> r(N);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i)
      if (!nnexpfast(args[i], &r[i], copy)) r[i] = nnexpslow(args[i]);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void libm(benchmark::State& st) {
  std::vector<double> r(N);
  for (auto _ : st) {
    for (int i = 0; i < N; ++i) r[i] = std::exp(args[i]);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void vecexp(benchmark::State& st, const NNKERNEL* v) {
  std::vector<double> r(N);
  for (auto _ : st) {
    v->exprow(args.data(), r.data(), N);
    benchmark::DoNotOptimize(r.data());
  }
  st.SetItemsProcessed(st.iterations() * N);
}

void vecsigmoid(benchmark::State& st, const NNKERNEL* v) {
  std::vector<double> o(N);
  for (auto _ : st) {
    benchmark::DoNotOptimize(v->sigmoidrow(args.data(), o.data(), N));
    benchmark::DoNotOptimize(o.data());
  }
  st.SetItemsProcessed(st.iterations() * N);
}

// Every supported variant against the scalar function on the arguments.
bool check() {
  std::vector<double> want(N), wanto(N), r(N), o(N);
  for (int i = 0; i < N; ++i) want[i] = nnexpround(args[i]);
  nnsigmoidrowref(args.data(), wanto.data(), N);
  for (int k = 0; const char* name = nnkernelname(k); ++k) {
    const NNKERNEL* v = nnkernelnamed(name);
    if (v == nullptr) continue;
    v->exprow(args.data(), r.data(), N);
    v->sigmoidrow(args.data(), o.data(), N);
    if (std::memcmp(r.data(), want.data(), N * sizeof(double)) != 0 ||
        std::memcmp(o.data(), wanto.data(), N * sizeof(double)) != 0) {
      std::fprintf(stderr, "expbench: variant %s differs from nnexpround\n", name);
      return false;
    }
  }
  std::printf("All variants match nnexpround on %d arguments in [-30, 30].\n", N);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef NDEBUG
  std::printf("expbench: built without NDEBUG; timings may not be representative\n");
#endif
  if (!check()) return 1;
  benchmark::RegisterBenchmark("scalar/nnexpround", scalar);
  benchmark::RegisterBenchmark("scalar/fast-path-base", fastcopy, NNEXP_BASE);
  if (baseisaruns(BASEISA_FMA)) benchmark::RegisterBenchmark("scalar/fast-path-fma", fastcopy, NNEXP_FMA);
  benchmark::RegisterBenchmark("scalar/std::exp", libm);
  for (int k = 0; const char* name = nnkernelname(k); ++k) {
    const NNKERNEL* v = nnkernelnamed(name);
    if (v == nullptr) continue;
    benchmark::RegisterBenchmark(("vector/" + std::string(name) + "/exp").c_str(), vecexp, v);
    benchmark::RegisterBenchmark(("vector/" + std::string(name) + "/sigmoidrow").c_str(), vecsigmoid, v);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
