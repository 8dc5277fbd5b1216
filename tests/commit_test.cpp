#include "engine/commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/allocator_state.h"
#include "engine/base/internal_failure.h"
#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/transactions.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/failure_text.h"
#include "tests/support/page_accounting.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/simulated_disk.h"
#include "tests/support/transaction_fixture.h"

namespace vorn {
namespace {

using test_support::account_pages;
using test_support::bytes;
using test_support::committed_contents;
using test_support::contents_of;
using test_support::failure_text;
using test_support::free_order0_pages;
using test_support::order0_pages_of;
using test_support::PageLists;
using test_support::stored_page_lists;
using test_support::TableContents;
using test_support::TableHarness;

constexpr const char* EARLIER_FAILURE = "Previous I/O error occurred. Please close and re-open the database.";

// `count` entries of `value_size` bytes under keys "key<1000 + i>".
TableContents entries(int count, size_t value_size, char fill = 'v') {
  TableContents out;
  for (int i = 0; i < count; ++i) out.emplace("key" + std::to_string(1000 + i), std::string(value_size, fill));
  return out;
}

void put(WriteTxn& txn, std::string_view name, const TableContents& changes) {
  Table table = txn.open_table(name).unwrap();
  test_support::put_all(table, changes);
  table.close();
}

void remove_keys(WriteTxn& txn, std::string_view name, const std::vector<std::string>& keys) {
  Table table = txn.open_table(name).unwrap();
  for (const std::string& key : keys) {
    std::optional<ValueGuard> removed = table.remove(bytes(key)).unwrap();
    if (removed.has_value()) removed->release();
  }
  table.close();
}

std::vector<PageNumber> freed_list(WriteTxn& txn) { return *txn.lock_tables()->freed_pages->lock().unwrap(); }

// Every page of the latest commit's table `name`, parents first.
std::vector<PageNumber> table_pages(const std::shared_ptr<PageManager>& mem, std::string_view name) {
  const ReadOnlyTableCatalog catalog =
      TableCatalog::open_read_only(mem->data_root(), CacheHint::MayBeDirty, TxnGuard::detached(), mem).unwrap();
  const TableRecord record = catalog.get_record(name, TableKind::Normal).unwrap().value();
  std::vector<PageNumber> pages;
  table_tree_ops()
      .visit_table_pages(record, mem, CacheHint::MayBeDirty, [&](const PagePath& path) { pages.push_back(path.back()); })
      .unwrap();
  return pages;
}

bool all_free(const test_support::Order0Set& free, const std::vector<PageNumber>& pages) {
  for (const PageNumber& page : pages) {
    for (const auto& part : order0_pages_of(page)) {
      if (!free.contains(part)) return false;
    }
  }
  return true;
}

// The chunks that commit `id` wrote into `lists`, in chunk order.
std::vector<test_support::StoredPageList> chunks_of(const PageLists& lists, TransactionId id) {
  std::vector<test_support::StoredPageList> out;
  for (const auto& [key, list] : lists) {
    if (key.transaction_id == id.raw) {
      EXPECT_EQ(key.chunk_index, out.size());
      out.push_back(list);
    }
  }
  return out;
}

bool table_exists(const std::shared_ptr<PageManager>& mem, const SystemTableDefinition& table) {
  const ReadOnlyTableCatalog system =
      TableCatalog::open_read_only(mem->system_root(), CacheHint::MayBeDirty, TxnGuard::detached(), mem).unwrap();
  return system.get_system_table(table, TableKind::Normal).unwrap().has_value();
}

void expect_accounted(const std::shared_ptr<PageManager>& mem) {
  const test_support::PageAccount account = account_pages(mem);
  EXPECT_TRUE(account.problems.empty()) << account.problems.size() << " problems, the first: "
                                        << (account.problems.empty() ? "" : account.problems.front());
}

class CommitTest : public ::testing::Test {
 protected:
  std::unique_ptr<WriteTxn> begin() { return WriteTxn::begin(h.tracker(), h.mem()); }

