// One epoch's pattern loop (forward pass, back-propagation, gradient and
// error sums over the whole training set) on four shapes:
//   S1 2-4-1, 4 patterns (exclusive or)     S2 64-32-10, 1797 patterns
//   S3 256-512-256-10, 8192 patterns        S4 1024-1024-1024-10, 4096 patterns
// and three that the fit trains (chunks of a training set):
//   F1 64-64-10, 150 patterns   F2 20-32-4, 1000   F3 784-128-10, 2000
// for the per-pattern reference (nnepochref), the engine on one thread, the
// engine on its own choice of threads (all cores for the large shapes), and,
// when built with OpenBLAS, the same loop with cblas_dgemm for the three
// products per layer (not exact: the practical limit to compare with).
//
// Checks before it times: on every shape two engine epochs on one thread and
// two on all threads must give the bits of one reference epoch (the error
// sum, every gradient and every per-pattern field the records keep). The
// engines run as the trainer's do, with the training set promised constant
// (the second epoch on the rows the first gathered). The
// reference epochs of S3 and S4 take seconds, so that one checked epoch is
// also their timing. The fit's shapes are also timed as whole training
// epochs on one thread (the pattern loop, nnadapt and nnupdate in the
// engine's vector rows; checked once against the reference's epoch, every
// value of the network and the coefficients), with the same work counted:
// what the fit's epochs cost beside the products. GFLOP/s counts the work actually done: 2 x patterns x
// weights each for the forward sums and the gradients, and for the deltas
// of every layer but the first (no deltas go back into the inputs).
//
// The peak it compares with is measured here: one core running a loop of
// independent fused multiply-adds, once with 512-bit and once with 256-bit
// vectors (where the processor has them). "of peak" is a shape's GFLOP/s on
// one thread over the peak of the kernel's vector width (the widest for the
// portable kernel), and on all threads over that times the threads.
//
// The engine's one-thread and all-threads columns are timed in alternating
// samples (medians), so that both see the same load of a shared machine.
// The OpenBLAS rows run in a child process with OMP_WAIT_POLICY=passive:
// OpenBLAS's own thread pool and OpenMP's would otherwise both spin and slow
// each other down; they run OpenBLAS's best kernels for the processor
// (OPENBLAS_CORETYPE SkylakeX where it has AVX-512, Haswell where it has AVX2
// only, whatever the environment says) and print which core ran. Options:
// --quick (fewer repetitions), --only=S1,S3 (those shapes only),
// --kernel=portable|avx2|avx512 (time that variant; the programs always
// choose the fastest), --nocheck (no reference epochs: times only, for
// quick comparisons of kernels the tests have checked), --noblas (no
// OpenBLAS rows), --cputime (processor time, for one-thread comparisons on
// a loaded machine; meaningless for the all-thread columns), --block=N
// (patterns per block instead of the engine's choice), --epochs=N (only N
// epochs of each shape on one thread, unchecked and untimed: a fixed amount
// of work, for comparing two builds by the times of their processes).
// OMP_NUM_THREADS caps
// the engine's team, as in the programs: the first line prints that cap (the
// most threads the engine would use here) and the processors the process
// may run on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/memlimit.h"
#include "engine/engine.h"
#include "base/isa.h"
#include "engine/kernels.h"
#include "engine/cpus.h"
#include "engine/pool.h"
#include "nn/adapt.h"
#include "nn/backprop.h"
#include "nn/exp.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/random.h"
#include "nn/train.h"

#ifdef ZOLV_OPENBLAS
#include <cblas.h>
#include <omp.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

struct SHAPE {
  const char* name;
  std::vector<int16_t> sizes;  // input, hidden..., output
  int16_t count;
  bool fit;  // a shape the fit trains: also timed as a whole training epoch
};

const SHAPE shapes[] = {
    {"S1", {2, 4, 1}, 4, false},
    {"S2", {64, 32, 10}, 1797, false},
    {"S3", {256, 512, 256, 10}, 8192, false},
    {"S4", {1024, 1024, 1024, 10}, 4096, false},
    {"F1", {64, 64, 10}, 150, true},
    {"F2", {20, 32, 4}, 1000, true},
    {"F3", {784, 128, 10}, 2000, true},
};

