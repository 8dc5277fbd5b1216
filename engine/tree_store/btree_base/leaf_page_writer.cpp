#include "engine/tree_store/btree_base/leaf_page_writer.h"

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
  key_area_start_ = 4 + 4 * uint64_t{num_pairs} * columns;
  key_end_ = key_area_start_;
  value_end_ = key_area_start_ + provisioned_key_bytes;
}

void LeafPageWriter::append_pair(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  VORN_CHECK(pairs_written_ < num_pairs_, "assertion failed: self.pairs_written < self.num_pairs");
  if (fixed_key_width_) VORN_CHECK_EQ(key.size(), size_t{*fixed_key_width_});
  if (fixed_value_width_) VORN_CHECK_EQ(value.size(), size_t{*fixed_value_width_});
  const uint64_t p = pairs_written_;

  const uint64_t key_position = key_end_;
  key_end_ = key_position + key.size();
  VORN_CHECK(key_end_ - key_area_start_ <= provisioned_key_bytes_,
             "assertion failed: written_key_len <= self.provisioned_key_bytes");
  if (!fixed_key_width_) write_offset(page_, 4 + 4 * p, key_end_);
  copy_into(page_, key_position, key);

  const uint64_t value_position = value_end_;
  value_end_ = value_position + value.size();
  if (!fixed_value_width_) {
    const uint64_t key_offsets = fixed_key_width_ ? 0 : 4 * uint64_t{num_pairs_};
    write_offset(page_, 4 + key_offsets + 4 * p, value_end_);
  }
  copy_into(page_, value_position, value);
  ++pairs_written_;
}

size_t LeafPageWriter::finish() const {
  VORN_CHECK_EQ(pairs_written_, num_pairs_);
  VORN_CHECK_EQ(key_end_, key_area_start_ + provisioned_key_bytes_);
  return value_end_;
}

size_t write_leaf_page(std::span<uint8_t> page, const TreeShape& shape,
                       std::span<const LeafPair> pairs) {
  uint64_t key_bytes = 0;
  for (const LeafPair& pair : pairs) key_bytes += pair.key.size();
  LeafPageWriter writer(page, shape, pairs.size(), key_bytes);
  for (const LeafPair& pair : pairs) writer.append_pair(pair.key, pair.value);
  return writer.finish();
}

}  // namespace vorn
