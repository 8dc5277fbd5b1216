/*
 * Checks that reads of the latest commit share one snapshot which the engine keeps between them,
 * and that keeping it neither hides a later write nor holds pages back. The tests commit through
 * commit_put or a write transaction of their own, then read through latest_table or latest_read.
 * Several also ask the transaction tracker which commits have a reader, since that is where the
 * kept snapshot shows: one reader at the latest commit while it is kept, none once a writer has
 * begun.
 */
#include "engine/snapshot_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

// What a point read of the latest commit finds: the value, or "absent table" / "absent key".
std::string read_latest(Engine& engine, std::string_view table, std::string_view key) {
  const std::shared_ptr<const TableView> view = expect_ok(engine.latest_table(table));
  if (view == nullptr) return "absent table";
  std::optional<ValueGuard> found = expect_ok(view->get(bytes(key)));
  if (!found.has_value()) return "absent key";
  // The text is copied out while the guard is still held, so what is returned does not depend on
  // the guard or the view.
  std::string value = text_of(found->bytes());
  found->release();
  return value;
}

class SnapshotCacheTest : public ::testing::Test {
 protected:
  TransactionId latest() { return expect_ok(h.mem()->latest_transaction_id()); }
  std::optional<TransactionId> oldest_reader() { return h.tracker()->oldest_reader(); }

  FakeDiskEngine h;
};

TEST_F(SnapshotCacheTest, ReadsShareOneKeptSnapshotUntilAWriterBegins) {
  commit_put(h.engine(), "t", {{"k", "1"}});
  // The shared handle is gone at the end of this statement, so the bare pointer stays good only
  // while the engine keeps the view. No write may begin between here and the last use of it below.
  const TableView* first = expect_ok(h.engine().latest_table("t")).get();
  EXPECT_EQ(expect_ok(h.engine().latest_table("t")).get(), first);
  EXPECT_EQ(expect_ok(h.engine().latest_read())->guard(), first->transaction_guard());
  // With every handle let go, the kept snapshot is the one reader, at the latest commit.
  EXPECT_EQ(oldest_reader(), latest());
  EXPECT_EQ(h.tracker()->reader_count(latest()), 1u);

  // Beginning is enough to drop the kept snapshot: the reader count falls to nothing although this
  // writer has changed and committed nothing.
  std::unique_ptr<WriteTxn> writer = h.begin_write();
  EXPECT_EQ(oldest_reader(), std::nullopt);
}

TEST_F(SnapshotCacheTest, NothingIsKeptWhileAWriterHoldsTheSlot) {
  commit_put(h.engine(), "t", {{"k", "1"}});
  std::unique_ptr<WriteTxn> writer = h.begin_write();
  // This read gets a snapshot of its own, which goes when read_latest returns. That is why the
  // tracker shows no reader on the next line, where a kept one would still be counted.
  EXPECT_EQ(read_latest(h.engine(), "t", "k"), "1");
  EXPECT_EQ(oldest_reader(), std::nullopt);
  {
    Table table = expect_ok(writer->open_table("t"));
    put_all(table, {{"k", "2"}});
    table.close();
  }
  expect_ok(writer->commit());
  // The writer is gone before the next read, so that read finds the slot free and its snapshot is
  // kept again, now at the new commit.
  writer.reset();
  EXPECT_EQ(read_latest(h.engine(), "t", "k"), "2");
  EXPECT_EQ(oldest_reader(), latest());
}

TEST_F(SnapshotCacheTest, AHeldTableKeepsItsSnapshotWhileLaterReadsSeeTheNextCommit) {
  commit_put(h.engine(), "t", {{"k", "1"}});
  const std::shared_ptr<const TableView> held = expect_ok(h.engine().latest_table("t"));
  // Taken before the second commit, because latest() moves on with it and the test still needs the
  // id that the held view reads at.
  const TransactionId seen = latest();
  commit_put(h.engine(), "t", {{"k", "2"}});
  EXPECT_EQ(text_of(expect_ok(held->get(bytes("k"))).value().bytes()), "1");
  // The second write made the engine let go of its share, so the one reader left at the old commit
  // is there through the held handle.
  EXPECT_EQ(h.tracker()->reader_count(seen), 1u);
  EXPECT_EQ(read_latest(h.engine(), "t", "k"), "2");
}

// Every kind of write, after a read has filled the cache: the next read sees it.
struct WriteCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  std::function<void(Engine&)> write;
  // Compared with what read_latest returns for key "k" of table "t", so it may also be "absent
  // table" or "absent key".
  std::string then_t_k;
  std::vector<std::string> then_tables;
};

class SnapshotCacheWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(SnapshotCacheWriteTest, TheNextReadSeesTheWrite) {
  FakeDiskEngine h;
  commit_put(h.engine(), "t", {{"k", "1"}});
  // Both reads come before the write, so the kept snapshot has already been asked for a table that
  // exists and for one that does not. If either went wrong, the checks after the write would prove
  // nothing, hence ASSERT.
  ASSERT_EQ(read_latest(h.engine(), "t", "k"), "1");
  ASSERT_EQ(read_latest(h.engine(), "u", "k"), "absent table");
  GetParam().write(h.engine());
  EXPECT_EQ(read_latest(h.engine(), "t", "k"), GetParam().then_t_k);
  EXPECT_EQ(expect_ok(expect_ok(h.engine().latest_read())->list_tables()), GetParam().then_tables);
}

