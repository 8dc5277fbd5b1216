// How a commit gives back what earlier commits listed and lists what it gave up itself:
// every page stays in exactly one place through any mix of commits, a run of synced
// commits keeps only the latest one's lists, and a deferred release takes a page listed
// twice only once.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/commit.h"
#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/transactions.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/page_accounting.h"
#include "tests/support/test_seed.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

using Model = std::map<std::string, TableContents>;

std::unique_ptr<WriteTxn> begin(FakeDiskEngine& h, Durability durability) {
  std::unique_ptr<WriteTxn> txn = h.begin_write();
  txn->set_durability(durability);
  return txn;
}

void commit(std::unique_ptr<WriteTxn> txn) {
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_ok()) << committed.error().display();
}

void expect_every_page_in_one_place(const std::shared_ptr<PageManager>& mem) {
  const PageAccount account = account_pages(mem);
  EXPECT_TRUE(account.problems.empty()) << account.problems.size() << " problems, the first: "
                                        << (account.problems.empty() ? "" : account.problems.front());
}

// The ids that hold entries in page list `table` of the latest commit.
std::vector<uint64_t> listing_ids(const std::shared_ptr<PageManager>& mem, const SystemTableDefinition& table) {
  std::vector<uint64_t> ids;
  for (const auto& [key, list] : stored_page_lists(mem, table)) {
    if (ids.empty() || ids.back() != key.transaction_id) ids.push_back(key.transaction_id);
  }
  return ids;
}

// A seeded mix of small and large changes, table drops, synced and deferred commits and
// readers held across commits. After every commit each page is reachable, listed or
// free, exactly one of them, and every table reads back as the model has it.
TEST(CommitRelease, AMixOfCommitsKeepsEveryPageInOnePlace) {
  for (const uint64_t seed : test_seeds({1, 2, 3})) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    FakeDiskEngine h;
    Model model;
    std::optional<ReadTxn> reader;
    Model reader_model;
    bool last_synced = false;
    for (int step = 0; step < 120; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (reader.has_value() && chance(25)) reader.reset();
      if (!reader.has_value() && chance(10)) {
        reader.emplace(h.begin_read());
        reader_model = model;
      }
      const bool synced = chance(50);
      std::unique_ptr<WriteTxn> txn = begin(h, synced ? Durability::Synced : Durability::Deferred);
      const std::string name = "t" + std::to_string(random() % 3);
      const int kind = static_cast<int>(random() % 10);
      if (kind == 0 && model.count(name) != 0) {
        ASSERT_TRUE(expect_ok(txn->delete_table(name)));
        model.erase(name);
      } else {
        Table table = expect_ok(txn->open_table(name));
        TableContents& contents = model[name];
        const int count = kind <= 6 ? 1 : (kind == 7 ? 40 : 0);
        for (int i = 0; i < count; ++i) {
          const std::string key = "k" + std::to_string(random() % 500);
          const std::string value(static_cast<size_t>(random() % (chance(10) ? 5000 : 120)), 'a' + step % 26);
          std::optional<ValueGuard> replaced = expect_ok(table.insert(bytes(key), bytes(value)));
          if (replaced.has_value()) replaced->release();
          contents[key] = value;
        }
        if (kind >= 8) {
          for (auto it = contents.begin(); it != contents.end() && it->first < "k3";) {
            std::optional<ValueGuard> removed = expect_ok(table.remove(bytes(it->first)));
            ASSERT_TRUE(removed.has_value());
            removed->release();
            it = contents.erase(it);
          }
        }
        table.close();
      }
      const TransactionId id = txn->transaction_id();
      commit(std::move(txn));
      if (HasFailure()) return;

      expect_every_page_in_one_place(h.mem());
      for (const auto& [table, contents] : model) EXPECT_TRUE(committed_contents(h.engine(), table) == contents) << table;
      if (reader.has_value()) {
        for (const auto& [table, contents] : reader_model) {
          EXPECT_TRUE(contents_of(expect_ok(reader->open_table(table))) == contents) << table;
        }
      }
      // Two synced commits in a row with no reader: the second gave back everything the
      // earlier ones listed, and kept its own lists.
      if (synced && last_synced && !reader.has_value()) {
        for (const SystemTableDefinition* table : {&DATA_PAGES_UNREACHABLE, &SYSTEM_PAGES_UNREACHABLE}) {
          for (const uint64_t listed : listing_ids(h.mem(), *table)) EXPECT_EQ(listed, id.raw) << table->name;
        }
      }
      last_synced = synced;
      if (HasFailure()) return;
    }
  }
}

// A chunk of a deferred commit that names one of its pages twice (a damaged list): the
// release frees the page once and leaves the second naming in the chunk, as freeing
// each page the moment it is met would.
TEST(CommitRelease, ADeferredReleaseTakesAPageListedTwiceOnce) {
  FakeDiskEngine h;
  commit_put(h.engine(), "kept", {{"a", "1"}});
  {
    std::unique_ptr<WriteTxn> txn = begin(h, Durability::Deferred);
    Table table = expect_ok(txn->open_table("doomed"));
    put_all(table, {{"x", std::string(3000, 'x')}, {"y", std::string(3000, 'y')}});
    table.close();
    commit(std::move(txn));
  }
  const std::vector<PageNumber> doomed = table_pages(h.mem(), "doomed");
  ASSERT_GE(doomed.size(), 2u);
  for (const PageNumber& page : doomed) ASSERT_TRUE(h.mem()->is_deferred_page(page));

  std::unique_ptr<WriteTxn> dropping = begin(h, Durability::Deferred);
  const TransactionId dropped_by = dropping->transaction_id();
  ASSERT_TRUE(expect_ok(dropping->delete_table("doomed")));
  commit(std::move(dropping));
  const TransactionIdWithPagination chunk{dropped_by.raw, 0};
  const std::vector<PageNumber> listed = stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE).at(chunk).pages;
  for (const PageNumber& page : doomed) ASSERT_NE(std::find(listed.begin(), listed.end(), page), listed.end());

  std::unique_ptr<WriteTxn> txn = begin(h, Durability::Deferred);
  {
    auto system = txn->lock_system_tables();
    SystemTableHandle handle = expect_ok(open_system_table(system->catalog, DATA_PAGES_UNREACHABLE));
    std::vector<PageNumber> damaged = listed;
    damaged.push_back(doomed.front());
    WritableValueGuard value =
        expect_ok(reserve_page_list(handle.tree(), chunk, PageList::stored_length(damaged.size())));
    PageList::Filler filler(value.bytes_mut());
    for (const PageNumber& page : damaged) filler.append(page);
    value.release();
    handle.close();
  }
  commit(std::move(txn));

  const Order0Set free = free_order0_pages(*h.mem());
  for (const PageNumber& page : doomed) {
    EXPECT_FALSE(h.mem()->is_deferred_page(page));
    for (const Order0Page& part : order0_pages_of(page)) EXPECT_TRUE(free.count(part));
  }
  const PageLists after = stored_page_lists(h.mem(), DATA_PAGES_UNREACHABLE);
  ASSERT_TRUE(after.count(chunk));
  EXPECT_EQ(after.at(chunk).pages, std::vector<PageNumber>{doomed.front()});
  EXPECT_TRUE(committed_contents(h.engine(), "kept") == (TableContents{{"a", "1"}}));
}

}  // namespace
}  // namespace vorn
