// Point lookups and full scans over a committed tree whose pages all sit in the read
// cache: the cost of the tree code itself, one cache hit per level.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "tests/support/tree_fixture.h"

namespace vorn {
namespace {

// A store with the root of the tree built in it. The keys stay in insertion order, which is
// ascending, so that lookups can draw probes that are known to be present.
struct BuiltTree {
  test_support::TreeStore store;
  std::optional<TreeRoot> root;
  std::vector<test_support::Bytes> keys;
};

// Big-endian 8-byte keys, so bytewise order is numeric order, with 24-byte values:
// about 100 entries per leaf and 100 children per branch, three levels for 100,000.
BuiltTree& tree_of(size_t entries) {
  // One tree is kept between benchmarks and replaced when another size is asked for, which leaves
  // references to the earlier one dangling. A caller must finish with its tree and views before
  // asking for a different size.
  static std::unique_ptr<BuiltTree> built;
  if (built != nullptr && built->keys.size() == entries) return *built;
  built = std::make_unique<BuiltTree>(BuiltTree{test_support::open_tree_store(), std::nullopt, {}});
  std::vector<test_support::Entry> list;
  for (size_t i = 0; i < entries; ++i) {
    test_support::Bytes key(8);
    // Byte 0 takes the top eight bits: for i = 258 the key ends in 1, 2 and its other bytes are
    // zero.
    for (size_t b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(uint64_t{i} >> (56 - 8 * b));
    built->keys.push_back(key);
    list.push_back(test_support::Entry{key, test_support::Bytes(24, static_cast<uint8_t>(i))});
  }
  // The root is empty until this point. It must be set and committed before the tree is returned,
  // since open_view() reads it with the KnownClean hint.
  built->root = test_support::build_tree(built->store, COLLECTION_TREE, list, {100, 100, false});
  test_support::commit_tree(built->store, built->root);
  return *built;
}

// The guard is detached, so the view is tied to no tracked transaction; it is the static tree that
// keeps the store alive while the view is in use.
TreeView open_view(BuiltTree& tree) {
  return TreeView::open(tree.root, CacheHint::KnownClean, TxnGuard::detached(), tree.store.pages, COLLECTION_TREE)
      .take_value();
}

void BM_PointLookup(benchmark::State& state) {
  BuiltTree& tree = tree_of(static_cast<size_t>(state.range(0)));
  const TreeView view = open_view(tree);
  std::mt19937_64 rng(7);
  // Both bounds are inclusive, hence the - 1, and the tree must not be empty. Each probe is a
  // stored key, which is why the lookup result can be dereferenced without a test.
  std::uniform_int_distribution<size_t> pick(0, tree.keys.size() - 1);
  for (auto _ : state) {
    Result<std::optional<ValueGuard>, EngineError> found = view.get(tree.keys[pick(rng)]);
    benchmark::DoNotOptimize(found.value()->bytes().data());
  }
}
BENCHMARK(BM_PointLookup)->Arg(1000)->Arg(100000);

void BM_FullScan(benchmark::State& state) {
  BuiltTree& tree = tree_of(static_cast<size_t>(state.range(0)));
  const TreeView view = open_view(tree);
  for (auto _ : state) {
    // Stepping uses a range up, so each pass opens a new one and its setup is part of the measured
    // time.
    TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).take_value();
    size_t count = 0;
    while (range.next().value().has_value()) ++count;
    benchmark::DoNotOptimize(count);
  }
  // Counts entries rather than passes, so the reported rate compares directly between the two tree
  // sizes.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FullScan)->Arg(1000)->Arg(100000);

void BM_ReverseScan(benchmark::State& state) {
  BuiltTree& tree = tree_of(static_cast<size_t>(state.range(0)));
  const TreeView view = open_view(tree);
  for (auto _ : state) {
    TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).take_value();
    size_t count = 0;
    while (range.next_back().value().has_value()) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReverseScan)->Arg(100000);

// The scans above with borrowed entries: no reference to the leaf per entry.
void BM_BorrowedScan(benchmark::State& state) {
  BuiltTree& tree = tree_of(static_cast<size_t>(state.range(0)));
  const TreeView view = open_view(tree);
  // The second argument picks the direction: 0 walks from the front, 1 from the back. Each
  // borrowed entry is a temporary that is gone before the next step.
  const bool reverse = state.range(1) != 0;
  for (auto _ : state) {
    TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).take_value();
    size_t count = 0;
    while ((reverse ? range.next_back_borrowed() : range.next_borrowed()).value().has_value()) ++count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BorrowedScan)->Args({1000, 0})->Args({100000, 0})->Args({100000, 1});

}  // namespace
}  // namespace vorn
