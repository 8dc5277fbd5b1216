#pragma once

// Where every page of a store is, as the latest commit has it: reachable from one of its
// two catalogs (the catalog trees and every table tree, system tables included), listed
// in "data_pages_unreachable" or "system_pages_unreachable" for a later commit to give
// back, or free in the allocators. Between write transactions each page is in exactly
// one of these places; a page in none has leaked, one in two may be handed out twice.
// Counted at order 0: an order-k page stands for its 2^k order-0 pages.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/table_tree_base.h"

namespace vorn::test_support {

// An order-0 page: (region, index).
using Order0Page = std::pair<uint32_t, uint32_t>;
using Order0Set = std::set<Order0Page>;

// The order-0 pages an order-k page covers.
std::vector<Order0Page> order0_pages_of(PageNumber page);
// The order-0 pages the allocators hold free, taken from a copy of them.
Order0Set free_order0_pages(PageManager& mem);

// One stored page list: its value's length and the page numbers it holds.
struct StoredPageList {
  uint64_t value_length = 0;
  std::vector<PageNumber> pages;
};
using PageLists = std::map<TransactionIdWithPagination, StoredPageList>;

// Every entry of page-list table `table` in the latest commit (none when it is absent).
PageLists stored_page_lists(const std::shared_ptr<PageManager>& mem, const SystemTableDefinition& table);

struct PageAccount {
  // Parents before children, data catalog first.
  std::vector<PageNumber> reachable;
  // Both "_unreachable" tables, in key order.
  std::vector<PageNumber> listed;
  // Listed pages that lie beyond the layout, left out of the accounting.
  std::vector<PageNumber> listed_beyond_layout;
  // Every order-0 page that is allocated.
  Order0Set in_use;
  // Empty when every page is in exactly one place.
  std::vector<std::string> problems;
};

// The accounting of the latest commit. Run it between write transactions: the pages of
// a live one are in none of the places yet.
PageAccount account_pages(const std::shared_ptr<PageManager>& mem);

}  // namespace vorn::test_support