  void commit(std::unique_ptr<WriteTxn> txn) {
    Result<void, CommitFailure> committed = txn->commit();
    ASSERT_TRUE(committed.is_ok()) << committed.error().display();
  }

  TransactionId commit_changes(std::string_view name, const TableContents& changes,
                               Durability durability = Durability::Synced) {
    auto txn = begin();
    txn->set_durability(durability);
    const TransactionId id = txn->transaction_id();
    put(*txn, name, changes);
    commit(std::move(txn));
    return id;
  }

  TableHarness h;
};

TEST_F(CommitTest, GivingUpAThousandPagesListsThemInChunksFromTheEndOfTheList) {
  // One value to a leaf: the big table has a little under 1,000 pages, and each small
  // table one, so deleting them gives up exactly 1,000 committed pages.
  {
    auto txn = begin();
    put(*txn, "big", entries(960, 2500));
    for (int i = 0; i < 30; ++i) put(*txn, "small" + std::to_string(10 + i), {{"k", "v"}});
    commit(std::move(txn));
  }
  auto txn = begin();
  const TransactionId id = txn->transaction_id();
  ASSERT_TRUE(txn->delete_table("big").unwrap());
  for (int i = 0; i < 30 && freed_list(*txn).size() < 1000; ++i)
    ASSERT_TRUE(txn->delete_table("small" + std::to_string(10 + i)).unwrap());
  const std::vector<PageNumber> given_up = freed_list(*txn);
  ASSERT_EQ(given_up.size(), 1000u);
  commit(std::move(txn));

  const std::vector<test_support::StoredPageList> chunks =
      chunks_of(stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE), id);
  ASSERT_EQ(chunks.size(), 3u);
  const auto slice = [&](size_t from, size_t to) {
    return std::vector<PageNumber>(given_up.begin() + from, given_up.begin() + to);
  };
  EXPECT_EQ(chunks[0].pages, slice(600, 1000));
  EXPECT_EQ(chunks[1].pages, slice(200, 600));
  EXPECT_EQ(chunks[2].pages, slice(0, 200));
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.value_length, 3202u);
  // Listed, hence still in use.
  const test_support::Order0Set free_before = free_order0_pages(*h.mem());
  for (const PageNumber& page : given_up) EXPECT_FALSE(all_free(free_before, {page}));
  expect_accounted(h.mem());

  // No reader: the next synced commit gives them back and deletes the entries.
  commit(begin());
  EXPECT_TRUE(chunks_of(stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE), id).empty());
  EXPECT_TRUE(all_free(free_order0_pages(*h.mem()), given_up));
  expect_accounted(h.mem());
}

TEST_F(CommitTest, CommitThatGaveUpNothingStillCreatesThePageListsAndDropsTheAllocatorState) {
  {
    auto txn = begin();
    {
      auto system = txn->lock_system_tables();
      open_system_table(system->catalog, ALLOCATOR_STATE).unwrap().close();
    }
    txn->set_durability(Durability::Deferred);
    commit(std::move(txn));
  }
  EXPECT_TRUE(table_exists(h.mem(), ALLOCATOR_STATE));
  EXPECT_TRUE(table_exists(h.mem(), DATA_PAGES_UNREACHABLE));
  EXPECT_TRUE(table_exists(h.mem(), DATA_PAGES_ALLOCATED));
  commit(begin());
  EXPECT_FALSE(table_exists(h.mem(), ALLOCATOR_STATE));
  EXPECT_TRUE(table_exists(h.mem(), SYSTEM_PAGES_UNREACHABLE));
  expect_accounted(h.mem());
}

