#include "engine/tree_store/btree_base/branch_view.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"

namespace vorn {

BranchView::BranchView(std::span<const uint8_t> page, const TreeShape& shape)
    : page_(page), shape_(shape) {
  check_range(0, 4, page.size());
  num_keys_ = load_le<uint16_t>(page.data() + 2);
}

uint64_t BranchView::keys_start() const {
  return key_offsets_start() + (shape_.keys_variable() ? 4 * uint64_t{num_keys_} : 0);
}

std::optional<PageNumber> BranchView::child_at(size_t i) const {
  if (i > num_keys_) return std::nullopt;
  const uint64_t slot = 24 + 16 * uint64_t{num_keys_} + 8 * uint64_t{i};
  return PageNumber::from_packed(load_le<uint64_t>(page_, slot));
}

Checksum BranchView::child_checksum(size_t i) const {
  VORN_CHECK(i <= num_keys_, "assertion failed: i <= num_keys");
  const uint64_t slot = HEADER_SIZE + 16 * uint64_t{i};
  return Checksum::from_le_bytes(page_slice(page_, slot, slot + 16));
}

std::optional<std::span<const uint8_t>> BranchView::key_at(size_t i) const {
  if (i >= num_keys_) return std::nullopt;
  if (shape_.fixed_key_width) {
    const uint64_t width = *shape_.fixed_key_width;
    return page_slice(page_, keys_start() + i * width, keys_start() + (i + 1) * width);
  }
  uint64_t start = keys_start();
  if (i > 0) {
    const std::optional<uint64_t> previous_end = read_offset(page_, key_offsets_start() + 4 * (i - 1));
    if (!previous_end) return std::nullopt;
    start = *previous_end;
  }
  const std::optional<uint64_t> end = read_offset(page_, key_offsets_start() + 4 * uint64_t{i});
  if (!end) return std::nullopt;
  return page_slice(page_, start, *end);
}

ChildSearch BranchView::find_child(std::span<const uint8_t> key) const {
  VORN_CHECK(shape_.compare != nullptr, "assertion failed: shape.compare.is_some()");
  size_t lo = 0;
  size_t hi = num_keys_;
  while (lo < hi) {
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const std::optional<std::span<const uint8_t>> separator = key_at(mid);
    VORN_CHECK(separator.has_value(), NONE_UNWRAP_TEXT);
    const std::strong_ordering order = shape_.order(key, *separator);
    if (order > 0) {
      lo = mid + 1;
    } else if (order < 0) {
      hi = mid;
    } else {
      lo = mid;
      break;
    }
  }
  const std::optional<PageNumber> child = child_at(lo);
  VORN_CHECK(child.has_value(), NONE_UNWRAP_TEXT);
  return ChildSearch{lo, *child};
}

}  // namespace vorn
