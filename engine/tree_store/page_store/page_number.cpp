#include "engine/tree_store/page_store/page_number.h"

#include <bit>

namespace vorn {

namespace {
constexpr uint64_t FIELD_MASK = 0xFFFFF;
}

uint64_t PageNumber::to_packed() const {
  return (uint64_t{page_index} & FIELD_MASK) | ((uint64_t{region} & FIELD_MASK) << 20) |
         (uint64_t{page_order} << 59);
}

PageNumber PageNumber::from_packed(uint64_t packed) {
  const auto order = static_cast<uint8_t>(packed >> 59);
  const auto region = static_cast<uint32_t>((packed >> 20) & FIELD_MASK);
  // An order above 20 would shift the mask away entirely; the page is refused later.
  const uint64_t index_mask = order <= 20 ? (FIELD_MASK >> order) : 0;
  return PageNumber(region, static_cast<uint32_t>(packed & index_mask), order);
}

std::string PageNumber::debug_string() const {
  return "r" + std::to_string(region) + "." + std::to_string(page_index) + "/" +
         std::to_string(page_order);
}

size_t PageNumberHash::operator()(const PageNumber& page) const {
  const uint64_t word = page.to_packed();
  return static_cast<size_t>(std::rotl(word * 0xF1357AEA2E62A9C5ull, 26));
}

}  // namespace vorn
