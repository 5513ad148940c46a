// libzolvane on the programs' own code: the network library's construction,
// weights file and training driver (nn/), the trainer's engine loop and the
// recognizer's passes (app/). What the programs do at the process level
// (ending through nnerror, writing lines, signals) is replaced at the call's
// boundary: nnerror unwinds to it (nn/nnerror.h), the held overflow lines
// are taken as counts (base/heldlines.h), and the module state a call
// changes is put back when it returns.
#include "lib/zolvane.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "app/engineloop.h"
#include "app/memcheck.h"
#include "app/passes.h"
#include "app/shape.h"
#include "base/heldlines.h"
#include "buildinfo.h"
#include "engine/engine.h"
#include "engine/pool.h"
#include "nn/adapt.h"
#include "nn/dump.h"
#include "nn/forward.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "nn/random.h"
#include "nn/train.h"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct ZOLVNET {
  NET* net;
  SHAPE shape;          // as the options would give it (samp unused)
  double torerr;
  int64_t size;         // weights and biases
  double* stash;        // size doubles: values set aside during a call
  APPENGINES engines;   // the trainings' engines
  ZOLVTRAINING* open;   // its training, if one is open
  double ratio;         // the ratio its last training left (zolvtrainnext)
};

struct ZOLVTRAINING {
  ZOLVNET* owner;       // null once the network is freed
  VECTOR** inputs;      // the rows, copied (nn/net.h sets)
  VECTOR** targets;
  NNTRAINING t;         // the driver's state
  COEF coef;            // the coefficients between calls
  int16_t failed;       // the fatal error that ended it, or -1
};

namespace {

// The thread of the call under way, if any.
std::atomic<bool> busy{false};

// A fresh training's ratio of momentum to learning coefficient (nn/train.h).
constexpr double RATIO_START = 0.5;

// How often the memory the machine has free is read again: a short training
// or recognition after another (the fit runs thousands) takes the reading of
// the one before, which costs a score of reads of /proc and /sys, unless
// READ_AGAIN calls have passed or what it needs is more than an eighth of
// what that reading found. A need that the reading refuses is read again
// before it is refused.
constexpr int READ_AGAIN = 256;
int sinceread = READ_AGAIN;

void readroom(uint64_t need) {
  if (++sinceread >= READ_AGAIN || need > appmemlimit() / 8) {
    appmemrefresh();
    sinceread = 0;
  }
}

bool roomfor(uint64_t need) {
  readroom(need);
  if (need <= appmemlimit()) return true;
  if (sinceread != 0) {
    appmemrefresh();
    sinceread = 0;
  }
  return need <= appmemlimit();
}

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

int vseterr(ZOLVERROR* err, int code, int status, const char* fmt, va_list ap) {
  if (err != nullptr) {
    err->code = code;
    err->status = status;
    std::vsnprintf(err->message, sizeof err->message, fmt, ap);
  }
  return status;
}

int seterr(ZOLVERROR* err, int code, int status, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

int seterr(ZOLVERROR* err, int code, int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vseterr(err, code, status, fmt, ap);
  va_end(ap);
  return status;
}

// The programs' fatal error: its code, message and exit status.
int fault(ZOLVERROR* err, int16_t code) {
  const char* msg = nnerrmessage(code);
  return seterr(err, code, nnerrstatus(code), "%s", msg ? msg : "unknown error");
}

constexpr int STATUS_ARGUMENT = 2;  // a bad call: as a bad option would end a program
constexpr int STATUS_WRITE = 255;   // as a final weights file that cannot be written

int badarg(ZOLVERROR* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int badarg(ZOLVERROR* err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vseterr(err, ZOLVERR_ARGUMENT, STATUS_ARGUMENT, fmt, ap);
  va_end(ap);
  return STATUS_ARGUMENT;
}

// ---------------------------------------------------------------------------
// A call: one at a time in the process. It saves the module state it may
// change and puts it back at the end, and nnerror unwinds to it meanwhile.
// ---------------------------------------------------------------------------
class CALL {
 public:
  // wait: block until the call under way ends (the calls that cannot fail).
  CALL(const char* name, ZOLVERROR* err, bool wait = false) {
    bool was = busy.exchange(true, std::memory_order_acquire);
    while (was && wait) {
      sched_yield();
      was = busy.exchange(true, std::memory_order_acquire);
    }
    if (was) {
      seterr(err, ZOLVERR_BUSY, STATUS_ARGUMENT, "%s: another call of the library is running", name);
      return;
    }
    owned_ = true;
    saved_ = SAVED{wplus, wminus, torerr, coef, nnepochloop, nnadaptrows, nnerrorunwinds};
    nnerrorunwinds = true;
  }
  ~CALL() {
    if (!owned_) return;
    wplus = saved_.wplus;
    wminus = saved_.wminus;
    torerr = saved_.torerr;
    coef = saved_.coef;
    nnepochloop = saved_.loop;
    nnadaptrows = saved_.rows;
    nnerrorunwinds = saved_.unwinds;
    busy.store(false, std::memory_order_release);
  }
  CALL(const CALL&) = delete;
  CALL& operator=(const CALL&) = delete;
  bool owned() const { return owned_; }

 private:
  struct SAVED {
    double wplus, wminus, torerr;
    COEF coef;
    NNEPOCHLOOP loop;
    NNADAPTROWS rows;
    bool unwinds;
  };
  bool owned_ = false;
  SAVED saved_{};
};

// Runs body (returning 0 or a status) inside a call, turning the faults
// that unwind to it into the programs' codes.
template <class F>
int guarded(const char* name, ZOLVERROR* err, F body) {
  CALL call(name, err);
  if (!call.owned()) return STATUS_ARGUMENT;
  try {
    return body();
  } catch (const NNFAULT& f) {
    return fault(err, f.code);
  } catch (const std::bad_alloc&) {
    return fault(err, NNERR_MALLOC);
  }
}

// ---------------------------------------------------------------------------
// The flat array of weights and biases, in the weights file's order.
// ---------------------------------------------------------------------------
int64_t flatsize(const NET* net) {
  int64_t n = 0;
  for (int16_t l = 0; l < net->n; ++l) n += static_cast<int64_t>(net->layer[l]->n) * (net->layer[l]->k + 1);
  return n;
}

// For every weight and bias in file order, f(weight or bias lvalue).
template <class F>
void eachvalue(NET* net, F f) {
  for (int16_t l = 0; l < net->n; ++l) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; ++j) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; ++i) f(nr->weight->value[i]);
      f(nr->bias);
    }
  }
}

