#pragma once

// The address of a page: a region, an index counted in units of the page's own size,
// and an order k (the page spans page_size << k bytes). Stored as one little-endian u64:
// index in bits 0-19, region in bits 20-39, order in bits 59-63.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vorn {

inline constexpr uint8_t MAX_PAGE_ORDER = 20;

struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region, uint32_t page_index, uint8_t page_order)
      : region(region), page_index(page_index), page_order(page_order) {}

  uint64_t to_packed() const {
    return (uint64_t{page_index} & FIELD_MASK) | ((uint64_t{region} & FIELD_MASK) << 20) |
           (uint64_t{page_order} << 59);
  }
  // Reading masks the index by the order, so an order-k page keeps only the low 20 - k
  // bits of its index. A damaged word may carry an order above MAX_PAGE_ORDER: every
  // consumer that turns a page number into bytes must refuse that first
  // (`has_valid_order`).
  static PageNumber from_packed(uint64_t packed) {
    const auto order = static_cast<uint8_t>(packed >> 59);
    const auto region = static_cast<uint32_t>((packed >> 20) & FIELD_MASK);
    // An order above 20 would shift the mask away entirely; the page is refused later.
    const uint64_t index_mask = order <= 20 ? (FIELD_MASK >> order) : 0;
    return PageNumber(region, static_cast<uint32_t>(packed & index_mask), order);
  }

  bool has_valid_order() const { return page_order <= MAX_PAGE_ORDER; }

  // "r{region}.{index}/{order}", the form every message that names a page uses.
  std::string debug_string() const;

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;

 private:
  static constexpr uint64_t FIELD_MASK = 0xFFFFF;
};

// The page sets' multiply-rotate hash of the packed word.
struct PageNumberHash {
  size_t operator()(const PageNumber& page) const {
    return static_cast<size_t>(std::rotl(page.to_packed() * 0xF1357AEA2E62A9C5ull, 26));
  }
};

}  // namespace vorn
