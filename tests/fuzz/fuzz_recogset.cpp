// Fuzz target: the recognition set parser.
//
// Input: byte 0 gives samp (-1 to 8), byte 1 ninput (-1 to 5), byte 2 the
// reader's chunk size; the rest is the file's text.
// Property: recogparse either returns every number of the text in file order,
// exactly as the independent re-parse reads it, or the error the recognition
// set reader documents (an empty vector, a missing number, one run together
// with the byte behind it); with samp below 1 it reads nothing and returns no
// set. The memory reader and the descriptor reader (fuzzfiles.h) must agree.
#include <cstdint>
#include <cstdlib>

#include "fuzzfiles.h"
#include "fuzzref.h"
#include "nn/nnerror.h"
#include "recognizer/recogload.h"

namespace {

// Parses the set from r, checks the result against the text, and returns
// recogparse's code.
int16_t parsecheck(NUMREADER* r, int16_t samp, int16_t ninput, const uint8_t* text, size_t n) {
  VECTOR* sentinel[1] = {nullptr};
  VECTOR** in = sentinel;  // must be overwritten on success
  int16_t code = recogparse(r, samp, ninput, &in);
  if (code != RECOGLOAD_OK) in = nullptr;  // not touched on failure
  if (samp < 1) {
    if (code != RECOGLOAD_OK || in != nullptr) fuzzref::fail("samp below 1 must read nothing");
  } else if (ninput < 1) {
    if (code != NNERR_MALLOC) fuzzref::fail("an empty vector is not NNERR_MALLOC");
  } else {
    fuzzfiles::checkset(code, RECOGLOAD_OK, text, n, samp, {{in, ninput, "input value"}});
  }
  std::free(in);
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int16_t samp = static_cast<int16_t>(data[0] % 10 - 1);
  int16_t ninput = static_cast<int16_t>(data[1] % 7 - 1);
  size_t chunk = 1 + data[2] % 32;
  const uint8_t* text = data + 3;
  size_t n = size - 3;

  fuzzfiles::bothreaders(text, n, chunk,
                         [&](NUMREADER* r) { return parsecheck(r, samp, ninput, text, n); });
  return 0;
}
