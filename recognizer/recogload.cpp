#include "recognizer/recogload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "nn/nnerror.h"
#include "recognizer/recogopts.h"

VECTOR** inputs = nullptr;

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

}  // namespace

int16_t recogparse(NUMREADER* r, int16_t samp, int16_t ninput, VECTOR*** in) {
  if (samp < 1) {
    *in = nullptr;
    return RECOGLOAD_OK;
  }
  VECTOR** set = newset(samp, ninput);
  if (set == nullptr) return NNERR_MALLOC;
  for (int16_t p = 0; p < samp; p++) {
    VECTOR* v = set[p];
    for (int16_t j = 0; j < v->n; j++) {
      NUMSTATUS s = nnreadnumber(r, &v->value[j]);
      if (s != NUM_OK) {
        std::free(set);
        return s == NUM_IOERR ? NNERR_RECOGFILE : NNERR_INPUT;
      }
    }
  }
  *in = set;
  return RECOGLOAD_OK;
}

void recogload(const char* name) {
  // A directory opens for reading on Linux but holds no text: it is a file
  // that cannot be opened as a recognition set.
  int fd = name[0] != '\0' ? open(name, O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) nnerror(NNERR_RECOGFILE);
  int16_t code = RECOGLOAD_OK;
  if (ropts.samp >= 1) {
    NUMREADER r;
    if (!nnreaderfd(&r, fd)) nnerror(NNERR_MALLOC);
    code = recogparse(&r, ropts.samp, ropts.ninput, &inputs);
    nnreaderfree(&r);
  }
  close(fd);
  if (code != RECOGLOAD_OK) nnerror(code);
}
