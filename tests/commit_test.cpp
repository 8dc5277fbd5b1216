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
#include "engine/db.h"
#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/transactions.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/failure_text.h"
#include "tests/support/page_accounting.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using namespace test_support;

// `count` entries of `value_size` bytes under keys "key<1000 + i>".
TableContents entries(int count, size_t value_size, char fill = 'v') {
  TableContents out;
  for (int i = 0; i < count; ++i) out.emplace("key" + std::to_string(1000 + i), std::string(value_size, fill));
  return out;
}

void put(WriteTxn& txn, std::string_view name, const TableContents& changes) {
  Table table = expect_ok(txn.open_table(name));
  test_support::put_all(table, changes);
  table.close();
}

void remove_keys(WriteTxn& txn, std::string_view name, const std::vector<std::string>& keys) {
  Table table = expect_ok(txn.open_table(name));
  for (const std::string& key : keys) {
    std::optional<ValueGuard> removed = expect_ok(table.remove(bytes(key)));
    if (removed.has_value()) removed->release();
  }
  table.close();
}

std::vector<PageNumber> freed_list(WriteTxn& txn) { return *expect_ok(txn.lock_tables()->freed_pages->lock()); }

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
  const ReadOnlyTableCatalog system = latest_system_catalog(mem);
  return expect_ok(system.get_system_table(table, TableKind::Normal)).has_value();
}

void expect_accounted(const std::shared_ptr<PageManager>& mem) {
  const test_support::PageAccount account = account_pages(mem);
  EXPECT_TRUE(account.problems.empty()) << account.problems.size() << " problems, the first: "
                                        << (account.problems.empty() ? "" : account.problems.front());
}

class CommitTest : public ::testing::Test {
 protected:
  std::unique_ptr<WriteTxn> begin() { return h.begin_write(); }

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

  FakeDiskEngine h;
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
  ASSERT_TRUE(expect_ok(txn->delete_table("big")));
  for (int i = 0; i < 30 && freed_list(*txn).size() < 1000; ++i)
    ASSERT_TRUE(expect_ok(txn->delete_table("small" + std::to_string(10 + i))));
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
  // Each is free again, or taken once more by that commit's own new pages.
  const test_support::Order0Set free_after = free_order0_pages(*h.mem());
  test_support::Order0Set reachable;
  for (const PageNumber& page : test_support::account_pages(h.mem()).reachable) {
    for (const auto& p : test_support::order0_pages_of(page)) reachable.insert(p);
  }
  for (const PageNumber& page : given_up) {
    for (const auto& p : test_support::order0_pages_of(page)) {
      EXPECT_TRUE(free_after.contains(p) || reachable.contains(p)) << page.debug_string();
    }
  }
  expect_accounted(h.mem());
}

