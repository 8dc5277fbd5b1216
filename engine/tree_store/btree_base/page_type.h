#pragma once

// The kind of a tree page, stored in its byte 0. No other value is ever written; a
// reader that finds one is looking at a damaged or foreign page.

#include <cstdint>
#include <span>

namespace vorn {

inline constexpr uint8_t PAGE_TYPE_LEAF = 1;
inline constexpr uint8_t PAGE_TYPE_BRANCH = 2;

// Leaves and branches count their entries in a u16.
inline constexpr size_t MAX_PAGE_ENTRIES = 65535;

// Byte 0 of `page`; an empty page is an internal failure.
uint8_t page_type_of(std::span<const uint8_t> page);

}  // namespace vorn
