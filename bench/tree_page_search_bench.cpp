// Leaf and branch searches over full 4 KiB pages: the per-level cost of every lookup.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/tree_store/btree_base/branch_page_writer.h"
#include "engine/tree_store/btree_base/branch_view.h"
#include "engine/tree_store/btree_base/leaf_page_writer.h"
#include "engine/tree_store/btree_base/leaf_view.h"

namespace vorn {
namespace {

// Compares the shared prefix with memcmp, which orders bytes as unsigned, and lets the lengths
// decide only on a tie: {1, 2} sorts before {1, 2, 0}.
std::strong_ordering bytewise(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty span may hold a null pointer, which memcmp must not be given even for zero bytes.
  const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// Big-endian 8-byte keys sort numerically.
std::vector<uint8_t> key_of(uint64_t n) {
  std::vector<uint8_t> key(8);
  // The swap and the little-endian store together give big-endian bytes: 1 becomes
  // 0x0100000000000000, stored as seven zero bytes and then 1.
  store_le<uint64_t>(key.data(), __builtin_bswap64(n));
  return key;
}

void BM_LeafFindKey(benchmark::State& state) {
  const TreeShape shape{bytewise, std::nullopt, std::nullopt};
  // 4000 / 32 gives 125 pairs, whose keys and values take 3000 bytes of the page.
  const size_t count = 4000 / (8 + 16 + 8);
  std::vector<std::vector<uint8_t>> keys;
  for (size_t i = 0; i < count; ++i) keys.push_back(key_of(i * 2));
  const std::vector<uint8_t> value(16, 7);
  std::vector<LeafPair> pairs;
  for (const auto& key : keys) pairs.push_back(LeafPair{key, value});
  std::vector<uint8_t> page(4096, 0);
  write_leaf_page(page, shape, pairs);
  const LeafView leaf(page, shape);
  uint64_t probe = 0;
  for (auto _ : state) {
    // Cycles through the stored keys in ascending order, so each search is a hit.
    const std::vector<uint8_t>& key = keys[probe++ % count];
    benchmark::DoNotOptimize(leaf.find_key(key));
  }
}
BENCHMARK(BM_LeafFindKey);

void BM_BranchFindChild(benchmark::State& state) {
  const TreeShape shape{bytewise, std::nullopt, std::nullopt};
  // 4000 / 36 gives 111 keys, and so 112 children, one more than the keys that separate them.
  const size_t count = 4000 / (28 + 8);
  std::vector<std::vector<uint8_t>> keys;
  std::vector<std::span<const uint8_t>> key_spans;
  for (size_t i = 0; i < count; ++i) keys.push_back(key_of(i * 2));
  for (const auto& key : keys) key_spans.push_back(key);
  const std::vector<BranchChild> children(count + 1);
  std::vector<uint8_t> page(4096, 0);
  write_branch_page(page, shape, children, key_spans);
  const BranchView branch(page, shape);
  std::vector<std::vector<uint8_t>> probes;
  // Odd probes miss the even keys, so no search meets an equal key: probe i lies above keys 0 to
  // i, and the last probe, 221, lies above the last key, 220.
  for (size_t i = 0; i < count; ++i) probes.push_back(key_of(i * 2 + 1));
  uint64_t probe = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(branch.find_child(probes[probe++ % count]));
  }
}
BENCHMARK(BM_BranchFindChild);

}  // namespace
}  // namespace vorn
