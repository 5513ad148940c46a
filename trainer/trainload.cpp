#include "trainer/trainload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "nn/nnerror.h"
#include "trainer/trainopts.h"

VECTOR** inputs = nullptr;
VECTOR** targets = nullptr;

namespace {

// One block: count references, count VECTOR records, then (64-byte aligned)
// count * n values. A size below 1 counts as a failed allocation.
VECTOR** newset(int16_t count, int16_t n) {
  if (count < 1 || n < 1) return nullptr;
  size_t c = static_cast<size_t>(count);
  size_t head = c * sizeof(VECTOR*) + c * sizeof(VECTOR);
  head = (head + 63) / 64 * 64;
  size_t size = head + c * static_cast<size_t>(n) * sizeof(double);
  size = (size + 63) / 64 * 64;
  char* block = static_cast<char*>(std::aligned_alloc(64, size));
  if (block == nullptr) return nullptr;
  VECTOR** table = reinterpret_cast<VECTOR**>(block);
  VECTOR* rec = reinterpret_cast<VECTOR*>(block + c * sizeof(VECTOR*));
  double* values = reinterpret_cast<double*>(block + head);
  for (size_t i = 0; i < c; i++) {
    rec[i].n = n;
    rec[i].value = values + i * static_cast<size_t>(n);
    table[i] = &rec[i];
  }
  return table;
}

// Reads v's n values; TRAINLOAD_OK or the fatal error code.
int16_t readvector(NUMREADER* r, VECTOR* v) {
  for (int16_t j = 0; j < v->n; j++) {
    switch (nnreadnumber(r, &v->value[j])) {
      case NUM_OK: break;
      case NUM_IOERR: return NNERR_TRAINFILE;
      default: return NNERR_INPUT;
    }
  }
  return TRAINLOAD_OK;
}

}  // namespace

int16_t trainparse(NUMREADER* r, int16_t samp, int16_t ninput, int16_t noutput,
                   VECTOR*** in, VECTOR*** tg) {
  if (samp < 1) return NNERR_NOPATTERN;
  VECTOR** ins = newset(samp, ninput);
  VECTOR** tgs = newset(samp, noutput);
  int16_t code = TRAINLOAD_OK;
  if (ins == nullptr || tgs == nullptr) code = NNERR_MALLOC;
  for (int16_t i = 0; code == TRAINLOAD_OK && i < samp; i++) {
    code = readvector(r, ins[i]);
    if (code == TRAINLOAD_OK) code = readvector(r, tgs[i]);
  }
  if (code != TRAINLOAD_OK) {
    std::free(ins);
    std::free(tgs);
    return code;
  }
  *in = ins;
  *tg = tgs;
  return TRAINLOAD_OK;
}

void trainload(const char* name) {
  // A directory opens for reading on Linux but holds no text: it is a file
  // that cannot be opened as a training set.
  int fd = name[0] != '\0' ? open(name, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) nnerror(NNERR_TRAINFILE);
  if (topts.samp < 1) nnerror(NNERR_NOPATTERN);
  NUMREADER r;
  if (!nnreaderfd(&r, fd)) nnerror(NNERR_MALLOC);
  int16_t code = trainparse(&r, topts.samp, topts.ninput,
                            topts.noutput, &inputs, &targets);
  nnreaderfree(&r);
  close(fd);
  if (code != TRAINLOAD_OK) nnerror(code);
}
