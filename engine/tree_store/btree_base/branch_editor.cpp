/*
 * Overwrites the checksum and page number of one child inside an existing branch page, finding
 * both slots from the key count that the page itself stores.
 */
#include "engine/tree_store/btree_base/branch_editor.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"
#include "engine/tree_store/btree_base/page_type.h"

namespace vorn {

BranchEditor::BranchEditor(std::span<uint8_t> page) : page_(page) {
  VORN_CHECK_EQ(page_type_of(page), PAGE_TYPE_BRANCH);
}

void BranchEditor::set_child(size_t i, PageNumber page, Checksum checksum) {
  const uint64_t num_keys = load_le<uint16_t>(std::span<const uint8_t>(page_), 2);
  VORN_CHECK(i <= num_keys, "assertion failed: i <= num_keys");
  const uint64_t checksum_slot = 8 + 16 * uint64_t{i};
  // The page numbers follow num_keys + 1 checksums of 16 bytes: with 3 keys they start at 72, so
  // child 2 has its checksum at 40 and its page number at 88.
  const uint64_t page_slot = 24 + 16 * num_keys + 8 * uint64_t{i};
  check_range(checksum_slot, checksum_slot + 16, page_.size());
  check_range(page_slot, page_slot + 8, page_.size());
  checksum.to_le_bytes(page_.subspan(checksum_slot, 16));
  store_le<uint64_t>(page_.data() + page_slot, page.to_packed());
}

}  // namespace vorn
