#pragma once

// The binary search that leaf and branch pages share over their sorted keys. It probes
// the keys in the usual halving order and stops at the first equal key; the halving
// itself is left to conditional moves rather than branches, since which half a key lies
// in is a coin toss the processor would lose at every step. Under bytewise order each
// probe first compares the keys' leading eight bytes as one number and reads the key
// bytes one by one only when those are equal.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/tree_store/btree_base/tree_shape.h"

namespace vorn {

// The outcome of a search: found at `index`, or not found with `index` the position the
// key would be inserted at.
struct KeySearch {
  bool found = false;
  size_t index = 0;
  friend bool operator==(const KeySearch&, const KeySearch&) = default;
};

// The first eight bytes of `key` as a big-endian number, zero bytes standing in for the
// missing ones of a shorter key. Where two keys' prefixes differ, their bytewise order is
// the order of these numbers: a zero byte is the lowest, so a key that ends first also
// sorts first.
inline uint64_t key_prefix(std::span<const uint8_t> key) {
  uint64_t word = 0;
  if (key.size() >= 8) [[likely]] {
    std::memcpy(&word, key.data(), 8);
  } else {
    for (size_t i = 0; i < key.size(); ++i) word |= uint64_t{key[i]} << (8 * i);
  }
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

namespace detail {

// 1, 0 or -1 as `key` sorts after, with or before the probed key.
inline int sign_of(std::strong_ordering order) { return order > 0 ? 1 : (order < 0 ? -1 : 0); }

// Forced inline, as search_keys below: out of line, every probe read the page's layout
// and the wanted key back through the callers' closures.
template <class KeyAt, class Sign>
[[gnu::always_inline]] inline KeySearch halving_search(size_t count, const KeyAt& key_at, const Sign& sign) {
  size_t lo = 0;
  size_t hi = count;
  while (lo < hi) {
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const int order = sign(key_at(mid));
    if (order == 0) [[unlikely]] return KeySearch{true, mid};
    // Conditional moves, so that no branch is guessed.
    const bool after = order > 0;
    lo = after ? mid + 1 : lo;
    hi = after ? hi : mid;
  }
  return KeySearch{false, lo};
}

}  // namespace detail

// Searches keys [0, count), key i being key_at(i), in `shape`'s order, which must be set.
// key_at does the bounds checks of the page it reads.
template <class KeyAt>
[[gnu::always_inline]] inline KeySearch search_keys(size_t count, std::span<const uint8_t> key,
                                                    const TreeShape& shape, const KeyAt& key_at) {
  if (shape.bytewise) {
    const uint64_t wanted = key_prefix(key);
    return detail::halving_search(count, key_at, [&](std::span<const uint8_t> probe) {
      const uint64_t prefix = key_prefix(probe);
      if (wanted != prefix) [[likely]] return wanted > prefix ? 1 : -1;
      return detail::sign_of(compare_bytewise(key, probe));
    });
  }
  return detail::halving_search(count, key_at, [&](std::span<const uint8_t> probe) {
    return detail::sign_of(shape.compare(key, probe));
  });
}

}  // namespace vorn
