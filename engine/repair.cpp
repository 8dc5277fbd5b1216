#include "engine/repair.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/multimap_table.h"
#include "engine/table_handle.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/table_tree.h"

namespace vorn {

namespace {

constexpr double PROGRESS_FALLBACK = 0.3;
constexpr double PROGRESS_VERIFIED = 0.6;
constexpr double PROGRESS_DATA_MARKED = 0.9;

// True when the callback asked to stop.
bool report(const RepairCallback& callback, double progress) {
  if (!callback) return false;
  RepairProgress state{progress, false};
  callback(state);
  return state.abort;
}

Result<ReadOnlyTableCatalog, EngineError> open_catalog(const std::shared_ptr<PageManager>& mem,
                                                       std::optional<TreeRoot> root) {
  return TableCatalog::open_read_only(root, CacheHint::MayBeDirty, TxnGuard::detached(), mem);
}

bool root_in_layout(const PageManager& mem, const std::optional<TreeRoot>& root) {
  return !root.has_value() || mem.in_layout(root->root);
}

// A catalog's verification. A page outside the layout is read as Corrupt; here it only
// means the commit is not the one that was written, as a checksum mismatch does.
Result<bool, EngineError> catalog_verifies(const std::shared_ptr<PageManager>& mem, std::optional<TreeRoot> root,
                                           VerifiedLeaves* leaves) {
  if (!root_in_layout(*mem, root)) return false;
  Result<bool, EngineError> checked = [&]() -> Result<bool, EngineError> {
    const ReadOnlyTableCatalog catalog = VORN_TRY(open_catalog(mem, root));
    return catalog.check_checksums(table_tree_ops(), leaves);
  }();
  if (checked.is_err() && checked.error().kind() == EngineError::Kind::Corrupt) return false;
  return checked;
}

// Marks the last page of each path; a page outside the layout is left for the walk's
// read of it, which fails as Corrupt right after.
PageVisitor marking_visitor(const std::shared_ptr<PageManager>& mem) {
  return [mem](const PagePath& path) {
    if (!path.empty() && mem->in_layout(path.back())) mem->mark_in_use(path.back());
  };
}

// A leaf that the verification of this commit passed is marked without being read
// again: the walk would only check it against the same checksum once more.
Result<void, EngineError> mark_catalog_pages(const std::shared_ptr<PageManager>& mem, std::optional<TreeRoot> root,
                                             const VerifiedLeaves& leaves) {
  const ReadOnlyTableCatalog catalog = VORN_TRY(open_catalog(mem, root));
  return catalog.for_each_page(marking_visitor(mem), table_tree_ops(), &leaves);
}

}  // namespace

Result<std::optional<TreeView>, EngineError> load_allocator_state_table(const std::shared_ptr<PageManager>& mem) {
  if (!mem->last_commit_two_phase()) return std::optional<TreeView>{};
  const ReadOnlyTableCatalog system = VORN_TRY(open_catalog(mem, mem->system_root()));
  Result<std::optional<TableRecord>, TableError> found = system.get_system_table(ALLOCATOR_STATE, TableKind::Normal);
  // A multimap record under this name is as foreign to this system as wrong types are.
  if (found.is_err()) return Err{found.error().into_engine_error("Unexpected TableError")};
  if (!found.value().has_value()) return std::optional<TreeView>{};
  const std::optional<TreeRoot>& root = found.value()->root;
  // Verified before the view reads its root, which a damaged page would fail: a state
  // that does not match its checksums is no state to load, and the repair then judges
  // the commit as a whole.
  if (root.has_value() &&
      !VORN_TRY(verify_subtree(*mem, ALLOCATOR_STATE.shape, root->root, root->checksum, CacheHint::MayBeDirty)))
    return std::optional<TreeView>{};
  // Whether the state is valid is load_allocator_state's to judge: it runs every check
  // is_valid_allocator_state runs, so a check here would decode the whole state twice.
  return std::optional<TreeView>(
      VORN_TRY(TreeView::open(root, CacheHint::MayBeDirty, TxnGuard::detached(), mem, ALLOCATOR_STATE.shape)));
}

Result<bool, EngineError> check_primary_roots(const std::shared_ptr<PageManager>& mem, VerifiedLeaves* leaves) {
  if (!VORN_TRY(catalog_verifies(mem, mem->data_root(), leaves))) return false;
  return catalog_verifies(mem, mem->system_root(), leaves);
}

Result<RepairedRoots, OpenError> full_repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback) {
  VerifiedLeaves leaves;
  if (!VORN_TRY(check_primary_roots(mem, &leaves))) {
    if (mem->last_commit_two_phase()) return Err{EngineError::corrupt("Primary is corrupted despite 2-phase commit")};
    if (report(callback, PROGRESS_FALLBACK)) return Err{OpenError::repair_cancelled()};
    // A slot whose own checksum failed holds roots that were never written as they
    // read: following them would verify whatever bytes they happen to point at.
    const bool fallback_damaged = mem->slot_checksum_failed(mem->primary_slot() ^ 1);
    const EngineError all_corrupted = EngineError::corrupt("Failed to repair database. All roots are corrupted");
    if (fallback_damaged) return Err{all_corrupted};
    mem->swap_primary_slot();
    mem->storage().drop_read_cache();
    // What the rejected commit's verification found says nothing of the other one.
    leaves.clear();
    if (!VORN_TRY(check_primary_roots(mem, &leaves))) return Err{all_corrupted};
  }
  if (report(callback, PROGRESS_VERIFIED)) return Err{OpenError::repair_cancelled()};

  mem->start_repair();
  const std::optional<TreeRoot> data_root = mem->data_root();
  VORN_TRY(mark_catalog_pages(mem, data_root, leaves));
  if (report(callback, PROGRESS_DATA_MARKED)) return Err{OpenError::repair_cancelled()};
  const std::optional<TreeRoot> system_root = mem->system_root();
  VORN_TRY(mark_catalog_pages(mem, system_root, leaves));
  VORN_TRY(mark_unreachable_pages(system_root, mem, DATA_PAGES_UNREACHABLE));
  VORN_TRY(mark_unreachable_pages(system_root, mem, SYSTEM_PAGES_UNREACHABLE));
  VORN_TRY(mem->finish_repair());
  mem->storage().drop_read_cache();
  return RepairedRoots{data_root, system_root};
}

