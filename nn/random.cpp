#include "nn/random.h"

#include <cmath>

namespace {

// Start states; each stays in 1 .. m-1 since every modulus is prime.
int16_t s1 = 1;
int16_t s2 = 10000;
int16_t s3 = 3000;

}  // namespace

// Each step is Schrage's decomposition of (a * s) mod m with q = m div a and
// r = m mod a: a * (s mod q) - r * (s div q) is (a * s) mod m or that minus m,
// and because r < q every intermediate fits 16 bits (largest 175 * 172 = 30100).
double nnrandom() {
  s1 = static_cast<int16_t>(171 * (s1 % 177) - 2 * (s1 / 177));
  if (s1 < 0) s1 = static_cast<int16_t>(s1 + 30269);
  s2 = static_cast<int16_t>(172 * (s2 % 176) - 35 * (s2 / 176));
  if (s2 < 0) s2 = static_cast<int16_t>(s2 + 30307);
  s3 = static_cast<int16_t>(170 * (s3 % 178) - 63 * (s3 / 178));
  if (s3 < 0) s3 = static_cast<int16_t>(s3 + 30323);
  double x = (s1 / 30269.0 + s2 / 30307.0) + s3 / 30323.0;
  // x lies in (0, 3); removing its integer part (0, 1 or 2) is exact.
  return x - std::trunc(x);
}

void nnrandomreset() {
  s1 = 1;
  s2 = 10000;
  s3 = 3000;
}

void nnrandomstate(int16_t* a, int16_t* b, int16_t* c) {
  *a = s1;
  *b = s2;
  *c = s3;
}
