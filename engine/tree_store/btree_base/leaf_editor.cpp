#include "engine/tree_store/btree_base/leaf_editor.h"

#include <limits>
#include <optional>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/required.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

namespace {

constexpr const char* INSERT_ROOM_TEXT =
    "assertion failed: isize::try_from(accessor.total_length()).unwrap() + required_delta <=\n"
    "    isize::try_from(self.page.len()).unwrap()";
constexpr const char* REPLACE_ROOM_TEXT =
    "assertion failed: isize::try_from(accessor.total_length()).unwrap() + value_delta <=\n"
    "    isize::try_from(self.page.len()).unwrap()";

// The boundaries of one entry, and of the data around it, in the current page.
struct EntryBounds {
  uint64_t key_area_start;
  uint64_t key_start;
  uint64_t key_end;
  uint64_t value_start;
  uint64_t value_end;
  uint64_t total_length;
};

// Entry i's bounds; for i == num_pairs an empty entry at the end of both areas. Checked
// to be in layout order, so that every byte move derived from them stays inside the data.
EntryBounds bounds_of(const LeafView& view, size_t i, size_t count) {
  EntryBounds b;
  const size_t n = view.num_pairs();
  const uint64_t columns =
      (view.shape().keys_variable() ? 1 : 0) + (view.shape().values_variable() ? 1 : 0);
  b.key_area_start = 4 + 4 * uint64_t{n} * columns;
  // An insert's empty entry ends where it starts: its bounds are read once.
  b.key_start = b.key_area_start + view.key_bytes_between(0, i);
  b.key_end = count == 0 ? b.key_start : b.key_area_start + view.key_bytes_between(0, i + count);
  b.value_start = required(view.value_offset(i));
  b.value_end = count == 0 ? b.value_start : required(view.value_offset(i + count));
  b.total_length = view.total_length();
  check_range(b.key_start, b.key_end, b.value_start);
  check_range(b.key_end, b.value_start, b.total_length);
  check_range(b.value_start, b.value_end, b.total_length);
  return b;
}

uint64_t shifted(uint64_t offset, int64_t delta) {
  const int64_t result = static_cast<int64_t>(offset) + delta;
  VORN_CHECK(result >= 0 && static_cast<uint64_t>(result) <= std::numeric_limits<uint32_t>::max(),
             UNWRAP_TEXT);
  return static_cast<uint64_t>(result);
}

// Moves the `count` stored offsets from `first_slot` on by `delta`. The slots are checked
// against the page once; a first loop finds whether any result would leave 32 bits (a
// carry out of the addition, a borrow out of the subtraction), so a failed shift changes
// nothing, and a second one writes. Both are plain loops the compiler vectorises.
void shift_offsets(std::span<uint8_t> page, uint64_t first_slot, uint64_t count, int64_t delta) {
  if (count == 0) return;
  if (first_slot > page.size() || count > (page.size() - first_slot) / 4) internal_failure(NONE_UNWRAP_TEXT);
  const uint64_t magnitude = delta < 0 ? uint64_t{0} - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
  if (magnitude > std::numeric_limits<uint32_t>::max()) internal_failure(UNWRAP_TEXT);
  // Taken modulo 2^32, so that adding it subtracts for a negative delta.
  const auto step = static_cast<uint32_t>(delta);
  uint8_t* const slots = page.data() + first_slot;
  uint32_t out_of_range = 0;
  if (delta >= 0) {
    for (uint64_t j = 0; j < count; ++j) {
      const uint32_t offset = load_le<uint32_t>(slots + 4 * j);
      out_of_range |= static_cast<uint32_t>(static_cast<uint32_t>(offset + step) < offset);
    }
  } else {
    const auto borrow = static_cast<uint32_t>(magnitude);
    for (uint64_t j = 0; j < count; ++j) out_of_range |= static_cast<uint32_t>(load_le<uint32_t>(slots + 4 * j) < borrow);
  }
  if (out_of_range != 0) [[unlikely]]
    internal_failure(UNWRAP_TEXT);
  for (uint64_t j = 0; j < count; ++j) store_le<uint32_t>(slots + 4 * j, load_le<uint32_t>(slots + 4 * j) + step);
}

}  // namespace

LeafEditor::LeafEditor(std::span<uint8_t> page, const TreeShape& shape) : page_(page), shape_(shape) {
  VORN_CHECK_EQ(page_type_of(page), PAGE_TYPE_LEAF);
}

