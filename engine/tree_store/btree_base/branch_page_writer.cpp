#include "engine/tree_store/btree_base/branch_page_writer.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

BranchPageWriter::BranchPageWriter(std::span<uint8_t> page, const TreeShape& shape,
                                   size_t num_keys, const BranchChild& first_child)
    : page_(page), fixed_key_width_(shape.fixed_key_width), num_keys_(num_keys) {
  VORN_CHECK(num_keys > 0, "assertion failed: num_keys > 0");
  VORN_CHECK(page.size() >= 4 && num_keys <= MAX_PAGE_ENTRIES, UNWRAP_TEXT);
  page[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(page.data() + 2, static_cast<uint16_t>(num_keys));
  key_end_ = 32 + 24 * uint64_t{num_keys} + (fixed_key_width_ ? 0 : 4 * uint64_t{num_keys});
  write_child(0, first_child);
}

void BranchPageWriter::write_child(size_t i, const BranchChild& child) {
  const uint64_t checksum_slot = 8 + 16 * uint64_t{i};
  child.checksum.to_le_bytes(page_slice(page_, checksum_slot, checksum_slot + 16));
  store_le<uint64_t>(page_, 24 + 16 * uint64_t{num_keys_} + 8 * uint64_t{i}, child.page.to_packed());
}

void BranchPageWriter::write_key(std::span<const uint8_t> key, const BranchChild& child, size_t n) {
  VORN_CHECK(n < num_keys_, "assertion failed: n < self.num_keys");
  VORN_CHECK_EQ(n, keys_written_);
  if (fixed_key_width_) VORN_CHECK_EQ(key.size(), size_t{*fixed_key_width_});
  write_child(n + 1, child);
  const uint64_t position = key_end_;
  key_end_ = position + key.size();
  if (!fixed_key_width_) write_offset(page_, 32 + 24 * uint64_t{num_keys_} + 4 * uint64_t{n}, key_end_);
  copy_into(page_, position, key);
  ++keys_written_;
}

size_t BranchPageWriter::finish() const {
  VORN_CHECK_EQ(keys_written_, num_keys_);
  return key_end_;
}

size_t write_branch_page(std::span<uint8_t> page, const TreeShape& shape,
                         std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys) {
  VORN_CHECK_EQ(children.size(), keys.size() + 1);
  BranchPageWriter writer(page, shape, keys.size(), children[0]);
  for (size_t j = 0; j < keys.size(); ++j) writer.write_key(keys[j], children[j + 1], j);
  return writer.finish();
}

}  // namespace vorn
