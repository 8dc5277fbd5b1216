// The engine alone over a file on the real disk (under /tmp; set VORN_BENCH_DIR to pick
// another directory, which must not be tmpfs): single synced commits, batches of 1,000
// entries in one commit, deferred commits, point reads each in its own read
// transaction, and scans, served from the read cache or, cold, from the file. A single
// synced commit is timed against its flush floor, the same bytes in one pwrite plus
// fdatasync, interleaved with it (ratio_to_floor), and
// against the floor of its write pattern, the same bytes written as a commit writes them
// with no work between (ratio_of_pattern: what the file's layout costs before any CPU).
// Beside them the floors on their own: 4, 16 or 32 KiB in one pwrite followed by fdatasync, or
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
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "engine/db.h"
#include "engine/tree_store/page_store/header.h"

namespace vorn {
namespace {

using bench::bytes_of;
using bench::key_of;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("VORN_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/vorn_engine_bench_" + name + ".db";
}

std::shared_ptr<Engine> open_fresh(const std::string& path) {
  ::unlink(path.c_str());
  std::unique_ptr<FileBackend> backend = FileBackend::open_path(path).unwrap();
  return Engine::open(std::move(backend), true).unwrap();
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

// A file of `bytes` beside the store, written once and synced, for a floor to overwrite.
struct FloorFile {
  FloorFile(const char* name, uint64_t bytes)
      : path(bench_path(name)), fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {
    const std::vector<uint8_t> fill(bytes, 0x5A);
    if (fd >= 0) (void)!::pwrite(fd, fill.data(), fill.size(), 0);
    if (fd >= 0) ::fdatasync(fd);
  }
  ~FloorFile() {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  }
  FloorFile(const FloorFile&) = delete;
  FloorFile& operator=(const FloorFile&) = delete;
  std::string path;
  int fd;
};

// Each commit is followed, untimed, by one step of each of its two floors, in files
// beside the store, each writing as many bytes as that commit wrote. The flush floor
// writes them in one pwrite, then fdatasync. The pattern floor writes them as a
// single-entry commit does at best, with nothing computed: the header at offset 0, then
// the pages as one run that cannot merge with it, then fsync; the two writes reach the
// disk as two requests. Its runs take turns in three places, the fewest a copy-on-write
// commit can cycle through (the pages of the primary and of the secondary commit stay
// untouched). Interleaving lets all three see the same disk, whose latency
// drifts with the host from minute to minute; the ratios compare medians.
void BM_SyncedSingleCommit(benchmark::State& state) {
  constexpr uint64_t PAGE = 4096;
  constexpr uint64_t RUN_AT = 8 * PAGE;
  constexpr uint64_t RUN_SPACING = 16 * PAGE;
  constexpr uint64_t FLOOR_FILE_BYTES = RUN_AT + 3 * RUN_SPACING;
  std::shared_ptr<Engine> engine = open_fresh(bench_path("single"));
  uint64_t n = 0;
  while (n < 30) put_batch(*engine, n++, 1, Durability::Synced);
  const FloorFile flush_file("single_floor", FLOOR_FILE_BYTES);
  const FloorFile pattern_file("single_pattern", FLOOR_FILE_BYTES);
  if (flush_file.fd < 0 || pattern_file.fd < 0) {
    state.SkipWithError("cannot create the floors' files");
    return;
  }
  std::vector<uint8_t> bytes(RUN_SPACING - PAGE, 0x5A);

  std::vector<double> commits;
  std::vector<double> floors;
  std::vector<double> patterns;
  WriteCounts written;
  for (auto _ : state) {
    const WriteCounts before = write_counts();
    commits.push_back(micros_of([&] { put_batch(*engine, n++, 1, Durability::Synced); }));
    state.PauseTiming();
    const WriteCounts after = write_counts();
    written.bytes += after.bytes - before.bytes;
    written.calls += after.calls - before.calls;
    const uint64_t commit_bytes = std::clamp<uint64_t>(after.bytes - before.bytes, DB_HEADER_SIZE, bytes.size());
    bytes[0]++;
    floors.push_back(micros_of([&] {
      (void)!::pwrite(flush_file.fd, bytes.data(), commit_bytes, 0);
      ::fdatasync(flush_file.fd);
    }));
    patterns.push_back(micros_of([&] {
      (void)!::pwrite(pattern_file.fd, bytes.data(), DB_HEADER_SIZE, 0);
      const uint64_t run_at = RUN_AT + patterns.size() % 3 * RUN_SPACING;
      (void)!::pwrite(pattern_file.fd, bytes.data(), commit_bytes - DB_HEADER_SIZE, run_at);
      ::fsync(pattern_file.fd);
    }));
    state.ResumeTiming();
  }
  const auto timed_commits = static_cast<double>(std::max<size_t>(commits.size(), 1));
  const double p50 = median_of(commits);
  const double floor_p50 = median_of(floors);
  const double pattern_p50 = median_of(patterns);
  state.counters["p50_us"] = p50;
  state.counters["floor_p50_us"] = floor_p50;
  state.counters["ratio_to_floor"] = floor_p50 > 0 ? p50 / floor_p50 : 0;
  state.counters["pattern_p50_us"] = pattern_p50;
  state.counters["ratio_of_pattern"] = floor_p50 > 0 ? pattern_p50 / floor_p50 : 0;
  state.counters["bytes_per_commit"] = static_cast<double>(written.bytes) / timed_commits;
  // The floors' pwrites are not counted: they run after `after` is read.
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

// The same scan and 1,000 point reads with our read cache emptied before each round, so
// every page comes from the file, which the kernel still holds in its page cache: what
// a page costs on its way from the backend into the read cache. Beside them, the warm
// runs above serve every page from the read cache.
void BM_ColdFullScan(benchmark::State& state) {
  std::shared_ptr<Engine> engine = filled("cold_scan");
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    engine->page_manager()->storage().drop_read_cache();
    state.ResumeTiming();
    samples.push_back(micros_of([&] {
      ReadTxn reader = engine->begin_read().unwrap();
      TableView table = reader.open_table("bench").unwrap();
      TreeRange range = table.range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
      uint64_t count = 0;
      while (range.next().unwrap().has_value()) ++count;
      benchmark::DoNotOptimize(count);
    }));
  }
  report_p50(state, samples);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * READ_ENTRIES));
}
BENCHMARK(BM_ColdFullScan)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_ColdPointReads(benchmark::State& state) {
  constexpr uint64_t READS = 1000;
  std::shared_ptr<Engine> engine = filled("cold_reads");
  uint64_t n = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    engine->page_manager()->storage().drop_read_cache();
    state.ResumeTiming();
    samples.push_back(micros_of([&] {
      ReadTxn reader = engine->begin_read().unwrap();
      TableView table = reader.open_table("bench").unwrap();
      for (uint64_t i = 0; i < READS; ++i) {
        std::optional<ValueGuard> value = table.get(bytes_of(key_of((n++ * 7919) % READ_ENTRIES))).unwrap();
        benchmark::DoNotOptimize(value);
      }
    }));
  }
  report_p50(state, samples);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * READS));
}
BENCHMARK(BM_ColdPointReads)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace vorn