// --cputime: the process's processor time instead of the wall clock, for
// comparing one-thread runs on a machine loaded by other work (waiting for a
// processor then does not count; sharing the caches still does).
bool cputime = false;

double now() {
  if (cputime) {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string shapetext(const SHAPE& s) {
  std::string t;
  for (int16_t n : s.sizes) t += (t.empty() ? "" : "-") + std::to_string(n);
  return t;
}

double weights(const NET* net) {
  double w = 0;
  for (int l = 0; l < net->n; ++l) w += static_cast<double>(net->layer[l]->n) * net->layer[l]->k;
  return w;
}

// Floating-point operations of one epoch as the engine does them: per
// pattern and weight a multiply-add for the forward sum and one for the
// gradient, and one for the delta sent back, except into the inputs.
double epochflops(const NET* net, int count) {
  const double first = static_cast<double>(net->layer[0]->n) * net->layer[0]->k;
  return 2.0 * count * (3.0 * weights(net) - first);
}

// --- The processor's peak --------------------------------------------------
// Fused multiply-adds on 24 independent accumulators (more than latency x
// pipes on any current core), 24 per iteration: GFLOP/s of one core.
#if defined(__x86_64__)
__attribute__((target("avx512f,fma"))) double peakrun512(long iters) {
  __m512d acc[24];
  for (int i = 0; i < 24; ++i) acc[i] = _mm512_set1_pd(1.0 + i * 1e-3);
  const __m512d a = _mm512_set1_pd(1.0 - 1e-12), b = _mm512_set1_pd(1e-9);
  for (long n = 0; n < iters; ++n) {
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) acc[i] = _mm512_fmadd_pd(acc[i], a, b);
  }
  __m512d t = acc[0];
  for (int i = 1; i < 24; ++i) t = _mm512_add_pd(t, acc[i]);
  double v[8];
  _mm512_storeu_pd(v, t);
  return v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
}

__attribute__((target("avx2,fma"))) double peakrun256(long iters) {
  __m256d acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_pd(1.0 + i * 1e-3);
  const __m256d a = _mm256_set1_pd(1.0 - 1e-12), b = _mm256_set1_pd(1e-9);
  for (long n = 0; n < iters; ++n) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_pd(acc[i], a, b);
  }
  __m256d t = acc[0];
  for (int i = 1; i < 12; ++i) t = _mm256_add_pd(t, acc[i]);
  double v[4];
  _mm256_storeu_pd(v, t);
  return v[0] + v[1] + v[2] + v[3];
}
#endif

volatile double peaksink;  // keeps the peak loops' results alive

// Best of several runs of about 20 ms: GFLOP/s of one core at `bits` (512
// or 256), 0 where the processor runs no kernels of that width.
double peak(int bits) {
#if defined(__x86_64__)
  if (!baseisaruns(bits == 512 ? BASEISA_AVX512 : BASEISA_AVX2)) return 0.0;
  const double perit = bits == 512 ? 24 * 16.0 : 12 * 8.0;  // flops per iteration
  long iters = 1 << 16;
  double best = 0.0;
  for (int r = 0; r < 25; ++r) {
    const double a = now();
    peaksink = bits == 512 ? peakrun512(iters) : peakrun256(iters);
    const double t = now() - a;
    if (t < 0.02) {
      iters *= 2;
      continue;
    }
    best = std::max(best, perit * iters / t * 1e-9);
  }
  return best;
#else
  (void)bits;
  return 0.0;
#endif
}