void delete_table(Engine& engine, std::string_view name) {
  std::unique_ptr<WriteTxn> txn = expect_ok(engine.begin_write());
  EXPECT_TRUE(expect_ok(txn->delete_table(name)));
  expect_ok(txn->commit());
}

// Each case starts from "t" holding k = 1 and differs in what the write leaves. OtherTable, for
// example, leaves that value at "1" but must add "u" to the table list, while DroppedAndMadeAgain
// makes two commits with no read in between and must show the "3" of the second.
INSTANTIATE_TEST_SUITE_P(
    Writes, SnapshotCacheWriteTest,
    ::testing::Values(
        WriteCase{"Synced", [](Engine& e) { commit_put(e, "t", {{"k", "2"}}); }, "2", {"t"}},
        WriteCase{"Deferred", [](Engine& e) { commit_put(e, "t", {{"k", "2"}}, Durability::Deferred); }, "2", {"t"}},
        WriteCase{"OtherTable", [](Engine& e) { commit_put(e, "u", {{"k", "2"}}); }, "1", {"t", "u"}},
        WriteCase{"DeletedKey",
                  [](Engine& e) {
                    std::unique_ptr<WriteTxn> txn = expect_ok(e.begin_write());
                    {
                      Table table = expect_ok(txn->open_table("t"));
                      // The body of the test put "k" there, so a value is expected back and the
                      // guard is used without a check.
                      std::optional<ValueGuard> removed = expect_ok(table.remove(bytes("k")));
                      removed->release();
                      table.close();
                    }
                    expect_ok(txn->commit());
                  },
                  "absent key", {"t"}},
        WriteCase{"DroppedTable", [](Engine& e) { delete_table(e, "t"); }, "absent table", {}},
        WriteCase{"DroppedAndMadeAgain",
                  [](Engine& e) {
                    delete_table(e, "t");
                    commit_put(e, "t", {{"k", "3"}}, Durability::Deferred);
                  },
                  "3", {"t"}},
        WriteCase{"Aborted",
                  [](Engine& e) {
                    // There is no commit here: the transaction is destroyed at the end of the
                    // lambda with "2" written, and the next read must still find "1".
                    std::unique_ptr<WriteTxn> txn = expect_ok(e.begin_write());
                    Table table = expect_ok(txn->open_table("t"));
                    put_all(table, {{"k", "2"}});
                    table.close();
                  },
                  "1", {"t"}}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(SnapshotCacheTest, ReadsOfMoreTablesThanASnapshotKeepsStillFindEachOne) {
  std::unique_ptr<WriteTxn> txn = h.begin_write();
  for (int i = 0; i < 100; ++i) {
    Table table = expect_ok(txn->open_table("t" + std::to_string(i)));
    put_all(table, {{"k", std::to_string(i)}});
    table.close();
  }
  expect_ok(txn->commit());
  // The writer has to go first, since nothing is kept while one holds the slot and the reader
  // count at the end would then be 0.
  txn.reset();
  // A round asks for 200 names, half of them absent. The second round asks again for tables the
  // snapshot may have let go of since the first. Each value is its table's number, so "t7"
  // answering anything but "7" would show one table served for another.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(read_latest(h.engine(), "t" + std::to_string(i), "k"), std::to_string(i)) << i;
      EXPECT_EQ(read_latest(h.engine(), "x" + std::to_string(i), "k"), "absent table") << i;
    }
  }
  EXPECT_EQ(h.tracker()->reader_count(latest()), 1u);
}

// Many commits that each free pages, after one read and then with none in between: the
// file ends as long as when no read ever happened, so the snapshot kept by that read held
// back nothing the commits gave up.
TEST(SnapshotCacheFile, AnIdleKeptSnapshotHoldsNoPagesFromReuse) {
  const auto run = [](bool read_first) {
    FakeDiskEngine h;
    TableContents entries;
    for (int i = 0; i < 40; ++i) entries[std::to_string(i)] = std::string(600, 'a');
    commit_put(h.engine(), "t", entries);
    if (read_first) {
      EXPECT_EQ(read_latest(h.engine(), "t", "0"), std::string(600, 'a'));
    }
    for (int round = 0; round < 150; ++round) {
      // Every value changes in every round: the letters run from 'b' to 'u' and then start over,
      // so none equals the 'a' of the first commit or the letter of the round before.
      for (auto& [key, value] : entries) value.assign(600, static_cast<char>('b' + round % 20));
      commit_put(h.engine(), "t", entries);
    }
    // Asked before the size is taken: the first write of the loop dropped the kept snapshot, and
    // no read has made another.
    EXPECT_EQ(h.tracker()->oldest_reader(), std::nullopt);
    return expect_ok(h.disk().size());
  };
  // The two runs differ in the one read alone, so any difference in file length comes from the
  // snapshot it left behind.
  const uint64_t without_read = run(false);
  EXPECT_EQ(run(true), without_read);
}

}  // namespace
}  // namespace vorn
