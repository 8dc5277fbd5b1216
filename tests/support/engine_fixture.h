#pragma once

// What engine-level tests share: an Engine over a fault-injecting backend the test keeps
// a handle on, opening one with its repair callback recorded, reading a table or every
// table of the latest commit into a map, and small write transactions.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/db.h"
#include "engine/multimap_table.h"
#include "tests/support/expect_ok.h"
#include "tests/support/fake_backend.h"
#include "tests/support/simulated_disk.h"
#include "tests/support/transaction_fixture.h"

namespace vorn::test_support {

// What every refused write says once the page cache has failed or the write latch is set.
inline constexpr const char* EARLIER_FAILURE = "Previous I/O error occurred. Please close and re-open the database.";

// Every table by name, each as its entries.
using DatabaseContents = std::map<std::string, TableContents>;

// The progress values a repair callback saw, and where it should abort.
struct ProgressLog {
  std::vector<double> seen;
  std::optional<double> abort_at;

  EngineOptions options(EngineOptions base = {}) {
    base.repair_callback = [this](RepairProgress& progress) {
      seen.push_back(progress.progress);
      if (abort_at.has_value() && progress.progress == *abort_at) progress.abort = true;
    };
    return base;
  }
};

// A new database opened by the engine over a FakeBackend or a SimulatedDisk, whose other
// handle stays with the test to fail chosen calls and to look at the bytes. Dropping it
// closes the engine, final commit included.
template <class Disk>
class EngineOn {
 public:
  explicit EngineOn(EngineOptions options = {}) : disk_(std::make_unique<Disk>()) {
    engine_ = expect_ok(Engine::open(disk_->share(), true, std::move(options)));
  }

  Disk& disk() { return *disk_; }
  Engine& engine() { return *engine_; }
  const std::shared_ptr<PageManager>& mem() const { return engine_->page_manager(); }
  const std::shared_ptr<TransactionTracker>& tracker() const { return engine_->tracker(); }

  std::unique_ptr<WriteTxn> begin_write() { return expect_ok(engine_->begin_write()); }
  ReadTxn begin_read() { return expect_ok(engine_->begin_read()); }

 private:
  std::unique_ptr<Disk> disk_;
  std::shared_ptr<Engine> engine_;
};

using FakeDiskEngine = EngineOn<FakeBackend>;
using SimulatedDiskEngine = EngineOn<SimulatedDisk>;

// A read-only catalog of the latest commit's data (or system) root, for checks below
// the table handles. It registers no reader: read it between write transactions.
inline ReadOnlyTableCatalog latest_data_catalog(const std::shared_ptr<PageManager>& mem) {
  return expect_ok(TableCatalog::open_read_only(mem->data_root(), CacheHint::MayBeDirty, TxnGuard::detached(), mem));
}
inline ReadOnlyTableCatalog latest_system_catalog(const std::shared_ptr<PageManager>& mem) {
  return expect_ok(TableCatalog::open_read_only(mem->system_root(), CacheHint::MayBeDirty, TxnGuard::detached(), mem));
}

// Every page of the latest commit's table `name`, parents first.
inline std::vector<PageNumber> table_pages(const std::shared_ptr<PageManager>& mem, std::string_view name) {
  const ReadOnlyTableCatalog catalog = latest_data_catalog(mem);
  const TableRecord record = expect_ok(catalog.get_record(name, TableKind::Normal)).value();
  std::vector<PageNumber> pages;
  expect_ok(table_tree_ops().visit_table_pages(record, mem, CacheHint::MayBeDirty,
                                               [&](const PagePath& path) { pages.push_back(path.back()); }, nullptr));
  return pages;
}

// Table `name` as a new read snapshot of the latest commit sees it; empty when absent.
inline TableContents committed_contents(Engine& engine, std::string_view name) {
  ReadTxn reader = expect_ok(engine.begin_read());
  Result<TableView, TableError> view = reader.open_table(name);
  if (view.is_err()) {
    EXPECT_EQ(view.error().kind(), TableError::Kind::Missing) << view.error().display();
    return {};
  }
  return contents_of(view.value());
}

// Every table of a new read snapshot, by name.
inline Result<DatabaseContents, EngineError> read_all(Engine& engine) {
  Result<ReadTxn, BeginError> begun = engine.begin_read();
  if (begun.is_err()) return Err{begun.error().engine_error()};
  ReadTxn reader = begun.take_value();
  DatabaseContents out;
  for (const std::string& name : VORN_TRY(reader.list_tables())) {
    Result<TableView, TableError> view = reader.open_table(name);
    if (view.is_err()) return Err{view.error().into_engine_error("open")};
    TableContents& table = out[name];
    TreeRange range = VORN_TRY(view.value().range(KeyBound::unbounded(), KeyBound::unbounded()));
    while (true) {
      std::optional<RangeEntry> entry = VORN_TRY(range.next());
      if (!entry.has_value()) break;
      table.emplace(text_of(entry->key_bytes()), text_of(entry->value_bytes()));
    }
  }
  return out;
}

// One write transaction putting `entries` into table `name`, committed with `durability`.
inline void commit_put(Engine& engine, std::string_view name, const TableContents& entries,
                       Durability durability = Durability::Synced) {
  std::unique_ptr<WriteTxn> txn = expect_ok(engine.begin_write());
  txn->set_durability(durability);
  {
    Table table = expect_ok(txn->open_table(name));
    put_all(table, entries);
    table.close();
  }
  expect_ok(txn->commit());
}

}  // namespace vorn::test_support