Result<void, EngineError> mark_unreachable_pages(const std::optional<TreeRoot>& system_root,
                                                 const std::shared_ptr<PageManager>& mem,
                                                 const SystemTableDefinition& table) {
  const ReadOnlyTableCatalog system = VORN_TRY(open_catalog(mem, system_root));
  Result<std::optional<TableRecord>, TableError> found = system.get_system_table(table, TableKind::Normal);
  const std::string unable = "Unable to open " + std::string(table.name);
  if (found.is_err()) {
    if (found.error().kind() == TableError::Kind::Missing) return ok();
    if (found.error().kind() == TableError::Kind::Engine) return Err{found.error().engine_error()};
    return Err{EngineError::corrupt(unable)};
  }
  if (!found.value().has_value()) return ok();
  Result<TableView, TableError> view = TableView::open(std::string(table.name), found.value()->root,
                                                       table.shape, CacheHint::MayBeDirty, TxnGuard::detached(), mem);
  if (view.is_err()) {
    if (view.error().kind() == TableError::Kind::Engine) return Err{view.error().engine_error()};
    return Err{EngineError::corrupt(unable)};
  }
  TreeRange range = VORN_TRY(view.value().range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (true) {
    std::optional<RangeEntry> entry = VORN_TRY(range.next());
    if (!entry.has_value()) return ok();
    const std::vector<PageNumber> pages = VORN_TRY(PageList::read(entry->value_bytes()));
    // A listed page past the end of the file was cut off by a later trim that this
    // commit (reached by falling back) never saw: no tree holds it, and there is
    // nothing left to give back.
    for (const PageNumber& page : pages) {
      if (mem->in_layout(page)) mem->mark_in_use(page);
    }
  }
}

}  // namespace vorn
