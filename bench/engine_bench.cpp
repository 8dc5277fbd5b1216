// The engine alone over a file on the real disk (under /tmp; set VORN_BENCH_DIR to pick
// another directory, which must not be tmpfs): single synced commits, batches of 1,000
// entries in one commit, deferred commits, point reads each in its own read
// transaction, and scans. A single synced commit is timed against its flush floor, the
// same bytes in one pwrite plus fdatasync, interleaved with it (ratio_to_floor). Beside
// them the floors on their own: 4, 16 or 32 KiB in one pwrite followed by fdatasync, or
// by fsync (the file backend's sync, which also flushes the file's metadata), and one,
// three or five one-page pwrites, no two pages adjacent, followed by fsync (a
// single-entry commit writes the header and five pages: writes_per_commit counts its
// write calls, on average over the timed commits).
// Each timed benchmark reports its median as p50_us.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/db.h"

namespace vorn {
namespace {

std::string bench_path(const char* name) {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/vorn_engine_bench_" + name + ".db";
}

std::shared_ptr<Engine> open_fresh(const std::string& path) {
  ::unlink(path.c_str());
  std::unique_ptr<FileBackend> backend = FileBackend::open_path(path).unwrap();
  return Engine::open(std::move(backend), true).unwrap();
}

std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string key_of(uint64_t n) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[i] = static_cast<char>(n >> (56 - 8 * i));
  return key;
}

void put_batch(Engine& engine, uint64_t first, uint64_t count, Durability durability) {
  std::unique_ptr<WriteTxn> txn = engine.begin_write().unwrap();
  txn->set_durability(durability);
  {
    Table table = txn->open_table("bench").unwrap();
    const std::string value(100, 'v');
    for (uint64_t i = first; i < first + count; ++i) {
      std::optional<ValueGuard> old = table.insert(bytes_of(key_of(i)), bytes_of(value)).unwrap();
      if (old.has_value()) old->release();
    }
    table.close();
  }
  txn->commit().unwrap();
}

// What this process has written so far: bytes and write calls (pwrite included).
struct WriteCounts {
  uint64_t bytes = 0;
  uint64_t calls = 0;
};

uint64_t io_field(const std::string& text, const char* name) {
  const size_t at = text.find(name);
  return at == std::string::npos ? uint64_t{0} : std::stoull(text.substr(at + std::strlen(name)));
}

WriteCounts write_counts() {
  const int fd = ::open("/proc/self/io", O_RDONLY);
  char buffer[512] = {};
  const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, sizeof(buffer) - 1);
  if (fd >= 0) ::close(fd);
  const std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  return {io_field(text, "wchar: "), io_field(text, "syscw: ")};
}

// Counts what `action` writes, to size the floors.
WriteCounts writes_by(const std::function<void()>& action) {
  const WriteCounts before = write_counts();
  action();
  const WriteCounts after = write_counts();
  return {after.bytes - before.bytes, after.calls - before.calls};
}