// A network of the shape with a nonzero trial change (so that weight +
// dweight is exercised) and a training set, the same on every run.
struct PROBLEM {
  NET* net;
  std::vector<VECTOR*> in, t;
  explicit PROBLEM(const SHAPE& s) {
    nnrandomreset();
    const int k = *std::max_element(s.sizes.begin(), s.sizes.end() - 1);
    wplus = 1.0 / std::sqrt(static_cast<double>(k));
    wminus = -wplus;
    std::vector<int16_t> hidden(s.sizes.begin() + 1, s.sizes.end() - 1);
    net = nncreate(static_cast<int16_t>(s.sizes.size() - 1), s.sizes.front(), s.sizes.back(),
                   hidden.data());
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int l = 0; l < net->n; ++l) {
      LAYER* y = net->layer[l];
      for (size_t i = 0; i < static_cast<size_t>(y->n) * y->k; ++i)
        y->dweights[i] = 0.01 * wplus * (u(gen) - 0.5);
      for (int j = 0; j < y->n; ++j) y->neuron[j]->dbias = 0.01 * (u(gen) - 0.5);
    }
    const bool xr = s.sizes == std::vector<int16_t>{2, 4, 1};
    for (int p = 0; p < s.count; ++p) {
      in.push_back(nnnewvector(s.sizes.front()));
      t.push_back(nnnewvector(s.sizes.back()));
      for (int i = 0; i < s.sizes.front(); ++i)
        in.back()->value[i] = xr ? ((p >> (1 - i)) & 1) : u(gen);
      for (int j = 0; j < s.sizes.back(); ++j)
        t.back()->value[j] = xr ? (((p >> 1) ^ p) & 1) : (u(gen) < 0.5 ? 0.1 : 0.9);
    }
  }
};

// What an epoch's pattern loop leaves behind, as bits.
std::vector<uint64_t> leftbehind(const NET* net, double sum) {
  std::vector<uint64_t> v;
  auto put = [&](double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    v.push_back(b);
  };
  put(sum);
  for (int l = 0; l < net->n; ++l) {
    const LAYER* y = net->layer[l];
    for (size_t i = 0; i < static_cast<size_t>(y->n) * y->k; ++i) put(y->weightgrads[i]);
    for (int j = 0; j < y->n; ++j) {
      const NEURON* u = y->neuron[j];
      put(u->biasgrad);
      put(u->sum);
      put(u->out);
      put(u->delta);
    }
  }
  return v;
}

// A training epoch without its error test: the pattern loop (the engine, or
// the reference with engine null), then nnadapt and nnupdate (commit 0,
// the coefficients back at their start values each time, so that repeated
// epochs stay where they are) in the rows of the same path (nn/adapt.h).
void trainingepoch(PROBLEM& pr, int count, NNENGINE* e) {
  coef = {0.5, 0.9, 0.5};
  nnadaptrows = e ? nnengineadaptrows : nnadaptrowsref;
  if (e)
    nnengineepoch(e, pr.in.data(), pr.t.data());
  else
    nnepochref(pr.net, pr.in.data(), pr.t.data(), static_cast<int16_t>(count));
  nnadapt(pr.net);
  nnupdate(pr.net, static_cast<int16_t>(count), 0);
}

// What a training epoch leaves behind: every per-weight and per-unit value
// and the coefficients, as bits.
std::vector<uint64_t> network(const NET* net) {
  std::vector<uint64_t> v;
  auto put = [&](double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    v.push_back(b);
  };
  for (double x : {coef.eta, coef.alpha, coef.alpharatio}) put(x);
  for (int l = 0; l < net->n; ++l) {
    const LAYER* y = net->layer[l];
    for (size_t i = 0; i < static_cast<size_t>(y->n) * y->k; ++i) {
      put(y->weights[i]);
      put(y->dweights[i]);
      put(y->dweightolds[i]);
      put(y->weightgrads[i]);
    }
    for (int j = 0; j < y->n; ++j) {
      const NEURON* u = y->neuron[j];
      for (double x : {u->bias, u->dbias, u->dbiasold, u->biasgrad, u->sum, u->out, u->delta}) put(x);
    }
  }
  return v;
}

