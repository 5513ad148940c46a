// The instruction sets this processor runs: the one test behind every choice
// of code path at run time (the exponential's fast path in nn/exp.h, the
// engine's kernel variants in engine/kernels.h), so that they all agree on
// what may run.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

// The instruction sets code is built for, narrowest first; each set
// includes the ones before it:
//   BASEISA_PORTABLE  the baseline of the target;
//   BASEISA_FMA       fused multiply-add in hardware (x86-64 FMA, -mfma;
//                     part of the target on aarch64);
//   BASEISA_AVX2      x86-64 with AVX2 and FMA (-mavx2 -mfma);
//   BASEISA_AVX512    x86-64 with AVX-512 F and DQ, AVX2 and FMA
//                     (-mavx512f -mavx512dq -mavx2 -mfma).
enum BASEISA : int { BASEISA_PORTABLE = 0, BASEISA_FMA = 1, BASEISA_AVX2 = 2, BASEISA_AVX512 = 3 };

// Whether this processor runs code built for isa. The processor is asked
// once; safe before the program's static initialisers have run, and from
// any thread.
bool baseisaruns(BASEISA isa);