TEST_F(CommitTest, CommitThatGaveUpNothingStillCreatesThePageListsAndDropsTheAllocatorState) {
  {
    auto txn = begin();
    {
      auto system = txn->lock_system_tables();
      expect_ok(open_system_table(system->catalog, ALLOCATOR_STATE)).close();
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

  ReadTxn reader = h.begin_read();
  const TransactionId read_at = expect_ok(h.mem()->latest_transaction_id());
  const std::vector<PageNumber> read_pages = table_pages(h.mem(), "t");
  std::vector<std::vector<uint8_t>> read_bytes;
  for (const PageNumber& page : read_pages) {
    const PageRef ref = expect_ok(h.mem()->read_page(page, CacheHint::KnownClean));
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
      EXPECT_TRUE(contents_of(expect_ok(reader.open_table("t"))) == snapshot_model) << "round " << round;
      EXPECT_TRUE(committed_contents(h.engine(), "t") == model) << "round " << round;
      expect_accounted(h.mem());
    }
  }

  // Not one of the reader's pages was handed out again: what the store holds for them
  // is what the reader first read, and every one is still in use.
  h.mem()->storage().drop_read_cache();
  const test_support::Order0Set free = free_order0_pages(*h.mem());
  for (size_t i = 0; i < read_pages.size(); ++i) {
    const PageRef ref = expect_ok(h.mem()->read_page(read_pages[i], CacheHint::KnownClean));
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
  reader = h.begin_read();
  commit(begin());
  const std::vector<PageNumber> still_used = table_pages(h.mem(), "t");
  const test_support::Order0Set free_after = free_order0_pages(*h.mem());
  for (const PageNumber& page : read_pages) {
    if (std::find(still_used.begin(), still_used.end(), page) == still_used.end()) {
      EXPECT_TRUE(all_free(free_after, {page}));
    }
  }
  EXPECT_TRUE(committed_contents(h.engine(), "t") == model);
  expect_accounted(h.mem());
}

TEST_F(CommitTest, AllocatedPagesAreListedAndKeptOnlyFromTheOldestSavepoint) {
  commit_changes("t", entries(50, 100));
  // Without a savepoint nothing records them, and every entry goes.
  EXPECT_TRUE(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED).empty());
  const TransactionId saved = expect_ok(h.mem()->latest_transaction_id());
  h.tracker()->add_savepoint(SavepointId(1), saved);
  std::vector<TransactionId> ids;
  for (int round = 0; round < 3; ++round) ids.push_back(commit_changes("t", entries(50, 100 + round, 'a' + round)));
  const PageLists allocated = stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED);
  for (const TransactionId& id : ids) EXPECT_FALSE(chunks_of(allocated, id).empty()) << "commit " << id.raw;
  for (const auto& [key, list] : allocated) EXPECT_GE(key.transaction_id, saved.raw);
  expect_accounted(h.mem());
}

// Commits that find "data_pages_allocated" empty and have nothing to list leave it alone;
// an entry this transaction wrote there itself is still drained by its commit.
TEST_F(CommitTest, AllocatedListLeftEmptyStaysEmptyAndAnEntryWrittenByHandIsDrained) {
  commit_changes("t", entries(5, 100));
  commit_changes("t", entries(5, 101), Durability::Deferred);
  EXPECT_TRUE(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED).empty());
  for (const Durability durability : {Durability::Synced, Durability::Deferred}) {
    SCOPED_TRACE(durability == Durability::Synced ? "synced" : "deferred");
    auto txn = begin();
    {
      auto system = txn->lock_system_tables();
      SystemTableHandle handle = expect_ok(open_system_table(system->catalog, DATA_PAGES_ALLOCATED));
      WritableValueGuard value = expect_ok(reserve_page_list(handle.tree(), {1, 0}, PageList::stored_length(1)));
      PageList::Filler(value.bytes_mut()).append(PageNumber(0, 3, 0));
      value.release();
      handle.close();
    }
    put(*txn, "t", {{"key1000", "w"}});
    txn->set_durability(durability);
    commit(std::move(txn));
    EXPECT_TRUE(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED).empty());
    expect_accounted(h.mem());
  }
  // A savepoint makes the next change list its pages again, from the empty table.
  const TransactionId saved = expect_ok(h.mem()->latest_transaction_id());
  h.tracker()->add_savepoint(SavepointId(1), saved);
  commit(begin());
  EXPECT_TRUE(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED).empty());
  const TransactionId id = commit_changes("t", entries(5, 102));
  EXPECT_FALSE(chunks_of(stored_page_lists(h.mem(), DATA_PAGES_ALLOCATED), id).empty());
  expect_accounted(h.mem());
}

// Once a synced commit has left no "allocator_state" and an empty
// "system_pages_unreachable", later commits skip looking at them, but only while their
// transaction left the system catalog alone: what a transaction (or a deferred commit
// before) wrote there is still removed and drained by the next synced commit.
struct SystemCatalogWrite {
  const char* name;
  // What the transaction writes into its system catalog before it commits.
  void (*write)(TxnSystemTables& system);
  Durability durability;
};

void create_allocator_state(TxnSystemTables& system) {
  expect_ok(open_system_table(system.catalog, ALLOCATOR_STATE)).close();
}

