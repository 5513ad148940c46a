// Fuzz target: the training set parser.
//
// Input: byte 0 gives samp (-1 to 8), byte 1 ninput and byte 2 noutput (-1 to
// 5 each), byte 3 the reader's chunk size; the rest is the file's text.
// Property: trainparse either returns every number of the text in file order,
// exactly as the independent re-parse reads it, or the error the training set
// reader documents for that text (no patterns, an empty vector, a missing
// number, one run together with the byte behind it). The memory reader and
// the descriptor reader (fuzzfiles.h) must agree.
#include <cstdint>
#include <cstdlib>

#include "fuzzfiles.h"
#include "fuzzref.h"
#include "nn/nnerror.h"
#include "trainer/trainload.h"

namespace {

// Parses the set from r, checks the result against the text, and returns
// trainparse's code.
int16_t parsecheck(NUMREADER* r, int16_t samp, int16_t ninput, int16_t noutput,
                   const uint8_t* text, size_t n) {
  VECTOR** in = nullptr;
  VECTOR** tg = nullptr;
  int16_t code = trainparse(r, samp, ninput, noutput, &in, &tg);
  if (samp < 1) {
    if (code != NNERR_NOPATTERN) fuzzref::fail("samp below 1 is not NNERR_NOPATTERN");
  } else if (ninput < 1 || noutput < 1) {
    if (code != NNERR_MALLOC) fuzzref::fail("an empty vector is not NNERR_MALLOC");
  } else {
    fuzzfiles::checkset(code, TRAINLOAD_OK, text, n, samp,
                        {{in, ninput, "input value"}, {tg, noutput, "target value"}});
  }
  std::free(in);
  std::free(tg);
  return code;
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

  fuzzfiles::bothreaders(text, n, chunk, [&](NUMREADER* r) {
    return parsecheck(r, samp, ninput, noutput, text, n);
  });
  return 0;
}
