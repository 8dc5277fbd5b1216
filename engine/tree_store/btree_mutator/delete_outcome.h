#pragma once

// What one step of a delete made of its subtree, as its parent (or the root) sees it,
// and the finish that turns a rebuilt branch into one of these.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree_base/branch_page_builder.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/page_store/page_buffer.h"
#include "engine/tree_store/page_store/page_number.h"

namespace vorn {

struct DeleteOutcome {
  // The subtree lives at `page`, referenced with `checksum`: the parent's own slot
  // values when nothing at this level changed, CHECKSUM_PENDING for a page written or
  // edited by the call.
  struct Replaced {
    PageNumber page;
    Checksum checksum;
  };
  // The leaf held only the removed entry and has been given up; the parent drops the
  // child and one separator.
  struct LeafEmptied {};
  // Without the entry the leaf would be underfull. Its page has been given up; `leaf`
  // alone keeps its bytes, all entries included; the parent rebuilds the others, alone
  // or with a neighbour.
  struct LeafUnderfull {
    SharedPageBuffer leaf;
    size_t removed_index = 0;
  };
  // A rebuilt branch too small to stand alone, kept in memory: at least two children
  // and one key fewer. No page was written for it.
  struct BranchUnderfull {
    std::vector<BranchChild> children;
    std::vector<std::vector<uint8_t>> keys;
  };
  // A rebuilt branch left with one child, which takes its place.
  struct BranchCollapsed {
    PageNumber page;
    Checksum checksum;
  };

  std::variant<Replaced, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed> value;
};

// Finishes a branch a delete rebuilt: one child collapses the branch into it; a branch
// smaller than page_size / 3 goes up as BranchUnderfull, unwritten; any other is written
// as one page and comes back Replaced with CHECKSUM_PENDING. A builder without a child
// is an internal failure.
Result<DeleteOutcome, EngineError> into_delete_outcome(BranchPageBuilder&& builder, uint32_t page_size);

}  // namespace vorn
