// The wall clock in whole seconds, as the programs read it: 32-bit signed
// counts, and differences taken with wrap-around rather than overflow.
//
// Part of base/, whose operations carry the prefix "base" (the network
// library's carry "nn").
#pragma once

#include <cstdint>
#include <ctime>

inline int32_t baseclock() { return static_cast<int32_t>(std::time(nullptr)); }

// now - start in 32-bit signed arithmetic, wrapping rather than overflowing.
inline int32_t baseelapsed(int32_t now, int32_t start) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
}
