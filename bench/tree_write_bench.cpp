// The tree mutation in memory: one write transaction inserting a million small entries
// in key order and in random order, deleting them in random order, and point lookups
// and a full scan over the resulting tree.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/page_store/in_memory_backend.h"
#include "tests/support/page_store_harness.h"

namespace vorn {
namespace {

using test_support::finish_open;
using test_support::open_store;

// Keys are the numbers 0 to ENTRIES - 1, each inserted once, so this is also the exact entry count
// of a filled tree.
constexpr uint64_t ENTRIES = 1'000'000;
using Key = std::array<uint8_t, 8>;

// Big-endian, so that the byte order is the numeric order.
Key key_of(uint64_t n) {
  Key key{};
  // The shift falls from 56 to 0, so the top byte comes first: 258 gives six zero bytes, then 1,
  // 2.
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return key;
}

// A permutation of all the keys without repeats. The same seed gives the same order, so benchmarks
// that pass the same seed insert identically.
std::vector<uint64_t> shuffled(uint64_t seed) {
  std::vector<uint64_t> order(ENTRIES);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

// One write transaction over an in-memory store.
struct WriteSetup {
  // The store must be opened and finished before the tree is made over it. The tree starts without
  // a root, and nothing here commits, so all the work stays in one open write.
  WriteSetup() {
    mem = open_store(std::make_unique<InMemoryBackend>());
    (void)finish_open(*mem).unwrap();
    tree = std::make_unique<WritableTree>(COLLECTION_TREE, std::nullopt, mem, TxnGuard::detached(),
                                          make_shared_freed_pages(), make_shared_page_tracker(PageTracker::inactive()));
  }
  void insert_all(const std::vector<uint64_t>& order) {
    const std::array<uint8_t, 24> value{};
    for (uint64_t n : order) {
      // The orders passed in hold each key once and the tree starts empty, so no insert replaces a
      // value.
      std::optional<ValueGuard> old = tree->insert(key_of(n), value).unwrap();
      benchmark::DoNotOptimize(old.has_value());
    }
  }

  // Declared before the tree, so that it is destroyed after it.
  std::shared_ptr<PageManager> mem;
  std::unique_ptr<WritableTree> tree;
};

// Every entry inserted into a fresh tree in `order`, in one write.
void insert_in_order(benchmark::State& state, const std::vector<uint64_t>& order) {
  for (auto _ : state) {
    // Opening the store is kept off the clock; the inserts are timed.
    state.PauseTiming();
    WriteSetup setup;
    state.ResumeTiming();
    setup.insert_all(order);
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}

void BM_InsertSequential(benchmark::State& state) {
  std::vector<uint64_t> order(ENTRIES);
  std::iota(order.begin(), order.end(), 0);
  insert_in_order(state, order);
}
// One iteration is already a million inserts, so a single pass is fixed instead of letting the
// library pick a count.
BENCHMARK(BM_InsertSequential)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InsertRandom(benchmark::State& state) { insert_in_order(state, shuffled(1)); }
BENCHMARK(BM_InsertRandom)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DeleteRandom(benchmark::State& state) {
  // A different seed from the inserts below, so the removals do not follow the order of insertion.
  const std::vector<uint64_t> order = shuffled(2);
  for (auto _ : state) {
    state.PauseTiming();
    WriteSetup setup;
    // Removal uses the tree up, so each iteration fills a new one with the clock stopped.
    setup.insert_all(shuffled(1));
    state.ResumeTiming();
    for (uint64_t n : order) {
      // Each key is removed exactly once, so each call finds its entry and the tree ends empty.
      std::optional<ValueGuard> removed = setup.tree->remove(key_of(n)).unwrap();
      if (removed.has_value()) removed->release();
    }
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_DeleteRandom)->Unit(benchmark::kMillisecond)->Iterations(1);

// The tree of a random insert, built once for the read benchmarks.
WriteSetup& built_tree() {
  // Built on the first call, which callers make before their timed loop, and then shared. The
  // object is never deleted, so its destructor does not run at exit.
  static WriteSetup* setup = [] {
    auto* s = new WriteSetup;
    s->insert_all(shuffled(1));
    return s;
  }();
  return *setup;
}

void BM_PointLookup(benchmark::State& state) {
  WriteSetup& setup = built_tree();
  // Reads through the still uncommitted write tree. Sharing it is sound only while the benchmarks
  // that use it leave it unchanged.
  const TreeView view = setup.tree->view().unwrap();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    // The remainder keeps each probe within the stored keys, so the result holds a value when it
    // is dereferenced.
    std::optional<ValueGuard> found = view.get(key_of(rng() % ENTRIES)).unwrap();
    benchmark::DoNotOptimize(found->bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointLookup);

void BM_FullScan(benchmark::State& state) {
  WriteSetup& setup = built_tree();
  const TreeView view = setup.tree->view().unwrap();
  for (auto _ : state) {
    TreeRange range = view.range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
    uint64_t count = 0;
    while (std::optional<RangeEntry> entry = range.next().unwrap()) {
      benchmark::DoNotOptimize(entry->value_bytes().data());
      ++count;
    }
    // A scan that ends early would look fast, so a count other than 1,000,000 is reported as an
    // error.
    if (count != ENTRIES) state.SkipWithError("scan missed entries");
  }
  state.SetItemsProcessed(state.iterations() * ENTRIES);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
