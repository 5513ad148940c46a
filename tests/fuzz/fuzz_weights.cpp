// Fuzz target: the weights file writer and its strict loader.
//
// Input: byte 0 picks the mode (bit 0) and the number of layers (1 to 3);
// bytes 1 to 4 the input size, two hidden sizes and the output size (1 to 4
// each); byte 5 the reader's chunk size; the rest is the payload.
//
// Mode 0, round trip: the payload, 8 bytes per value, gives every weight and
// bias (a value that is not finite is replaced, as training never commits
// one). nndump must write exactly what printf's "%f" gives, in the walk order
// and layout of the weights file, and loading that text into a second network
// of the same shape must give every value rounded to six decimals (the value
// strtod makes of its "%f" text), touching no other field.
//
// Mode 1, arbitrary text: the payload is loaded as a weights file. It loads
// (result 0) exactly when it holds the finite numbers the walk needs and
// nothing but white space after them, and every field then has the re-parsed
// number; otherwise the result is NNERR_DUMPFILE, the fields before the first
// missing number (or one too large for a double, which nndump never writes,
// or one run together with the byte behind it) hold the numbers read, and
// every later field keeps its earlier value.
// The memory reader and the descriptor reader (fuzzfiles.h) must agree.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzzfiles.h"
#include "fuzzref.h"
#include "nn/dump.h"
#include "nn/net.h"
#include "nn/nnerror.h"
#include "base/numio.h"

namespace {

struct SHAPE {
  int16_t nlayers, ninput, noutput;
  int16_t hidden[2];
  bool operator<(const SHAPE& o) const {
    return std::memcmp(this, &o, sizeof *this) < 0;
  }
};

// Networks are never released, so each shape is built once per process (two
// networks: the one written and the one loaded) and reused. The cache itself
// is never destroyed either, so the networks stay reachable at exit.
NET* cached(const SHAPE& s, int which) {
  static auto* nets = new std::map<SHAPE, NET*>[2];
  NET*& net = nets[which][s];
  if (!net) net = nncreate(s.nlayers, s.ninput, s.noutput, s.hidden);
  return net;
}

// The committed values in walk order: per neuron its weights, then its bias.
std::vector<double*> walk(NET* net) {
  std::vector<double*> fields;
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; i++) fields.push_back(&nr->weight->value[i]);
      fields.push_back(&nr->bias);
    }
  }
  return fields;
}

// Every field that a load must not change, set to a marker or checked against it.
void othersmark(NET* net, bool check) {
  const double mark = -7.25;
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      double* scalars[] = {&nr->out, &nr->sum, &nr->delta, &nr->biasgrad, &nr->dbias,
                           &nr->dbiasold};
      for (double* d : scalars) {
        if (check && *d != mark) fuzzref::fail("a load changed a field besides weight and bias");
        *d = mark;
      }
      VECTOR* vs[] = {nr->dweight, nr->dweightold, nr->weightgrad};
      for (VECTOR* v : vs)
        for (int16_t i = 0; i < v->n; i++) {
          if (check && v->value[i] != mark) fuzzref::fail("a load changed a vector besides weight");
          v->value[i] = mark;
        }
    }
  }
}

std::string printfdump(NET* net) {
  std::string s;
  char buf[400];
  for (int16_t l = 0; l < net->n; l++) {
    LAYER* layer = net->layer[l];
    for (int16_t j = 0; j < layer->n; j++) {
      NEURON* nr = layer->neuron[j];
      for (int16_t i = 0; i < nr->weight->n; i++) {
        std::snprintf(buf, sizeof buf, "%f ", nr->weight->value[i]);
        s += buf;
      }
      s += "\n";
      std::snprintf(buf, sizeof buf, "%f \n", nr->bias);
      s += buf;
    }
  }
  return s;
}

