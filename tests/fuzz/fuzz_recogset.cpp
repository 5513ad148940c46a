// Fuzz target: the recognition set parser.
//
// Input: byte 0 gives samp (-1 to 8), byte 1 ninput (-1 to 5), byte 2 the
// reader's chunk size; the rest is the file's text.
// Property: recogparse either returns every number of the text in file order,
// exactly as the independent re-parse reads it, or the error the recognition
// set reader documents (an empty vector, a missing number, one run together
// with the byte behind it); with samp below 1 it reads nothing and returns no
// set. The memory reader and the descriptor reader (refilling in small
// chunks) must agree.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzzref.h"
#include "nn/nnerror.h"
#include "base/numio.h"
#include "recognizer/recogload.h"

namespace {

void check(int16_t code, VECTOR** in, int16_t samp, int16_t ninput, const uint8_t* text,
           size_t n) {
  if (samp < 1) {
    if (code != RECOGLOAD_OK || in != nullptr) fuzzref::fail("samp below 1 must read nothing");
    return;
  }
  if (ninput < 1) {
    if (code != NNERR_MALLOC) fuzzref::fail("an empty vector is not NNERR_MALLOC");
    return;
  }
  size_t want = static_cast<size_t>(samp) * static_cast<size_t>(ninput);
  fuzzref::TEXT t{text, n};
  std::vector<double> ref;
  size_t got = fuzzref::numbers(&t, want, &ref, true);
  if (got < want) {
    if (code != NNERR_INPUT) fuzzref::fail("a missing number is not NNERR_INPUT");
    return;
  }
  if (code != RECOGLOAD_OK || in == nullptr) fuzzref::fail("a complete set was refused");
  for (int16_t p = 0; p < samp; p++) {
    if (in[p]->n != ninput) fuzzref::fail("vector size");
    for (int16_t j = 0; j < ninput; j++)
      if (!fuzzref::same(in[p]->value[j], ref[static_cast<size_t>(p) * ninput + j]))
        fuzzref::fail("input value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int16_t samp = static_cast<int16_t>(data[0] % 10 - 1);
  int16_t ninput = static_cast<int16_t>(data[1] % 7 - 1);
  size_t chunk = 1 + data[2] % 32;
  const uint8_t* text = data + 3;
  size_t n = size - 3;

  std::vector<char> copy(text, text + n);
  NUMREADER r;
  basereadermem(&r, copy.data(), copy.size());
  VECTOR* sentinel[1] = {nullptr};
  VECTOR** in = sentinel;  // must be overwritten on success
  int16_t code = recogparse(&r, samp, ninput, &in);
  if (code != RECOGLOAD_OK) in = nullptr;  // not touched on failure
  check(code, in, samp, ninput, text, n);
  std::free(in);

  size_t oldchunk = basereadchunk;
  basereadchunk = chunk;
  int fd = fuzzref::memsource(text, n);
  NUMREADER rf;
  if (!basereaderfd(&rf, fd)) fuzzref::fail("reader buffer");
  VECTOR** inf = nullptr;
  int16_t codef = recogparse(&rf, samp, ninput, &inf);
  basereaderfree(&rf);
  close(fd);
  basereadchunk = oldchunk;
  if (codef != code) fuzzref::fail("descriptor reader and memory reader disagree");
  if (codef != RECOGLOAD_OK) inf = nullptr;
  check(codef, inf, samp, ninput, text, n);
  std::free(inf);
  return 0;
}