uint64_t file_bytes(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

double median_of(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void report_p50(benchmark::State& state, const std::vector<double>& samples) {
  if (!samples.empty()) state.counters["p50_us"] = median_of(samples);
}

template <class F>
double micros_of(F&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(end - start).count();
}

template <class F>
void timed(benchmark::State& state, F&& body) {
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(micros_of(body));
  report_p50(state, samples);
}

// Each commit is followed, untimed, by one step of its flush floor: as many bytes as a
// commit writes (rounded up to whole pages), in one pwrite, then fdatasync, in a file
// beside the store. Interleaving them lets both see the same disk, whose latency drifts
// with the host from minute to minute; ratio_to_floor compares the two medians.
void BM_SyncedSingleCommit(benchmark::State& state) {
  constexpr uint64_t PAGE = 4096;
  constexpr uint64_t WARM_UP = 30;
  std::shared_ptr<Engine> engine = open_fresh(bench_path("single"));
  uint64_t n = 0;
  const WriteCounts warm_up = writes_by([&] {
    while (n < WARM_UP) put_batch(*engine, n++, 1, Durability::Synced);
  });
  const uint64_t floor_bytes = (warm_up.bytes / WARM_UP + PAGE - 1) / PAGE * PAGE;
  const std::string floor_path = bench_path("single_floor");
  const int fd = ::open(floor_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot create the floor's file");
    return;
  }
  std::vector<uint8_t> floor_page(floor_bytes, 0x5A);
  (void)!::pwrite(fd, floor_page.data(), floor_page.size(), 0);
  ::fdatasync(fd);

  std::vector<double> commits;
  std::vector<double> floors;
  WriteCounts written;
  for (auto _ : state) {
    const WriteCounts before = write_counts();
    commits.push_back(micros_of([&] { put_batch(*engine, n++, 1, Durability::Synced); }));
    state.PauseTiming();
    const WriteCounts after = write_counts();
    written.bytes += after.bytes - before.bytes;
    written.calls += after.calls - before.calls;
    floors.push_back(micros_of([&] {
      floor_page[0]++;
      (void)!::pwrite(fd, floor_page.data(), floor_page.size(), 0);
      ::fdatasync(fd);
    }));
    state.ResumeTiming();
  }
  ::close(fd);
  ::unlink(floor_path.c_str());
  const auto timed_commits = static_cast<double>(std::max<size_t>(commits.size(), 1));
  const double p50 = median_of(commits);
  const double floor_p50 = median_of(floors);
  state.counters["p50_us"] = p50;
  state.counters["floor_p50_us"] = floor_p50;
  state.counters["ratio_to_floor"] = floor_p50 > 0 ? p50 / floor_p50 : 0;
  state.counters["floor_kib"] = static_cast<double>(floor_bytes) / 1024;
  state.counters["bytes_per_commit"] = static_cast<double>(written.bytes) / timed_commits;
  // The pwrite of the floor is not counted: it runs after `after` is read.
  state.counters["writes_per_commit"] = static_cast<double>(written.calls) / timed_commits;
  // The file stays as long as the live pages need, however many commits ran.
  state.counters["file_kib"] = static_cast<double>(file_bytes(bench_path("single"))) / 1024;
}
BENCHMARK(BM_SyncedSingleCommit)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The floors: one commit's bytes (the header page and the pages a single-entry commit
// rewrites) written with one pwrite, then synced with `sync`.
void flush_floor(benchmark::State& state, int (*sync)(int)) {
  const std::string path = bench_path("floor");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const uint64_t bytes = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> page(bytes, 0x5A);
  (void)!::pwrite(fd, page.data(), page.size(), 0);
  sync(fd);
  timed(state, [&] {
    page[0]++;
    (void)!::pwrite(fd, page.data(), page.size(), 0);
    sync(fd);
  });
  ::close(fd);
  ::unlink(path.c_str());
}

void BM_FlushFloor(benchmark::State& state) { flush_floor(state, ::fdatasync); }
BENCHMARK(BM_FlushFloor)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(4096)->Arg(16384)->Arg(32768);

void BM_FsyncFloor(benchmark::State& state) { flush_floor(state, ::fsync); }
BENCHMARK(BM_FsyncFloor)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(4096)->Arg(16384)->Arg(32768);

// The floor of a commit's write pattern: one-page pwrites, no two pages adjacent (so the
// kernel cannot merge them into one request), then fsync.
void BM_FsyncFloorPagesApart(benchmark::State& state) {
  constexpr uint64_t PAGE = 4096;
  const std::string path = bench_path("floor_apart");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const uint64_t writes = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> page(PAGE, 0x5A);
  for (uint64_t i = 0; i < writes; ++i) (void)!::pwrite(fd, page.data(), PAGE, 2 * i * PAGE);
  ::fsync(fd);
  timed(state, [&] {
    page[0]++;
    for (uint64_t i = 0; i < writes; ++i) (void)!::pwrite(fd, page.data(), PAGE, 2 * i * PAGE);
    ::fsync(fd);
  });
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_FsyncFloorPagesApart)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(1)->Arg(3)->Arg(5);

void BM_BatchOf1000InOneCommit(benchmark::State& state) {
  std::shared_ptr<Engine> engine = open_fresh(bench_path("batch"));
  uint64_t n = 0;
  timed(state, [&] {
    put_batch(*engine, n, 1000, Durability::Synced);
    n += 1000;
  });
  state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_BatchOf1000InOneCommit)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_DeferredCommit(benchmark::State& state) {
  std::shared_ptr<Engine> engine = open_fresh(bench_path("deferred"));
  uint64_t n = 0;
  timed(state, [&] { put_batch(*engine, n++, 1, Durability::Deferred); });
}
BENCHMARK(BM_DeferredCommit)->Unit(benchmark::kMicrosecond)->Iterations(5000);

constexpr uint64_t READ_ENTRIES = 100'000;

std::shared_ptr<Engine> filled(const char* name) {
  std::shared_ptr<Engine> engine = open_fresh(bench_path(name));
  for (uint64_t i = 0; i < READ_ENTRIES; i += 10'000) put_batch(*engine, i, 10'000, Durability::Synced);
  return engine;
}

void BM_PointReadInItsOwnReadTxn(benchmark::State& state) {
  std::shared_ptr<Engine> engine = filled("reads");
  uint64_t n = 0;
  timed(state, [&] {
    ReadTxn reader = engine->begin_read().unwrap();
    TableView table = reader.open_table("bench").unwrap();
    std::optional<ValueGuard> value = table.get(bytes_of(key_of((n++ * 7919) % READ_ENTRIES))).unwrap();
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_PointReadInItsOwnReadTxn)->Unit(benchmark::kMicrosecond)->Iterations(100'000);

void BM_FullScan(benchmark::State& state) {
  std::shared_ptr<Engine> engine = filled("scan");
  timed(state, [&] {
    ReadTxn reader = engine->begin_read().unwrap();
    TableView table = reader.open_table("bench").unwrap();
    TreeRange range = table.range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
    uint64_t count = 0;
    while (range.next().unwrap().has_value()) ++count;
    benchmark::DoNotOptimize(count);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * READ_ENTRIES));
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace vorn
