#include "engine/tree_store/btree_base/branch_view.h"

#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/page_bytes.h"

namespace vorn {

Checksum BranchView::child_checksum(size_t i) const {
  VORN_CHECK(i <= num_keys_, "assertion failed: i <= num_keys");
  const uint64_t slot = HEADER_SIZE + 16 * uint64_t{i};
  return Checksum::from_le_bytes(page_slice(page_, slot, slot + 16));
}

}  // namespace vorn
