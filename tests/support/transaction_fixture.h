#pragma once

// What tests of transactions and table handles share: text keys and values, a whole
// table read into a map, and entries put into an open table.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/transactions.h"
#include "tests/support/expect_ok.h"

namespace vorn::test_support {

inline std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string text_of(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }

using TableContents = std::map<std::string, std::string>;

// Every entry of the view, scanned in key order.
inline TableContents contents_of(const TableView& view) {
  TableContents out;
  TreeRange range = expect_ok(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (true) {
    std::optional<RangeEntry> entry = expect_ok(range.next());
    if (!entry.has_value()) return out;
    out.emplace(text_of(entry->key_bytes()), text_of(entry->value_bytes()));
  }
}

// Inserts every entry into an open table, releasing the replaced values.
inline void put_all(Table& table, const TableContents& entries) {
  for (const auto& [key, value] : entries) {
    std::optional<ValueGuard> replaced = expect_ok(table.insert(bytes(key), bytes(value)));
    if (replaced.has_value()) replaced->release();
  }
}

}  // namespace vorn::test_support
