/*
 * Tests read transactions on an engine over a fake disk: what they list and open, that a snapshot
 * outlasts later writes, and how the tracker counts readers. A reader is registered at the commit
 * it began on and stays so until the last handle from it is gone, which may be a table view. Disk
 * faults are armed after dropping the read cache, so that the next read has to reach the disk. The
 * last part reopens a file with one flipped bit and checks that only reads meeting that page fail.
 */
#include "engine/read_txn.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_view.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using namespace test_support;

class ReadTxnTest : public ::testing::Test {
 protected:
  ReadTxn begin() { return h.begin_read(); }
  TransactionId latest() { return expect_ok(h.mem()->latest_transaction_id()); }
  // Counts the readers registered at one commit, so a test can tell readers of an older snapshot
  // from those of the latest.
  uint64_t readers_of(TransactionId id) { return h.tracker()->reader_count(id); }

  FakeDiskEngine h;
};

TEST_F(ReadTxnTest, EmptyDatabaseListsNoTables) { EXPECT_TRUE(expect_ok(begin().list_tables()).empty()); }

TEST_F(ReadTxnTest, ListsTheSnapshotsTablesInByteOrder) {
  // Committed out of order on purpose. Byte order puts "Zeta" first, as 'Z' (0x5A) is below 'a'
  // (0x61), and "alpha" before the longer "alphabet".
  for (const char* name : {"beta", "alpha", "Zeta", "alphabet"}) commit_put(h.engine(), name, {{"k", "v"}});
  EXPECT_EQ(expect_ok(begin().list_tables()), (std::vector<std::string>{"Zeta", "alpha", "alphabet", "beta"}));
}

TEST_F(ReadTxnTest, MissingTableIsReportedByName) {
  commit_put(h.engine(), "present", {{"k", "v"}});
  Result<TableView, TableError> view = begin().open_table("absent");
  ASSERT_TRUE(view.is_err());
  EXPECT_EQ(view.error().kind(), TableError::Kind::Missing);
  EXPECT_EQ(view.error().display(), "Table 'absent' does not exist");
  // An empty name breaks a precondition and ends in a failed assertion, unlike an absent table,
  // which is an ordinary error the caller can handle.
  EXPECT_EQ(failure_text([&] { (void)begin().open_table(""); }), "assertion failed: !name.is_empty()");
}

TEST_F(ReadTxnTest, ViewReadsTheCommittedTable) {
  commit_put(h.engine(), "t", {{"b", "2"}, {"a", "1"}, {"c", "3"}});
  const ReadTxn reader = begin();
  const TableView view = expect_ok(reader.open_table("t"));
  EXPECT_EQ(view.name(), "t");
  EXPECT_EQ(view.len(), 3u);
  EXPECT_EQ(text_of(expect_ok(view.get(bytes("b"))).value().bytes()), "2");
  EXPECT_FALSE(expect_ok(view.get(bytes("zz"))).has_value());
  EXPECT_EQ(text_of(expect_ok(view.first()).value().key.bytes()), "a");
  EXPECT_EQ(text_of(expect_ok(view.last()).value().value.bytes()), "3");
}

