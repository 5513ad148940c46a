#include "nn/net.h"

#include <cstddef>
#include <cstdlib>

#include "base/satarith.h"
#include "nn/nnerror.h"
#include "nn/random.h"

double wplus = 1.5;
double wminus = 0.5;
double torerr = 0.001;

namespace {

// Every allocation of a network goes through here: nullptr when the memory
// cannot be had. The construction frees what it has built before it reports
// the failure (fatal error 0), so that nothing of a half-built network
// outlives it where nnerror returns to a caller (nn/nnerror.h). Counts are
// checked before any size is formed, so bytes is never 0.
void* nnalloc(size_t bytes) { return std::malloc(bytes); }

constexpr size_t ALIGN = 64;

size_t alignup(size_t bytes) { return (bytes + ALIGN - 1) / ALIGN * ALIGN; }

// Bytes of a layer's block of n * k doubles: n and k are at most 32767, so
// n * k * 8 is below 2^33 and fits size_t; rounded up to a multiple of the
// alignment, as aligned_alloc asks.
size_t blockbytes(int16_t n, int16_t k) {
  return alignup(static_cast<size_t>(n) * static_cast<size_t>(k) * sizeof(double));
}

// A pattern set's block: the table and the records, then the values from
// offset head on.
struct SETLAYOUT {
  size_t head, size;
};

SETLAYOUT setlayout(int16_t count, int16_t n) {
  const size_t c = static_cast<size_t>(count);
  const size_t head = alignup(c * sizeof(VECTOR*) + c * sizeof(VECTOR));
  return {head, alignup(head + c * static_cast<size_t>(n) * sizeof(double))};
}

// What the allocator keeps beside each small allocation, at most.
constexpr uint64_t PERALLOC = 32;

// Beside an aligned block: the alignment padding and, for a block large
// enough to be mapped on its own, the rounding up to whole pages.
constexpr uint64_t BLOCKEXTRA = ALIGN + PERALLOC + 4096;

uint64_t size(int16_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// A 64-byte aligned block of n * k doubles, zero-filled later by its users.
double* nnallocblock(int16_t n, int16_t k) {
  return static_cast<double*>(std::aligned_alloc(ALIGN, blockbytes(n, k)));
}

// A VECTOR record over k doubles that live in a layer's block.
VECTOR* nnviewvector(int16_t k, double* value) {
  VECTOR* v = static_cast<VECTOR*>(nnalloc(sizeof(VECTOR)));
  if (v == nullptr) return nullptr;
  v->n = k;
  v->value = value;
  return v;
}

void freeneuron(NEURON* nr) {
  if (nr == nullptr) return;
  std::free(nr->weight);
  std::free(nr->dweight);
  std::free(nr->dweightold);
  std::free(nr->weightgrad);
  std::free(nr);
}

// Frees a layer and the neurons built so far (the table's other entries
// are null).
void freelayer(LAYER* layer) {
  if (layer == nullptr) return;
  if (layer->neuron != nullptr)
    for (int16_t j = 0; j < layer->n; j++) freeneuron(layer->neuron[j]);
  std::free(layer->neuron);
  std::free(layer->weights);
  std::free(layer->dweights);
  std::free(layer->dweightolds);
  std::free(layer->weightgrads);
  std::free(layer);
}

// The constructors without the fatal error: nullptr, with nothing left
// allocated, where a size is below 1 or memory cannot be had. The random
// draws are those of the constructors, in walk order.
NEURON* buildneuron(int16_t k, double* weight, double* dweight, double* dweightold,
                    double* weightgrad) {
  if (k < 1) return nullptr;
  NEURON* neuron = static_cast<NEURON*>(nnalloc(sizeof(NEURON)));
  if (neuron == nullptr) return nullptr;
  neuron->weight = nnviewvector(k, weight);
  neuron->dweight = nnviewvector(k, dweight);
  neuron->dweightold = nnviewvector(k, dweightold);
  neuron->weightgrad = nnviewvector(k, weightgrad);
  if (!neuron->weight || !neuron->dweight || !neuron->dweightold || !neuron->weightgrad) {
    freeneuron(neuron);
    return nullptr;
  }
  nnrandfill(neuron->weight);
  nnfillvector(neuron->dweight, 0.0);
  nnfillvector(neuron->dweightold, 0.0);
  nnfillvector(neuron->weightgrad, 0.0);
  neuron->out = 0.0;
  neuron->sum = 0.0;
  neuron->delta = 0.0;
  neuron->biasgrad = 0.0;
  // One draw after the neuron's k weights: a bias in [0, 0.0002).
  neuron->bias = nnrandom() / 5000.0;
  neuron->dbias = 0.0;
  neuron->dbiasold = 0.0;
  return neuron;
}

LAYER* buildlayer(int16_t n, int16_t ninputs) {
  if (n < 1 || ninputs < 1) return nullptr;
  LAYER* layer = static_cast<LAYER*>(nnalloc(sizeof(LAYER)));
  if (layer == nullptr) return nullptr;
  layer->n = n;
  layer->k = ninputs;
  layer->neuron = static_cast<NEURON**>(std::calloc(static_cast<size_t>(n), sizeof(NEURON*)));
  layer->weights = nnallocblock(n, ninputs);
  layer->dweights = nnallocblock(n, ninputs);
  layer->dweightolds = nnallocblock(n, ninputs);
  layer->weightgrads = nnallocblock(n, ninputs);
  if (!layer->neuron || !layer->weights || !layer->dweights || !layer->dweightolds || !layer->weightgrads) {
    freelayer(layer);
    return nullptr;
  }
  for (int16_t j = 0; j < n; j++) {
    size_t row = static_cast<size_t>(j) * static_cast<size_t>(ninputs);
    layer->neuron[j] = buildneuron(ninputs, layer->weights + row, layer->dweights + row,
                                   layer->dweightolds + row, layer->weightgrads + row);
    if (layer->neuron[j] == nullptr) {
      freelayer(layer);
      return nullptr;
    }
  }
  return layer;
}

}  // namespace

NET* nncreate(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden) {
  // A size of 0 asks for an empty array, which counts as a failed
  // allocation; a negative size is no size at all.
  if (nlayers < 1) nnerror(NNERR_MALLOC);
  NET* net = static_cast<NET*>(nnalloc(sizeof(NET)));
  if (net == nullptr) nnerror(NNERR_MALLOC);
  net->n = nlayers;
  net->layer = static_cast<LAYER**>(std::calloc(static_cast<size_t>(nlayers), sizeof(LAYER*)));
  if (net->layer == nullptr) {
    nnfree(net);
    nnerror(NNERR_MALLOC);
  }
  int16_t prev = ninput;
  for (int16_t i = 0; i < nlayers; i++) {
    int16_t s = (i == nlayers - 1) ? noutput : hidden[i];
    net->layer[i] = buildlayer(s, prev);
    if (net->layer[i] == nullptr) {
      nnfree(net);
      nnerror(NNERR_MALLOC);
    }
    prev = s;
  }
  return net;
}

void nnfree(NET* net) {
  if (net == nullptr) return;
  if (net->layer != nullptr)
    for (int16_t i = 0; i < net->n; i++) freelayer(net->layer[i]);
  std::free(net->layer);
  std::free(net);
}

LAYER* nnnewlayer(int16_t n, int16_t ninputs) {
  LAYER* layer = buildlayer(n, ninputs);
  if (layer == nullptr) nnerror(NNERR_MALLOC);
  return layer;
}

NEURON* nnnewneuron(int16_t k, double* weight, double* dweight, double* dweightold,
                    double* weightgrad) {
  NEURON* neuron = buildneuron(k, weight, dweight, dweightold, weightgrad);
  if (neuron == nullptr) nnerror(NNERR_MALLOC);
  return neuron;
}

VECTOR* nnnewvector(int16_t n) {
  if (n < 1) nnerror(NNERR_MALLOC);
  VECTOR* v = static_cast<VECTOR*>(nnalloc(sizeof(VECTOR)));
  if (v == nullptr) nnerror(NNERR_MALLOC);
  v->n = n;
  v->value = static_cast<double*>(nnalloc(static_cast<size_t>(n) * sizeof(double)));
  if (v->value == nullptr) {
    std::free(v);
    nnerror(NNERR_MALLOC);
  }
  return nnfillvector(v, 0.0);
}

VECTOR* nnfillvector(VECTOR* v, double x) {
  for (int16_t i = 0; i < v->n; i++) v->value[i] = x;
  return v;
}

VECTOR* nnrandfill(VECTOR* v) {
  for (int16_t i = 0; i < v->n; i++) {
    double r = nnrandom();
    v->value[i] = (wplus - wminus) * r + wminus;
  }
  return v;
}

VECTOR** nnnewset(int16_t count, int16_t n) {
  if (count < 1 || n < 1) return nullptr;
  const size_t c = static_cast<size_t>(count);
  const SETLAYOUT lay = setlayout(count, n);
  char* block = static_cast<char*>(std::aligned_alloc(ALIGN, lay.size));
  if (block == nullptr) return nullptr;
  VECTOR** table = reinterpret_cast<VECTOR**>(block);
  VECTOR* rec = reinterpret_cast<VECTOR*>(block + c * sizeof(VECTOR*));
  double* values = reinterpret_cast<double*>(block + lay.head);
  for (size_t i = 0; i < c; i++) {
    rec[i].n = n;
    rec[i].value = values + i * static_cast<size_t>(n);
    table[i] = &rec[i];
  }
  return table;
}

// The byte counts follow the allocations above one for one: per layer the
// LAYER record, its table of neurons, four blocks, and per neuron the NEURON
// record and four VECTOR records.
uint64_t nnnetbytes(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden) {
  if (nlayers < 1) return 0;
  uint64_t total = basesatadd(sizeof(NET) + PERALLOC, basesatmul(size(nlayers), sizeof(LAYER*)) + PERALLOC);
  for (int i = 0; i < nlayers; i++) {
    const int16_t n = i == nlayers - 1 ? noutput : hidden[i];
    const int16_t k = i == 0 ? ninput : hidden[i - 1];
    if (n < 1 || k < 1) continue;  // the construction refuses such a shape
    const uint64_t blocks = 4 * (blockbytes(n, k) + BLOCKEXTRA);
    const uint64_t records = sizeof(LAYER) + PERALLOC + size(n) * sizeof(NEURON*) + PERALLOC;
    const uint64_t neurons = size(n) * (sizeof(NEURON) + PERALLOC + 4 * (sizeof(VECTOR) + PERALLOC));
    total = basesatadd(total, blocks + records + neurons);
  }
  return total;
}

uint64_t nnsetbytes(int16_t count, int16_t n) {
  if (count < 1 || n < 1) return 0;
  return setlayout(count, n).size + BLOCKEXTRA;
}
