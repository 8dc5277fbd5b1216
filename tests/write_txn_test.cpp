/*
 * Exercises the write transaction: opening, reopening and deleting tables, and what remains after
 * a commit, an abort or a plain drop. Tables stage their root when closed, the transaction's
 * catalog answers from those stagings, and a commit makes them visible to readers. The tests look
 * behind the public calls through the locked table state, which holds the catalog, the open
 * tables, the freed list and the page tracker. The drop tests cover a transaction that ends while
 * unwinding, with a poisoned lock, or over a store that needs recovery.
 */
#include "engine/write_txn.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/failure_text.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

class WriteTxnTest : public ::testing::Test {
 protected:
  std::unique_ptr<WriteTxn> begin() { return h.begin_write(); }

  static PageTracker::State tracker_state(const SharedPageTracker& tracker) {
    return expect_ok(tracker->lock())->state();
  }
  // Hands out a shared handle, so a test can still look at the tracker's state after the
  // transaction has been destroyed.
  static SharedPageTracker data_tracker(WriteTxn& txn) { return txn.lock_tables()->allocated_pages; }
  // Copies the list while both locks are held, and both are given up when the statement ends.
  // Calling it with the table lock already held would be a second lock of the same state.
  static std::vector<PageNumber> freed(WriteTxn& txn) { return *expect_ok(txn.lock_tables()->freed_pages->lock()); }

  // Enough entries of `value_size` bytes for a tree of several pages.
  static TableContents many(int count, size_t value_size = 200) {
    TableContents out;
    for (int i = 0; i < count; ++i) out.emplace("key" + std::to_string(1000 + i), std::string(value_size, 'v'));
    return out;
  }

  FakeDiskEngine h;
};

TEST_F(WriteTxnTest, StartsSyncedWithPartialTrimAndEveryFlagClear) {
  const auto first = begin();
  EXPECT_EQ(first->durability(), Durability::Synced);
  EXPECT_EQ(first->trim_mode(), TrimMode::Partial);
  EXPECT_FALSE(first->finished());
  EXPECT_FALSE(first->two_phase_commit());
  EXPECT_FALSE(first->save_allocator_state());
  EXPECT_FALSE(first->failed());
  // The two sides start differently: the data side records the pages it allocates from the
  // beginning, the system side does not.
  EXPECT_EQ(tracker_state(data_tracker(*first)), PageTracker::State::Tracking);
  EXPECT_EQ(tracker_state(first->lock_system_tables()->allocated_pages), PageTracker::State::Inactive);
  first->set_durability(Durability::Deferred);
  EXPECT_EQ(first->durability(), Durability::Deferred);
  const TransactionId id = first->transaction_id();
  first->abort();
  // An aborted transaction's id is not handed out again.
  EXPECT_EQ(begin()->transaction_id(), id.next());
}

TEST_F(WriteTxnTest, SecondOpenOfAnOpenTableNamesTheFirstOpen) {
  const auto txn = begin();
  // Has to stay directly above the open it refers to, because the refusal quotes the line on which
  // the table was first opened.
  const uint32_t line = __LINE__ + 1;
  Table first = expect_ok(txn->open_table("t"));
  const std::string expected =
      "Table 't' already opened at: " + std::string(__FILE__) + ":" + std::to_string(line) + ":0";

  Result<Table, TableError> second = txn->open_table("t");
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error().display(), expected);
  // Deleting is refused for the same reason and with the same text as a second open, since the
  // open table still works on the pages.
  Result<bool, TableError> deleted = txn->delete_table("t");
  ASSERT_TRUE(deleted.is_err());
  EXPECT_EQ(deleted.error().display(), expected);
  // Refusals change nothing: the table is still there and still open.
  EXPECT_FALSE(txn->failed());
  EXPECT_TRUE(expect_ok(txn->lock_tables()->catalog.get_table("t", TableKind::Normal)).has_value());
  // Closing takes the table off the open list, after which the same name can be opened again.
  first.close();
  EXPECT_TRUE(txn->open_table("t").is_ok());
}

