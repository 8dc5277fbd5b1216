#pragma once

// What engine-level tests share: opening an Engine with its repair callback recorded,
// reading every table of the latest commit into a map, and small write transactions.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"
#include "tests/support/transaction_fixture.h"

namespace vorn::test_support {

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

// One synced write transaction putting `entries` into table `name`.
inline void commit_put(Engine& engine, std::string_view name, const TableContents& entries,
                       Durability durability = Durability::Synced) {
  std::unique_ptr<WriteTxn> txn = engine.begin_write().unwrap();
  txn->set_durability(durability);
  {
    Table table = txn->open_table(name).unwrap();
    put_all(table, entries);
    table.close();
  }
  Result<void, CommitFailure> committed = txn->commit();
  ASSERT_TRUE(committed.is_ok()) << committed.error().display();
}

}  // namespace vorn::test_support
