#include "nn/nnerror.h"

#include <cstdio>

#include "base/heldlines.h"

namespace {

struct ERRENTRY {
  int16_t code;
  const char* message;
};

constexpr ERRENTRY errtable[] = {
    {NNERR_MALLOC, "malloc error"},
    {NNERR_TRAINFILE, "train file reading error"},
    {NNERR_INPUT, "train file input error"},
    {NNERR_IOFIRST, "input/output layer must be specified first"},
    {NNERR_HIDDENMAX, "hidden layer more than specified"},
    {NNERR_NOPATTERN, "no training pattern"},
    {NNERR_HIDDENSIZES, "too many hidden layers specfied"},
    {NNERR_OUTFILE, "output file cannot be opened"},
    {NNERR_RECOGFILE, "recognition file reading error"},
    {NNERR_DUMPFILE, "dump file reading error"},
    {NNERR_DIVERGED, "training diverged"},
};

constexpr int errstatus(int16_t code) { return code == NNERR_MALLOC ? EXIT_MALLOC : (code & 0xff); }

// No code ends with a status that base/exitstatus.h gives another meaning:
// success, memory, standard output, the final write, or a signal. (Statuses
// 1 and 2 are shared on purpose: the recognizer's usage screen and a missing
// response file end with 1, an unknown option with 2.)
constexpr bool statusesapart() {
  for (const ERRENTRY& e : errtable) {
    int s = errstatus(e.code);
    if (e.code != NNERR_MALLOC && (s == EXIT_RUN_OK || s == EXIT_MALLOC || s == EXIT_STDOUT ||
                                   s == EXIT_WRITEFAIL || s >= EXIT_SIGNAL_BASE))
      return false;
  }
  return true;
}
static_assert(statusesapart(), "a fatal error code takes an exit status that means something else");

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

int nnerrstatus(int16_t code) { return errstatus(code); }

bool nnerrorunwinds = false;

void nnerror(int16_t code) {
  if (nnerrorunwinds) throw NNFAULT{code};
  baseheldflush();
  const char* msg = nnerrmessage(code);
  std::printf("nnerror %d: %s\n", code, msg ? msg : "unknown error");
  baseexit(nnerrstatus(code));
}
