/*
 * Finds the bytes of one separator key in a branch page, by multiplication for fixed-width keys
 * and through the stored end offsets for variable-width ones.
 */
#include "engine/tree_store/btree_base/branch_view.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"

namespace vorn {

std::optional<std::span<const uint8_t>> BranchView::key_at_checked(size_t i) const {
  if (shape_.fixed_key_width) {
    const uint64_t width = *shape_.fixed_key_width;
    return page_slice(page_, keys_start() + i * width, keys_start() + (i + 1) * width);
  }
  uint64_t start = keys_start();
  // Only key ends are stored, so key i starts where key i - 1 ended, and key 0 at the start of the
  // key area.
  if (i > 0) {
    const std::optional<uint64_t> previous_end = read_offset(page_, key_offsets_start() + 4 * (i - 1));
    if (!previous_end) return std::nullopt;
    start = *previous_end;
  }
  const std::optional<uint64_t> end = read_offset(page_, key_offsets_start() + 4 * uint64_t{i});
  if (!end) return std::nullopt;
  return page_slice(page_, start, *end);
}

}  // namespace vorn
