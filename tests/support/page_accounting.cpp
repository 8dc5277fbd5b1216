/*
 * Checks what the latest commit claims against what the allocators hold. account_pages() walks
 * both catalogs for reachable pages, reads the two tables of listed pages through
 * stored_page_lists(), splits them all into order-0 parts and tallies the claims on each. It then
 * compares that tally with the free pages drained from a copy of the allocators. Disagreements are
 * gathered as text in the result, while a failed read of the store goes to unwrap() and is not
 * reported there.
 */
#include "tests/support/page_accounting.h"

#include <sstream>

#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/table_tree.h"

namespace vorn::test_support {

namespace {

std::string describe(const Order0Page& page) {
  std::ostringstream out;
  out << "page " << page.first << ":" << page.second;
  return out.str();
}

ReadOnlyTableCatalog open_catalog(const std::shared_ptr<PageManager>& mem, const std::optional<TreeRoot>& root) {
  return TableCatalog::open_read_only(root, CacheHint::MayBeDirty, TxnGuard::detached(), mem).unwrap();
}

}  // namespace

// `page_index` counts in units of the page's own size, so the first part lies at page_index *
// 2^order: order 2, index 3 gives indexes 12 to 15 of the same region.
std::vector<Order0Page> order0_pages_of(PageNumber page) {
  std::vector<Order0Page> out;
  const uint32_t span = uint32_t{1} << page.page_order;
  for (uint32_t i = 0; i < span; ++i) out.emplace_back(page.region, page.page_index * span + i);
  return out;
}

Order0Set free_order0_pages(PageManager& mem) {
  // Draining by order-0 allocations breaks up larger free blocks too, so each free page comes out
  // singly. It must be a copy: on the live allocators this loop would use up the store's free
  // space.
  RegionAllocators allocators = mem.lock_state()->allocators;
  Order0Set free;
  while (const std::optional<PageNumber> page = allocators.allocate_page(0)) free.emplace(page->region, page->page_index);
  return free;
}

PageLists stored_page_lists(const std::shared_ptr<PageManager>& mem, const SystemTableDefinition& table) {
  const CommitSnapshot latest = mem->latest_commit().unwrap();
  const ReadOnlyTableCatalog system = open_catalog(mem, latest.system_root);
  const std::optional<TableRecord> record = system.get_system_table(table, TableKind::Normal).unwrap();
  PageLists out;
  if (!record.has_value()) return out;
  const TreeView view = TreeView::open(record->root, CacheHint::MayBeDirty, TxnGuard::detached(), mem, table.shape).unwrap();
  TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
  while (const std::optional<RangeEntry> entry = range.next().unwrap()) {
    out.emplace(TransactionIdWithPagination::from_bytes(entry->key_bytes()),
                StoredPageList{entry->value_bytes().size(), PageList::read(entry->value_bytes()).unwrap()});
  }
  return out;
}

PageAccount account_pages(const std::shared_ptr<PageManager>& mem) {
  PageAccount account;
  const CommitSnapshot latest = mem->latest_commit().unwrap();
  for (const std::optional<TreeRoot>& root : {latest.data_root, latest.system_root}) {
    open_catalog(mem, root)
        .for_each_page([&](const PagePath& path) { account.reachable.push_back(path.back()); }, table_tree_ops())
        .unwrap();
  }
  // stored_page_lists() looks up the latest commit afresh, so a commit made since the walk above
  // would mix two states.
  for (const SystemTableDefinition* table : {&DATA_PAGES_UNREACHABLE, &SYSTEM_PAGES_UNREACHABLE}) {
    for (const auto& [key, list] : stored_page_lists(mem, *table)) {
      account.listed.insert(account.listed.end(), list.pages.begin(), list.pages.end());
    }
  }

  // Claims on each order-0 page. A page found twice in the same source counts 2, just like one
  // found in both, and overlapping pages of different orders meet here in their shared parts.
  std::map<Order0Page, int> places;
  for (const PageNumber& page : account.reachable) {
    for (const Order0Page& part : order0_pages_of(page)) ++places[part];
  }
  for (const PageNumber& page : account.listed) {
    // A commit that repair fell back to across a trim still lists pages the trim cut off;
    // the next release drops them without a free.
    if (!mem->in_layout(page)) {
      account.listed_beyond_layout.push_back(page);
      continue;
    }
    for (const Order0Page& part : order0_pages_of(page)) ++places[part];
  }
  const Order0Set free = free_order0_pages(*mem);
  std::vector<uint32_t> region_lengths;
  for (const BuddyAllocator& allocator : mem->lock_state()->allocators.buddy_allocators())
    region_lengths.push_back(allocator.len());

  // The sound cases are free with a count of 0 and allocated with a count of 1. A free page
  // counted twice gives two problems.
  for (uint32_t region = 0; region < region_lengths.size(); ++region) {
    for (uint32_t index = 0; index < region_lengths[region]; ++index) {
      const Order0Page page{region, index};
      const bool is_free = free.contains(page);
      if (!is_free) account.in_use.insert(page);
      const auto found = places.find(page);
      const int count = found == places.end() ? 0 : found->second;
      if (is_free && count > 0) account.problems.push_back(describe(page) + " is free but reachable or listed");
      if (!is_free && count == 0) account.problems.push_back(describe(page) + " is allocated but neither reachable nor listed");
      if (count > 1) account.problems.push_back(describe(page) + " is reachable or listed more than once");
      // Visited pages leave the tally, so what remains after the loops has a region or index that
      // no allocator covers.
      if (found != places.end()) places.erase(found);
    }
  }
  for (const auto& [page, count] : places) account.problems.push_back(describe(page) + " lies outside every region");
  return account;
}

}  // namespace vorn::test_support
