#pragma once

// Helpers for the tests of tree pages: a bytewise key order, hex byte strings and leaves
// written from a plain list of entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/leaf_page_writer.h"
#include "engine/tree_store/tree_shape.h"

namespace vorn::test {

using Bytes = std::vector<uint8_t>;

// Bytewise over the common length, the shorter first when one is a prefix of the other.
inline std::strong_ordering bytewise(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] <=> b[i];
  }
  return a.size() <=> b.size();
}

// "61 62" -> {0x61, 0x62}.
inline Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

struct Entry {
  Bytes key;
  Bytes value;
};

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

}  // namespace vorn::test
