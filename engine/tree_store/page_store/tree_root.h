#pragma once

// The 32-byte reference to a B-tree: the root page, the root page's checksum and the
// number of entries. The same bytes sit in commit slots, table records and multimap
// values.

#include <array>
#include <cstdint>
#include <span>

#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

struct TreeRoot {
  static constexpr size_t SERIALIZED_SIZE = 32;

  PageNumber root;
  Checksum checksum;
  uint64_t length = 0;

  // Reads the first 32 bytes of `bytes`, which must hold them.
  static TreeRoot from_bytes(std::span<const uint8_t> bytes);
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  void write_to(std::span<uint8_t> out) const;

  friend bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

}  // namespace vorn
