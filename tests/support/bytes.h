// Test data that does not compress and never repeats within a package.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// n deterministic bytes from a xorshift generator seeded with seed.
inline std::string makeBytes(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 32);
  }
  return out;
}

}  // namespace testsupport
