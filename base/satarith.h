// Saturating byte counts: a sum or product beyond UINT64_MAX stays there, so
// that no size formed from 16-bit counts can wrap round to a small number.
#pragma once

#include <cstdint>

constexpr uint64_t NNSAT = UINT64_MAX;

inline uint64_t nnsatadd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? NNSAT : r;
}

inline uint64_t nnsatmul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? NNSAT : r;
}