TEST_F(WriteTxnTest, EmptyTableNameIsAnInternalFailure) {
  const auto txn = begin();
  EXPECT_EQ(failure_text([&] { (void)txn->open_table(""); }), "assertion failed: !name.is_empty()");
}

// No savepoint is registered here, so the first table operation switches the data side's page
// recording off, even when it finds nothing to delete.
TEST_F(WriteTxnTest, DeletingAMissingTableReturnsFalseAndStillStopsPageRecording) {
  const auto txn = begin();
  EXPECT_FALSE(expect_ok(txn->delete_table("absent")));
  EXPECT_EQ(tracker_state(data_tracker(*txn)), PageTracker::State::Inactive);
  EXPECT_FALSE(txn->failed());
}

// The parameter says whether a savepoint is registered before the transaction begins.
class PageRecording : public WriteTxnTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PageRecording, RecordsTheDataSidesPagesOnlyWhileASavepointIsRegistered) {
  const bool savepoint = GetParam();
  // Must come before the first table operation, which is where the transaction settles whether
  // page recording goes on.
  if (savepoint) h.tracker()->add_savepoint(SavepointId(1), TransactionId(1));
  const auto txn = begin();
  Table table = expect_ok(txn->open_table("t"));
  put_all(table, many(60));
  const SharedPageTracker tracker = data_tracker(*txn);
  // Without a savepoint the recording has stopped, so there is no page list to examine.
  if (!savepoint) {
    EXPECT_EQ(tracker_state(tracker), PageTracker::State::Inactive);
    return;
  }
  const auto recorded = expect_ok(tracker->lock())->pages();
  EXPECT_EQ(tracker_state(tracker), PageTracker::State::Tracking);
  ASSERT_TRUE(table.tree_root().has_value());
  // The table's current root was allocated by this transaction, so it must be among the recorded
  // pages.
  EXPECT_TRUE(recorded.contains(table.tree_root()->root));
  // Pages the inserts allocated and gave up again must have left the record, so what is listed is
  // still uncommitted.
  for (const PageNumber& page : recorded) EXPECT_TRUE(h.mem()->uncommitted(page)) << page.debug_string();
}

INSTANTIATE_TEST_SUITE_P(Savepoint, PageRecording, ::testing::Bool());

TEST_F(WriteTxnTest, OpeningAMissingTableCreatesItsRecordAtOnce) {
  const auto txn = begin();
  {
    Table table = expect_ok(txn->open_table("fresh"));
    EXPECT_EQ(table.len(), 0u);
    // The record is in the transaction's catalog while the table is still open, before any root
    // has been staged for it.
    EXPECT_EQ(expect_ok(txn->lock_tables()->catalog.get_table("fresh", TableKind::Normal)),
              TableRecord::new_collection());
  }
  txn->abort();
  // The committed catalog never held it.
  EXPECT_TRUE(expect_ok(h.begin_read().list_tables()).empty());
}

// Opening only an existing table must not create a record as open_table does. The test covers
// names that are absent, deleted here, committed earlier and created here.
TEST_F(WriteTxnTest, OpeningOnlyAnExistingTableSeesThisTransactionsCatalogAndChangesNothingWhenAbsent) {
  commit_put(h.engine(), "kept", {{"k", "v"}});
  commit_put(h.engine(), "gone", {{"g", "1"}});
  const auto txn = begin();
  EXPECT_TRUE(expect_ok(txn->delete_table("gone")));
  {
    // Leaving the block closes the table and stages its root, so "fresh" exists in this
    // transaction's catalog without being committed.
    Table fresh = expect_ok(txn->open_table("fresh"));
    put_all(fresh, {{"f", "2"}});
  }
  // Copied before the lookups, so the loop can show that asking for a missing table stages
  // nothing.
  const auto pending_before = txn->lock_tables()->catalog.pending_table_updates();
  // Never created, and deleted in this transaction: none, and nothing recorded or staged.
  for (const char* name : {"absent", "gone"}) {
    EXPECT_FALSE(expect_ok(txn->open_existing_table(name)).has_value()) << name;
    auto tables = txn->lock_tables();
    EXPECT_FALSE(expect_ok(tables->catalog.get_table(name, TableKind::Normal)).has_value()) << name;
    EXPECT_TRUE(tables->open_tables.empty()) << name;
    EXPECT_EQ(tables->catalog.pending_table_updates(), pending_before) << name;
  }
  EXPECT_FALSE(txn->failed());
  {
    // Committed before, and created in this transaction: opened over the latest root.
    std::optional<Table> kept = expect_ok(txn->open_existing_table("kept"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->len(), 1u);
    // An existing table that is already open is an error, which callers can tell apart from the
    // empty result for a missing one.
    Result<std::optional<Table>, TableError> again = txn->open_existing_table("kept");
    ASSERT_TRUE(again.is_err());
    EXPECT_EQ(again.error().kind(), TableError::Kind::AlreadyOpen);
    std::optional<Table> fresh = expect_ok(txn->open_existing_table("fresh"));
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->len(), 1u);
    fresh->close();
    kept->close();
  }
  expect_ok(txn->commit());
  EXPECT_EQ(expect_ok(h.begin_read().list_tables()), (std::vector<std::string>{"fresh", "kept"}));
}

