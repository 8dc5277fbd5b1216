#include "engine/tree_store/btree_base/branch_page_writer.h"

#include <cstring>
#include <limits>
#include <optional>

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

namespace {

// Writes the branch directly when every check the writer would make passes up front, as
// the leaf writer does; none when one fails.
std::optional<size_t> write_checked_branch(std::span<uint8_t> page, const TreeShape& shape,
                                           std::span<const BranchChild> children,
                                           std::span<const std::span<const uint8_t>> keys) {
  const size_t n = keys.size();
  if (n == 0 || n > MAX_PAGE_ENTRIES || children.size() != n + 1) return std::nullopt;
  uint64_t key_bytes = 0;
  for (const std::span<const uint8_t> key : keys) {
    if (shape.fixed_key_width && key.size() != *shape.fixed_key_width) return std::nullopt;
    key_bytes += key.size();
  }
  const bool keys_variable = shape.keys_variable();
  const uint64_t keys_start = 32 + 24 * uint64_t{n} + (keys_variable ? 4 * uint64_t{n} : 0);
  const uint64_t end = keys_start + key_bytes;
  if (end > page.size() || end > std::numeric_limits<uint32_t>::max()) return std::nullopt;

  uint8_t* const bytes = page.data();
  bytes[0] = PAGE_TYPE_BRANCH;
  store_le<uint16_t>(bytes + 2, static_cast<uint16_t>(n));
  uint8_t* checksum_slot = bytes + 8;
  uint8_t* page_slot = bytes + 24 + 16 * uint64_t{n};
  for (const BranchChild& child : children) {
    store_le<uint64_t>(checksum_slot, child.checksum.low);
    store_le<uint64_t>(checksum_slot + 8, child.checksum.high);
    store_le<uint64_t>(page_slot, child.page.to_packed());
    checksum_slot += 16;
    page_slot += 8;
  }
  uint8_t* offset_slot = bytes + 32 + 24 * uint64_t{n};
  uint64_t key_end = keys_start;
  for (const std::span<const uint8_t> key : keys) {
    if (!key.empty()) std::memcpy(bytes + key_end, key.data(), key.size());
    key_end += key.size();
    if (keys_variable) {
      store_le<uint32_t>(offset_slot, static_cast<uint32_t>(key_end));
      offset_slot += 4;
    }
  }
  return static_cast<size_t>(key_end);
}

}  // namespace

size_t write_branch_page(std::span<uint8_t> page, const TreeShape& shape,
                         std::span<const BranchChild> children,
                         std::span<const std::span<const uint8_t>> keys) {
  // Every split above a leaf rewrites its branch: the direct form, with the checked
  // writer left to report whatever does not fit.
  if (const std::optional<size_t> end = write_checked_branch(page, shape, children, keys)) return *end;
  VORN_CHECK_EQ(children.size(), keys.size() + 1);
  BranchPageWriter writer(page, shape, keys.size(), children[0]);
  for (size_t j = 0; j < keys.size(); ++j) writer.write_key(keys[j], children[j + 1], j);
  return writer.finish();
}

}  // namespace vorn
