#pragma once

// Bytes from a hex text such as "03 00 1A", for stating stored forms in tests.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn::test_support {

inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned byte = 0;
  int consumed = 0;
  const char* p = text.c_str();
  while (std::sscanf(p, " %2x%n", &byte, &consumed) == 1) {
    out.push_back(static_cast<uint8_t>(byte));
    p += consumed;
  }
  return out;
}

}  // namespace vorn::test_support