// An entry of an old commit that lists no page: draining it frees nothing.
void list_nothing_in_system_unreachable(TxnSystemTables& system) {
  SystemTableHandle handle = expect_ok(open_system_table(system.catalog, SYSTEM_PAGES_UNREACHABLE));
  WritableValueGuard value = expect_ok(reserve_page_list(handle.tree(), {1, 0}, PageList::stored_length(1)));
  PageList::Filler filler(value.bytes_mut());
  value.release();
  handle.close();
}

class SystemCatalogSkipTest : public CommitTest, public ::testing::WithParamInterface<SystemCatalogWrite> {};

TEST_P(SystemCatalogSkipTest, ASyncedCommitStillClearsWhatItsTransactionWroteThere) {
  commit_changes("t", entries(5, 100));
  commit_changes("t", entries(5, 101));
  ASSERT_FALSE(table_exists(h.mem(), ALLOCATOR_STATE));
  ASSERT_TRUE(stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE).empty());
  {
    auto txn = begin();
    GetParam().write(*txn->lock_system_tables());
    put(*txn, "t", {{"key1000", "w"}});
    txn->set_durability(GetParam().durability);
    commit(std::move(txn));
  }
  // A deferred commit holds its durable ancestor as a reader until a synced commit
  // settles it: the one after that releases what the deferred commit listed.
  if (GetParam().durability != Durability::Synced) {
    commit_changes("t", {{"key1001", "w"}});
    commit_changes("t", {{"key1002", "w"}});
  }
  EXPECT_FALSE(table_exists(h.mem(), ALLOCATOR_STATE));
  EXPECT_TRUE(stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE).empty());
  expect_accounted(h.mem());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SystemCatalogSkipTest,
    ::testing::Values(SystemCatalogWrite{"AllocatorStateSynced", create_allocator_state, Durability::Synced},
                      SystemCatalogWrite{"AllocatorStateDeferred", create_allocator_state, Durability::Deferred},
                      SystemCatalogWrite{"SystemListSynced", list_nothing_in_system_unreachable, Durability::Synced},
                      SystemCatalogWrite{"SystemListDeferred", list_nothing_in_system_unreachable,
                                         Durability::Deferred}),
    [](const ::testing::TestParamInfo<SystemCatalogWrite>& info) { return std::string(info.param.name); });

// A deferred commit lists the committed system pages it gives up; the synced commits
// after it, whose transactions touch nothing of the system catalog, still release them.
TEST_F(CommitTest, SystemPagesListedByDeferredCommitsAreReleasedByTheNextSyncedCommit) {
  commit_changes("t", entries(5, 100));
  commit_changes("t", entries(5, 101));
  ASSERT_TRUE(stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE).empty());
  commit_changes("t", entries(5, 102), Durability::Deferred);
  const PageLists listed = stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE);
  ASSERT_FALSE(listed.empty());
  // The first synced commit settles the deferred one, the second releases its lists.
  commit_changes("t", entries(5, 103));
  commit_changes("t", entries(5, 104));
  EXPECT_TRUE(stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE).empty());
  // Each is free again, or taken once more by that commit's own new pages.
  const test_support::Order0Set free = free_order0_pages(*h.mem());
  const test_support::PageAccount account = account_pages(h.mem());
  for (const auto& [key, list] : listed) {
    for (const PageNumber& page : list.pages) {
      for (const auto& part : order0_pages_of(page)) EXPECT_TRUE(free.contains(part) || account.in_use.contains(part));
    }
  }
  expect_accounted(h.mem());
}

