#pragma once

// The BSON bytes of a document holding `levels` documents one within the other, each the
// only field "a" of the one around it ({"a": {"a": {}}} for 2). Made by hand, since no
// encoder of ours writes one deeper than its bound: for the decoder's side of it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/little_endian.h"

namespace vorn::test_support {

inline std::vector<uint8_t> nested_bson(size_t levels) {
  std::vector<uint8_t> bytes;
  // Where each document's length field lies, the top level's first.
  std::vector<size_t> starts;
  for (size_t i = 0; i <= levels; ++i) {
    if (i > 0) bytes.insert(bytes.end(), {0x03, 'a', 0x00});
    starts.push_back(bytes.size());
    bytes.insert(bytes.end(), {0, 0, 0, 0});
  }
  for (size_t i = levels + 1; i-- > 0;) {
    bytes.push_back(0);
    store_le<uint32_t>(bytes.data() + starts[i], static_cast<uint32_t>(bytes.size() - starts[i]));
  }
  return bytes;
}

}  // namespace vorn::test_support
