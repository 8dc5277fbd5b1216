#pragma once

// One entry returned by a range scan: a shared reference to its leaf and where its key
// and value lie in it. Holding it keeps the leaf's bytes alive after the scan moved on.

#include <cstdint>
#include <span>

#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/value_guard.h"
#include "engine/tree_store/page_store/page_ref.h"

namespace vorn {

struct RangeEntry {
  PageRef page;
  PageRange key;
  PageRange value;

  // The spans were checked against the page when the entry was made.
  std::span<const uint8_t> key_bytes() const { return page.memory().subspan(key.start, key.length()); }
  std::span<const uint8_t> value_bytes() const { return page.memory().subspan(value.start, value.length()); }
  // Guards sharing the leaf, without a drop action.
  ValueGuard key_guard() const { return ValueGuard::cached(page, key.start, key.length()); }
  ValueGuard value_guard() const { return ValueGuard::cached(page, value.start, value.length()); }
};

}  // namespace vorn