// Median seconds of fn over samples filling about `budget` seconds; each
// sample runs fn enough times to last a millisecond, so the clock reads do
// not count in a sub-microsecond epoch.
template <class F>
double timeit(F fn, double budget) {
  fn();  // warm up: caches, thread team, first-touch pages
  int reps = 1;
  for (;;) {
    const double a = now();
    for (int r = 0; r < reps; ++r) fn();
    if (now() - a >= 1e-3 || reps >= (1 << 20)) break;
    reps *= 2;
  }
  std::vector<double> t;
  const double start = now();
  do {
    const double a = now();
    for (int r = 0; r < reps; ++r) fn();
    t.push_back((now() - a) / reps);
  } while ((now() - start < budget || t.size() < 3) && t.size() < 100000);
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

// Medians of two functions timed in alternating samples over about twice
// the budget, so that both see the same load of a shared machine (their
// ratio is what the engine's scaling is read from).
template <class F, class G>
std::pair<double, double> timepair(F f, G g, double budget) {
  auto calibrate = [](auto& fn) {
    fn();  // warm up
    int reps = 1;
    for (;;) {
      const double a = now();
      for (int r = 0; r < reps; ++r) fn();
      if (now() - a >= 1e-3 || reps >= (1 << 20)) return reps;
      reps *= 2;
    }
  };
  const int rf = calibrate(f), rg = calibrate(g);
  std::vector<double> tf, tg;
  const double start = now();
  do {
    double a = now();
    for (int r = 0; r < rf; ++r) f();
    tf.push_back((now() - a) / rf);
    a = now();
    for (int r = 0; r < rg; ++r) g();
    tg.push_back((now() - a) / rg);
  } while ((now() - start < 2 * budget || tf.size() < 5) && tf.size() < 100000);
  auto median = [](std::vector<double>& t) {
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
  };
  return {median(tf), median(tg)};
}

// An engine on threads (0: its own choice); with rows, the training set
// promised constant, as the trainer and the library promise theirs
// (nnenginerows: the engine gathers them on the first epoch only).
NNENGINE* engine(NET* net, int count, int threads, VECTOR** rows = nullptr) {
  nnenginethreadset = threads;
  NNENGINE* e = nnenginenew(net, count, basememlimit());
  nnenginethreadset = 0;
  if (e == nullptr) {
    std::fprintf(stderr, "epochbench: cannot make the engine (memory)\n");
    std::exit(1);
  }
  nnenginerows(e, rows);
  return e;
}

#ifdef ZOLV_OPENBLAS
// The sigmoid with the range rules on the C library's exp (the comparison
// loop's, not exact).
double glibcsigmoid(double sum) {
  const double a = sum * -1.0;
  const double e = a >= NNEXP_HIGH ? DBL_MAX : a <= NNEXP_LOW ? 0.0 : std::exp(a);
  return 1.0 / (e + 1.0);
}

// --- The comparison loop on OpenBLAS ------------------------------------------
// Same blocks and layer order as the engine; the three products by
// cblas_dgemm, the rest on OpenMP threads with the C library's exp.
struct BLASLOOP {
  NET* net;
  int B, count;
  std::vector<std::vector<double>> weff, beff, out, d, bg;
  std::vector<double> x0, s;
  BLASLOOP(NET* n, int count, int block) : net(n), B(block), count(count) {
    int maxn = 0;
    for (int l = 0; l < net->n; ++l) {
      const LAYER* y = net->layer[l];
      weff.emplace_back(static_cast<size_t>(y->n) * y->k);
      beff.emplace_back(y->n);
      out.emplace_back(static_cast<size_t>(B) * y->n);
      d.emplace_back(static_cast<size_t>(B) * y->n);
      bg.emplace_back(y->n);
      maxn = std::max<int>(maxn, y->n);
    }
    x0.resize(static_cast<size_t>(B) * net->layer[0]->k);
    s.resize(static_cast<size_t>(B) * maxn);
  }
  double epoch(VECTOR** in, VECTOR** tg) {
    const int L = net->n;
    for (int l = 0; l < L; ++l) {
      LAYER* y = net->layer[l];
      const long nk = static_cast<long>(y->n) * y->k;
      double* w = weff[l].data();
#pragma omp parallel for
      for (long i = 0; i < nk; ++i) {
        w[i] = y->weights[i] + y->dweights[i];
        y->weightgrads[i] = 0.0;
      }
      for (int j = 0; j < y->n; ++j) {
        beff[l][j] = y->neuron[j]->bias + y->neuron[j]->dbias;
        bg[l][j] = 0.0;
      }
    }
    double total = 0.0;
    const int k0 = net->layer[0]->k;
    for (int p0 = 0; p0 < count; p0 += B) {
      const int pb = std::min(B, count - p0);
#pragma omp parallel for
      for (int p = 0; p < pb; ++p)
        std::memcpy(&x0[static_cast<size_t>(p) * k0], in[p0 + p]->value, sizeof(double) * k0);
      for (int l = 0; l < L; ++l) {
        const LAYER* y = net->layer[l];
        const int n = y->n, k = y->k;
        const double* x = l ? out[l - 1].data() : x0.data();
        for (int p = 0; p < pb; ++p) std::memcpy(&s[static_cast<size_t>(p) * n], beff[l].data(), sizeof(double) * n);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, pb, n, k, 1.0, x, k, weff[l].data(), k,
                    1.0, s.data(), n);
        double* o = out[l].data();
        const double* sv = s.data();
#pragma omp parallel for
        for (long i = 0; i < static_cast<long>(pb) * n; ++i) o[i] = glibcsigmoid(sv[i]);
      }
      {
        const int n = net->layer[L - 1]->n;
        double* o = out[L - 1].data();
        double* dd = d[L - 1].data();
        for (int p = 0; p < pb; ++p) {
          double sq = 0.0;
          for (int j = 0; j < n; ++j) {
            const double v = o[p * n + j];
            const double diff = tg[p0 + p]->value[j] - v;
            dd[p * n + j] = (v * diff) * (1.0 - v);
            sq = diff * diff + sq;
          }
          total = sq + total;
        }
      }
      for (int l = L - 1; l >= 0; --l) {
        LAYER* y = net->layer[l];
        const int n = y->n, k = y->k;
        const double* x = l ? out[l - 1].data() : x0.data();
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, n, k, pb, 1.0, d[l].data(), n, x, k, 1.0,
                    y->weightgrads, k);
        for (int p = 0; p < pb; ++p)
          for (int j = 0; j < n; ++j) bg[l][j] = bg[l][j] + d[l][p * n + j];
        if (l > 0) {
          double* db = d[l - 1].data();
          const double* ob = out[l - 1].data();
          cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, pb, k, n, 1.0, d[l].data(), n,
                      weff[l].data(), k, 0.0, db, k);
#pragma omp parallel for
          for (long i = 0; i < static_cast<long>(pb) * k; ++i) db[i] = (ob[i] * (1.0 - ob[i])) * db[i];
        }
      }
    }
    for (int l = 0; l < L; ++l)
      for (int j = 0; j < net->layer[l]->n; ++j) net->layer[l]->neuron[j]->biasgrad = bg[l][j];
    return total;
  }
};

