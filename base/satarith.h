// Saturating byte counts: a sum or product beyond UINT64_MAX stays there, so
// that no size formed from 16-bit counts can wrap round to a small number.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstdint>

constexpr uint64_t BASE_SAT = UINT64_MAX;

inline uint64_t basesatadd(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? BASE_SAT : r;
}

inline uint64_t basesatmul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? BASE_SAT : r;
}