uint64_t LeafEditor::insert_pair(size_t i, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const LeafView view(page_, shape_);
  const size_t n = view.num_pairs();
  VORN_CHECK(n > 0, "assertion failed: num_pairs > 0");
  VORN_CHECK(i <= n, "assertion failed: i <= num_pairs");
  VORN_CHECK(n < MAX_PAGE_ENTRIES, UNWRAP_TEXT);
  if (shape_.fixed_key_width) VORN_CHECK_EQ(key.size(), size_t{*shape_.fixed_key_width});
  if (shape_.fixed_value_width) VORN_CHECK_EQ(value.size(), size_t{*shape_.fixed_value_width});

  const uint64_t kv = shape_.keys_variable() ? 1 : 0;
  const uint64_t vv = shape_.values_variable() ? 1 : 0;
  const uint64_t growth = 4 * kv + 4 * vv;
  const uint64_t kl = key.size();
  const uint64_t vl = value.size();
  const EntryBounds b = bounds_of(view, i, 0);
  VORN_CHECK(b.total_length + growth + kl + vl <= page_.size(), INSERT_ROOM_TEXT);
  VORN_CHECK(b.total_length + growth + kl + vl <= std::numeric_limits<uint32_t>::max(), UNWRAP_TEXT);

  // Every stored offset moves by the growth of everything in front of its target.
  if (kv) {
    shift_offsets(page_, 4, i, static_cast<int64_t>(growth));
    shift_offsets(page_, 4 + 4 * i, n - i, static_cast<int64_t>(growth + kl));
  }
  if (vv) {
    shift_offsets(page_, 4 + 4 * n * kv, i, static_cast<int64_t>(growth + kl));
    shift_offsets(page_, 4 + 4 * n * kv + 4 * i, n - i, static_cast<int64_t>(growth + kl + vl));
  }
  store_le<uint16_t>(page_.data() + 2, static_cast<uint16_t>(n + 1));

  // From the end of the data towards the header, so no byte is overwritten before it moved:
  // values from i on; the keys from i on with the values before i; the keys before i with
  // the value offsets from i on; the key offsets from i on with the value offsets before i.
  const uint64_t key_slot = 4 + 4 * i * kv;
  const uint64_t value_slot = 4 + 4 * n * kv + 4 * i * vv;
  move_bytes(page_, b.value_start, b.value_start + growth + kl + vl, b.total_length - b.value_start);
  copy_into(page_, b.value_start + growth + kl, value);
  move_bytes(page_, b.key_start, b.key_start + growth + kl, b.value_start - b.key_start);
  copy_into(page_, b.key_start + growth, key);
  move_bytes(page_, value_slot, value_slot + growth, b.key_start - value_slot);
  if (vv) write_offset(page_, value_slot + 4 * kv, b.value_start + growth + kl + vl);
  move_bytes(page_, key_slot, key_slot + 4 * kv, value_slot - key_slot);
  if (kv) write_offset(page_, key_slot, b.key_start + growth + kl);
  return b.value_start + growth + kl;
}

void LeafEditor::remove_pair(size_t i) {
  const LeafView view(page_, shape_);
  const size_t n = view.num_pairs();
  VORN_CHECK(i < n, "assertion failed: i < num_pairs");
  VORN_CHECK(n > 1, "assertion failed: num_pairs > 1");

  const uint64_t kv = shape_.keys_variable() ? 1 : 0;
  const uint64_t vv = shape_.values_variable() ? 1 : 0;
  const uint64_t growth = 4 * kv + 4 * vv;
  const EntryBounds b = bounds_of(view, i, 1);
  const uint64_t kl = b.key_end - b.key_start;
  const uint64_t vl = b.value_end - b.value_start;

  if (kv) {
    shift_offsets(page_, 4, i, -static_cast<int64_t>(growth));
    shift_offsets(page_, 4 + 4 * (i + 1), n - i - 1, -static_cast<int64_t>(growth + kl));
  }
  if (vv) {
    shift_offsets(page_, 4 + 4 * n * kv, i, -static_cast<int64_t>(growth + kl));
    shift_offsets(page_, 4 + 4 * n * kv + 4 * (i + 1), n - i - 1, -static_cast<int64_t>(growth + kl + vl));
  }
  store_le<uint16_t>(page_.data() + 2, static_cast<uint16_t>(n - 1));

  // From the header towards the end of the data, mirroring the insert.
  const uint64_t after_key_slot = 4 + 4 * (i + 1) * kv;
  const uint64_t value_slot = 4 + 4 * n * kv + 4 * i * vv;
  const uint64_t after_value_slot = value_slot + 4 * vv;
  move_bytes(page_, after_key_slot, after_key_slot - 4 * kv, value_slot - after_key_slot);
  move_bytes(page_, after_value_slot, after_value_slot - growth, b.key_start - after_value_slot);
  move_bytes(page_, b.key_end, b.key_end - growth - kl, b.value_start - b.key_end);
  move_bytes(page_, b.value_end, b.value_end - growth - kl - vl, b.total_length - b.value_end);
}

uint64_t LeafEditor::replace_value(size_t i, std::span<const uint8_t> value) {
  const LeafView view(page_, shape_);
  const size_t n = view.num_pairs();
  VORN_CHECK(i < n, "assertion failed: i < num_pairs");
  if (shape_.fixed_value_width) VORN_CHECK_EQ(value.size(), size_t{*shape_.fixed_value_width});

  const EntryBounds b = bounds_of(view, i, 1);
  const int64_t value_delta =
      static_cast<int64_t>(value.size()) - static_cast<int64_t>(b.value_end - b.value_start);
  VORN_CHECK(static_cast<int64_t>(b.total_length) + value_delta <= static_cast<int64_t>(page_.size()),
             REPLACE_ROOM_TEXT);
  VORN_CHECK(static_cast<int64_t>(b.total_length) + value_delta <=
                 static_cast<int64_t>(std::numeric_limits<uint32_t>::max()),
             UNWRAP_TEXT);

  if (shape_.values_variable()) {
    const uint64_t key_offsets = shape_.keys_variable() ? 4 * uint64_t{n} : 0;
    shift_offsets(page_, 4 + key_offsets + 4 * uint64_t{i}, n - i, value_delta);
  }
  move_bytes(page_, b.value_end, shifted(b.value_end, value_delta), b.total_length - b.value_end);
  copy_into(page_, b.value_start, value);
  return b.value_start;
}

void LeafEditor::shift_value_end(size_t i, int64_t delta) {
  if (shape_.fixed_value_width) return;
  const LeafView view(page_, shape_);
  VORN_CHECK(i < view.num_pairs(), "assertion failed: i < num_pairs");
  const uint64_t key_offsets = shape_.keys_variable() ? 4 * uint64_t{view.num_pairs()} : 0;
  shift_offsets(page_, 4 + key_offsets + 4 * uint64_t{i}, 1, delta);
}

}  // namespace vorn