// Child process: the OpenBLAS core in use ("core NAME"), then one line per
// shape, "name seconds1 secondsN".
int blasrows(double budget, const std::string& only) {
  const int all = omp_get_num_procs();
  std::printf("core %s\n", openblas_get_corename());
  std::fflush(stdout);
  for (const SHAPE& s : shapes) {
    if (!only.empty() && only.find(s.name) == std::string::npos) continue;
    PROBLEM pr(s);
    NNENGINE* e = engine(pr.net, s.count, 1);
    BLASLOOP b(pr.net, s.count, nnengineblock(e));
    nnenginefree(e);
    double t[2];
    const int threads[2] = {1, all};
    for (int i = 0; i < 2; ++i) {
      openblas_set_num_threads(threads[i]);
      omp_set_num_threads(threads[i]);
      t[i] = timeit([&] { b.epoch(pr.in.data(), pr.t.data()); }, budget);
    }
    std::printf("%s %.9g %.9g\n", s.name, t[0], t[1]);
    std::fflush(stdout);
  }
  return 0;
}
#endif

#ifdef ZOLV_OPENBLAS
// The OpenBLAS core a child with the environment prefix env would run.
std::string blascore(const char* self, const std::string& env = "") {
  const std::string cmd = env + "'" + self + "' --blascore";
  std::string core = "?";
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char name[64];
    if (std::fscanf(f, "%63s", name) == 1) core = name;
    pclose(f);
  }
  return core;
}
#endif

