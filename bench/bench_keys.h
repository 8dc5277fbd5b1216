#pragma once

// The keys and byte views the engine benchmarks share: 8-byte big-endian keys, so that
// bytewise order is numeric order, as the peers store them too.

#include <cstdint>
#include <span>
#include <string>

namespace vorn::bench {

inline std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string key_of(uint64_t n) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(n >> (56 - 8 * i));
  return key;
}

}  // namespace vorn::bench
