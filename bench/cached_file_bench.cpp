#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "engine/tree_store/page_store/cached_file.h"
#include "engine/tree_store/page_store/in_memory_backend.h"

namespace vorn {
namespace {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t PAGES = 1024;

std::unique_ptr<CachedFile> make_cache(uint64_t budget) {
  // The engine's own in-memory backend: a test fake's call log would be measured too.
  auto backend = std::make_unique<InMemoryBackend>();
  backend->set_size(PAGES * PAGE).unwrap();
  return std::make_unique<CachedFile>(std::move(backend), PAGE, budget);
}

// A read served from the read cache: a shared stripe lock, a map lookup and one
// reference taken. Runs on several threads to show the stripes spreading readers.
void BM_ReadHit(benchmark::State& state) {
  static std::unique_ptr<CachedFile> file;
  if (state.thread_index() == 0) {
    file = make_cache(PAGES * PAGE * 2);
    for (uint64_t page = 0; page < PAGES; ++page)
      benchmark::DoNotOptimize(file->read(page * PAGE, PAGE, CacheHint::KnownClean).unwrap());
  }
  uint64_t page = static_cast<uint64_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto buffer = file->read(page * PAGE, PAGE, CacheHint::KnownClean);
    benchmark::DoNotOptimize(buffer.value().bytes().data());
    page = (page + 1) % PAGES;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadHit)->ThreadRange(1, 4)->UseRealTime();

// The same hit through the write buffer's mutex first, as the write transaction reads.
void BM_ReadHitMayBeDirty(benchmark::State& state) {
  auto file = make_cache(PAGES * PAGE * 2);
  for (uint64_t page = 0; page < PAGES; ++page)
    benchmark::DoNotOptimize(file->read(page * PAGE, PAGE, CacheHint::KnownClean).unwrap());
  uint64_t page = 0;
  for (auto _ : state) {
    auto buffer = file->read(page * PAGE, PAGE, CacheHint::MayBeDirty);
    benchmark::DoNotOptimize(buffer.value().bytes().data());
    page = (page + 1) % PAGES;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadHitMayBeDirty);

// A miss over an in-memory backend with no room to keep the page: allocate, read, insert
// and evict again, every time.
void BM_ReadMiss(benchmark::State& state) {
  auto file = make_cache(0);
  uint64_t page = 0;
  for (auto _ : state) {
    auto buffer = file->read(page * PAGE, PAGE, CacheHint::KnownClean);
    benchmark::DoNotOptimize(buffer.value().bytes().data());
    page = (page + 1) % PAGES;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * PAGE);
}
BENCHMARK(BM_ReadMiss);

// Taking a page that is already buffered and giving it back: the writer's in-place edit.
void BM_WritablePageBuffered(benchmark::State& state) {
  auto file = make_cache(PAGES * PAGE * 4);
  for (uint64_t page = 0; page < 64; ++page) file->writable_page(page * PAGE, PAGE, true).unwrap().release();
  uint64_t page = 0;
  for (auto _ : state) {
    WritablePage writable = file->writable_page(page * PAGE, PAGE, false).unwrap();
    writable.memory_mut()[0] = static_cast<uint8_t>(page);
    writable.release();
    page = (page + 1) % 64;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WritablePageBuffered);

}  // namespace
}  // namespace vorn