TEST_F(ReadTxnTest, SnapshotStaysAsItWasWhileTheWriterChangesAndCommits) {
  commit_put(h.engine(), "t", {{"a", "1"}, {"b", "2"}});
  // Must begin before the writer commits: the snapshot is fixed here, and later opens through this
  // transaction still see this commit.
  const ReadTxn before = begin();
  const TableView before_view = expect_ok(before.open_table("t"));

  const auto writer = h.begin_write();
  {
    // The block ends this handle before delete_table is called on the same table.
    Table table = expect_ok(writer->open_table("t"));
    put_all(table, {{"c", "3"}, {"a", "changed"}});
    std::optional<ValueGuard> removed = expect_ok(table.remove(bytes("b")));
    removed.value().release();
  }
  EXPECT_TRUE(expect_ok(writer->delete_table("t")));
  {
    Table table = expect_ok(writer->open_table("t"));
    put_all(table, {{"new", "table"}});
  }
  // Neither the live writer nor its commit shows through.
  EXPECT_EQ(contents_of(expect_ok(before.open_table("t"))), (TableContents{{"a", "1"}, {"b", "2"}}));
  expect_ok(writer->commit());
  // Checked twice after the commit, since a view opened earlier and one opened only now must both
  // read the old tree, while a new transaction sees the new table.
  EXPECT_EQ(contents_of(before_view), (TableContents{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(contents_of(expect_ok(before.open_table("t"))), (TableContents{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(committed_contents(h.engine(), "t"), (TableContents{{"new", "table"}}));
}

TEST_F(ReadTxnTest, ReaderIsCountedAtItsCommitUntilItsLastHandleGoes) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const TransactionId first_commit = latest();
  // Held by pointers so that the test can end each transaction at a chosen moment.
  auto reader = std::make_unique<ReadTxn>(begin());
  auto second = std::make_unique<ReadTxn>(begin());
  EXPECT_EQ(readers_of(first_commit), 2u);

  std::optional<TableView> view = expect_ok(reader->open_table("t"));
  reader.reset();
  // The view holds the registration.
  EXPECT_EQ(readers_of(first_commit), 2u);
  view.reset();
  EXPECT_EQ(readers_of(first_commit), 1u);

  commit_put(h.engine(), "t", {{"k2", "v2"}});
  const TransactionId second_commit = latest();
  auto later = std::make_unique<ReadTxn>(begin());
  EXPECT_EQ(readers_of(first_commit), 1u);
  EXPECT_EQ(readers_of(second_commit), 1u);
  // The second reader still sits at the first commit, so the oldest reader does not move on until
  // that one goes, although a newer reader exists.
  EXPECT_EQ(h.tracker()->oldest_reader(), first_commit);
  second.reset();
  EXPECT_EQ(readers_of(first_commit), 0u);
  EXPECT_EQ(h.tracker()->oldest_reader(), second_commit);
  later.reset();
  EXPECT_EQ(readers_of(second_commit), 0u);
  EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
}

TEST_F(ReadTxnTest, WritersAreNeverCountedAsReaders) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const auto writer = h.begin_write();
  Table table = expect_ok(writer->open_table("t"));
  EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
  table.close();
  writer->abort();
  EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
}

TEST_F(ReadTxnTest, FailedCatalogRootReadDeregistersTheReader) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const TransactionId commit = latest();
  h.mem()->storage().drop_read_cache();
  // With the cache empty, the first read that begin_read makes is for the catalog's root, and that
  // is the one that fails.
  h.disk().fail_nth(FakeOp::Read, 1, IoError::with_message(IoErrorKind::Other, "bad sector"));
  Result<ReadTxn, BeginError> reader = h.engine().begin_read();
  ASSERT_TRUE(reader.is_err());
  EXPECT_EQ(reader.error().display(), "I/O error: bad sector");
  // The caller gets no handle from a failed begin, so a registration left behind could never be
  // ended and would hold the oldest reader at this commit.
  EXPECT_EQ(readers_of(commit), 0u);
}

TEST_F(ReadTxnTest, FailedTableRootReadLeavesOnlyTheTransactionRegistered) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const TransactionId commit = latest();
  // Begun before the cache is dropped and the fault is armed, so that the transaction itself
  // succeeds and only open_table meets the error.
  auto reader = std::make_unique<ReadTxn>(begin());
  h.mem()->storage().drop_read_cache();
  // The catalog holds its root page: the next read is the table's root.
  h.disk().fail_nth(FakeOp::Read, 1, IoError::with_message(IoErrorKind::Other, "bad sector"));
  Result<TableView, TableError> view = reader->open_table("t");
  ASSERT_TRUE(view.is_err());
  EXPECT_EQ(view.error().display(), "I/O error: bad sector");
  EXPECT_EQ(readers_of(commit), 1u);
  reader.reset();
  EXPECT_EQ(readers_of(commit), 0u);
}

// --- A damaged page in a cleanly closed file.

// Table "t" of 400 entries over many leaves and table "u" of a few, closed cleanly (so
// the reopen loads the allocator state and verifies nothing), with one byte of a value in
// t's second leaf flipped: without the check, that value would read back one byte off.
struct DamagedFile {
  DamagedFile() {
    TableContents t;
    for (int i = 0; i < 400; ++i) t.emplace("key" + std::to_string(1000 + i), "value" + std::to_string(i) + "-padding");
    auto disk = std::make_unique<FakeBackend>();
    // A second handle on the same stored bytes: the engine takes the first, and this one still
    // reads the file after the engine has closed.
    std::unique_ptr<FakeBackend> kept = disk->share();
    {
      // The block ends the view, the reader and then the engine, so the image copied below is that
      // of a closed file.
      std::shared_ptr<Engine> engine = expect_ok(Engine::open(std::move(disk), true));
      commit_put(*engine, "t", t);
      commit_put(*engine, "u", {{"a", "1"}, {"b", "2"}});
      const ReadTxn reader = expect_ok(engine->begin_read());
      const TableView view = expect_ok(reader.open_table("t"));
      const PageRef root = *view.tree().root_page();
      // Relies on the 400 entries giving a tree of two levels: the root is read as a branch, and
      // its child 1, the second, as a leaf.
      damaged = *BranchView(root.memory(), view.tree().shape()).child_at(1);
      const PageRef leaf = expect_ok(engine->page_manager()->read_page(damaged, CacheHint::KnownClean));
      const LeafView entries(leaf.memory(), view.tree().shape());
      first_key = text_of(entries.key_at(0));
      last_key = text_of(entries.key_at(entries.num_pairs() - 1));
      // The page's offset in the file plus the value's offset within the page gives the position
      // of the value's first byte in the image.
      value_at = leaf.offset() + *entries.value_offset(0);
    }
    image = kept->contents();
    // Turns the leading 'v' (0x76) of that value into 'w' (0x77). Lengths and offsets stay as they
    // were, so only the checksum can tell.
    image[value_at] ^= 0x01;
  }

  std::shared_ptr<Engine> open() { return expect_ok(Engine::open(std::make_unique<FakeBackend>(image), true)); }
  std::string corrupt() const {
    return "DB corrupted: Page " + damaged.debug_string() + " corrupted: checksum mismatch";
  }

  std::vector<uint8_t> image;
  PageNumber damaged;
  std::string first_key;
  std::string last_key;
  uint64_t value_at = 0;
};

// Turns either outcome into text, so that a read that wrongly succeeds shows as "ok" beside the
// expected message.
template <class T>
std::string outcome(const Result<T, EngineError>& result) {
  return result.is_err() ? result.error().display() : "ok";
}

// Scans from one end; the entries read before the scan stopped, and how it stopped.
std::pair<size_t, std::string> scan(const TableView& view, bool back) {
  TreeRange range = expect_ok(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
  size_t read = 0;
  while (true) {
    Result<std::optional<RangeEntry>, EngineError> entry = back ? range.next_back() : range.next();
    // The entry that failed is not counted, so the number covers only what was really read.
    if (entry.is_err()) return {read, entry.error().display()};
    if (!entry.value().has_value()) return {read, "end"};
    ++read;
  }
}

TEST(DamagedPage, EveryReadThatMeetsItIsCorruptAndTheRestOfTheDatabaseServes) {
  DamagedFile file;
  std::shared_ptr<Engine> engine = file.open();
  // The second round runs on the same engine, with whatever the first left in the cache: a page
  // refused once must be refused again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ReadTxn reader = expect_ok(engine->begin_read());
    const TableView t = expect_ok(reader.open_table("t"));
    EXPECT_EQ(outcome(t.get(bytes(file.first_key))), file.corrupt());
    // The bytes of this entry are intact; it fails because the page is refused as a whole.
    EXPECT_EQ(outcome(t.get(bytes(file.last_key))), file.corrupt());
    const auto [forwards, forward_end] = scan(t, false);
    EXPECT_EQ(forward_end, file.corrupt());
    const auto [backwards, backward_end] = scan(t, true);
    EXPECT_EQ(backward_end, file.corrupt());
    EXPECT_GT(forwards, 0u);
    // The two scans stop on either side of the damaged leaf, so its entries are in neither count
    // and the sum stays below 400.
    EXPECT_LT(forwards + backwards, 400u);
    // The leaves around it still answer: the first and last entries, and the keys of
    // the first leaf.
    EXPECT_EQ(text_of(expect_ok(t.first()).value().key.bytes()), "key1000");
    EXPECT_EQ(text_of(expect_ok(t.last()).value().key.bytes()), "key1399");
    EXPECT_EQ(text_of(expect_ok(t.get(bytes("key1000"))).value().bytes()), "value0-padding");
    EXPECT_EQ(committed_contents(*engine, "u"), (TableContents{{"a", "1"}, {"b", "2"}}));
  }

  // A write that meets the page fails and changes nothing; other writes commit.
  {
    // Never committed: leaving the block ends the table handle and then the transaction, before
    // commit_put begins the next write.
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    Table t = expect_ok(txn->open_table("t"));
    Result<std::optional<ValueGuard>, EngineError> put = t.insert(bytes(file.first_key), bytes("new"));
    ASSERT_TRUE(put.is_err());
    EXPECT_EQ(put.error().display(), file.corrupt());
  }
  commit_put(*engine, "u", {{"c", "3"}});
  // Sorts before key1000, so it goes into the first leaf and the write to the damaged table
  // succeeds without reading the bad page.
  commit_put(*engine, "t", {{"key0000", "before every other"}});
  EXPECT_EQ(committed_contents(*engine, "u"), (TableContents{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  const ReadTxn reader = expect_ok(engine->begin_read());
  EXPECT_EQ(text_of(expect_ok(expect_ok(reader.open_table("t")).first()).value().value.bytes()), "before every other");
}

}  // namespace
}  // namespace vorn
