// The batched training engine: an epoch's pattern loop as matrix products
// over blocks of patterns, layer by layer, on several threads.
//
// It computes exactly what the per-pattern reference (nnepochref: nnclear,
// then nnforward and nnbackprop for every pattern) computes, in the same
// order, so every value has the same bits. The arithmetic contract, with
// fma(a, b, c) = a * b + c rounded once (nn/terms.h):
//  - sum: bias + dbias, then sum = fma(weight[k] + dweight[k], x_k, sum) for
//    k ascending (the effective weight rounded first); out = nnsigmoid(sum),
//    with its range rules and overflow line, and e^a correctly rounded
//    (nn/exp.h);
//  - output delta: diff = target - out, delta = (out * diff) * (1.0 - out);
//  - hidden delta: acc from 0.0, acc = fma(weight[j] + dweight[j] of neuron
//    m, delta_m, acc) for m ascending; delta = (out * (1.0 - out)) * acc;
//  - biasgrad and weightgrad[k]: from 0.0, biasgrad + delta and
//    weightgrad[k] = fma(delta, x_k, weightgrad[k]) for the patterns in
//    ascending order, block after block;
//  - the squared error: per pattern s = fma(diff, diff, s) over the outputs
//    ascending from 0.0, then total = s + total in pattern order.
// Nothing else is fused. The effective weights weight + dweight are formed
// once per epoch (the same addition, so the same value). Threads split only
// outputs (patterns x units, or units x inputs for the gradients), never a
// sum, so every thread count gives the same bits; and since every operation
// is a correctly rounded one (fma and exp included), every processor does.
// After an epoch the NEURON records hold what the reference leaves: sum,
// out and delta of the last pattern, the gradient sums.
//
// Memory: every work buffer is allocated when the engine is made, none during
// an epoch. In doubles, with B patterns per block: count (at most 2048 on up
// to 4 threads), halved (down to 256) while the block-sized buffers would
// take more than 384 MiB or a sixteenth of the memory limit the caller passes,
// and while B x the widest layer exceeds 1 MiB (16 MiB on more than 4); W
// the weights, N_l and K_l the units and inputs of layer l, N_L those of the
// output layer, and every size rounded up to the register tile: about
//   2 W - W_0 + B (2 sum K_l + 2 K_0 + 2 sum N_l - N_0 + 2 N_L + max N_l)
//     + 5 sum N_l + count
// (the effective weights in two layouts, the first layer's W_0 in one; per
// layer its inputs and its deltas in the two operand layouts each, the first
// layer's N_0 deltas in one, hidden outputs kept only there; the output
// layer's outputs and deltas row-major; the sums' scratch; with more than
// one block, the inputs' two layouts once more, for the next block).
// nnengineneed gives the bytes. nnenginefree keeps the buffers of an engine
// of up to 16 MiB of them for the next engine of the same layout (shape,
// count, block, kernel variant), which takes them instead of new ones; an
// engine of another layout frees them first.
//
// Threads: the process's one team (engine/pool.h), its workers asleep
// between calls. An engine's largest team is chosen from the work per epoch
// (small networks stay on one thread) and never exceeds what the process may
// use (affinity mask, CPU quota, OMP_NUM_THREADS). Each call runs on as many
// of them as the load of the machine warrants (engine/teampace.h: the engine
// times its calls, shrinks the team when a smaller one is faster and tries a
// larger one again now and then), and every phase's work is cut into chunks
// that any thread may claim. Networks whose inputs and layers all have 8
// units or fewer, when their work asks for one thread, run the plain loops
// of engine/kernels.h instead of the packed kernels (same order, so the same
// bits). An engine is used by one caller at
// a time, and one engine call runs at a time in the process.
//
// NaN: a product's two operands may meet in either order, which can change
// which NaN payload a result carries when two different NaNs meet; finite
// and infinite values are the same bits in any case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nn/adapt.h"
#include "nn/net.h"

struct NNENGINE;

// Settings for tests and the benchmark (0: automatic). They apply to engines
// made afterwards.
extern int nnenginethreadset;  // threads per epoch, kept whatever the load
extern int nnengineblockset;   // patterns per block
extern int nnenginemodeset;    // NNENGINE_PACKED or NNENGINE_DIRECT
extern double nnenginejoinset;  // the least work a thread takes part in a phase for
                                // (engine/team.h NNTEAMJOIN; 1: every thread, every phase)
enum : int {
  NNENGINE_PACKED = 1,  // the packed kernels, on any number of threads
  NNENGINE_DIRECT = 2,  // the plain loops on row-major arrays, one thread
};

// Makes an engine for net and up to count patterns per epoch (count >= 1).
// memlimit is the most memory the process may have (the blocks shrink so
// that the block-sized buffers stay within a sixteenth of it). Returns
// nullptr when its buffers cannot be had or the network's blocks are not
// laid out as its LAYER records describe.
NNENGINE* nnenginenew(NET* net, int count, uint64_t memlimit);
void nnenginefree(NNENGINE* e);

// Bytes an engine made now for this shape (as nncreate takes it), count and
// memlimit would take: its work buffers, its records and the allocator's
// share of each, at most; 0 for a shape it cannot take. nnenginebytes: the
// same for an engine that exists.
size_t nnengineneed(int16_t nlayers, int16_t ninput, int16_t noutput, const int16_t* hidden,
                    int count, uint64_t memlimit);
size_t nnenginebytes(const NNENGINE* e);

// Frees the buffers nnenginefree kept for a next engine (see Memory above).
void nnenginedropkept();

int nnenginethreads(const NNENGINE* e);  // threads an epoch runs on at most
int nnengineteam(const NNENGINE* e);     // threads the last call ran on
int nnengineblock(const NNENGINE* e);    // patterns per block

// The pattern loop of one epoch over the engine's count patterns: clears the
// gradients, runs every pattern forward and back, and returns the summed
// squared output error, exactly as nnepochref does.
double nnengineepoch(NNENGINE* e, VECTOR** inputs, VECTOR** targets);

// The caller's promise that the epochs from now on run on inputs (count
// rows), and that neither the table nor the values its rows hold change
// until the next nnenginerows or nnenginefree. The engine then keeps the
// rows it gathers into its operand layouts from one epoch to the next
// (where the count takes at most two blocks, which it has the buffers for
// anyway): only the first epoch on them gathers. An epoch on any other
// table gathers its rows as usual; nullptr withdraws the promise. Call it
// again whenever the rows may have changed (a new training on a table at
// the same address).
void nnenginerows(NNENGINE* e, VECTOR** inputs);

// Forward passes of n patterns (1 <= n <= nnengineblock(e)) at the
// tentative weights, as nnforward computes them. Returns their output rows:
// row i (output layer size doubles, row-major) belongs to inputs[i]; valid
// until the next call. The records keep sum and out of the last pattern.
const double* nnengineforward(NNENGINE* e, VECTOR** inputs, int n);

// Sets out of the output layer's neurons from a row, so that a row writer
// that reads the records writes that pattern.
void nnenginesetout(NET* net, const double* row);

// nnadapt's and nnupdate's loops (nn/adapt.h) in the vector rows of the
// kernel variant in use (engine/kernels.h), with the bits of nnadaptrowsref;
// the trainer installs them beside its pattern loop.
extern const NNADAPTROWS nnengineadaptrows;
