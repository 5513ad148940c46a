#include "nn/nnerror.h"

#include <cstdio>

namespace {

struct ERRENTRY {
  int16_t code;
  const char* message;
  int status;
};

constexpr ERRENTRY errtable[] = {
    {NNERR_MALLOC, "malloc error", EXIT_MALLOC},
    {NNERR_TRAINFILE, "train file reading error", 1},
    {NNERR_INPUT, "train file input error", 2},
    {NNERR_IOFIRST, "input/output layer must be specified first", 3},
    {NNERR_HIDDENMAX, "hidden layer more than specified", 4},
    {NNERR_NOPATTERN, "no training pattern", 5},
    {NNERR_HIDDENSIZES, "too many hidden layers specfied", 6},
    {NNERR_OUTFILE, "output file cannot be opened", 7},
    {NNERR_RECOGFILE, "recognition file reading error", 8},
    {NNERR_DUMPFILE, "dump file reading error", 9},
    {NNERR_DIVERGED, "training diverged", 11},
};

const ERRENTRY* nnerrentry(int16_t code) {
  for (const ERRENTRY& e : errtable)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

const char* nnerrmessage(int16_t code) {
  const ERRENTRY* e = nnerrentry(code);
  return e ? e->message : nullptr;
}

int nnerrstatus(int16_t code) {
  const ERRENTRY* e = nnerrentry(code);
  return e ? e->status : (code & 0xff);
}

void nnerror(int16_t code) {
  const char* msg = nnerrmessage(code);
  std::printf("nnerror %d: %s\n", code, msg ? msg : "unknown error");
  nnexit(nnerrstatus(code));
}
