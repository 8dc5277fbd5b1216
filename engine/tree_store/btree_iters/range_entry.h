#pragma once

// The two forms of an entry a range scan returns. The owning one holds a shared
// reference to its leaf and keeps the leaf's bytes alive after the scan moved on; the
// borrowed one costs no reference and is valid only until its range steps again.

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

// An entry's key and value inside the leaf under the cursor that returned it. They stay
// valid until the next step of that range, from either end, or until the range goes: a
// caller that decodes each entry at once takes this form, one that keeps entries takes
// RangeEntry.
struct BorrowedEntry {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
};

}  // namespace vorn
