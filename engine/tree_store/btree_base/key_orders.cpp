#include "engine/tree_store/btree_base/key_orders.h"

#include <cstring>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/utf8.h"

namespace vorn {

std::strong_ordering compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares as unsigned char, which is the order we want; an empty span may
  // carry a null pointer, which memcmp must not see.
  if (common != 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_str_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  VORN_CHECK(is_valid_utf8(a), UNWRAP_TEXT);
  VORN_CHECK(is_valid_utf8(b), UNWRAP_TEXT);
  return compare_bytes(a, b);
}

std::strong_ordering compare_savepoint_ids(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  VORN_CHECK(a.size() == sizeof(uint64_t) && b.size() == sizeof(uint64_t), UNWRAP_TEXT);
  return load_le<uint64_t>(a.data()) <=> load_le<uint64_t>(b.data());
}

std::strong_ordering compare_unit_keys(std::span<const uint8_t>, std::span<const uint8_t>) {
  return std::strong_ordering::equal;
}

}  // namespace vorn
