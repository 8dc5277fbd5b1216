#pragma once

// What tests of transactions and table handles share: text keys and values, a whole
// table read into a map, and writes committed in one step over the table harness.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transactions.h"
#include "tests/support/table_harness.h"

namespace vorn::test_support {

inline std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

using TableContents = std::map<std::string, std::string>;

// Every entry of the view, scanned in key order.
inline TableContents contents_of(const TableView& view) {
  TableContents out;
  TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
  while (true) {
    std::optional<RangeEntry> entry = range.next().unwrap();
    if (!entry.has_value()) return out;
    out.emplace(text_of(entry->key_bytes()), text_of(entry->value_bytes()));
  }
}

// The table as a new read snapshot of the latest commit sees it; empty when absent.
inline TableContents committed_contents(TableHarness& harness, std::string_view name) {
  ReadTxn reader = ReadTxn::begin(harness.tracker(), harness.mem()).unwrap();
  Result<TableView, TableError> view = reader.open_table(name);
  if (view.is_err()) {
    EXPECT_EQ(view.error().kind(), TableError::Kind::Missing) << view.error().display();
    return {};
  }
  return contents_of(view.value());
}

// Inserts every entry into an open table, releasing the replaced values.
inline void put_all(Table& table, const TableContents& entries) {
  for (const auto& [key, value] : entries) {
    std::optional<ValueGuard> replaced = table.insert(bytes(key), bytes(value)).unwrap();
    if (replaced.has_value()) replaced->release();
  }
}

// One write transaction that puts `entries` into table `name` and commits.
inline void commit_entries(TableHarness& harness, std::string_view name, const TableContents& entries) {
  std::unique_ptr<WriteTxn> txn = WriteTxn::begin(harness.tracker(), harness.mem());
  {
    Table table = txn->open_table(name).unwrap();
    put_all(table, entries);
    table.close();
  }
  harness.commit(*txn).unwrap();
}

}  // namespace vorn::test_support
