// Network records and their construction.
//
// A NET is a list of LAYERs (the hidden layers from the input side on, then
// the output layer); a LAYER a list of NEURONs; every NEURON carries its
// weights as four VECTORs. The input layer is not a record: its size is the
// length of the weight vectors of layer 0.
//
// Memory layout: each LAYER owns one contiguous row-major block per kind of
// per-weight value (weight, dweight, dweightold, weightgrad). Neuron j's
// VECTORs point into those blocks at j * k, where k is the layer's input
// count, so a layer's weights form one n x k matrix that fast kernels read
// directly. Every record is allocated once; the programs never release it
// (the library does, with nnfree).
#pragma once

#include <cstdint>

struct VECTOR {
  int16_t n;      // number of elements
  double* value;  // the elements, index 0 to n - 1
};

struct NEURON {
  double out;            // output for the current pattern
  double sum;            // weighted input sum for the current pattern
  double delta;          // error term for the current pattern
  double biasgrad;       // bias gradient accumulated over an epoch
  VECTOR* weight;        // committed input weights
  VECTOR* dweight;       // tentative weight changes
  VECTOR* dweightold;    // last committed weight changes
  VECTOR* weightgrad;    // weight gradients accumulated over an epoch
  double bias;           // committed bias
  double dbias;          // tentative bias change
  double dbiasold;       // last committed bias change
};

struct LAYER {
  int16_t n;          // number of neurons
  NEURON** neuron;    // the neurons in order
  // Layout of the per-weight values: n rows of k, row j belongs to neuron[j].
  int16_t k;          // inputs per neuron
  double* weights;    // n * k committed weights
  double* dweights;   // n * k tentative changes
  double* dweightolds;  // n * k last committed changes
  double* weightgrads;  // n * k accumulated gradients
};

struct NET {
  int16_t n;       // number of layers: hidden layers + 1
  LAYER** layer;   // 0 .. n-2 hidden layers from the input side, n-1 output
};

// Library settings, set by the trainer's options before the network is built.
extern double wplus;   // upper bound of the random initial weights (1.5)
extern double wminus;  // lower bound of the random initial weights (0.5)
extern double torerr;  // acceptance tolerance of an epoch's error (0.001)

// Builds a network of nlayers layers: hidden[0 .. nlayers-2], then noutput
// neurons, fed by ninput inputs. A size of 0 or below anywhere is a failed
// allocation (fatal error NNERR_MALLOC); so is memory that cannot be had.
// What was built is released before the error is reported.
NET* nncreate(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden);

// Releases a network and everything it holds (also one whose construction
// stopped part way; nullptr is allowed). The programs never call it: their
// network lives until the process ends.
void nnfree(NET* net);

// A layer of n neurons with ninputs inputs each, drawn in walk order.
LAYER* nnnewlayer(int16_t n, int16_t ninputs);

// A neuron with k inputs whose four VECTORs are the given rows (k doubles
// each) of its layer's blocks; draws its k weights, then its bias.
NEURON* nnnewneuron(int16_t k, double* weight, double* dweight, double* dweightold,
                    double* weightgrad);

// A new VECTOR of n elements, every element 0.0.
VECTOR* nnnewvector(int16_t n);

// Every element of v set to x; returns v.
VECTOR* nnfillvector(VECTOR* v, double x);

// Every element of v set to a new random weight in walk order; returns v.
VECTOR* nnrandfill(VECTOR* v);

// A pattern set: count VECTORs of n elements each, all in one block that
// holds the table of references, the VECTOR records and the values, pattern
// after pattern (pattern i's values start at i * n, 64-byte aligned), so the
// set is also one row-major matrix. Released by one free() of the table.
// nullptr when count or n is below 1 or the memory cannot be had; the caller
// reports it. The values are not initialised.
VECTOR** nnnewset(int16_t count, int16_t n);

// Bytes that nncreate(nlayers, ninput, noutput, hidden) takes from the
// allocator, at most (what it keeps beside each allocation included); 0 for
// nlayers below 1, and a layer with a size of 0 or below counts nothing (the
// construction refuses those shapes). Sums saturate at UINT64_MAX.
uint64_t nnnetbytes(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden);

// Bytes that nnnewset(count, n) takes, at most; 0 where it makes no set.
uint64_t nnsetbytes(int16_t count, int16_t n);
