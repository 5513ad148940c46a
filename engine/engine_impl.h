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

// Every buffer of a layer, listed once: ELAYER holds them, the plan of
// engine.cpp sizes them and the engine allocates and counts them from it.
// X(type, name): double* a flat array, PANELS a packed operand; a buffer the
// layer lacks stays null.
#define ELAYER_BUFFERS(X)                                                                   \
  X(double*, beff)      /* n: bias + dbias */                                               \
  X(PANELS, fwdw)       /* forward right operand: (i, j) = effective weight i of unit j */  \
  X(PANELS, delw)       /* layer >= 1: delta right operand: (m, j) = effective weight j   \
                           of unit m */                                                     \
  X(PANELS, fwdx)       /* forward left operand: (p, i) = input i of pattern p */           \
  X(PANELS, gradx)      /* gradient right operand: (p, i) = the same inputs */              \
  X(PANELS, fwdx2)      /* layer 0 with more than one block: the same two for odd */        \
  X(PANELS, gradx2)     /* blocks, gathered while the even one runs */                      \
  X(PANELS, gradd)      /* gradient left operand: (j, p) = delta of unit j, pattern p */    \
  X(PANELS, deld)       /* layer >= 1: delta left operand: (p, j) = the same deltas */      \
  X(double*, weff)      /* direct loops: n x k, weight + dweight */                         \
  X(double*, out)       /* output layer and direct loops: B x n, row-major (hidden layers \
                           keep theirs only in the next layer's operands) */                \
  X(double*, d)         /* output layer and direct loops: B x n, deltas (direct: first    \
                           the sums of the product above) */                                \
  X(double*, bg)        /* n: biasgrad sums */                                              \
  X(double*, lastsum)   /* n: sum, out and delta of the call's last pattern */              \
  X(double*, lastout)                                                                       \
  X(double*, lastdelta)

// The engine's own buffers beside its layers', listed the same way.
#define NNENGINE_BUFFERS(X)                                                                 \
  X(double*, x0)  /* direct loops: B x k0, the block's input patterns */                    \
  X(double*, s)   /* B x widest layer: a layer's sums, then the back-propagated ones */     \
  X(double*, sq)  /* count: each pattern's squared error */

#define ENGINE_FIELD(type, name) type name = {};

struct ELAYER {
  int n, k;
  LAYER* rec;
  ELAYER_BUFFERS(ENGINE_FIELD)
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
  NNENGINE_BUFFERS(ENGINE_FIELD)
  std::vector<void*> mem;  // every buffer allocated
  std::vector<long> layout;  // what decides their sizes (engine.cpp), empty
                             // unless all of them were had
  size_t bytes;  // of all buffers
  TEAMSTATE team;
  bool adapt;    // the team's size follows the load (pace), else threads
  TEAMPACE pace;
  int cpus;      // processors the team may use (it spins only within them)
  double join;   // the least work a thread takes part in a phase for
  int lastteam;  // threads of the last call
  VECTOR** rows;   // the rows the caller has promised constant (nnenginerows), or null
  bool gathered;   // layer 0's operands hold every block of rows
};

// The pattern loop of a call on count patterns (count <= e->count): forward
// passes, and with train the deltas, the gradient sums and each pattern's
// squared error, added to *total in pattern order. Gathers the inputs into
// layer 0's operands unless they hold these rows already (e->gathered).
void nnenginerun(NNENGINE* e, VECTOR** inputs, VECTOR** targets, int count, bool train,
                 double* total);
