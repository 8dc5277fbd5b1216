// The tree mutation against std::map: seeded inserts, replacements and deletes over a
// bounded key space, with values from empty to several pages, so that single-value
// leaves, pages of higher order, splits, merges, re-splits and root collapses all occur.
// Within one write and across many commits. Some runs also work at the tree's end:
// appends past the largest key, replacements and removals of it, and reinsertions of a
// removed largest key, which may equal a separator still standing in the branches.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_checker.h"
#include "tests/support/writable_tree_harness.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
using test_support::expect_ok;

struct ModelCase {
  const char* name;
  uint32_t page_size;
  uint64_t seed;
  // Steps between simulated commits; 0 keeps everything in one write.
  uint32_t commit_every;
  uint32_t steps;
  // Percent of the steps that work at the tree's end.
  uint32_t tail_share = 0;
};

class TreeMutationModel : public testing::TestWithParam<ModelCase> {};

Bytes key_of(uint32_t id) {
  // Variable length, so that separators of every length occur.
  Bytes key(2 + id % 6, static_cast<uint8_t>('a' + id % 26));
  key[0] = static_cast<uint8_t>(id >> 8);
  key[1] = static_cast<uint8_t>(id);
  return key;
}

Bytes value_of(std::mt19937_64& rng, uint32_t page_size, uint32_t step) {
  const uint64_t roll = rng() % 100;
  size_t length = 0;
  if (roll < 80) {
    length = rng() % 48;
  } else if (roll < 94) {
    length = 48 + rng() % (page_size / 3);
  } else {
    length = page_size + rng() % (3 * page_size);
  }
  Bytes value(length);
  for (size_t i = 0; i < length; ++i) value[i] = static_cast<uint8_t>(step * 31 + i);
  return value;
}

Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

// The collection order; also what the map sorts by.
struct CollectionOrder {
  bool operator()(const Bytes& a, const Bytes& b) const { return compare_bytes(a, b) < 0; }
};

TEST_P(TreeMutationModel, MatchesAMapAndAccountsForEveryPage) {
  const ModelCase& c = GetParam();
  const uint64_t seed = test_support::test_seeds({c.seed}).front();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  test_support::WritableTreeHarness harness(COLLECTION_TREE, c.page_size);
  WritableTree& tree = harness.tree();
  std::map<Bytes, Bytes, CollectionOrder> model;
  std::mt19937_64 rng(seed);
  constexpr uint32_t KEYS = 2000;
  size_t most_depth = 0;
  size_t last_depth = 0;
  size_t collapses = 0;
  // Appended keys come after every key of the bounded space, in rising order.
  uint32_t next_append = KEYS;
  std::optional<Bytes> removed_last;

  for (uint32_t step = 1; step <= c.steps; ++step) {
    SCOPED_TRACE("step=" + std::to_string(step));
    // Phases that grow and shrink the tree in turn, so it also shrinks back to a leaf.
    const bool growing = (step / 1500) % 2 == 0;
    Bytes key = key_of(static_cast<uint32_t>(rng() % KEYS));
    bool insert = rng() % 100 < (growing ? 75u : 8u);
    const bool at_tail = !model.empty() && rng() % 100 < c.tail_share;
    if (at_tail) {
      const uint64_t roll = rng() % 10;
      if (!growing || roll == 0) {
        insert = false;
        key = model.rbegin()->first;
        removed_last = key;
      } else if (roll < 3 && removed_last.has_value()) {
        insert = true;
        key = *removed_last;
        removed_last.reset();
      } else if (roll < 4) {
        insert = true;
        key = model.rbegin()->first;
      } else {
        insert = true;
        key = key_of(next_append++);
      }
    } else if (!growing && !insert) {
      // Shrinking deletes present keys, so that the tree drains down to a few leaves.
      auto present = model.lower_bound(key);
      if (present == model.end()) present = model.begin();
      if (present != model.end()) key = present->first;
    }
    auto found = model.find(key);
    if (insert) {
      const Bytes value = value_of(rng, c.page_size, step);
      std::optional<ValueGuard> old = expect_ok(tree.insert(key, value));
      ASSERT_EQ(old.has_value(), found != model.end());
      if (old.has_value()) {
        ASSERT_EQ(bytes_of(old->bytes()), found->second);
        old->release();
      }
      model[key] = value;
    } else {
      std::optional<ValueGuard> removed = expect_ok(tree.remove(key));
      ASSERT_EQ(removed.has_value(), found != model.end());
      if (removed.has_value()) {
        ASSERT_EQ(bytes_of(removed->bytes()), found->second);
        removed->release();
        model.erase(found);
      }
    }

    const std::vector<std::string> path = test_support::check_path(harness.mem(), COLLECTION_TREE, tree.tree_root(), key);
    ASSERT_TRUE(path.empty()) << path.front();
    std::optional<ValueGuard> stored = expect_ok(tree.get(key));
    found = model.find(key);
    ASSERT_EQ(stored.has_value(), found != model.end());
    if (stored.has_value()) {
      ASSERT_EQ(bytes_of(stored->bytes()), found->second);
    }
    stored.reset();
    ASSERT_EQ(tree.tree_root().has_value() ? tree.tree_root()->length : 0, model.size());

    if (step % 100 == 0) {
      const test_support::TreeCheck check = harness.check();
      ASSERT_TRUE(check.sound()) << check.report();
      const std::vector<std::string> accounting = harness.account(check);
      ASSERT_TRUE(accounting.empty()) << accounting.front();
      ASSERT_EQ(check.entries.size(), model.size());
      auto expected = model.begin();
      for (const test_support::TreeEntry& entry : check.entries) {
        ASSERT_EQ(entry.key, expected->first);
        ASSERT_EQ(entry.value, expected->second);
        ++expected;
      }
      most_depth = std::max(most_depth, check.depth);
      if (check.depth < last_depth) ++collapses;
      last_depth = check.depth;
    }
    if (c.commit_every != 0 && step % c.commit_every == 0) {
      const std::vector<std::string> problems = harness.commit();
      ASSERT_TRUE(problems.empty()) << problems.front();
    }
  }
  // The run went deep enough to exercise branch merges, and shrank back at least once.
  EXPECT_GE(most_depth, 2u);
  EXPECT_GE(collapses, 1u);
}

INSTANTIATE_TEST_SUITE_P(Runs, TreeMutationModel,
                         testing::Values(ModelCase{"SmallPagesOneWrite", 512, 1, 0, 30000},
                                         ModelCase{"SmallPagesCommits", 512, 2, 350, 30000},
                                         ModelCase{"DefaultPagesOneWrite", 4096, 3, 0, 12000},
                                         ModelCase{"DefaultPagesCommits", 4096, 4, 400, 12000},
                                         ModelCase{"SmallPagesAtTheEnd", 512, 5, 0, 30000, 60},
                                         ModelCase{"SmallPagesAtTheEndCommits", 512, 6, 350, 30000, 60},
                                         ModelCase{"DefaultPagesAtTheEnd", 4096, 7, 0, 12000, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
