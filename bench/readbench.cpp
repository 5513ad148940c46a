// Loading a training-set-sized number file: the buffered reader against a
// plain fscanf("%lf") loop over the same file. Both must read the same
// values (checked first), then each is timed over several runs and the best
// is reported in MB/s.
//
// Shape: P = 8192 patterns of 266 numbers (256 inputs, 10 targets), one
// pattern per line, every value "%f " as the programs write them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/numio.h"

namespace {

// The 256 inputs and 10 targets written in main must add up to PERPATTERN, since both readers
// expect exactly COUNT = 8192 x 266 = 2179072 numbers.
constexpr int PATTERNS = 8192;
constexpr int PERPATTERN = 266;
constexpr size_t COUNT = static_cast<size_t>(PATTERNS) * PERPATTERN;
constexpr int RUNS = 5;

// Monotonic, so a change of the system time cannot distort a run; only differences between two
// calls mean anything.
double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills out by index without growing it, so it must already hold COUNT elements. Stops at the
// first status other than NUM_OK; the descriptor stays this function's to close, after the reader
// is freed.
bool readwithreader(const char* name, std::vector<double>* out) {
  int fd = open(name, O_RDONLY);
  if (fd < 0) return false;
  NUMREADER r;
  if (!basereaderfd(&r, fd)) {
    close(fd);
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < COUNT && ok; ++i) ok = basereadnumber(&r, &(*out)[i]) == NUM_OK;
  basereaderfree(&r);
  close(fd);
  return ok;
}

bool readwithfscanf(const char* name, std::vector<double>* out) {
  FILE* f = std::fopen(name, "r");
  if (!f) return false;
  bool ok = true;
  for (size_t i = 0; i < COUNT && ok; ++i) ok = std::fscanf(f, "%lf", &(*out)[i]) == 1;
  std::fclose(f);
  return ok;
}

// Each timed run covers opening, reading and closing, so set-up costs count for both readers.
// Taking the minimum drops runs slowed by other work.
template <typename READ>
double bestseconds(READ read, const char* name, std::vector<double>* out) {
  double best = 1e30;
  for (int run = 0; run < RUNS; ++run) {
    double t0 = seconds();
    if (!read(name, out)) {
      std::fprintf(stderr, "readbench: reading %s failed\n", name);
      std::exit(1);
    }
    double t = seconds() - t0;
    if (t < best) best = t;
  }
  return best;
}

}  // namespace

int main() {
#ifndef __OPTIMIZE__
  std::printf("WARNING: built without optimisation; figures are not representative\n");
#endif
  // mkdtemp replaces the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/readbench.XXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("readbench: mkdtemp");
    return 1;
  }
  std::string name = std::string(dir) + "/train.set";

  // A training-set-like file: inputs in [0, 1), one-hot targets.
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  FILE* f = std::fopen(name.c_str(), "w");
  if (!f) {
    std::perror("readbench: fopen");
    return 1;
  }
  bool wrote = true;
  for (int p = 0; p < PATTERNS && wrote; ++p) {
    for (int i = 0; i < 256 && wrote; ++i) wrote = basewritenumber(f, unit(gen), " ");
    // One-hot by pattern number: pattern 23 gets its 1.0 at target 3.
    for (int i = 0; i < 10 && wrote; ++i) wrote = basewritenumber(f, i == p % 10 ? 1.0 : 0.0, " ");
    if (wrote) wrote = std::fputc('\n', f) != EOF;
  }
  // fclose comes first in the condition so that the file is closed even after a failed write; it
  // also flushes, so a full disk may show only here.
  if (std::fclose(f) != 0 || !wrote) {
    std::fprintf(stderr, "readbench: cannot write %s\n", name.c_str());
    return 1;
  }
  FILE* sz = std::fopen(name.c_str(), "r");
  std::fseek(sz, 0, SEEK_END);
  double mb = static_cast<double>(std::ftell(sz)) / 1e6;
  std::fclose(sz);

  std::vector<double> a(COUNT), b(COUNT);
  if (!readwithreader(name.c_str(), &a) || !readwithfscanf(name.c_str(), &b)) {
    std::fprintf(stderr, "readbench: first read failed\n");
    return 1;
  }
  // Compares bits, which is stricter than ==: 0.0 and -0.0 would count as different.
  if (std::memcmp(a.data(), b.data(), COUNT * sizeof(double)) != 0) {
    std::fprintf(stderr, "readbench: the reader and fscanf disagree\n");
    return 1;
  }
  std::printf("shape: %d patterns x %d numbers, %.1f MB; reader and fscanf agree on every value\n",
              PATTERNS, PERPATTERN, mb);

  // The vectors are reused from the check, so no run pays for allocating them.
  double tr = bestseconds(readwithreader, name.c_str(), &a);
  double ts = bestseconds(readwithfscanf, name.c_str(), &b);
  std::printf("reader  %8.1f MB/s  (%.3f s, best of %d)\n", mb / tr, tr, RUNS);
  std::printf("fscanf  %8.1f MB/s  (%.3f s, best of %d)\n", mb / ts, ts, RUNS);
  std::printf("speed-up %.1fx\n", ts / tr);

  // The file goes first, because rmdir removes only an empty directory.
  unlink(name.c_str());
  rmdir(dir);
  return 0;
}
