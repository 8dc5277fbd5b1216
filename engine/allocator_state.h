#pragma once

// The allocator state: a snapshot of the page manager's allocators (every region's
// BuddyAllocator and the RegionMap, in their stored forms) that the last commit at close
// keeps in the system table "allocator_state", with the id of that commit. An open whose
// latest commit stored it installs it instead of rebuilding the allocators by walking
// every tree.
//
// The table holds, in key order, RegionAllocator(r) for each region r from 0, one
// RegionMap and one StateTransactionId (the id as a little-endian u64). A save reserves
// zero-filled records of the measured lengths first, since inserting them may allocate
// and so change the allocators, and then fills them in place while holding the state
// mutex, which allocates and frees nothing: what is written is the allocators exactly as
// they stand when the fill ends. When the reservation no longer fits, the tree is emptied
// and the save starts over with fresh lengths.
//
// Nothing from the file is trusted at load: a state is used only when its tree verifies
// against its checksum, its keys are exactly the ones a save writes, every record
// decodes, it belongs to the latest commit and it covers the header's layout. Anything
// else is a refusal, after which the caller rebuilds the allocators by repair.
//
// Lock order: a tree's freed-page list and page tracker, then the page manager's state
// mutex, then the locks below it (see page_manager.h). The fill holds the state mutex
// while its in-place overwrites take only locks below it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/transaction_id.h"
#include "engine/tree_store/table_tree.h"

namespace vorn {

// --- Saving, on the committing writer's thread, into an "allocator_state" tree of the
// running transaction (shape ALLOCATOR_STATE_TREE) that `mem` serves.

// Measures the allocators under the state mutex, then, without it, inserts into the
// empty `tree` a zero-filled record of each region allocator's stored length, one of the
// region map's and the id `transaction`. Returns the region count the records were
// measured for. An insert error is returned at once; the records inserted before it
// stay. A tree that is not empty is an internal failure.
Result<uint32_t, EngineError> reserve_allocator_state(PageManager& mem, WritableTree& tree,
                                                      TransactionId transaction);

// Holding the state mutex throughout: writes each region allocator's stored form and
// then the region map's into the records reserved for `num_regions` regions; each record
// takes the exact length of what it holds. False when the layout's region count is no
// longer `num_regions` (nothing written) or when a record is shorter than its stored form
// (the records before it keep their new bytes). A reserved record that is missing is an
// internal failure.
Result<bool, EngineError> try_save_allocator_state(PageManager& mem, WritableTree& tree, uint32_t num_regions);

// The save's attempts: reserve, run `after_reserve`, fill; when the fill finds that the
// reservation no longer fits, empty the tree and try again, measuring afresh. There is no
// fixed bound on the attempts: each one that fails saw the file grow or an allocator's
// stored form lengthen, which cannot go on for ever. `after_reserve` is where the commit
// lists the system pages freed so far; it may allocate. The tree must start empty. The
// first error of any step is returned.
Result<void, EngineError> save_allocator_state(PageManager& mem, WritableTree& tree, TransactionId transaction,
                                               const std::function<Result<void, EngineError>()>& after_reserve);

// The save inside the last commit at close, on the write transaction's system catalog,
// after the commit wrote its staged roots (none may be left: InternalFailure) and
// removed "allocator_state" (a catalog entry still there is an InternalFailure). Enters
// an empty "allocator_state" in the catalog first, so that the entry's pages are taken
// before anything is measured; then saves the state into a new tree that shares the
// catalog's page manager, guard, freed-page list and tracker, listing the transaction's
// freed system pages (`system_freed_pages`) in "system_pages_unreachable" between each
// reservation and its fill, with chunk numbers counted from 0 on over every attempt;
// then writes the finished root into the entry in place, which allocates nothing. The
// first error is returned, and the commit then fails with it.
Result<void, EngineError> write_allocator_state(TableCatalog& system_catalog, TransactionId transaction,
                                                const SharedFreedPages& system_freed_pages);

// --- Loading, on the thread of engine open, from a read-only view of an
// "allocator_state" table served by `mem`.

// What a load did: installed the state, or refused it with the reason.
struct AllocatorStateLoad {
  // Empty when the state was installed; otherwise why it cannot be used. Nothing was
  // changed then, and the allocators are to be rebuilt by repair.
  std::optional<std::string> refusal;

  bool installed() const { return !refusal.has_value(); }
};

// True exactly when load_allocator_state() would install the state: runs every check of
// the load and installs nothing. Errors: a failed page read, and PoisonedLock from the
// latest commit's id.
Result<bool, EngineError> is_valid_allocator_state(PageManager& mem, const TreeView& tree);

// Checks the state, then installs the decoded allocators fitted to the header's layout
// (which a trim at close may have made smaller than the one the state was captured for),
// clears recovery_required in memory and then needs_recovery. A state that fails a check
// is refused, not an error. Errors as is_valid_allocator_state().
Result<AllocatorStateLoad, EngineError> load_allocator_state(PageManager& mem, const TreeView& tree);

}  // namespace vorn