TEST_F(CommitTest, TenThousandDeferredCommitsStayWithinAFewTimesTheLiveData) {
  commit_changes("t", entries(20, 100));
  const uint64_t start_length = h.disk().contents().size();
  for (int round = 0; round < 10000; ++round) {
    const std::string key = "key" + std::to_string(1000 + round % 20);
    commit_changes("t", {{key, std::string(100, static_cast<char>('a' + round % 26))}}, Durability::Deferred);
  }
  // Live: the pages the latest commit reaches and lists, at least the file it started as.
  const test_support::PageAccount deferred = account_pages(h.mem());
  EXPECT_TRUE(deferred.problems.empty()) << deferred.problems.front();
  const uint64_t live = std::max<uint64_t>(start_length, deferred.in_use.size() * 4096);
  EXPECT_LE(h.disk().contents().size(), 4 * live);

  commit(begin());
  commit(begin());
  const test_support::PageAccount synced = account_pages(h.mem());
  EXPECT_TRUE(synced.problems.empty()) << synced.problems.front();
  for (const PageNumber& page : synced.reachable) EXPECT_FALSE(h.mem()->is_deferred_page(page));
  // What the deferred commits listed for later is given back by the synced ones.
  EXPECT_LE(synced.in_use.size(), deferred.in_use.size());
  EXPECT_EQ(committed_contents(h.engine(), "t").size(), 20u);
}

TEST_F(CommitTest, DeferredCommitFreesWhatAnEarlierDeferredCommitAllocatedOnceNoReaderSeesIt) {
  commit_changes("t", {{"a", "1"}});
  const TransactionId first = commit_changes("t", {{"a", std::string(500, '2')}}, Durability::Deferred);
  const std::vector<PageNumber> first_pages = table_pages(h.mem(), "t");
  ASSERT_TRUE(h.mem()->is_deferred_page(first_pages.front()));

  // A reader of the first deferred commit keeps its pages through the next two.
  std::optional<ReadTxn> reader(h.begin_read());
  const TransactionId second = commit_changes("t", {{"a", std::string(500, '3')}}, Durability::Deferred);
  ASSERT_FALSE(chunks_of(stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE), second).empty());
  commit_changes("t", {{"b", "4"}}, Durability::Deferred);
  EXPECT_FALSE(all_free(free_order0_pages(*h.mem()), first_pages));
  EXPECT_TRUE(contents_of(expect_ok(reader->open_table("t"))) == (TableContents{{"a", std::string(500, '2')}}));
  EXPECT_TRUE(h.tracker()->is_unprocessed(second));
  expect_accounted(h.mem());

  // Once it ends, the next deferred commit frees them at once and drops the emptied lists.
  reader.reset();
  commit_changes("t", {{"c", "5"}}, Durability::Deferred);
  EXPECT_TRUE(all_free(free_order0_pages(*h.mem()), first_pages));
  EXPECT_TRUE(chunks_of(stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE), second).empty());
  EXPECT_FALSE(h.tracker()->is_unprocessed(first));
  EXPECT_FALSE(h.tracker()->is_unprocessed(second));
  expect_accounted(h.mem());

  // The synced commit settles every deferred one: their durable ancestor is no reader now.
  const TransactionId durable = expect_ok(h.mem()->durable_transaction_id());
  EXPECT_GE(h.tracker()->reader_count(durable), 1u);
  commit(begin());
  EXPECT_EQ(h.tracker()->reader_count(durable), 0u);
  EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
  EXPECT_TRUE(committed_contents(h.engine(), "t") == (TableContents{{"a", std::string(500, '3')}, {"b", "4"}, {"c", "5"}}));
  expect_accounted(h.mem());
}

TEST_F(CommitTest, TransactionMarkedFailedIsRolledBackAndReturnsItsError) {
  commit_changes("t", {{"a", "1"}});
  const TransactionId before = expect_ok(h.mem()->latest_transaction_id());
  auto txn = begin();
  put(*txn, "t", entries(100, 300));
  put(*txn, "other", {{"x", "y"}});
  const PageNumber allocated = txn->lock_tables()->catalog.tree().tree_root()->root;
  ASSERT_TRUE(h.mem()->uncommitted(allocated));
  txn->mark_failed(EngineError::corrupt("a change stopped half way"));
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_err());
  EXPECT_EQ(committed.error().display(), "DB corrupted: a change stopped half way");
  // Rolled back as an abort would be.
  EXPECT_FALSE(h.mem()->uncommitted(allocated));
  EXPECT_EQ(expect_ok(h.mem()->latest_transaction_id()), before);
  EXPECT_TRUE(committed_contents(h.engine(), "t") == (TableContents{{"a", "1"}}));
  EXPECT_TRUE(committed_contents(h.engine(), "other").empty());
  EXPECT_EQ(check_writes_allowed(*h.mem(), *h.tracker()).error().display(), EARLIER_FAILURE);
}

