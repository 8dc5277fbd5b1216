// Allocation and free costs of the buddy allocator and of the region allocators, and
// the cost of the allocators' stored forms (written at close, checked and read at open).

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/tree_store/page_store/buddy_allocator.h"
#include "engine/tree_store/page_store/region.h"

namespace vorn {
namespace {

constexpr uint32_t FULL_REGION_PAGES = 1u << 20;
constexpr int BATCH = 1024;

// A batch of allocations of one order from a full-size region, then the frees that merge
// them back.
void BM_BuddyAllocThenFree(benchmark::State& state) {
  const auto order = static_cast<uint8_t>(state.range(0));
  BuddyAllocator allocator = BuddyAllocator::create(FULL_REGION_PAGES, FULL_REGION_PAGES);
  std::vector<uint32_t> pages(BATCH);
  for (auto _ : state) {
    for (auto& page : pages) page = *allocator.alloc(order);
    for (const uint32_t page : pages) benchmark::DoNotOptimize(allocator.free(page, order));
  }
  state.SetItemsProcessed(state.iterations() * BATCH * 2);
}
BENCHMARK(BM_BuddyAllocThenFree)->Arg(0)->Arg(2)->Arg(8);

// The same through the region map, over a file whose lower regions are all in use, so
// each search has to skip them.
void BM_RegionAllocateThenFree(benchmark::State& state) {
  const auto full_regions = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t REGION_PAGES = 4096;
  const FileLayout layout(RegionLayout::create(REGION_PAGES, 0, 4096), full_regions + 1, std::nullopt);
  RegionAllocators allocators = RegionAllocators::create(layout);
  for (uint32_t i = 0; i < full_regions; ++i) allocators.allocate_page(12);
  std::vector<PageNumber> pages(BATCH);
  for (auto _ : state) {
    for (auto& page : pages) page = *allocators.allocate_page(0);
    for (const PageNumber page : pages) allocators.free_page(page);
  }
  state.SetItemsProcessed(state.iterations() * BATCH * 2);
}
BENCHMARK(BM_RegionAllocateThenFree)->Arg(0)->Arg(100);

// Stored form of a full-size region allocator with a scattered free map.
BuddyAllocator scattered_allocator() {
  BuddyAllocator allocator = BuddyAllocator::create(FULL_REGION_PAGES, FULL_REGION_PAGES);
  for (uint32_t i = 0; i < FULL_REGION_PAGES / 2; ++i) allocator.alloc(0);
  for (uint32_t i = 0; i < FULL_REGION_PAGES / 2; i += 3) allocator.free(i, 0);
  return allocator;
}

void BM_BuddyToBytes(benchmark::State& state) {
  const BuddyAllocator allocator = scattered_allocator();
  for (auto _ : state) benchmark::DoNotOptimize(allocator.to_bytes());
}
BENCHMARK(BM_BuddyToBytes)->Unit(benchmark::kMicrosecond);

void BM_BuddyFromBytes(benchmark::State& state) {
  const std::vector<uint8_t> bytes = scattered_allocator().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(BuddyAllocator::from_bytes(bytes).is_ok());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BuddyFromBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn
