/*
 * Fills one leaf page: the header, the offset slots, then keys and values as two areas that grow
 * side by side. write_leaf_page() first tries write_checked_leaf(), which works out every size
 * before it writes a byte, and turns to LeafPageWriter only when that gives nothing. The writer
 * needs its constructor, then append_pair() once per pair in page order, then finish(). Both paths
 * lay the pairs out at the same offsets.
 */
#include "engine/tree_store/btree_base/leaf_page_writer.h"

#include <cstring>
#include <limits>

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

LeafPageWriter::LeafPageWriter(std::span<uint8_t> page, const TreeShape& shape, size_t num_pairs,
                               uint64_t provisioned_key_bytes)
    : page_(page),
      fixed_key_width_(shape.fixed_key_width),
      fixed_value_width_(shape.fixed_value_width),
      num_pairs_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes) {
  VORN_CHECK(page.size() >= 4 && num_pairs <= MAX_PAGE_ENTRIES, UNWRAP_TEXT);
  page[0] = PAGE_TYPE_LEAF;
  store_le<uint16_t>(page.data() + 2, static_cast<uint16_t>(num_pairs));
  const uint64_t columns = (shape.keys_variable() ? 1 : 0) + (shape.values_variable() ? 1 : 0);
  // With 2 pairs and both widths variable there are two columns of slots, so the keys start at 4 +
  // 4 * 2 * 2 = 20; with both widths fixed they start at 4.
  key_area_start_ = 4 + 4 * uint64_t{num_pairs} * columns;
  key_end_ = key_area_start_;
  // The values start behind the room kept for all the keys, so both areas can be filled in one
  // pass: with keys from 20 and 3 provisioned bytes, value 0 goes to 23.
  value_end_ = key_area_start_ + provisioned_key_bytes;
}

void LeafPageWriter::append_pair(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  VORN_CHECK(pairs_written_ < num_pairs_, "assertion failed: self.pairs_written < self.num_pairs");
  if (fixed_key_width_) VORN_CHECK_EQ(key.size(), size_t{*fixed_key_width_});
  if (fixed_value_width_) VORN_CHECK_EQ(value.size(), size_t{*fixed_value_width_});
  const uint64_t p = pairs_written_;

  const uint64_t key_position = key_end_;
  key_end_ = key_position + key.size();
  // Checked before the copy, since a key past the provisioned bytes would run into the value area.
  VORN_CHECK(key_end_ - key_area_start_ <= provisioned_key_bytes_,
             "assertion failed: written_key_len <= self.provisioned_key_bytes");
  if (!fixed_key_width_) write_offset(page_, 4 + 4 * p, key_end_);
  copy_into(page_, key_position, key);

  const uint64_t value_position = value_end_;
  value_end_ = value_position + value.size();
  if (!fixed_value_width_) {
    // Value slots follow the key slots, if there are any: with 2 pairs and variable-width keys,
    // pair 1 has its value slot at 4 + 8 + 4 = 16.
    const uint64_t key_offsets = fixed_key_width_ ? 0 : 4 * uint64_t{num_pairs_};
    write_offset(page_, 4 + key_offsets + 4 * p, value_end_);
  }
  copy_into(page_, value_position, value);
  ++pairs_written_;
}

size_t LeafPageWriter::finish() const {
  VORN_CHECK_EQ(pairs_written_, num_pairs_);
  // Too few key bytes would leave a gap before value 0, which LeafView takes to start right where
  // the last key ends.
  VORN_CHECK_EQ(key_end_, key_area_start_ + provisioned_key_bytes_);
  return value_end_;
}

namespace {

// Writes the leaf directly when every check the writer would make passes up front: the
// widths match, the count fits and the data fits the page (and 32-bit offsets). Each
// write then lies inside the page by construction. None when a check fails.
std::optional<size_t> write_checked_leaf(std::span<uint8_t> page, const TreeShape& shape,
                                         std::span<const LeafPair> pairs) {
  const size_t n = pairs.size();
  if (page.size() < 4 || n > MAX_PAGE_ENTRIES) return std::nullopt;
  uint64_t key_bytes = 0;
  uint64_t value_bytes = 0;
  for (const LeafPair& pair : pairs) {
    if (shape.fixed_key_width && pair.key.size() != *shape.fixed_key_width) return std::nullopt;
    if (shape.fixed_value_width && pair.value.size() != *shape.fixed_value_width) return std::nullopt;
    key_bytes += pair.key.size();
    value_bytes += pair.value.size();
  }
  const bool keys_variable = shape.keys_variable();
  const bool values_variable = shape.values_variable();
  const uint64_t key_area_start = 4 + 4 * uint64_t{n} * ((keys_variable ? 1 : 0) + (values_variable ? 1 : 0));
  const uint64_t end = key_area_start + key_bytes + value_bytes;
  // Nothing has been written yet, so a page turned down here reaches the checked writer untouched.
  // No stored offset exceeds `end`, so this one test covers them all.
  if (end > page.size() || end > std::numeric_limits<uint32_t>::max()) return std::nullopt;

  uint8_t* const bytes = page.data();
  bytes[0] = PAGE_TYPE_LEAF;
  store_le<uint16_t>(bytes + 2, static_cast<uint16_t>(n));
  uint8_t* key_slot = bytes + 4;
  uint8_t* value_slot = bytes + 4 + (keys_variable ? 4 * uint64_t{n} : 0);
  uint64_t key_end = key_area_start;
  uint64_t value_end = key_area_start + key_bytes;
  for (const LeafPair& pair : pairs) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!pair.key.empty()) std::memcpy(bytes + key_end, pair.key.data(), pair.key.size());
    key_end += pair.key.size();
    if (keys_variable) {
      store_le<uint32_t>(key_slot, static_cast<uint32_t>(key_end));
      key_slot += 4;
    }
    if (!pair.value.empty()) std::memcpy(bytes + value_end, pair.value.data(), pair.value.size());
    value_end += pair.value.size();
    if (values_variable) {
      store_le<uint32_t>(value_slot, static_cast<uint32_t>(value_end));
      value_slot += 4;
    }
  }
  return static_cast<size_t>(value_end);
}

}  // namespace

size_t write_leaf_page(std::span<uint8_t> page, const TreeShape& shape,
                       std::span<const LeafPair> pairs) {
  // A rebuild writes whole leaves at every split and merge: the direct form, with the
  // checked writer left to report whatever does not fit.
  if (const std::optional<size_t> end = write_checked_leaf(page, shape, pairs)) return *end;
  uint64_t key_bytes = 0;
  for (const LeafPair& pair : pairs) key_bytes += pair.key.size();
  LeafPageWriter writer(page, shape, pairs.size(), key_bytes);
  for (const LeafPair& pair : pairs) writer.append_pair(pair.key, pair.value);
  return writer.finish();
}

}  // namespace vorn
