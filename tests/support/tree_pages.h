#pragma once

// Helpers for the tests of tree pages: the byte-string key order and leaves written from
// a plain list of entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/tree_shape.h"
#include "tests/support/hex.h"

namespace vorn::test_support {

using Bytes = std::vector<uint8_t>;

// The byte-string order of collection keys.
inline std::strong_ordering bytewise(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return compare_bytes(a, b);
}

inline Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

struct Entry {
  Bytes key;
  Bytes value;
};

// One tree shape of a table of cases, named for the test's name.
struct ShapeCase {
  const char* name;
  TreeShape shape;
};

inline void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

inline std::string shape_case_name(const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; }

// A zero-filled page of `page_size` bytes holding `entries` as a leaf.
inline Bytes leaf_page_of(const TreeShape& shape, const std::vector<Entry>& entries,
                          size_t page_size) {
  Bytes page(page_size, 0);
  std::vector<LeafPair> pairs;
  for (const Entry& e : entries) pairs.push_back(LeafPair{e.key, e.value});
  write_leaf_page(page, shape, pairs);
  return page;
}

// Runs `action` and returns the text of the InternalFailure it must end in.
template <class F>
std::string internal_failure_text(F&& action) {
  try {
    action();
  } catch (const InternalFailure& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "expected an InternalFailure";
  return "";
}

}  // namespace vorn::test_support
