#include "nn/dump.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/outfile.h"
#include "nn/nnerror.h"

namespace {

// ---------------------------------------------------------------------------
// Writing: numbers are formatted into a block and handed to the stream in
// large pieces; the first failed write is remembered and nothing more is
// written after it.
// ---------------------------------------------------------------------------
struct TEXTOUT {
  FILE* stream;
  size_t len;
  bool ok;
  char buf[1 << 16];
};

void textflush(TEXTOUT* t) {
  if (t->ok && t->len > 0 && std::fwrite(t->buf, 1, t->len, t->stream) != t->len) t->ok = false;
  t->len = 0;
}

// One number formatted as "%f", then the text suffix (one or two bytes).
void textnumber(TEXTOUT* t, double x, const char* suffix, size_t slen) {
  if (sizeof t->buf - t->len < NUMTEXT_MAX + slen) textflush(t);
  t->len += baseformat(x, t->buf + t->len);
  std::memcpy(t->buf + t->len, suffix, slen);
  t->len += slen;
}

void textchar(TEXTOUT* t, char c) {
  if (t->len == sizeof t->buf) textflush(t);
  t->buf[t->len++] = c;
}

void dumpvector(TEXTOUT* t, const VECTOR* v) {
  for (int16_t i = 0; i < v->n; ++i) textnumber(t, v->value[i], " ", 1);
  textchar(t, '\n');
}

void dumpneuron(TEXTOUT* t, const NEURON* neuron) {
  dumpvector(t, neuron->weight);
  textnumber(t, neuron->bias, " \n", 2);
}

void dumplayer(TEXTOUT* t, const LAYER* layer) {
  for (int16_t j = 0; j < layer->n; ++j) dumpneuron(t, layer->neuron[j]);
}

// Ends a write: the rest of the block goes out; true when every write worked.
bool textend(TEXTOUT* t) {
  textflush(t);
  return t->ok && !std::ferror(t->stream);
}

// The block is 64 KiB: heap, not stack, for callers on small stacks.
TEXTOUT* textbegin(FILE* stream) {
  TEXTOUT* t = new (std::nothrow) TEXTOUT;
  if (t) {
    t->stream = stream;
    t->len = 0;
    t->ok = true;
  }
  return t;
}

template <typename WALK>
bool dumpwith(FILE* stream, WALK walk) {
  TEXTOUT* t = textbegin(stream);
  if (!t) return false;
  walk(t);
  bool ok = textend(t);
  delete t;
  return ok;
}

}  // namespace

bool nndumpvector(FILE* stream, VECTOR* v) {
  return dumpwith(stream, [v](TEXTOUT* t) { dumpvector(t, v); });
}

bool nndumpneuron(FILE* stream, NEURON* neuron) {
  return dumpwith(stream, [neuron](TEXTOUT* t) { dumpneuron(t, neuron); });
}

bool nndumplayer(FILE* stream, LAYER* layer) {
  return dumpwith(stream, [layer](TEXTOUT* t) { dumplayer(t, layer); });
}

bool nndump(FILE* stream, NET* net) {
  return dumpwith(stream, [net](TEXTOUT* t) {
    for (int16_t l = 0; l < net->n; ++l) dumplayer(t, net->layer[l]);
  });
}

bool nnoutrow(FILE* stream, NET* net) {
  const LAYER* out = net->layer[net->n - 1];
  return dumpwith(stream, [out](TEXTOUT* t) {
    for (int16_t i = 0; i < out->n; ++i) textnumber(t, out->neuron[i]->out, " ", 1);
    textchar(t, '\n');
  });
}

int nndumpto(const char* name, NET* net, bool sync) {
  OUTFILE f;
  if (!baseoutopen(&f, name)) return NNDUMP_OPEN;
  if (!nndump(f.stream, net)) {
    baseoutabort(&f);
    return NNDUMP_WRITE;
  }
  return baseoutclose(&f, sync) ? NNDUMP_OK : NNDUMP_WRITE;
}

bool nndumpfile(const char* name, NET* net, bool sync) { return nndumpto(name, net, sync) == NNDUMP_OK; }

double nnround(double x) {
  char text[NUMTEXT_MAX];
  const size_t n = baseformat(x, text);
  NUMREADER r;
  basereadermem(&r, text, n);
  double v = x;
  basereaditem(&r, &v);  // what "%f" writes always reads back
  basereaderfree(&r);
  return v;
}

void nnroundnet(NET* net) {
  for (int16_t l = 0; l < net->n; ++l) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; ++j) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; ++i) nr->weight->value[i] = nnround(nr->weight->value[i]);
      nr->bias = nnround(nr->bias);
    }
  }
}

// ---------------------------------------------------------------------------
// Reading: each number is read into its field as soon as it is read, in walk
// order; a field is never left half-written.
// ---------------------------------------------------------------------------

namespace {

// One weight or bias. nndump never writes a value that overflows a double,
// so a number the reader refuses as rounding to infinity ("1e400") marks a
// damaged file, as does an incomplete one ("1e").
int nnloadvalue(NUMREADER* r, double* x) {
  double v = 0.0;
  if (basereaditem(r, &v) != NUM_OK) return NNERR_DUMPFILE;
  *x = v;
  return 0;
}

}  // namespace

int nnloadvector(NUMREADER* r, VECTOR* v) {
  for (int16_t i = 0; i < v->n; ++i)
    if (int e = nnloadvalue(r, &v->value[i])) return e;
  return 0;
}

int nnloadneuron(NUMREADER* r, NEURON* neuron) {
  if (int e = nnloadvector(r, neuron->weight)) return e;
  return nnloadvalue(r, &neuron->bias);
}

int nnloadlayer(NUMREADER* r, LAYER* layer) {
  for (int16_t j = 0; j < layer->n; ++j)
    if (int e = nnloadneuron(r, layer->neuron[j])) return e;
  return 0;
}

int nnloadparse(NUMREADER* r, NET* net) {
  for (int16_t l = 0; l < net->n; ++l)
    if (int e = nnloadlayer(r, net->layer[l])) return e;
  // Anything but white space behind the last number: a file of another shape.
  return basereadonlyspace(r) ? 0 : NNERR_DUMPFILE;
}

void nnload(FILE* stream, NET* net) {
  NUMREADER r;
  if (!basereaderstream(&r, stream)) nnerror(NNERR_MALLOC);
  int e = nnloadparse(&r, net);
  basereaderfree(&r);
  if (e != 0) nnerror(NNERR_DUMPFILE);
}

bool nnloadfile(const char* name, NET* net, bool optional) {
  FILE* stream = std::fopen(name, "r");
  if (stream == nullptr) {
    if (optional && errno == ENOENT) return false;
    nnerror(NNERR_DUMPFILE);
  }
  // The stream is closed before any error is reported.
  struct stat st;
  int e = fstat(fileno(stream), &st) != 0 || S_ISDIR(st.st_mode) ? NNERR_DUMPFILE : 0;
  NUMREADER r;
  if (e == 0 && !basereaderstream(&r, stream)) e = NNERR_MALLOC;
  if (e == 0) {
    if (nnloadparse(&r, net) != 0) e = NNERR_DUMPFILE;
    basereaderfree(&r);
  }
  std::fclose(stream);
  if (e != 0) nnerror(static_cast<int16_t>(e));
  return true;
}