// The same walk over the tentative changes.
template <class F>
void eachchange(NET* net, F f) {
  for (int16_t l = 0; l < net->n; ++l) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; ++j) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->dweight->n; ++i) f(nr->dweight->value[i]);
      f(nr->dbias);
    }
  }
}

void getflat(NET* net, double* out) {
  int64_t i = 0;
  eachvalue(net, [&](double& v) { out[i++] = v; });
}

void setflat(NET* net, const double* in) {
  int64_t i = 0;
  eachvalue(net, [&](double& v) { v = in[i++]; });
}

bool allfinite(const double* v, int64_t n, int64_t* at) {
  for (int64_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) {
      *at = i;
      return false;
    }
  return true;
}

// ---------------------------------------------------------------------------
// Training
// ---------------------------------------------------------------------------

// The engine the epochs of the call under way run on.
NNENGINE* running = nullptr;

double libloop(NET*, VECTOR** inputs, VECTOR** targets, int16_t) {
  return nnengineepoch(running, inputs, targets);
}

// What the library records after each epoch.
struct RECORD {
  double* errors;
  int64_t* overflows;
  int64_t done;
  int64_t lines;
};

bool afterepoch(void* ctx, const NNTRAINING* t) {
  RECORD* r = static_cast<RECORD*>(ctx);
  const int64_t n = static_cast<int64_t>(baseheldtake());
  if (r->errors != nullptr) r->errors[r->done] = t->err;
  if (r->overflows != nullptr) r->overflows[r->done] = n;
  r->done++;
  r->lines += n;
  return nnstop.exchange(0) == 0;
}

void freesets(ZOLVTRAINING* tr) {
  std::free(tr->inputs);
  std::free(tr->targets);
  tr->inputs = nullptr;
  tr->targets = nullptr;
}

// A set of count rows of n values each, copied from row-major values.
VECTOR** copyset(const double* rows, int16_t count, int16_t n) {
  VECTOR** set = nnnewset(count, n);
  if (set == nullptr) return nullptr;
  for (int16_t i = 0; i < count; ++i)
    std::memcpy(set[i]->value, rows + static_cast<size_t>(i) * static_cast<size_t>(n), sizeof(double) * n);
  return set;
}

