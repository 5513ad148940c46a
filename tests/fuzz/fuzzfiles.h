// What the fuzz targets of the number files (training set, recognition set,
// weights file) share: the two readers every text is read through, and the
// property of a set file's numbers.
//
// Every text is read twice and the results must agree: by a memory reader
// over an exact copy of the text, so that a read past its end is an
// overflow, and by a descriptor reader over a memory file that refills in
// chunks of a few bytes, so that numbers straddle the chunk ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "base/numio.h"
#include "fuzzref.h"
#include "nn/net.h"
#include "nn/nnerror.h"

namespace fuzzfiles {

// Both readers over one text. The reader's chunk size is chunk while the
// record lives (the descriptor reader's buffer starts at that size).
struct READERS {
  READERS(const uint8_t* text, size_t n, size_t chunk)
      : copy(text, text + n), oldchunk(basereadchunk) {
    basereadermem(&mem, copy.data(), copy.size());
    basereadchunk = chunk;
    fdnum = fuzzref::memsource(text, n);
    if (!basereaderfd(&fd, fdnum)) fuzzref::fail("reader buffer");
  }
  ~READERS() {
    basereaderfree(&fd);
    close(fdnum);
    basereadchunk = oldchunk;
  }
  READERS(const READERS&) = delete;
  READERS& operator=(const READERS&) = delete;

  std::vector<char> copy;  // the memory reader's text
  size_t oldchunk;
  int fdnum;
  NUMREADER mem;
  NUMREADER fd;
};

// Runs parsecheck (a reader in, the parser's code out) on both readers over
// the text; the two codes must be the same.
template <class PARSECHECK>
void bothreaders(const uint8_t* text, size_t n, size_t chunk, PARSECHECK parsecheck) {
  READERS rd(text, n, chunk);
  int16_t code = parsecheck(&rd.mem);
  if (parsecheck(&rd.fd) != code) fuzzref::fail("descriptor reader and memory reader disagree");
}

// One kind of vector in every pattern of a set (inputs, targets): the
// vectors read, one per pattern, and how many numbers each holds.
struct PART {
  VECTOR** v;
  int16_t width;
  const char* what;  // named when a value differs ("input value")
};

// The property of a set of samp >= 1 patterns whose parts are all at least
// one number wide: the text holds, pattern by pattern, the numbers of each
// part in turn. When the independent reading finds fewer input items than
// that, the reader must have failed with NNERR_INPUT; otherwise it must have
// returned ok and every vector must hold exactly those numbers.
inline void checkset(int16_t code, int16_t ok, const uint8_t* text, size_t n, int16_t samp,
                     std::initializer_list<PART> parts) {
  size_t per = 0;
  for (const PART& part : parts) per += static_cast<size_t>(part.width);
  size_t want = static_cast<size_t>(samp) * per;
  fuzzref::TEXT t{text, n};
  std::vector<double> ref;
  size_t got = fuzzref::numbers(&t, want, &ref, true);
  if (got < want) {
    if (code != NNERR_INPUT) fuzzref::fail("a missing number is not NNERR_INPUT");
    return;
  }
  if (code != ok) fuzzref::fail("a complete set was refused");
  for (const PART& part : parts)
    if (part.v == nullptr) fuzzref::fail("a complete set was refused");
  size_t at = 0;
  for (int16_t p = 0; p < samp; p++)
    for (const PART& part : parts) {
      const VECTOR* v = part.v[p];
      if (v->n != part.width) fuzzref::fail("vector size");
      for (int16_t j = 0; j < part.width; j++)
        if (!fuzzref::same(v->value[j], ref[at++])) fuzzref::fail(part.what);
    }
}

}  // namespace fuzzfiles
