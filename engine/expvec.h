// Vectorised correctly rounded exponential and sigmoid rows, for the training
// engine's epilogue. Every variant gives the bits of the scalar functions in
// nn/exp.h (which are defined by correct rounding alone), so the engine may
// pick any variant the processor supports.
//
// Legend: n = elements of the row; lanes = 4 (AVX2) or 8 (AVX-512).
//
// Variants, each in its own file compiled for its instruction set:
//   portable  the scalar loops below, the reference the tests hold the others to;
//   avx2      engine/expvec_avx2.cpp (-mavx2 -mfma);
//   avx512    engine/expvec_avx512.cpp (-mavx512f -mavx512dq -mavx2 -mfma).
// The vector variants run the fast path of nn/exp.cpp on whole lanes (same
// reduction, tables, polynomial and rounding test, with FMA) and send each
// lane whose rounding test refuses, or that lies outside the domain or is
// NaN, to nnexpround.
//
// The functions in this header are static inline: a copy compiled inside an
// AVX file is private to it and can never be picked by the linker for a
// caller on a processor without AVX.
#pragma once

#include <cfloat>

#include "nn/exp.h"

// r[i] = nnexpround(a[i]) for 0 <= i < n, bit for bit (in the domain of
// nnexpround; outside it, what nnexpround gives). r may equal a.
void nnexpvecavx2(const double* a, double* r, int n);
void nnexpvecavx512(const double* a, double* r, int n);

// Sigmoid row: for 0 <= i < n, with x = s[i] * -1.0,
//   E = DBL_MAX          if x >= NNEXP_HIGH (the overflow rule),
//   E = 0.0              if x <= NNEXP_LOW,
//   E = nnexpround(x)    otherwise (NaN stays NaN),
//   o[i] = 1.0 / (E + 1.0).
// Returns the number of i that hit the overflow rule; the caller writes one
// overflow line for each. o may equal s.
int nnsigmoidrowavx2(const double* s, double* o, int n);
int nnsigmoidrowavx512(const double* s, double* o, int n);

// The reference loops.
static inline void nnexpvecref(const double* a, double* r, int n) {
  for (int i = 0; i < n; ++i) r[i] = nnexpround(a[i]);
}

static inline int nnsigmoidrowref(const double* s, double* o, int n) {
  int overflows = 0;
  for (int i = 0; i < n; ++i) {
    double x = s[i] * -1.0;
    double e;
    if (x >= NNEXP_HIGH) {
      e = DBL_MAX;
      ++overflows;
    } else if (x <= NNEXP_LOW) {
      e = 0.0;
    } else {
      e = nnexpround(x);
    }
    o[i] = 1.0 / (e + 1.0);
  }
  return overflows;
}

// One variant: its name, whether this processor can run it, its functions.
struct NNEXPVEC {
  const char* name;  // "portable", "avx2", "avx512"
  bool (*supported)();
  void (*exp)(const double* a, double* r, int n);
  int (*sigmoidrow)(const double* s, double* o, int n);
};

static inline bool nnexpvecalways() { return true; }

#if defined(__x86_64__)
static inline bool nnexpvechasavx2() {
  __builtin_cpu_init();  // in case this runs before the library's own initialiser
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
static inline bool nnexpvechasavx512() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         nnexpvechasavx2();
}
#endif

// Every variant built for this target, slowest first; *count gets how many.
static inline const NNEXPVEC* nnexpvecvariants(int* count) {
  static const NNEXPVEC variants[] = {
      {"portable", &nnexpvecalways, &nnexpvecref, &nnsigmoidrowref},
#if defined(__x86_64__)
      {"avx2", &nnexpvechasavx2, &nnexpvecavx2, &nnsigmoidrowavx2},
      {"avx512", &nnexpvechasavx512, &nnexpvecavx512, &nnsigmoidrowavx512},
#endif
  };
  *count = static_cast<int>(sizeof variants / sizeof variants[0]);
  return variants;
}

// The fastest variant this processor supports (checked once per caller file).
static inline const NNEXPVEC& nnexpvecbest() {
  static const NNEXPVEC* best = [] {
    int count;
    const NNEXPVEC* v = nnexpvecvariants(&count);
    const NNEXPVEC* b = &v[0];
    for (int i = 0; i < count; ++i)
      if (v[i].supported()) b = &v[i];
    return b;
  }();
  return *best;
}
