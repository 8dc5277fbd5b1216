// Full repair over a file on the real disk (under /tmp; VORN_BENCH_DIR picks another
// directory, which must not be tmpfs): 200,000 entries of 200-byte values put in random
// key order in one commit, about the store compare.py reopens after its kill -9. Each
// round opens the file with a forced repair, which verifies and walks every tree as the
// open after a crash does, then reads one entry; the file is in the kernel's page cache,
// so what is timed is the engine's own work and the repair commit's syncs.
//
// Counters (medians over the rounds): p50_us, the open plus the first get;
// verify_p50_us, the verification alone (between the repair callback's 0.0 and 0.6);
// mark_data_p50_us, the walk that marks the data trees' pages in use (0.6 to 0.9);
// rest_p50_us, from 0.9 to the end of the open (the system trees' walk, the page lists,
// the header flush, the two-phase repair commit and the flush that marks the file open);
// live_MiB, the bytes of every page the trees reach; verify_GBps, those bytes over
// verify_p50_us: the rate at which repair verifies live pages.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "engine/db.h"
#include "tests/support/page_accounting.h"

namespace vorn {
namespace {

using bench::bytes_of;
using bench::key_of;

constexpr uint64_t ENTRIES = 200'000;
constexpr size_t VALUE_BYTES = 200;

using Clock = std::chrono::steady_clock;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/vorn_repair_bench_" + name + ".db";
}

std::shared_ptr<Engine> open_file(const std::string& path, EngineOptions options = {}) {
  std::unique_ptr<FileBackend> backend = FileBackend::open_path(path).unwrap();
  return Engine::open(std::move(backend), true, std::move(options)).unwrap();
}

// Fills a new file and closes it; returns the bytes of every page its trees reach.
uint64_t fill(const std::string& path) {
  ::unlink(path.c_str());
  std::shared_ptr<Engine> engine = open_file(path);
  std::vector<uint64_t> keys(ENTRIES);
  for (uint64_t i = 0; i < ENTRIES; ++i) keys[i] = i;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  {
    std::unique_ptr<WriteTxn> txn = engine->begin_write().unwrap();
    Table table = txn->open_table("bench").unwrap();
    std::string value(VALUE_BYTES, 'v');
    for (const uint64_t n : keys) {
      value[n % VALUE_BYTES] = static_cast<char>(n);
      std::optional<ValueGuard> old = table.insert(bytes_of(key_of(n)), bytes_of(value)).unwrap();
      if (old.has_value()) old->release();
    }
    table.close();
    txn->commit().unwrap();
  }
  const uint64_t page_size = engine->page_manager()->page_size_of();
  uint64_t live = 0;
  for (const PageNumber& page : test_support::account_pages(engine->page_manager()).reachable)
    live += page_size << page.page_order;
  return live;
}

double micros_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median_of(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BM_OpenWithFullRepairAndFirstGet(benchmark::State& state) {
  const std::string path = bench_path("full");
  const uint64_t live = fill(path);
  std::vector<double> opens;
  std::vector<double> verifies;
  std::vector<double> marks;
  std::vector<double> rests;
  uint64_t n = 0;
  for (auto _ : state) {
    Clock::time_point started;
    Clock::time_point verified;
    Clock::time_point marked;
    EngineOptions options;
    options.force_repair = true;
    options.repair_callback = [&](RepairProgress& progress) {
      if (progress.progress == 0.0) started = Clock::now();
      if (progress.progress == 0.6) verified = Clock::now();
      if (progress.progress == 0.9) marked = Clock::now();
    };
    const Clock::time_point begun = Clock::now();
    std::shared_ptr<Engine> engine = open_file(path, options);
    const Clock::time_point opened = Clock::now();
    {
      ReadTxn reader = engine->begin_read().unwrap();
      TableView table = reader.open_table("bench").unwrap();
      std::optional<ValueGuard> value = table.get(bytes_of(key_of((n++ * 7919) % ENTRIES))).unwrap();
      benchmark::DoNotOptimize(value);
    }
    const Clock::time_point got = Clock::now();
    opens.push_back(micros_between(begun, got));
    verifies.push_back(micros_between(started, verified));
    marks.push_back(micros_between(verified, marked));
    rests.push_back(micros_between(marked, opened));
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  const double verify_p50 = median_of(verifies);
  state.counters["p50_us"] = median_of(opens);
  state.counters["verify_p50_us"] = verify_p50;
  state.counters["mark_data_p50_us"] = median_of(marks);
  state.counters["rest_p50_us"] = median_of(rests);
  state.counters["live_MiB"] = static_cast<double>(live) / (1 << 20);
  state.counters["verify_GBps"] = verify_p50 > 0 ? static_cast<double>(live) / verify_p50 / 1e3 : 0;
  ::unlink(path.c_str());
}
BENCHMARK(BM_OpenWithFullRepairAndFirstGet)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace vorn