TEST_F(CommitTest, TableChangeThatFailsPartWayMakesItsCommitRollBack) {
  commit_changes("t", entries(200, 300));
  auto txn = begin();
  {
    Table table = expect_ok(txn->open_table("t"));
    h.mem()->storage().drop_read_cache();
    h.disk().fail_nth(FakeOp::Read, 1, IoError::with_message(IoErrorKind::Other, "bad sector"));
    EXPECT_TRUE(table.insert(bytes("key1150"), bytes("new")).is_err());
    table.close();
  }
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_err());
  EXPECT_EQ(committed.error().display(), "I/O error: bad sector");
  EXPECT_EQ(check_writes_allowed(*h.mem(), *h.tracker()).error().display(), EARLIER_FAILURE);
}

TEST_F(CommitTest, TransactionDroppedWhileAnInternalFailureUnwindsSetsTheWriteLatch) {
  commit_changes("t", {{"a", "1"}});
  EXPECT_TRUE(check_writes_allowed(*h.mem(), *h.tracker()).is_ok());
  EXPECT_EQ(failure_text([&] {
              auto txn = begin();
              put(*txn, "t", {{"b", "2"}});
              internal_failure("assertion failed: a failing change");
            }),
            "assertion failed: a failing change");
  EXPECT_TRUE(h.tracker()->writes_refused());
  EXPECT_FALSE(h.mem()->storage().io_failed());
  EXPECT_EQ(check_writes_allowed(*h.mem(), *h.tracker()).error().display(), EARLIER_FAILURE);
}

TEST_F(CommitTest, BadCountInAListedChunkIsCorruptAndStopsFurtherWrites) {
  commit_changes("t", {{"a", "1"}});
  {
    // A chunk of an earlier commit whose count says more than its 16 bytes hold.
    auto txn = begin();
    {
      auto system = txn->lock_system_tables();
      SystemTableHandle handle = expect_ok(open_system_table(system->catalog, DATA_PAGES_UNREACHABLE));
      WritableValueGuard value = expect_ok(reserve_page_list(handle.tree(), {1, 7}, 16));
      value.bytes_mut()[0] = 100;
      value.release();
      handle.close();
    }
    txn->set_durability(Durability::Deferred);
    commit(std::move(txn));
  }
  auto txn = begin();
  put(*txn, "t", {{"b", "2"}});
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_err());
  EXPECT_EQ(committed.error().engine_error().kind(), EngineError::Kind::Corrupt);
  // The page cache is sound, yet no more writes are taken.
  EXPECT_FALSE(h.mem()->storage().io_failed());
  EXPECT_EQ(check_writes_allowed(*h.mem(), *h.tracker()).error().display(), EARLIER_FAILURE);
}

// Table `name` as the engine reopening `image` recovers it: the latest commit when both
// its catalogs verify, else the other slot's. Nullopt, with a test failure, when the
// open fails.
std::optional<TableContents> reopen(std::vector<uint8_t> image, std::string_view name) {
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(std::make_unique<FakeBackend>(std::move(image)), false);
  if (opened.is_err()) {
    ADD_FAILURE() << opened.error().display();
    return std::nullopt;
  }
  return committed_contents(*opened.value(), name);
}

struct FailurePoint {
  const char* name;
  FakeOp op;
  uint64_t nth;
  bool crash;
};

class CommitFailureTest : public ::testing::TestWithParam<FailurePoint> {};

