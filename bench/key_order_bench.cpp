// The key orders run on every step of every tree descent, so their cost is the cost of
// a lookup's comparisons.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tree_store/btree_base/allocator_state_key.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"

namespace vorn {
namespace {

// Compares one fixed pair of keys over and over for each of four key orders. Each benchmark builds
// its two keys before the timed loop, so only the comparison is measured, and DoNotOptimize keeps
// the unused result from being optimized away. The byte and string pairs differ only in their last
// byte, so the order is not decided until the whole length has been passed.
std::vector<uint8_t> name_bytes(size_t length, char last) {
  std::string text(length, 'n');
  // Needs a length of at least 1, since back() on an empty string is undefined. Length 8 with 'a'
  // gives seven 'n' and then 'a'.
  text.back() = last;
  return std::vector<uint8_t>(text.begin(), text.end());
}

void BM_CompareBytes(benchmark::State& state) {
  const auto a = name_bytes(static_cast<size_t>(state.range(0)), 'a');
  const auto b = name_bytes(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(compare_bytes(a, b));
}
// Each Arg is a key length in bytes, which the benchmark reads through state.range(0).
BENCHMARK(BM_CompareBytes)->Arg(8)->Arg(32)->Arg(256);

// Table names are checked as UTF-8 on every comparison.
void BM_CompareStrKeys(benchmark::State& state) {
  const auto a = name_bytes(static_cast<size_t>(state.range(0)), 'a');
  const auto b = name_bytes(static_cast<size_t>(state.range(0)), 'b');
  for (auto _ : state) benchmark::DoNotOptimize(compare_str_keys(a, b));
}
BENCHMARK(BM_CompareStrKeys)->Arg(8)->Arg(32)->Arg(256);

void BM_CompareTransactionIdWithPagination(benchmark::State& state) {
  // Both keys hold 41 first, so only the second number, 3 against 4, can order them.
  const auto a = TransactionIdWithPagination{41, 3}.to_bytes();
  const auto b = TransactionIdWithPagination{41, 4}.to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(TransactionIdWithPagination::compare(a, b));
}
BENCHMARK(BM_CompareTransactionIdWithPagination);

void BM_CompareAllocatorStateKeys(benchmark::State& state) {
  // 2 has the larger low byte but is the smaller number, so the low byte alone would order this
  // pair wrongly.
  const auto a = AllocatorStateKey::region_allocator(2).to_bytes();
  const auto b = AllocatorStateKey::region_allocator(256).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(AllocatorStateKey::compare(a, b));
}
BENCHMARK(BM_CompareAllocatorStateKeys);

}  // namespace
}  // namespace vorn