int checknet(const ZOLVNET* h, const char* name, ZOLVERROR* err) {
  return h == nullptr ? badarg(err, "%s: the network is NULL", name) : 0;
}

// ---------------------------------------------------------------------------
// Recognition: the rows run at the committed weights, the tentative changes
// set aside meanwhile.
// ---------------------------------------------------------------------------
struct ROWSOUT {
  double* out;
  int16_t nout;
};

bool copyrow(void* ctx, NET* net, int16_t p) {
  const ROWSOUT* r = static_cast<const ROWSOUT*>(ctx);
  const LAYER* o = net->layer[net->n - 1];
  double* row = r->out + static_cast<size_t>(p) * static_cast<size_t>(r->nout);
  for (int16_t j = 0; j < o->n; ++j) row[j] = o->neuron[j]->out;
  return true;
}

class ASIDE {
 public:
  explicit ASIDE(ZOLVNET* h) : h_(h) {
    eachchange(h->net, [&](double& v) { any_ = any_ || v != 0.0; });
    if (!any_) return;
    int64_t i = 0;
    eachchange(h->net, [&](double& v) {
      h->stash[i++] = v;
      v = 0.0;
    });
  }
  ~ASIDE() {
    if (!any_) return;
    int64_t i = 0;
    eachchange(h_->net, [&](double& v) { v = h_->stash[i++]; });
  }
  ASIDE(const ASIDE&) = delete;
  ASIDE& operator=(const ASIDE&) = delete;

 private:
  ZOLVNET* h_;
  bool any_ = false;
};

// ---------------------------------------------------------------------------
// Trainings
// ---------------------------------------------------------------------------

// zolvtrainstart (fresh) or zolvtrainnext (not fresh), as name.
ZOLVTRAINING* starttraining(const char* name, ZOLVNET* h, const double* inputs, const double* targets,
                            int64_t count, double goal, bool fresh, ZOLVERROR* err) {
  ZOLVTRAINING* made = nullptr;
  guarded(name, err, [&]() -> int {
    if (int st = checknet(h, name, err)) return st;
    if (h->open != nullptr) return badarg(err, "%s: the network has a training open already", name);
    if (count < 1) return fault(err, NNERR_NOPATTERN);  // as the trainer refuses -samp= below 1
    if (count > ZOLV_SIZEMAX)
      return badarg(err, "%s: %lld rows, at most %d", name, static_cast<long long>(count), ZOLV_SIZEMAX);
    if (inputs == nullptr || targets == nullptr) return badarg(err, "%s: inputs or targets is NULL", name);
    if (std::isnan(goal)) return badarg(err, "%s: the goal is not a number", name);
    const SHAPE& s = h->shape;
    int64_t at = 0;
    if (!allfinite(inputs, count * s.ninput, &at))
      return badarg(err, "%s: input %lld is not a finite number", name, static_cast<long long>(at));
    if (!allfinite(targets, count * s.noutput, &at))
      return badarg(err, "%s: target %lld is not a finite number", name, static_cast<long long>(at));
    const int16_t c = static_cast<int16_t>(count);
    // The trainer's memory check, less the network, which exists already.
    SHAPE run = s;
    run.samp = c;
    const uint64_t net = nnnetbytes(appnlayers(s), s.ninput, s.noutput, s.hidden);
    const uint64_t more = appmemneed(run, true, true) - net;
    if (!roomfor(more + appmemmargin(more))) return fault(err, NNERR_MALLOC);
    ZOLVTRAINING* tr = new ZOLVTRAINING{};
    bool had = false;
    try {
      tr->inputs = copyset(inputs, c, s.ninput);
      tr->targets = copyset(targets, c, s.noutput);
      // The trainer takes its engine before training: one that cannot be
      // had is refused here.
      had = tr->inputs != nullptr && tr->targets != nullptr && appengineof(&h->engines, h->net, c) != nullptr;
    } catch (...) {
      freesets(tr);
      delete tr;
      throw;
    }
    if (!had) {
      freesets(tr);
      delete tr;
      return fault(err, NNERR_MALLOC);
    }
    // The state of a fresh zolvane run on these rows, or of nntrain called
    // again on the network.
    if (fresh) {
      nntrainfresh(h->net);
    } else {
      coef.alpharatio = h->ratio;
    }
    nntrainbegin(&tr->t, h->net, tr->inputs, tr->targets, c, goal, 0.5, 0.9);
    tr->coef = coef;
    tr->failed = -1;
    tr->owner = h;
    h->open = tr;
    made = tr;
    return 0;
  });
  return made;
}

