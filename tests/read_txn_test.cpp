#include "engine/read_txn.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/failure_text.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

class ReadTxnTest : public ::testing::Test {
 protected:
  ReadTxn begin() { return h.begin_read(); }
  TransactionId latest() { return expect_ok(h.mem()->latest_transaction_id()); }
  uint64_t readers_of(TransactionId id) { return h.tracker()->reader_count(id); }

  FakeDiskEngine h;
};

TEST_F(ReadTxnTest, EmptyDatabaseListsNoTables) { EXPECT_TRUE(expect_ok(begin().list_tables()).empty()); }

TEST_F(ReadTxnTest, ListsTheSnapshotsTablesInByteOrder) {
  for (const char* name : {"beta", "alpha", "Zeta", "alphabet"}) commit_put(h.engine(), name, {{"k", "v"}});
  EXPECT_EQ(expect_ok(begin().list_tables()), (std::vector<std::string>{"Zeta", "alpha", "alphabet", "beta"}));
}

TEST_F(ReadTxnTest, MissingTableIsReportedByName) {
  commit_put(h.engine(), "present", {{"k", "v"}});
  Result<TableView, TableError> view = begin().open_table("absent");
  ASSERT_TRUE(view.is_err());
  EXPECT_EQ(view.error().kind(), TableError::Kind::Missing);
  EXPECT_EQ(view.error().display(), "Table 'absent' does not exist");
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
  const ReadTxn before = begin();
  const TableView before_view = expect_ok(before.open_table("t"));

  const auto writer = h.begin_write();
  {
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
  EXPECT_EQ(contents_of(before_view), (TableContents{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(contents_of(expect_ok(before.open_table("t"))), (TableContents{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(committed_contents(h.engine(), "t"), (TableContents{{"new", "table"}}));
}

TEST_F(ReadTxnTest, ReaderIsCountedAtItsCommitUntilItsLastHandleGoes) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const TransactionId first_commit = latest();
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
  h.disk().fail_nth(FakeOp::Read, 1, IoError::with_message(IoErrorKind::Other, "bad sector"));
  Result<ReadTxn, BeginError> reader = h.engine().begin_read();
  ASSERT_TRUE(reader.is_err());
  EXPECT_EQ(reader.error().display(), "I/O error: bad sector");
  EXPECT_EQ(readers_of(commit), 0u);
}

TEST_F(ReadTxnTest, FailedTableRootReadLeavesOnlyTheTransactionRegistered) {
  commit_put(h.engine(), "t", {{"k", "v"}});
  const TransactionId commit = latest();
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

}  // namespace
}  // namespace vorn
