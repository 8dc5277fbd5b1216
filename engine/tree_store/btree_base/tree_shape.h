#pragma once

// What one kind of tree is: its key order and the fixed widths of its keys and values.
// Every page view, writer and editor takes one; the page code itself is the same for
// every kind of tree.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn {

// The order of a tree's keys over their stored byte forms.
using KeyOrder = std::strong_ordering (*)(std::span<const uint8_t>, std::span<const uint8_t>);

struct TreeShape {
  // May be null for code that reads pages but never searches them (checksums, nested
  // tree references); a search over such a shape is an internal failure.
  KeyOrder compare = nullptr;
  // Empty for a variable-width column. Widths are 32-bit, as table records store them,
  // so that every position computed from them fits in 64 bits.
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;

  // Variable-width columns carry one u32 end offset per entry.
  bool keys_variable() const { return !fixed_key_width.has_value(); }
  bool values_variable() const { return !fixed_value_width.has_value(); }
};

}  // namespace vorn