TEST_F(WriteTxnTest, ReopenedTableStartsFromTheLastStagedRoot) {
  const auto txn = begin();
  std::optional<TreeRoot> first_root;
  {
    Table table = expect_ok(txn->open_table("t"));
    put_all(table, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    // No explicit close follows: the end of the block stages this root just as a close would.
    first_root = table.tree_root();
  }
  {
    auto tables = txn->lock_tables();
    const TableRecord staged = expect_ok(tables->catalog.get_table("t", TableKind::Normal)).value();
    EXPECT_EQ(staged.root, first_root);
    EXPECT_EQ(staged.length, 3u);
  }
  std::optional<TreeRoot> second_root;
  {
    Table table = expect_ok(txn->open_table("t"));
    // The committed catalog does not know "t" yet, so the second open can have found this root
    // only in the staging.
    EXPECT_EQ(table.tree_root(), first_root);
    put_all(table, {{"d", "4"}});
    std::optional<ValueGuard> removed = expect_ok(table.remove(bytes("a")));
    ASSERT_TRUE(removed.has_value());
    removed->release();
    second_root = table.tree_root();
    table.close();
  }
  {
    auto tables = txn->lock_tables();
    // Both closes staged under the same name, so the later root replaced the earlier one.
    EXPECT_EQ(tables->catalog.pending_table_updates().size(), 1u);
    const TableRecord staged = expect_ok(tables->catalog.get_table("t", TableKind::Normal)).value();
    EXPECT_EQ(staged.root, second_root);
    // Three entries, plus "d", minus "a", is three again, so it is the root compared above that
    // tells the two stagings apart.
    EXPECT_EQ(staged.length, 3u);
  }
  expect_ok(txn->commit());
  EXPECT_EQ(committed_contents(h.engine(), "t"), (TableContents{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(WriteTxnTest, DeletingACommittedTableListsEveryPageOfItAsFreed) {
  commit_put(h.engine(), "gone", many(80));
  commit_put(h.engine(), "kept", {{"k", "v"}});
  const auto txn = begin();
  EXPECT_TRUE(expect_ok(txn->delete_table("gone")));
  const std::vector<PageNumber> listed = freed(*txn);
  // Several leaves and a branch; none of them this transaction's own.
  EXPECT_GE(listed.size(), 3u);
  // Pages of the last commit are not uncommitted, so they wait on the list instead of returning to
  // the store at once.
  for (const PageNumber& page : listed) EXPECT_FALSE(h.mem()->uncommitted(page));
  // The first delete removed the record from this transaction's catalog, so the second finds
  // nothing although the deletion is not committed.
  EXPECT_FALSE(expect_ok(txn->delete_table("gone")));
  expect_ok(txn->commit());
  EXPECT_EQ(expect_ok(h.begin_read().list_tables()), std::vector<std::string>{"kept"});
  EXPECT_EQ(committed_contents(h.engine(), "kept"), (TableContents{{"k", "v"}}));
}

TEST_F(WriteTxnTest, DeletingATableFilledInTheSameTransactionFreesItsPagesAtOnce) {
  const auto txn = begin();
  std::optional<TreeRoot> root;
  {
    Table table = expect_ok(txn->open_table("brief"));
    put_all(table, many(80));
    root = table.tree_root();
  }
  ASSERT_TRUE(root.has_value());
  // Confirms the starting state, so that the same question answered with false after the delete
  // proves the page was given back.
  EXPECT_TRUE(h.mem()->uncommitted(root->root));
  EXPECT_TRUE(expect_ok(txn->delete_table("brief")));
  EXPECT_FALSE(h.mem()->uncommitted(root->root));
  // Nothing committed ever referred to these pages, so none of them has to wait on the freed list.
  EXPECT_TRUE(freed(*txn).empty());
  EXPECT_TRUE(txn->lock_tables()->catalog.pending_table_updates().empty());
}

// What an unfinished transaction leaves for its drop to deal with.
struct Leftovers {
  SharedPageTracker data_tracker;
  PageNumber table_page;
};

// Starts from a commit that holds "keep" with one entry. The tests then abandon a changed
// transaction in different ways and check that this commit is what the next writer and readers
// find.
class DropTest : public WriteTxnTest {
 protected:
  void SetUp() override { commit_put(h.engine(), "keep", {{"old", "1"}}); }

  // Changes "keep" and creates "new", leaving both staged.
  Leftovers change_tables(WriteTxn& txn) {
    {
      // Closed by the end of this block, while the second table is closed on return, after its
      // root page has been noted.
      Table keep = expect_ok(txn.open_table("keep"));
      put_all(keep, {{"added", "2"}});
    }
    Table fresh = expect_ok(txn.open_table("new"));
    put_all(fresh, {{"x", "y"}});
    Leftovers left{data_tracker(txn), fresh.tree_root().value().root};
    EXPECT_TRUE(h.mem()->uncommitted(left.table_page));
    return left;
  }

  // The writer slot alone, past the write latch that the engine's begin checks first.
  std::unique_ptr<WriteTxn> begin_past_latch() {
    return std::make_unique<WriteTxn>(TxnGuard::take_writer_slot(h.tracker()), h.tracker(), h.mem());
  }

  // With latched set, the next writer is created past the engine's begin, which would refuse it.
  void expect_last_commit_unchanged(bool latched = false) {
    EXPECT_EQ(committed_contents(h.engine(), "keep"), (TableContents{{"old", "1"}}));
    EXPECT_TRUE(committed_contents(h.engine(), "new").empty());
    // The writer slot is free again, and the next writer starts from that commit.
    const auto next = latched ? begin_past_latch() : begin();
    Table keep = expect_ok(next->open_table("keep"));
    EXPECT_EQ(keep.len(), 1u);
  }
};

// Dropping without commit or abort does the rollback itself: tracker closed, pages given back,
// writer slot free.
TEST_F(DropTest, UnfinishedTransactionIsRolledBack) {
  auto txn = begin();
  const Leftovers left = change_tables(*txn);
  txn.reset();
  EXPECT_EQ(tracker_state(left.data_tracker), PageTracker::State::Closed);
  EXPECT_FALSE(h.mem()->uncommitted(left.table_page));
  expect_last_commit_unchanged();
}

TEST_F(DropTest, AbortedTransactionIsNotRolledBackTwice) {
  auto aborted = begin();
  const Leftovers left = change_tables(*aborted);
  aborted->abort();
  EXPECT_TRUE(aborted->finished());
  EXPECT_FALSE(h.mem()->uncommitted(left.table_page));
  // Aborting is allowed once; a second call is an internal failure and not a silent no-op.
  EXPECT_EQ(failure_text([&] { aborted->abort(); }), "assertion failed: !self.finished");
  // The abort gave the writer slot back although the object lives on.
  auto next = begin();
  // The second transaction holds uncommitted pages of its own, which a repeated rollback by the
  // first object would sweep away.
  const Leftovers next_left = change_tables(*next);
  aborted.reset();
  // The late destruction of the aborted object must leave the running transaction's pages alone,
  // and the commit below proves they are still usable.
  EXPECT_TRUE(h.mem()->uncommitted(next_left.table_page));
  expect_ok(next->commit());
  EXPECT_EQ(committed_contents(h.engine(), "new"), (TableContents{{"x", "y"}}));
}

TEST_F(DropTest, DropWhileUnwindingLeavesEverythingButReleasesTheWriter) {
  // Filled inside the lambda just before the failure, since the transaction itself is destroyed on
  // the way out.
  std::optional<Leftovers> left;
  EXPECT_EQ(failure_text([&] {
              const auto txn = begin();
              left = change_tables(*txn);
              internal_failure("boom");
            }),
            "boom");
  ASSERT_TRUE(left.has_value());
  // Inactive and not Closed: the drop did not touch the tracker, in contrast to the ordinary
  // rollback.
  EXPECT_EQ(tracker_state(left->data_tracker), PageTracker::State::Inactive);
  EXPECT_TRUE(h.mem()->uncommitted(left->table_page));
  // A transaction dropped half changed sets the write latch: the engine refuses the next
  // writer at once, and its close will not commit what the dropped one left.
  Result<std::unique_ptr<WriteTxn>, BeginError> refused = h.engine().begin_write();
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), EARLIER_FAILURE);
  // The writer slot itself is free: the next writer is not kept waiting, and its own
  // rollback takes the pages back.
  begin_past_latch().reset();
  EXPECT_FALSE(h.mem()->uncommitted(left->table_page));
  expect_last_commit_unchanged(true);
}

TEST_F(DropTest, DropMeetingAPoisonedTableLockSkipsItsWork) {
  auto txn = begin();
  const Leftovers left = change_tables(*txn);
  // The failure is raised while the table lock is held, which poisons it. The transaction itself
  // lives on outside the lambda.
  EXPECT_EQ(failure_text([&] {
              auto tables = txn->lock_tables();
              internal_failure("boom");
            }),
            "boom");
  // From here on, a call that needs the table lock fails on the poisoned lock.
  EXPECT_EQ(failure_text([&] { (void)txn->open_table("other"); }), UNWRAP_TEXT);
  txn.reset();
  // The drop cannot reach the tables either, so it leaves the pages as they were. The writer slot
  // is released all the same, as the check below shows by starting a writer the ordinary way.
  EXPECT_TRUE(h.mem()->uncommitted(left.table_page));
  expect_last_commit_unchanged();
}

// A store whose growth fails: the page manager then needs recovery.
class RecoveryDropTest : public DropTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Inserts until the store has to grow and cannot, then returns the tracker and the last root
  // page known to be good.
  Leftovers fail_growth(WriteTxn& txn) {
    Table table = expect_ok(txn.open_table("grow"));
    // Fails each resize from the first one on, so a retry of the growth would fail as well.
    h.disk().fail_from_nth(FakeOp::SetSize, 1, IoError::with_message(IoErrorKind::Other, "disk full"));
    Leftovers left{data_tracker(txn), PageNumber()};
    const std::string value(3000, 'g');
    // The count is only an upper bound: 100000 values of 3000 bytes are about 300 MB, and the loop
    // ends at the first failed insert.
    for (int i = 0; i < 100000; ++i) {
      Result<std::optional<ValueGuard>, EngineError> inserted = table.insert(bytes("k" + std::to_string(i)), bytes(value));
      if (inserted.is_err()) break;
      // Updated after a successful insert only, so the page belongs to a tree that was complete.
      left.table_page = table.tree_root().value().root;
    }
    EXPECT_TRUE(h.mem()->needs_recovery());
    return left;
  }
};

TEST_P(RecoveryDropTest, OnlyTheStagedRootsAreForgotten) {
  const bool explicit_abort = GetParam();
  auto txn = begin();
  const Leftovers left = fail_growth(*txn);
  EXPECT_TRUE(txn->failed());
  // After the explicit abort the reset merely destroys a finished transaction; without it, the
  // drop has to reach the same end state on its own.
  if (explicit_abort) txn->abort();
  txn.reset();
  // Closed although the pages below remain uncommitted: the catalog's pending state was cleared,
  // but the page manager was not asked to roll back.
  EXPECT_EQ(tracker_state(left.data_tracker), PageTracker::State::Closed);
  // Nothing was rolled back: the store is to be reopened.
  EXPECT_TRUE(h.mem()->uncommitted(left.table_page));
}

INSTANTIATE_TEST_SUITE_P(AbortOrDrop, RecoveryDropTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Abort" : "Drop"; });

TEST_F(WriteTxnTest, RefusalsThatChangeNothingLeaveTheTransactionUnfailed) {
  const auto txn = begin();
  {
    // The lock is held just for this block, because the opens below take it themselves.
    auto tables = txn->lock_tables();
    // A normal table whose key type is not the one collections use, so opening it must fail on the
    // types and not on the kind.
    TableRecord odd = TableRecord::empty(TableKind::Normal, SAVEPOINT_ID_TYPE, BYTES_TYPE);
    ASSERT_FALSE(expect_ok(insert_table_record(tables->catalog.tree(), "odd", odd)).has_value());
    TableRecord multi = TableRecord::new_collection();
    multi.kind = TableKind::Multimap;
    ASSERT_FALSE(expect_ok(insert_table_record(tables->catalog.tree(), "multi", multi)).has_value());
  }
  Result<Table, TableError> odd = txn->open_table("odd");
  ASSERT_TRUE(odd.is_err());
  EXPECT_EQ(odd.error().display(), "odd is of type Table<vorn::SavepointId, &[u8]>");
  Result<Table, TableError> multi = txn->open_table("multi");
  ASSERT_TRUE(multi.is_err());
  EXPECT_EQ(multi.error().display(), "multi is a multimap table");
  for (const char* name : {"odd", "multi"}) {
    Result<std::optional<Table>, TableError> existing = txn->open_existing_table(name);
    ASSERT_TRUE(existing.is_err()) << name;
    // Comparing with a std::string compares the characters; two const char pointers would be
    // compared by address.
    EXPECT_EQ(existing.error().display(), name == std::string("odd") ? odd.error().display() : multi.error().display());
  }
  Result<bool, TableError> deleted = txn->delete_table("multi");
  ASSERT_TRUE(deleted.is_err());
  EXPECT_EQ(deleted.error().display(), "multi is a multimap table");
  EXPECT_FALSE(txn->failed());
  // Neither was opened.
  EXPECT_TRUE(txn->lock_tables()->open_tables.empty());
}

TEST_F(WriteTxnTest, RemoveThatFailsPartWayMarksTheTransactionFailed) {
  commit_put(h.engine(), "t", many(80));
  const auto txn = begin();
  Table table = expect_ok(txn->open_table("t"));
  // The pages were just committed and may still be cached, in which case the remove would not
  // reach the disk and the fault would not fire.
  h.mem()->storage().drop_read_cache();
  h.disk().fail_from_nth(FakeOp::Read, 1, IoError::with_message(IoErrorKind::Other, "bad sector"));
  // The key lies in the middle of key1000 to key1079, so the remove has to descend through the
  // tree to find its leaf.
  Result<std::optional<ValueGuard>, EngineError> removed = table.remove(bytes("key1040"));
  ASSERT_TRUE(removed.is_err());
  EXPECT_EQ(removed.error().display(), "I/O error: bad sector");
  // A remove cut short may have left the tree half changed, so unlike the refusals above it marks
  // the transaction as failed.
  EXPECT_TRUE(txn->failed());
}

// A store without savepoints answers both reads with an empty result and no error.
TEST_F(WriteTxnTest, SavepointReadsOfAFileWithoutSavepointsFindNone) {
  const auto txn = begin();
  EXPECT_EQ(expect_ok(txn->stored_next_savepoint()), std::nullopt);
  EXPECT_TRUE(expect_ok(txn->list_savepoints()).empty());
}

}  // namespace
}  // namespace vorn
