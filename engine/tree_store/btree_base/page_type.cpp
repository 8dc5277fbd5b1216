/*
 * Reads the type byte after ruling out an empty span, where indexing would be undefined.
 */
#include "engine/tree_store/btree_base/page_type.h"

#include "engine/base/internal_failure.h"

namespace vorn {

uint8_t page_type_of(std::span<const uint8_t> page) {
  VORN_CHECK(!page.empty(), "index out of bounds: the len is 0 but the index is 0");
  return page[0];
}

}  // namespace vorn