// One cell: time per epoch and GFLOP/s.
std::string cell(double seconds, double flops) {
  char b[64];
  const double g = flops / seconds * 1e-9;
  if (seconds < 1e-3)
    std::snprintf(b, sizeof b, "%8.2f us %6.2f", seconds * 1e6, g);
  else
    std::snprintf(b, sizeof b, "%8.2f ms %6.2f", seconds * 1e3, g);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, blas = false, blascoreonly = false, check = true, noblas = false;
  long fixed = 0;  // --epochs=N
  std::string only, variant;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--blas") == 0) blas = true;
    else if (std::strcmp(argv[i], "--blascore") == 0) blascoreonly = true;
    else if (std::strcmp(argv[i], "--nocheck") == 0) check = false;
    else if (std::strcmp(argv[i], "--noblas") == 0) noblas = true;
    else if (std::strcmp(argv[i], "--cputime") == 0) cputime = true;
    else if (std::strncmp(argv[i], "--block=", 8) == 0) nnengineblockset = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    else if (std::strncmp(argv[i], "--kernel=", 9) == 0) variant = argv[i] + 9;
    else if (std::strncmp(argv[i], "--epochs=", 9) == 0) fixed = std::atol(argv[i] + 9);
    else {
      std::fprintf(stderr,
                   "usage: epochbench [--quick] [--only=S1,S3] [--kernel=portable|avx2|avx512] "
                   "[--nocheck] [--noblas] [--cputime] [--block=N] [--epochs=N]\n");
      return 2;
    }
  }
  if (!variant.empty() && !nnkernelforce(variant.c_str())) {
    std::fprintf(stderr, "epochbench: no kernel variant \"%s\" that runs on this processor\n",
                 variant.c_str());
    return 2;
  }
  auto skip = [&](const SHAPE& s) { return !only.empty() && only.find(s.name) == std::string::npos; };
  if (fixed > 0) {
    // A fixed amount of work, for comparing builds by their processes' own
    // times: N epochs of each shape on one thread, nothing checked or timed.
    for (const SHAPE& s : shapes) {
      if (skip(s)) continue;
      PROBLEM pr(s);
      NNENGINE* e = engine(pr.net, s.count, 1, pr.in.data());
      double sum = 0;
      for (long r = 0; r < fixed; ++r) sum += nnengineepoch(e, pr.in.data(), pr.t.data());
      nnenginefree(e);
      std::printf("%s: %ld epochs, error sum %.17g\n", s.name, fixed, sum);
    }
    return 0;
  }
  const double budget = quick ? 0.3 : 1.5;
#ifdef ZOLV_OPENBLAS
  if (blascoreonly) {
    std::printf("%s\n", openblas_get_corename());
    return 0;
  }
  if (blas) return blasrows(budget, only);
#else
  if (blas || blascoreonly) return 2;
  static_cast<void>(noblas);  // built without OpenBLAS: no rows to leave out
#endif

#ifndef __OPTIMIZE__
  std::printf("WARNING: built without optimisation; the figures mean little.\n");