TEST_F(CommitTest, AReaderKeepsItsSnapshotAndItsPagesThroughChurn) {
  const uint32_t seed = 20240611;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  TableContents model = entries(300, 300);
  commit_changes("t", model);
  const TableContents snapshot_model = model;

  ReadTxn reader = ReadTxn::begin(h.tracker(), h.mem()).unwrap();
  const TransactionId read_at = h.mem()->latest_transaction_id().unwrap();
  const std::vector<PageNumber> read_pages = table_pages(h.mem(), "t");
  std::vector<std::vector<uint8_t>> read_bytes;
  for (const PageNumber& page : read_pages) {
    const PageRef ref = h.mem()->read_page(page, CacheHint::KnownClean).unwrap();
    read_bytes.emplace_back(ref.memory().begin(), ref.memory().end());
  }

  std::vector<TransactionId> churn;
  for (int round = 0; round < 40; ++round) {
    auto txn = begin();
    churn.push_back(txn->transaction_id());
    TableContents changes;
    std::vector<std::string> removed;
    for (int i = 0; i < 25; ++i) {
      const std::string key = "key" + std::to_string(1000 + random() % 400);
      if (random() % 3 == 0) {
        removed.push_back(key);
        changes.erase(key);
      } else {
        changes[key] = std::string(100 + random() % 400, static_cast<char>('a' + round % 26));
      }
    }
    put(*txn, "t", changes);
    remove_keys(*txn, "t", removed);
    for (const auto& [key, value] : changes) model[key] = value;
    for (const std::string& key : removed) model.erase(key);
    commit(std::move(txn));
    if (round % 10 == 9) {
      EXPECT_TRUE(contents_of(reader.open_table("t").unwrap()) == snapshot_model) << "round " << round;
      EXPECT_TRUE(committed_contents(h, "t") == model) << "round " << round;
      expect_accounted(h.mem());
    }
  }

  // Not one of the reader's pages was handed out again: what the store holds for them
  // is what the reader first read, and every one is still in use.
  h.mem()->storage().drop_read_cache();
  const test_support::Order0Set free = free_order0_pages(*h.mem());
  for (size_t i = 0; i < read_pages.size(); ++i) {
    const PageRef ref = h.mem()->read_page(read_pages[i], CacheHint::KnownClean).unwrap();
    EXPECT_TRUE(std::equal(ref.memory().begin(), ref.memory().end(), read_bytes[i].begin(), read_bytes[i].end()))
        << "page " << i;
    EXPECT_FALSE(all_free(free, {read_pages[i]}));
  }
  // Every churn commit after the reader's still has its lists.
  const PageLists listed = stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE);
  for (const TransactionId& id : churn) {
    if (id > read_at) {
      EXPECT_FALSE(chunks_of(listed, id).empty()) << "commit " << id.raw;
    }
  }

  // Once the reader ends, the next synced commit gives back every page only it could see.
  reader = ReadTxn::begin(h.tracker(), h.mem()).unwrap();
  commit(begin());
  const std::vector<PageNumber> still_used = table_pages(h.mem(), "t");
  const test_support::Order0Set free_after = free_order0_pages(*h.mem());
  for (const PageNumber& page : read_pages) {
    if (std::find(still_used.begin(), still_used.end(), page) == still_used.end()) {
      EXPECT_TRUE(all_free(free_after, {page}));
    }
  }
  EXPECT_TRUE(committed_contents(h, "t") == model);
  expect_accounted(h.mem());
}

TEST_F(CommitTest, AllocatedPagesAreListedAndKeptOnlyFromTheOldestSavepoint) {
  commit_changes("t", entries(50, 100));
  // Without a savepoint nothing records them, and every entry goes.
  EXPECT_TRUE(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED).empty());
  const TransactionId saved = h.mem()->latest_transaction_id().unwrap();
  h.tracker()->add_savepoint(SavepointId(1), saved);
  std::vector<TransactionId> ids;
  for (int round = 0; round < 3; ++round) ids.push_back(commit_changes("t", entries(50, 100 + round, 'a' + round)));
  const PageLists allocated = stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED);
  for (const TransactionId& id : ids) EXPECT_FALSE(chunks_of(allocated, id).empty()) << "commit " << id.raw;
  for (const auto& [key, list] : allocated) EXPECT_GE(key.transaction_id, saved.raw);
  expect_accounted(h.mem());
}

}  // namespace
}  // namespace vorn
