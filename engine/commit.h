#pragma once

// Commit: what makes the live write transaction's changes the latest commit. The sequence
// itself is WriteTxn::commit and WriteTxn::run_commit (write_txn.h); its steps are listed,
// in order, once, at the head of commit.cpp, which defines them. This header holds the
// pieces of it that stand on their own: how a commit lists the pages it gave up or
// allocated, and the bounds below which listed pages may be given back.
//
// Page lists. "data_pages_unreachable" and "data_pages_allocated" take one commit's list
// in chunks under (its id, 0), (its id, 1), ...: each chunk takes the last min(n, 400)
// page numbers off the end of the list, in list order, into a value reserved at 3202
// bytes and filled in place. So chunk 0 holds the last 400 pages of the list and 1,000
// pages give chunks of 400, 400 and 200. "system_pages_unreachable" is written through
// the system catalog in chunks of 200 (TableCatalog::store_system_freed_pages).
//
// Bounds. A release takes the entries strictly below (t, 0): those of commits before t.
// Every bound of the two "_unreachable" tables is at most the committing transaction's
// own id, so no commit releases what it lists itself.

#include <cstdint>
#include <vector>

#include "engine/base/result.h"
#include "engine/error.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/page_store/page_number.h"
#include "engine/tree_store/page_store/transaction_id.h"

namespace vorn {

// Moves every page of `pages` into chunks of the page-list tree `page_lists` under
// (`id`, 0), (`id`, 1), ...; `pages` is empty afterwards, also after an error (the chunk
// being written when it came is lost with the rest). The tree's own page changes go to
// its freed-page list, never to `pages`.
Result<void, EngineError> store_data_page_chunks(WritableTree& page_lists, TransactionId id,
                                                 std::vector<PageNumber>& pages);

// A synced commit frees the listed pages of every commit before the oldest live reader
// plus one; with no reader registered, of every commit before its own id `own`.
TransactionId synced_release_bound(const TransactionTracker& tracker, TransactionId own);

// A deferred commit gives back pages of earlier deferred commits that no reader of a
// commit not yet durable can see: below the oldest such reader plus one (`own` when there
// is none), and never at or above the oldest savepoint's commit.
TransactionId deferred_release_bound(const TransactionTracker& tracker, TransactionId own);

// "data_pages_allocated" is kept only from the oldest savepoint's commit on; without a
// savepoint nothing reads it, and every entry goes (the largest id).
TransactionId allocated_release_bound(const TransactionTracker& tracker);

}  // namespace vorn