TEST_P(CommitFailureTest, LaterWritesFailAtOnceAndTheFileReopensAtACommit) {
  const FailurePoint point = GetParam();
  SimulatedDiskEngine store;
  const TableContents first = entries(60, 200, 'a');
  {
    auto txn = store.begin_write();
    put(*txn, "t", first);
    ASSERT_TRUE(txn->commit().is_ok());
  }
  TableContents second = first;
  for (auto& [key, value] : second) value = std::string(300, 'b');
  auto txn = store.begin_write();
  put(*txn, "t", second);
  const IoError injected = IoError::with_message(IoErrorKind::Other, "device gone");
  if (point.crash) {
    store.disk().crash_at_nth(point.op, point.nth);
  } else {
    store.disk().fail_nth(point.op, point.nth, injected);
  }
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_err()) << "the failure point was never reached";
  EXPECT_EQ(committed.error().engine_error().kind(), EngineError::Kind::IoFailure);

  const uint64_t operations = store.disk().operations();
  Result<void, EngineError> refused = check_writes_allowed(*store.mem(), *store.tracker());
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), EARLIER_FAILURE);
  EXPECT_EQ(store.disk().operations(), operations);

  // Every image a crash could leave now opens at the first commit or the second, whole.
  for (const CrashImage& image : store.disk().crash_images(CrashImagePlan{})) {
    SCOPED_TRACE(image.name);
    const std::optional<TableContents> reopened = reopen(image.bytes, "t");
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(*reopened == first || *reopened == second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, CommitFailureTest,
    ::testing::Values(FailurePoint{"FirstWrite", FakeOp::Write, 1, false}, FailurePoint{"FirstSync", FakeOp::Sync, 1, false},
                      FailurePoint{"CrashAtFirstWrite", FakeOp::Write, 1, true},
                      FailurePoint{"CrashAtThirdWrite", FakeOp::Write, 3, true},
                      FailurePoint{"CrashAtSync", FakeOp::Sync, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommitTest, SavedAllocatorStateLoadsBackToTheSameAllocators) {
  for (int round = 0; round < 5; ++round) commit_changes("t" + std::to_string(round), entries(80, 150 + 50 * round));
  auto txn = begin();
  const TransactionId id = txn->transaction_id();
  put(*txn, "t1", entries(40, 900));
  ASSERT_TRUE(expect_ok(txn->delete_table("t2")));
  txn->set_trim_mode(TrimMode::Full);
  txn->set_save_allocator_state(true);
  commit(std::move(txn));
  EXPECT_TRUE(h.mem()->last_commit_two_phase());
  expect_accounted(h.mem());

  // The system pages the save gave up are listed under this commit, chunks from 0.
  EXPECT_FALSE(chunks_of(stored_page_lists(h.mem(), SYSTEM_PAGES_UNREACHABLE), id).empty());

  const std::shared_ptr<PageManager> reopened =
      expect_ok(PageManager::open(h.disk().snapshot(), false, 4096, std::nullopt, 1 << 24));
  const ReadOnlyTableCatalog system = expect_ok(
      TableCatalog::open_read_only(reopened->system_root(), CacheHint::MayBeDirty, TxnGuard::detached(), reopened));
  const TableRecord record = expect_ok(system.get_system_table(ALLOCATOR_STATE, TableKind::Normal)).value();
  const TreeView state =
      expect_ok(TreeView::open(record.root, CacheHint::MayBeDirty, TxnGuard::detached(), reopened, ALLOCATOR_STATE_TREE));
  const AllocatorStateLoad load = expect_ok(load_allocator_state(*reopened, state));
  ASSERT_TRUE(load.installed()) << load.refusal.value_or("");
  EXPECT_FALSE(reopened->needs_recovery());
  EXPECT_EQ(free_order0_pages(*reopened), free_order0_pages(*h.mem()));
  const auto hand_out = [](PageManager& mem) {
    RegionAllocators allocators = mem.lock_state()->allocators;
    // Where the order-0 cursor stands is not part of what is saved.
    allocators.reset_cursor();
    std::vector<std::optional<PageNumber>> pages;
    for (uint8_t order : {0, 2, 1, 0, 3, 0}) pages.push_back(allocators.allocate_page(order));
    return pages;
  };
  EXPECT_EQ(hand_out(*reopened), hand_out(*h.mem()));
}

}  // namespace
}  // namespace vorn