#endif
  const char* limit = std::getenv("OMP_NUM_THREADS");
  std::printf("epochbench: kernels %s (mr %d x nr %d), teams of up to %d threads (OMP_NUM_THREADS %s), %d processors\n",
              nnkernel()->name, nnkernel()->mr, nnkernel()->nr, nnthreadsmax(),
              limit ? limit : "unset", nnaffinitycpus());
  const double peak512 = peak(512), peak256 = peak(256);
  const std::string kname = nnkernel()->name;
  const double kpeak = kname == "avx2" ? peak256 : peak512 > 0 ? peak512 : peak256;
  std::printf("peak of one core (independent fused multiply-adds): 512-bit %.1f GFLOP/s, "
              "256-bit %.1f GFLOP/s; \"of peak\" against %.1f\n",
              peak512, peak256, kpeak);

  // --- Check: engine on 1 and on all threads against one reference epoch.
  std::vector<double> reftime(std::size(shapes));
  bool allok = true;
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const SHAPE& s = shapes[i];
    if (skip(s) || !check) continue;
    PROBLEM pr(s);
    const double a = now();
    const double rsum = nnepochref(pr.net, pr.in.data(), pr.t.data(), s.count);
    reftime[i] = now() - a;
    const std::vector<uint64_t> want = leftbehind(pr.net, rsum);
    std::string note;
    for (int threads : {1, 0}) {
      // Two epochs: the first gathers the rows, the second runs on the kept ones.
      NNENGINE* e = engine(pr.net, s.count, threads, pr.in.data());
      bool same = true;
      for (int r = 0; r < 2; ++r) {
        const double esum = nnengineepoch(e, pr.in.data(), pr.t.data());
        same = same && leftbehind(pr.net, esum) == want;
      }
      note += (note.empty() ? "" : ", ") + std::to_string(nnenginethreads(e)) + " thread(s) " +
              (same ? "identical" : "DIFFERENT");
      allok = allok && same;
      nnenginefree(e);
    }
    std::printf("check %s %s, %d patterns, block %s: %s\n", s.name, shapetext(s).c_str(), s.count,
                "auto", note.c_str());
    if (s.fit) {  // a whole training epoch, pattern loop and update, on the engine's rows
      PROBLEM ref(s), eng(s);
      trainingepoch(ref, s.count, nullptr);
      NNENGINE* e = engine(eng.net, s.count, 1, eng.in.data());
      trainingepoch(eng, s.count, e);
      nnenginefree(e);
      const bool same = network(ref.net) == network(eng.net);
      std::printf("check %s training epoch (pattern loop, nnadapt, nnupdate) on 1 thread: %s\n",
                  s.name, same ? "identical" : "DIFFERENT");
      allok = allok && same;
    }
  }
  if (!allok) {
    std::printf("FAILED: the engine does not match the reference; nothing timed.\n");
    return 1;
  }
  if (check)
    std::printf("All kernels passed!\n\n");
  else
    std::printf("not checked against the reference (--nocheck)\n\n");

  // --- OpenBLAS rows from the child, with passive waiting.
  std::vector<std::pair<double, double>> blast(std::size(shapes), {0.0, 0.0});
  bool haveblas = false;
#ifdef ZOLV_OPENBLAS
  {
    char self[4096];
    const ssize_t n = noblas ? 0 : readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      // OpenBLAS's best kernels for this processor, whatever the
      // environment or its own choice (0.3.21 picks its AVX2 kernels on
      // some AVX-512 processors, its SSE3 ones on some it does not know);
      // its cache size is then its own guess too.
      const char* want = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                 __builtin_cpu_supports("avx512bw") &&
                                 __builtin_cpu_supports("avx512vl")
                             ? "SkylakeX"
                         : __builtin_cpu_supports("avx2") ? "Haswell"
                                                          : nullptr;
      const std::string own = blascore(self, "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE ");
      std::string env = "env -u OPENBLAS_L2_SIZE ";
      if (want) env += std::string("OPENBLAS_CORETYPE=") + want + " ";
      else env += "-u OPENBLAS_CORETYPE ";
      const std::string core = blascore(self, env);
      std::printf("OpenBLAS: its own choice here %s, run with %s\n", own.c_str(),
                  want ? want : "its own choice");
      std::printf("OpenBLAS core: %s\n", core.c_str());
      const std::string cmd = env + "OMP_WAIT_POLICY=passive '" + self + "' --blas" +
                              (quick ? " --quick" : "") + (only.empty() ? "" : " --only=" + only);
      if (FILE* f = popen(cmd.c_str(), "r")) {
        char name[64];
        double t1, tn;
        if (std::fscanf(f, "core %63s", name) != 1) name[0] = '\0';
        while (std::fscanf(f, "%15s %lf %lf", name, &t1, &tn) == 3)
          for (size_t i = 0; i < std::size(shapes); ++i)
            if (std::strcmp(shapes[i].name, name) == 0) blast[i] = {t1, tn};
        haveblas = pclose(f) == 0;
      }
    }
  }
