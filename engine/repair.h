#pragma once

// Full repair, the part of engine open that runs when the allocators cannot be taken from
// a saved allocator state: it verifies every tree of the commit the page manager chose,
// falls back to the other commit slot when they fail, and rebuilds the allocators by
// marking in use every page a tree or an "_unreachable" page list still references.
// Also here: the lookup of a saved allocator state worth loading instead.
//
// Everything runs on the opening thread before any transaction exists: the trees are
// read with a detached guard and CacheHint::MayBeDirty, and no lock is taken but those
// inside the page manager.

#include <functional>
#include <memory>
#include <optional>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/system_tables.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/tree_root.h"

namespace vorn {

// What the repair callback is handed. `progress` is 0.0 just before a repair, 0.3 when
// the chosen commit failed verification and the repair turns to the other slot, 0.6 once
// the commit to keep has verified, 0.9 once every page of the data trees is marked.
// `abort` is false on every call; setting it ends the open with "Database repair
// aborted.".
struct RepairProgress {
  double progress = 0.0;
  bool abort = false;
};

// Called on the opening thread, inside open. An empty callback does nothing.
using RepairCallback = std::function<void(RepairProgress&)>;

// The roots of the commit the repair kept.
struct RepairedRoots {
  std::optional<TreeRoot> data_root;
  std::optional<TreeRoot> system_root;
};

// The "allocator_state" table of the latest commit, when that commit was two-phase and
// the table verifies against its checksum; none otherwise. Whether the state belongs to
// that commit and covers the layout, load_allocator_state() judges. A record under that
// name of other types is Corrupt "Unexpected TableError: {table error}".
Result<std::optional<TreeView>, EngineError> load_allocator_state_table(const std::shared_ptr<PageManager>& mem);

// True when both catalogs of the primary commit and every table in them verify against
// their checksums. A commit whose root, or any page below it, lies outside the layout
// cannot be that commit as it was written, and fails too. Errors: failed reads. With
// `leaves`, the leaves that verified are added to it (see verify_subtree).
Result<bool, EngineError> check_primary_roots(const std::shared_ptr<PageManager>& mem,
                                              VerifiedLeaves* leaves = nullptr);

// The repair. When the primary commit fails verification: after a two-phase commit,
// Corrupt "Primary is corrupted despite 2-phase commit"; otherwise it falls back to the
// other slot, unless that slot failed its own checksum at open or its commit does not
// verify either (Corrupt "Failed to repair database. All roots are corrupted"). Then
// every data page is made free and the pages of both catalogs' trees and of the two
// "_unreachable" page lists are marked in use; the header is written with
// recovery_required clear and needs_recovery() ends. The read cache is emptied after a
// fallback and at the end, so that nothing read from the rejected commit is served
// again. The verification reads each tree level by level in file order, in long reads,
// caching nothing; the walks that mark the pages then spare the leaves it passed.
// `callback` sees the progress values; an abort is
// OpenError::repair_cancelled and leaves the page manager as it stands.
Result<RepairedRoots, OpenError> full_repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback);

// Marks in use every page listed in page-list table `table` ("data_pages_unreachable" or
// "system_pages_unreachable") of the system catalog over `system_root`. An absent table
// marks nothing; one of other types is Corrupt "Unable to open {name}". A listed page
// outside the layout (cut off by a trim after a commit reached by falling back) is
// skipped.
Result<void, EngineError> mark_unreachable_pages(const std::optional<TreeRoot>& system_root,
                                                 const std::shared_ptr<PageManager>& mem,
                                                 const SystemTableDefinition& table);

}  // namespace vorn
