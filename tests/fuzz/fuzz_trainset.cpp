// Fuzz target: the training set parser.
//
// Input: byte 0 gives samp (-1 to 8), byte 1 ninput and byte 2 noutput (-1 to
// 5 each), byte 3 the reader's chunk size; the rest is the file's text.
// Property: trainparse either returns every number of the text in file order,
// exactly as the independent re-parse reads it, or the error the training set
// reader documents for that text (no patterns, an empty vector, a missing
// number, one run together with the byte behind it). The memory reader and the descriptor reader (refilling in small
// chunks, so numbers straddle the chunk ends) must agree.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzref.h"
#include "nn/nnerror.h"
#include "base/numio.h"
#include "trainer/trainload.h"

namespace {

void check(int16_t code, VECTOR** in, VECTOR** tg, int16_t samp, int16_t ninput,
           int16_t noutput, const uint8_t* text, size_t n) {
  if (samp < 1) {
    if (code != NNERR_NOPATTERN) fuzzref::fail("samp below 1 is not NNERR_NOPATTERN");
    return;
  }
  if (ninput < 1 || noutput < 1) {
    if (code != NNERR_MALLOC) fuzzref::fail("an empty vector is not NNERR_MALLOC");
    return;
  }
  size_t per = static_cast<size_t>(ninput) + static_cast<size_t>(noutput);
  size_t want = static_cast<size_t>(samp) * per;
  fuzzref::TEXT t{text, n};
  std::vector<double> ref;
  size_t got = fuzzref::numbers(&t, want, &ref, true);
  if (got < want) {
    if (code != NNERR_INPUT) fuzzref::fail("a missing number is not NNERR_INPUT");
    return;
  }
  if (code != TRAINLOAD_OK) fuzzref::fail("a complete set was refused");
  for (int16_t i = 0; i < samp; i++) {
    if (in[i]->n != ninput || tg[i]->n != noutput) fuzzref::fail("vector size");
    for (int16_t j = 0; j < ninput; j++)
      if (!fuzzref::same(in[i]->value[j], ref[i * per + j])) fuzzref::fail("input value");
    for (int16_t j = 0; j < noutput; j++)
      if (!fuzzref::same(tg[i]->value[j], ref[i * per + ninput + j]))
        fuzzref::fail("target value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int16_t samp = static_cast<int16_t>(data[0] % 10 - 1);
  int16_t ninput = static_cast<int16_t>(data[1] % 7 - 1);
  int16_t noutput = static_cast<int16_t>(data[2] % 7 - 1);
  size_t chunk = 1 + data[3] % 32;
  const uint8_t* text = data + 4;
  size_t n = size - 4;

  // A copy of exactly the text, so a read past its end is an overflow.
  std::vector<char> copy(text, text + n);
  NUMREADER r;
  basereadermem(&r, copy.data(), copy.size());
  VECTOR** in = nullptr;
  VECTOR** tg = nullptr;
  int16_t code = trainparse(&r, samp, ninput, noutput, &in, &tg);
  check(code, in, tg, samp, ninput, noutput, text, n);
  std::free(in);
  std::free(tg);

  size_t oldchunk = basereadchunk;
  basereadchunk = chunk;
  int fd = fuzzref::memsource(text, n);
  NUMREADER rf;
  if (!basereaderfd(&rf, fd)) fuzzref::fail("reader buffer");
  VECTOR** inf = nullptr;
  VECTOR** tgf = nullptr;
  int16_t codef = trainparse(&rf, samp, ninput, noutput, &inf, &tgf);
  basereaderfree(&rf);
  close(fd);
  basereadchunk = oldchunk;
  if (codef != code) fuzzref::fail("descriptor reader and memory reader disagree");
  check(codef, inf, tgf, samp, ninput, noutput, text, n);
  std::free(inf);
  std::free(tgf);
  return 0;
}