// Loads text into net through the memory reader and through the descriptor
// reader (fuzzfiles.h); both results must be the same. Returns it.
int load(NET* net, const std::vector<double*>& fields, const char* text, size_t n, size_t chunk,
         const std::vector<double>& before) {
  fuzzfiles::READERS rd(reinterpret_cast<const uint8_t*>(text), n, chunk);
  int e = nnloadparse(&rd.mem, net);
  std::vector<double> aftermem;
  for (double* f : fields) aftermem.push_back(*f);

  for (size_t i = 0; i < fields.size(); i++) *fields[i] = before[i];
  int ef = nnloadparse(&rd.fd, net);
  if (ef != e) fuzzref::fail("descriptor reader and memory reader disagree on the result");
  for (size_t i = 0; i < fields.size(); i++)
    if (!fuzzref::same(*fields[i], aftermem[i]))
      fuzzref::fail("descriptor reader and memory reader disagree on a value");
  if (e != 0 && e != NNERR_DUMPFILE) fuzzref::fail("load result is neither 0 nor NNERR_DUMPFILE");
  return e;
}

void roundtrip(const SHAPE& s, const uint8_t* payload, size_t n, size_t chunk) {
  NET* a = cached(s, 0);
  NET* b = cached(s, 1);
  std::vector<double*> fa = walk(a), fb = walk(b);
  for (size_t i = 0; i < fa.size(); i++) {
    double x = 0.0;
    if (n >= 8) {
      size_t at = (i * 8) % (n - n % 8);
      std::memcpy(&x, payload + at, 8);
    }
    if (!std::isfinite(x)) x = static_cast<double>(i) / 3.0 - 1.0;
    *fa[i] = x;
  }

  char* text = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&text, &len);
  if (!mem) fuzzref::fail("open_memstream");
  bool ok = nndump(mem, a);
  if (std::fclose(mem) != 0 || !ok) fuzzref::fail("nndump to memory failed");
  std::string want = printfdump(a);
  if (want.size() != len || std::memcmp(want.data(), text, len) != 0)
    fuzzref::fail("nndump text differs from printf %f");

  othersmark(b, false);
  std::vector<double> before;
  for (double* f : fb) {
    *f = 12345.0;
    before.push_back(*f);
  }
  int e = load(b, fb, text, len, chunk, before);
  std::free(text);
  if (e != 0) fuzzref::fail("a dumped network does not load back");
  char buf[400];
  for (size_t i = 0; i < fa.size(); i++) {
    std::snprintf(buf, sizeof buf, "%f", *fa[i]);
    if (!fuzzref::same(*fb[i], std::strtod(buf, nullptr)))
      fuzzref::fail("loaded value is not the value rounded to six decimals");
  }
  othersmark(b, true);
}

void arbitrary(const SHAPE& s, const uint8_t* payload, size_t n, size_t chunk) {
  NET* b = cached(s, 1);
  std::vector<double*> fb = walk(b);
  othersmark(b, false);
  std::vector<double> before;
  for (size_t i = 0; i < fb.size(); i++) {
    *fb[i] = static_cast<double>(i) + 0.25;
    before.push_back(*fb[i]);
  }
  int e = load(b, fb, reinterpret_cast<const char*>(payload), n, chunk, before);

  fuzzref::TEXT t{payload, n};
  std::vector<double> ref;
  size_t got = fuzzref::numbers(&t, fb.size(), &ref, true);
  bool whole = got == fb.size() && fuzzref::onlyspace(&t);
  if (whole != (e == 0)) fuzzref::fail(whole ? "a valid file was refused" : "a bad file loaded");
  for (size_t i = 0; i < fb.size(); i++) {
    double want = i < got ? ref[i] : before[i];
    if (!fuzzref::same(*fb[i], want)) fuzzref::fail("field after load");
  }
  othersmark(b, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  SHAPE s;
  s.nlayers = static_cast<int16_t>(1 + (data[0] >> 1) % 3);
  s.ninput = static_cast<int16_t>(1 + data[1] % 4);
  s.hidden[0] = static_cast<int16_t>(1 + data[2] % 4);
  s.hidden[1] = static_cast<int16_t>(1 + data[3] % 4);
  s.noutput = static_cast<int16_t>(1 + data[4] % 4);
  // Unread hidden entries must not split one shape into several cache keys.
  if (s.nlayers < 3) s.hidden[1] = 0;
  if (s.nlayers < 2) s.hidden[0] = 0;
  size_t chunk = 1 + data[5] % 32;
  if (data[0] & 1)
    arbitrary(s, data + 6, size - 6, chunk);
  else
    roundtrip(s, data + 6, size - 6, chunk);
  return 0;
}
