// The engine's records, shared by its construction (engine.cpp) and its
// epoch (epoch.cpp). Private to engine/.
//
// Per layer, three products read packed operands (engine/kernels.h):
//   forward   S = beff + X . Weff^T   left: the layer's inputs by pattern,
//                                      right: its effective weights;
//   gradient  G += D^T . X             left: its deltas by unit,
//                                      right: its inputs, patterns as steps;
//   delta     ACC = D . Weff           left: its deltas by pattern,
//                                      right: its effective weights again,
//                                      the layer below's units as columns.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/engine.h"
#include "engine/kernels.h"
#include "engine/team.h"
#include "engine/teampace.h"

// A packed operand: panels of `lanes` rows, `stride` doubles apart.
struct PANELS {
  double* p = nullptr;
  int lanes = 0;
  ptrdiff_t stride = 0;
};

struct ELAYER {
  int n, k;
  LAYER* rec;
  double* beff;    // n: bias + dbias
  PANELS fwdw;     // forward right operand: (i, j) = effective weight i of unit j
  PANELS delw;     // layer >= 1: delta right operand: (m, j) = effective weight j of unit m
  PANELS fwdx;     // forward left operand: (p, i) = input i of pattern p
  PANELS gradx;    // gradient right operand: (p, i) = the same inputs
  PANELS fwdx2;    // layer 0 with more than one block: the same two for odd
  PANELS gradx2;   // blocks, gathered while the even one runs
  PANELS gradd;    // gradient left operand: (j, p) = delta of unit j, pattern p
  PANELS deld;     // layer >= 1: delta left operand: (p, j) = the same deltas
  double* weff;    // direct loops: n x k, weight + dweight
  double* out;     // output layer and direct loops: B x n, row-major (hidden
                   // layers keep theirs only in the next layer's operands)
  double* d;       // output layer and direct loops: B x n, deltas (direct:
                   // first the sums of the product above)
  double* bg;      // n: biasgrad sums
  double* lastsum; // n: sum, out and delta of the call's last pattern
  double* lastout;
  double* lastdelta;
};

struct NNENGINE {
  int count;    // patterns per epoch
  int threads;  // the largest team, and the shares the work is cut for
  int block;    // B, patterns per block
  bool direct;  // small networks: plain loops on row-major arrays, no packing
  const NNKERNEL* kr;
  int nl;       // layers
  ELAYER* lay;
  int k0;       // input size
  double* x0;   // direct loops: B x k0, the block's input patterns
  double* s;    // B x widest layer: a layer's sums, then the back-propagated ones
  double* sq;   // count: each pattern's squared error
  std::vector<void*> mem;
  size_t bytes;  // of all buffers
  TEAMSTATE team;
  bool adapt;    // the team's size follows the load (pace), else threads
  TEAMPACE pace;
  int cpus;      // processors the team may use (it spins only within them)
  int lastteam;  // threads of the last call
};

// The pattern loop of a call on count patterns (count <= e->count): forward
// passes, and with train the deltas, the gradient sums and each pattern's
// squared error, added to *total in pattern order.
void nnenginerun(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train,
                 double* total);
