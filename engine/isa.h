// The instruction sets this processor runs, tested in one place: the
// kernels' choice of variant (engine/kernels.h) and the exponential rows'
// variants (engine/expvec.h) both ask here, so they agree on what may run.
// Private to engine/ (its tests and benchmarks ask too).
#pragma once

// The instruction sets the engine's variants are built for, narrowest
// first; each vector file is compiled with its set's flags
// (engine/CMakeLists.txt):
//   NNISA_PORTABLE  the baseline of the target;
//   NNISA_AVX2      x86-64 with AVX2 and FMA (-mavx2 -mfma);
//   NNISA_AVX512    x86-64 with AVX-512 F and DQ, AVX2 and FMA
//                   (-mavx512f -mavx512dq -mavx2 -mfma).
enum NNISA : int { NNISA_PORTABLE = 0, NNISA_AVX2 = 1, NNISA_AVX512 = 2 };

// Whether this processor runs code built for isa: the portable set always,
// the vector sets on x86-64 processors that have all of their instructions.
// Safe before the program's static initialisers have run.
bool nnisaruns(NNISA isa);
