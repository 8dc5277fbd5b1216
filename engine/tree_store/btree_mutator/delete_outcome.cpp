/*
 * Decides by child count first and encoded size second whether a rebuilt branch goes up in memory
 * or onto a page, so a lone child collapses the branch whatever its size.
 */
#include "engine/tree_store/btree_mutator/delete_outcome.h"

#include <utility>

#include "engine/base/internal_failure.h"

namespace vorn {

Result<DeleteOutcome, EngineError> into_delete_outcome(BranchPageBuilder&& builder, uint32_t page_size) {
  VORN_CHECK(builder.num_children() > 0, "index out of bounds: the len is 0 but the index is 0");
  if (builder.num_children() == 1) {
    BranchParts parts = std::move(builder).take_parts();
    return DeleteOutcome{DeleteOutcome::BranchCollapsed{parts.children[0].page, parts.children[0].checksum}};
  }
  // With a page size of 4096 the bound is 1365: 1364 bytes go up as parts, 1365 are written.
  if (builder.encoded_size() < page_size / 3) {
    BranchParts parts = std::move(builder).take_parts();
    return DeleteOutcome{DeleteOutcome::BranchUnderfull{std::move(parts.children), std::move(parts.keys)}};
  }
  WritablePage page = VORN_TRY(std::move(builder).write_page());
  const PageNumber written = page.page_number();
  page.release();
  return DeleteOutcome{DeleteOutcome::Replaced{written, CHECKSUM_PENDING}};
}

}  // namespace vorn
