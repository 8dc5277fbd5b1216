/*
 * Formats a page address as readable text.
 */
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

// `std::to_string` promotes the `uint8_t` order to int, giving digits: "r2.5/3".
std::string PageNumber::debug_string() const {
  return "r" + std::to_string(region) + "." + std::to_string(page_index) + "/" +
         std::to_string(page_order);
}

}  // namespace vorn