// A whole training in one call, begun by start.
int trainonce(ZOLVTRAINING* (*start)(ZOLVNET*, const double*, const double*, int64_t, double, ZOLVERROR*),
              ZOLVNET* h, const double* inputs, const double* targets, int64_t count, double goal,
              int64_t maxepochs, double* errors, int64_t* overflows, ZOLVRESULT* result, ZOLVERROR* err) {
  if (result != nullptr) *result = ZOLVRESULT{};
  ZOLVERROR local;
  ZOLVERROR* e = err != nullptr ? err : &local;
  ZOLVTRAINING* tr = start(h, inputs, targets, count, goal, e);
  if (tr == nullptr) return e->status;
  int status = zolvtrainrun(tr, maxepochs, errors, overflows, result, err);
  zolvtrainend(tr);
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface
// ---------------------------------------------------------------------------

extern "C" {

const char* zolvversion(void) noexcept { return ZOLV_VERSION; }

ZOLVNET* zolvnew(int ninput, int noutput, int nhidden, const int* hidden, double lo, double hi, double tol,
                 ZOLVERROR* err) noexcept {
  ZOLVNET* made = nullptr;
  guarded("zolvnew", err, [&]() -> int {
    // Sizes as the programs take them: 0 or below is memory refused.
    if (nhidden > SHAPE_HIDDENMAX) return fault(err, NNERR_HIDDENMAX);
    if (nhidden > 0 && hidden == nullptr) return badarg(err, "zolvnew: hidden is NULL for %d hidden layers", nhidden);
    SHAPE s;
    const int sizes[] = {ninput, noutput};
    for (int v : sizes)
      if (v > ZOLV_SIZEMAX) return badarg(err, "zolvnew: a size of %d is above %d", v, ZOLV_SIZEMAX);
    for (int i = 0; i < nhidden; ++i)
      if (hidden[i] > ZOLV_SIZEMAX) return badarg(err, "zolvnew: a size of %d is above %d", hidden[i], ZOLV_SIZEMAX);
    if (ninput < 1 || noutput < 1 || nhidden < 0) return fault(err, NNERR_MALLOC);
    for (int i = 0; i < nhidden; ++i)
      if (hidden[i] < 1) return fault(err, NNERR_MALLOC);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(tol))
      return badarg(err, "zolvnew: the bounds and torerr must be finite numbers");
    s.ninput = static_cast<int16_t>(ninput);
    s.noutput = static_cast<int16_t>(noutput);
    s.nhidden = static_cast<int16_t>(nhidden);
    for (int i = 0; i < nhidden; ++i) s.hidden[i] = static_cast<int16_t>(hidden[i]);
    s.hgiven = s.nhidden;
    // What the trainer checks before it builds: the network must fit into
    // the memory the machine has free.
    appmemrefresh();
    if (!appmemfits(s, false, false)) return fault(err, NNERR_MALLOC);
    ZOLVNET* h = new ZOLVNET{};
    h->shape = s;
    h->torerr = tol;
    h->ratio = RATIO_START;
    // As a fresh process builds it: the random source at its start values.
    wplus = hi;
    wminus = lo;
    nnrandomreset();
    try {
      h->net = nncreate(appnlayers(s), s.ninput, s.noutput, s.hidden);
      h->size = flatsize(h->net);
      h->stash = new double[static_cast<size_t>(h->size)];
    } catch (...) {
      nnfree(h->net);
      delete h;
      throw;
    }
    nnoverflowinit();
    made = h;
    return 0;
  });
  return made;
}

void zolvfree(ZOLVNET* h) noexcept {
  if (h == nullptr) return;
  CALL call("zolvfree", nullptr, true);
  if (ZOLVTRAINING* tr = h->open) {
    freesets(tr);
    tr->owner = nullptr;
  }
  appenginesfree(&h->engines);
  nnfree(h->net);
  delete[] h->stash;
  delete h;
}

int64_t zolvsize(const ZOLVNET* h) noexcept { return h == nullptr ? 0 : h->size; }

int zolvload(ZOLVNET* h, const char* name, ZOLVERROR* err) noexcept {
  return guarded("zolvload", err, [&]() -> int {
    if (int st = checknet(h, "zolvload", err)) return st;
    if (name == nullptr) return badarg(err, "zolvload: the file name is NULL");
    getflat(h->net, h->stash);
    try {
      nnloadfile(name, h->net, false);
    } catch (...) {
      setflat(h->net, h->stash);  // a failed load changes nothing
      throw;
    }
    return 0;
  });
}

int zolvdump(ZOLVNET* h, const char* name, ZOLVERROR* err) noexcept {
  return guarded("zolvdump", err, [&]() -> int {
    if (int st = checknet(h, "zolvdump", err)) return st;
    if (name == nullptr) return badarg(err, "zolvdump: the file name is NULL");
    switch (nndumpto(name, h->net, true)) {
      case NNDUMP_OK: return 0;
      case NNDUMP_OPEN: return fault(err, NNERR_OUTFILE);
      default: return seterr(err, ZOLVERR_WRITE, STATUS_WRITE, "cannot write [%s]", name);
    }
  });
}

int zolvgetweights(const ZOLVNET* h, double* values, int64_t n, int rounded, ZOLVERROR* err) noexcept {
  if (int st = checknet(h, "zolvgetweights", err)) return st;
  if (values == nullptr) return badarg(err, "zolvgetweights: values is NULL");
  if (n != h->size) return badarg(err, "zolvgetweights: %lld values asked for, the network has %lld",
                                  static_cast<long long>(n), static_cast<long long>(h->size));
  getflat(h->net, values);
  if (rounded)
    for (int64_t i = 0; i < n; ++i) values[i] = nnround(values[i]);
  return 0;
}

int zolvsetweights(ZOLVNET* h, const double* values, int64_t n, ZOLVERROR* err) noexcept {
  return guarded("zolvsetweights", err, [&]() -> int {
    if (int st = checknet(h, "zolvsetweights", err)) return st;
    if (values == nullptr) return badarg(err, "zolvsetweights: values is NULL");
    if (n != h->size)
      return badarg(err, "zolvsetweights: %lld values given, the network has %lld", static_cast<long long>(n),
                    static_cast<long long>(h->size));
    int64_t at = 0;
    if (!allfinite(values, n, &at))
      return badarg(err, "zolvsetweights: value %lld is not a finite number", static_cast<long long>(at));
    setflat(h->net, values);
    return 0;
  });
}

int zolvround(ZOLVNET* h, ZOLVERROR* err) noexcept {
  return guarded("zolvround", err, [&]() -> int {
    if (int st = checknet(h, "zolvround", err)) return st;
    nnroundnet(h->net);
    return 0;
  });
}

ZOLVTRAINING* zolvtrainstart(ZOLVNET* h, const double* inputs, const double* targets, int64_t count,
                             double goal, ZOLVERROR* err) noexcept {
  return starttraining("zolvtrainstart", h, inputs, targets, count, goal, true, err);
}

ZOLVTRAINING* zolvtrainnext(ZOLVNET* h, const double* inputs, const double* targets, int64_t count,
                            double goal, ZOLVERROR* err) noexcept {
  return starttraining("zolvtrainnext", h, inputs, targets, count, goal, false, err);
}

int zolvtrainrun(ZOLVTRAINING* tr, int64_t maxepochs, double* errors, int64_t* overflows, ZOLVRESULT* result,
                 ZOLVERROR* err) noexcept {
  if (result != nullptr) *result = ZOLVRESULT{};
  RECORD rec{errors, overflows, 0, 0};
  int status = guarded("zolvtrainrun", err, [&]() -> int {
    if (tr == nullptr) return badarg(err, "zolvtrainrun: the training is NULL");
    if (tr->owner == nullptr) return badarg(err, "zolvtrainrun: the training's network was freed");
    if (maxepochs < 0) return badarg(err, "zolvtrainrun: maxepochs %lld is below 0", static_cast<long long>(maxepochs));
    if (tr->failed >= 0) return fault(err, tr->failed);
    ZOLVNET* h = tr->owner;
    running = appengineof(&h->engines, h->net, tr->t.count);
    if (running == nullptr) return fault(err, NNERR_MALLOC);
    // The training's own copy of its rows stays as it is while it runs. Said
    // again at every call: the engine kept for this count may have run
    // another training's rows, at the same address, since.
    nnenginerows(running, tr->inputs);
    torerr = h->torerr;
    coef = tr->coef;
    // The trainer's loops: the engine's pattern loop and vector rows.
    nnepochloop = libloop;
    nnadaptrows = nnengineadaptrows;
    baseheldtake();
    int end = 0;
    try {
      end = nntrainrun(&tr->t, maxepochs, afterepoch, &rec);
    } catch (const NNFAULT& f) {
      // The training cannot go on: its weights left the range of a double.
      tr->failed = f.code;
      rec.lines += static_cast<int64_t>(baseheldtake());
      throw;
    }
    tr->coef = coef;
    h->ratio = coef.alpharatio;
    if (result != nullptr) result->reason = end;
    return 0;
  });
  if (result != nullptr && tr != nullptr) {
    result->epochs = rec.done;
    result->cycle = tr->t.cycle;
    result->error = tr->t.err;
    result->overflows = rec.lines;
  }
  return status;
}

void zolvtrainend(ZOLVTRAINING* tr) noexcept {
  if (tr == nullptr) return;
  CALL call("zolvtrainend", nullptr, true);
  if (tr->owner != nullptr) tr->owner->open = nullptr;
  freesets(tr);
  delete tr;
}

int zolvtrain(ZOLVNET* h, const double* inputs, const double* targets, int64_t count, double goal,
              int64_t maxepochs, double* errors, int64_t* overflows, ZOLVRESULT* result, ZOLVERROR* err) noexcept {
  return trainonce(zolvtrainstart, h, inputs, targets, count, goal, maxepochs, errors, overflows, result, err);
}

int zolvtrainon(ZOLVNET* h, const double* inputs, const double* targets, int64_t count, double goal,
                int64_t maxepochs, double* errors, int64_t* overflows, ZOLVRESULT* result, ZOLVERROR* err) noexcept {
  return trainonce(zolvtrainnext, h, inputs, targets, count, goal, maxepochs, errors, overflows, result, err);
}

int zolvrecognise(ZOLVNET* h, const double* inputs, int64_t count, double* outputs, int64_t* overflows,
                  ZOLVERROR* err) noexcept {
  if (overflows != nullptr) *overflows = 0;
  return guarded("zolvrecognise", err, [&]() -> int {
    if (int st = checknet(h, "zolvrecognise", err)) return st;
    if (count < 0) return badarg(err, "zolvrecognise: count %lld is below 0", static_cast<long long>(count));
    if (count == 0) return 0;
    if (inputs == nullptr || outputs == nullptr) return badarg(err, "zolvrecognise: inputs or outputs is NULL");
    const SHAPE& s = h->shape;
    int64_t at = 0;
    if (!allfinite(inputs, count * s.ninput, &at))
      return badarg(err, "zolvrecognise: input %lld is not a finite number", static_cast<long long>(at));
    readroom(static_cast<uint64_t>(count) * static_cast<uint64_t>(s.ninput + s.noutput) * sizeof(double));
    ASIDE aside(h);
    baseheldtake();
    // The rows in slices of at most 32767, each a recognizer's run of its
    // own (the rows do not depend on each other).
    const int64_t slice = ZOLV_SIZEMAX;
    const size_t nslice = static_cast<size_t>(count < slice ? count : slice);
    std::vector<VECTOR> rec(nslice);
    std::vector<VECTOR*> table(nslice);
    for (size_t i = 0; i < nslice; ++i) table[i] = &rec[i];
    for (int64_t first = 0; first < count; first += slice) {
      const int16_t n = static_cast<int16_t>(count - first < slice ? count - first : slice);
      for (int16_t i = 0; i < n; ++i) {
        rec[i].n = s.ninput;
        rec[i].value = const_cast<double*>(inputs) + static_cast<size_t>(first + i) * static_cast<size_t>(s.ninput);
      }
      ROWSOUT out{outputs + static_cast<size_t>(first) * static_cast<size_t>(s.noutput), s.noutput};
      apppasses(h->net, s, table.data(), n, copyrow, &out);
    }
    if (overflows != nullptr) *overflows = static_cast<int64_t>(baseheldtake());
    return 0;
  });
}

int zolvthreads(int n, ZOLVERROR* err) noexcept {
  int most = -1;
  guarded("zolvthreads", err, [&]() -> int {
    if (n < 0) return badarg(err, "zolvthreads: %d threads", n);
    nnthreadcap = n;
    most = nnthreadsmax();
    return 0;
  });
  return most;
}

void zolvstop(void) noexcept { nnstop.store(1); }

}  // extern "C"
