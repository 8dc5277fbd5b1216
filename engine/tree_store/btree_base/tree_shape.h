#pragma once

// What one kind of tree is: its key order and the fixed widths of its keys and values.
// Every page view, writer and editor takes one; the page code itself is the same for
// every kind of tree.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn {

// The order of a tree's keys over their stored byte forms.
using KeyOrder = std::strong_ordering (*)(std::span<const uint8_t>, std::span<const uint8_t>);

// Unsigned bytewise order, shorter first on a common prefix: memcmp's order, compared
// eight bytes at a time so that a search does not leave the loop for a library call.
inline std::strong_ordering compare_bytewise(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  size_t i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t u;
    uint64_t v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) {
      if constexpr (std::endian::native == std::endian::little) {
        u = __builtin_bswap64(u);
        v = __builtin_bswap64(v);
      }
      return u < v ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  for (; i < common; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

struct TreeShape {
  // May be null for code that reads pages but never searches them (checksums, nested
  // tree references); a search over such a shape is an internal failure.
  KeyOrder compare = nullptr;
  // Empty for a variable-width column. Widths are 32-bit, as table records store them,
  // so that every position computed from them fits in 64 bits.
  std::optional<uint32_t> fixed_key_width;
  std::optional<uint32_t> fixed_value_width;
  // Set when `compare` is plain bytewise order: searches then compare inline.
  bool bytewise = false;

  // Variable-width columns carry one u32 end offset per entry.
  bool keys_variable() const { return !fixed_key_width.has_value(); }
  bool values_variable() const { return !fixed_value_width.has_value(); }

  // The key order; `compare` must be set (checked once per search by the caller).
  std::strong_ordering order(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
    if (bytewise) return compare_bytewise(a, b);
    return compare(a, b);
  }
};

}  // namespace vorn