#endif

  std::printf("one epoch's pattern loop: time per epoch, GFLOP/s (work done: 2 x patterns x "
              "(3 x weights - first layer's)) and of peak (x threads for \"all\")\n");
  std::printf("%-24s %7s %8s | %-18s | %-24s | %-28s", "shape", "pattern", "weights", "reference",
              "engine 1 thread", "engine all (threads)");
  if (haveblas)
    std::printf(" | %-18s | %-18s | %-11s | scaling", "OpenBLAS 1 thread", "OpenBLAS all",
                "vs BLAS 1/all");
  std::printf("\n");
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const SHAPE& s = shapes[i];
    if (skip(s)) continue;
    PROBLEM pr(s);
    const double w = weights(pr.net);
    const double flops = epochflops(pr.net, s.count);
    double tref = reftime[i];
    if (check && tref < 0.5)
      tref = timeit([&] { nnepochref(pr.net, pr.in.data(), pr.t.data(), s.count); }, budget);
    NNENGINE* e1 = engine(pr.net, s.count, 1, pr.in.data());
    NNENGINE* en = engine(pr.net, s.count, 0, pr.in.data());
    const auto [t1, tn] = timepair([&] { nnengineepoch(e1, pr.in.data(), pr.t.data()); },
                                   [&] { nnengineepoch(en, pr.in.data(), pr.t.data()); }, budget);
    const int used = nnenginethreads(en);
    nnenginefree(e1);
    nnenginefree(en);
    const std::string name = std::string(s.name) + " " + shapetext(s);
    const double g1 = flops / t1 * 1e-9, gn = flops / tn * 1e-9;
    std::printf("%-24s %7d %8.0f | %s | %s %5.3f | %s %5.3f (%2d)", name.c_str(), s.count, w,
                check ? cell(tref, flops).c_str() : "         -        ", cell(t1, flops).c_str(),
                kpeak > 0 ? g1 / kpeak : 0.0, cell(tn, flops).c_str(),
                kpeak > 0 ? gn / (kpeak * used) : 0.0, used);
    if (haveblas)
      std::printf(" | %s | %s | %5.2f %5.2f | %5.2f", cell(blast[i].first, flops).c_str(),
                  cell(blast[i].second, flops).c_str(), blast[i].first / t1, blast[i].second / tn,
                  t1 / (used * tn));
    std::printf("\n");
    if (i == 0)
      std::printf("%-24s %16s | %10.0f /s      | %10.0f /s            | %10.0f /s\n",
                  "  (epochs per second)", "", check ? 1.0 / tref : 0.0, 1.0 / t1, 1.0 / tn);
  }

  // --- The fit's shapes as training epochs on one thread.
  bool header = false;
  for (const SHAPE& s : shapes) {
    if (skip(s) || !s.fit) continue;
    if (!header) {
      std::printf("\nthe fit's shapes as a training epoch on one thread: the pattern loop, then nnadapt "
                  "and nnupdate in the engine's rows (the same work counted)\n");
      std::printf("%-24s %7s %8s | %-24s | %-24s\n", "shape", "pattern", "weights",
                  "pattern loop", "training epoch");
      header = true;
    }
    PROBLEM pr(s);
    const double flops = epochflops(pr.net, s.count);
    NNENGINE* e = engine(pr.net, s.count, 1, pr.in.data());
    const auto [tl, te] = timepair([&] { nnengineepoch(e, pr.in.data(), pr.t.data()); },
                                   [&] { trainingepoch(pr, s.count, e); }, budget);
    nnenginefree(e);
    nnadaptrows = nnadaptrowsref;
    const std::string name = std::string(s.name) + " " + shapetext(s);
    std::printf("%-24s %7d %8.0f | %s %5.3f | %s %5.3f\n", name.c_str(), s.count, weights(pr.net),
                cell(tl, flops).c_str(), kpeak > 0 ? flops / tl * 1e-9 / kpeak : 0.0,
                cell(te, flops).c_str(), kpeak > 0 ? flops / te * 1e-9 / kpeak : 0.0);
  }
  return 0;
}
