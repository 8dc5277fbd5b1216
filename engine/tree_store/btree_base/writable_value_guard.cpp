/*
 * Checks the value's range against the leaf once, at construction, so both accessors can slice the
 * page without checking again.
 */
#include "engine/tree_store/btree_base/writable_value_guard.h"

#include "engine/base/internal_failure.h"

namespace vorn {

WritableValueGuard::WritableValueGuard(WritablePage leaf_page, uint64_t offset, uint64_t byte_len)
    : leaf_page_(std::move(leaf_page)), offset_(offset), byte_len_(byte_len) {
  const uint64_t length = leaf_page_.length();
  // Once offset <= length holds, length - offset cannot wrap, whereas offset + byte_len could.
  VORN_CHECK(offset <= length && byte_len <= length - offset, "range end index out of range for slice");
}

std::span<const uint8_t> WritableValueGuard::bytes() const {
  if (!leaf_page_.holds_page()) return {};
  return leaf_page_.memory().subspan(offset_, byte_len_);
}

std::span<uint8_t> WritableValueGuard::bytes_mut() {
  if (!leaf_page_.holds_page()) return {};
  return leaf_page_.memory_mut().subspan(offset_, byte_len_);
}

}  // namespace vorn
