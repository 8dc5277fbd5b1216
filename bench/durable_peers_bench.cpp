// Durable single-entry commits on a real disk: vorn's engine beside LMDB, LevelDB and
// SQLite, each in the mode its users pick when a committed write must survive a power
// loss. Every timed commit writes one new entry (an 8-byte big-endian key, a 100-byte
// value) and returns once it is durable. Each commit is followed, untimed, by one step of
// its flush floor: the bytes that commit wrote, in one pwrite, then fdatasync, in a file
// beside the store, so that store and floor see the same disk in the same seconds (this
// VM's disk latency drifts with the host from minute to minute). The stores take turns
// within each round, in a rotated order; the table shows medians over the rounds.
//
// Usage: durable_peers_bench [--dir DIR] [--runs N] [--commits N]. DIR must be on a real
// disk (default /tmp), not tmpfs, where a sync costs nothing.

#include <fcntl.h>
#include <leveldb/db.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "engine/db.h"

namespace vorn {
namespace {

using bench::bytes_of;
using bench::key_of;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "durable_peers_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::string VALUE(100, 'v');

// One store, opened durable in a directory of its own.
class Store {
 public:
  virtual ~Store() = default;
  // Writes one entry in a transaction of its own and returns once it is durable.
  virtual void put_durably(uint64_t n) = 0;
};

// Synced durability, the engine's default.
class VornStore final : public Store {
 public:
  explicit VornStore(const std::filesystem::path& dir) {
    auto backend = FileBackend::open_path((dir / "vorn.db").string());
    if (backend.is_err()) fail("vorn: " + backend.error().display());
    auto engine = Engine::open(backend.take_value(), true);
    if (engine.is_err()) fail("vorn: " + engine.error().display());
    engine_ = engine.take_value();
  }
  void put_durably(uint64_t n) override {
    std::unique_ptr<WriteTxn> txn = engine_->begin_write().unwrap();
    {
      Table table = txn->open_table("bench").unwrap();
      std::optional<ValueGuard> old = table.insert(bytes_of(key_of(n)), bytes_of(VALUE)).unwrap();
      if (old.has_value()) old->release();
      table.close();
    }
    txn->commit().unwrap();
  }

 private:
  std::shared_ptr<Engine> engine_;
};

// LMDB's default: each commit syncs its pages, then its meta page.
class LmdbStore final : public Store {
 public:
  explicit LmdbStore(const std::filesystem::path& dir) {
    check(mdb_env_create(&env_), "env_create");
    check(mdb_env_set_mapsize(env_, size_t{1} << 30), "set_mapsize");
    check(mdb_env_open(env_, dir.c_str(), MDB_NOTLS, 0644), "env_open");
  }
  ~LmdbStore() override { mdb_env_close(env_); }
  void put_durably(uint64_t n) override {
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "txn_begin");
    check(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi_open");
    std::string key = key_of(n);
    MDB_val k{key.size(), key.data()};
    MDB_val v{VALUE.size(), const_cast<char*>(VALUE.data())};
    check(mdb_put(txn, dbi, &k, &v, 0), "put");
    check(mdb_txn_commit(txn), "commit");
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  MDB_env* env_ = nullptr;
};

// A synced write: the log record is appended, then the log is synced.
class LevelDbStore final : public Store {
 public:
  explicit LevelDbStore(const std::filesystem::path& dir) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(options, (dir / "leveldb").string(), &db);
    if (!status.ok()) fail("leveldb open: " + status.ToString());
    db_.reset(db);
  }
  void put_durably(uint64_t n) override {
    leveldb::WriteOptions options;
    options.sync = true;
    const leveldb::Status status = db_->Put(options, key_of(n), VALUE);
    if (!status.ok()) fail("leveldb put: " + status.ToString());
  }

 private:
  std::unique_ptr<leveldb::DB> db_;
};

// synchronous=FULL, the setting under which a commit survives a power loss in both
// journal modes; WAL is what SQLite users pick for speed, DELETE is SQLite's default.
class SqliteStore final : public Store {
 public:
  SqliteStore(const std::filesystem::path& dir, const char* journal_mode) {
    if (sqlite3_open((dir / "sqlite.db").c_str(), &db_) != SQLITE_OK) fail("sqlite open");
    exec((std::string("PRAGMA journal_mode=") + journal_mode).c_str());
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    if (sqlite3_prepare_v2(db_, "INSERT INTO t (k, v) VALUES (?, ?)", -1, &insert_, nullptr) != SQLITE_OK) {
      fail("sqlite prepare");
    }
  }
  ~SqliteStore() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void put_durably(uint64_t n) override {
    const std::string key = key_of(n);
    exec("BEGIN");
    sqlite3_bind_blob(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, VALUE.data(), static_cast<int>(VALUE.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) fail(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
    exec("COMMIT");
  }

 private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error != nullptr ? error : "?";
      sqlite3_free(error);
      fail(std::string("sqlite ") + sql + ": " + text);
    }
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

const std::vector<std::string> STORES = {"vorn", "LMDB", "LevelDB", "SQLite (WAL)", "SQLite (rollback)"};

std::unique_ptr<Store> make(const std::string& name, const std::filesystem::path& dir) {
  if (name == "vorn") return std::make_unique<VornStore>(dir);
  if (name == "LMDB") return std::make_unique<LmdbStore>(dir);
  if (name == "LevelDB") return std::make_unique<LevelDbStore>(dir);
  return std::make_unique<SqliteStore>(dir, name == "SQLite (WAL)" ? "WAL" : "DELETE");
}

// Bytes this process has written so far, write(2) and pwrite(2) included.
uint64_t written_bytes() {
  const int fd = ::open("/proc/self/io", O_RDONLY);
  char buffer[512] = {};
  const ssize_t n = fd < 0 ? -1 : ::read(fd, buffer, sizeof(buffer) - 1);
  if (fd >= 0) ::close(fd);
  const char* at = n > 0 ? std::strstr(buffer, "wchar: ") : nullptr;
  return at != nullptr ? std::strtoull(at + 7, nullptr, 10) : 0;
}

template <class F>
double micros_of(F&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> figures) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

struct RunFigures {
  double commit_p50_us = 0;
  double floor_p50_us = 0;
  double bytes_per_commit = 0;
};

RunFigures run_store(const std::string& name, const std::filesystem::path& home, uint64_t commits) {
  constexpr uint64_t WARM_UP = 30;
  constexpr uint64_t FLOOR_FILE_BYTES = 1 << 20;
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "store");
  const std::string floor_path = (home / "floor").string();
  const int floor_fd = ::open(floor_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (floor_fd < 0) fail("cannot create " + floor_path);
  std::vector<uint8_t> bytes(FLOOR_FILE_BYTES, 0x5A);
  if (::pwrite(floor_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) fail("floor write");
  ::fdatasync(floor_fd);

  RunFigures figures;
  {
    std::unique_ptr<Store> store = make(name, home / "store");
    uint64_t n = 0;
    while (n < WARM_UP) store->put_durably(n++);
    std::vector<double> samples;
    std::vector<double> floors;
    uint64_t total_bytes = 0;
    for (uint64_t i = 0; i < commits; ++i) {
      const uint64_t before = written_bytes();
      samples.push_back(micros_of([&] { store->put_durably(n++); }));
      const uint64_t wrote = std::clamp<uint64_t>(written_bytes() - before, 1, bytes.size());
      total_bytes += wrote;
      bytes[0]++;
      floors.push_back(micros_of([&] {
        if (::pwrite(floor_fd, bytes.data(), wrote, 0) != static_cast<ssize_t>(wrote)) fail("floor write");
        ::fdatasync(floor_fd);
      }));
    }
    figures.commit_p50_us = median(samples);
    figures.floor_p50_us = median(floors);
    figures.bytes_per_commit = static_cast<double>(total_bytes) / static_cast<double>(commits);
  }
  ::close(floor_fd);
  std::filesystem::remove_all(home);
  return figures;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  std::filesystem::path dir = "/tmp";
  int runs = 5;
  uint64_t commits = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--commits" && i + 1 < argc) {
      commits = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--runs N] [--commits N]\n", argv[0]);
      return 2;
    }
  }
  const std::filesystem::path home = dir / ("durable-peers-" + std::to_string(::getpid()));
  std::map<std::string, std::vector<vorn::RunFigures>> results;
  const size_t count = vorn::STORES.size();
  for (int run = 0; run < runs; ++run) {
    for (size_t k = 0; k < count; ++k) {
      const std::string& name = vorn::STORES[(k + static_cast<size_t>(run)) % count];
      std::fprintf(stderr, "run %d/%d: %s\n", run + 1, runs, name.c_str());
      results[name].push_back(vorn::run_store(name, home, commits));
    }
  }

  const auto median_of = [&](const std::string& name, double vorn::RunFigures::*field) {
    std::vector<double> figures;
    for (const vorn::RunFigures& run : results[name]) figures.push_back(run.*field);
    return vorn::median(figures);
  };
  const auto ratio_median = [&](const std::string& name) {
    std::vector<double> ratios;
    for (const vorn::RunFigures& run : results[name]) ratios.push_back(run.commit_p50_us / run.floor_p50_us);
    return vorn::median(ratios);
  };
  const double vorn_p50 = median_of("vorn", &vorn::RunFigures::commit_p50_us);
  std::printf("%-18s | %14s | %14s | %13s | %15s | %13s\n", "store", "commit p50 us", "floor p50 us",
              "commit/floor", "bytes per commit", "vorn / store");
  for (const std::string& name : vorn::STORES) {
    const double p50 = median_of(name, &vorn::RunFigures::commit_p50_us);
    std::printf("%-18s | %14.1f | %14.1f | %13.2f | %16.0f | %13.2f\n", name.c_str(), p50,
                median_of(name, &vorn::RunFigures::floor_p50_us), ratio_median(name),
                median_of(name, &vorn::RunFigures::bytes_per_commit), vorn_p50 / p50);
  }
  std::printf(
      "\nSetup: %llu timed commits per store per run after 30 untimed, %d runs, files under %s; one new "
      "entry per commit (8-byte key, 100-byte value). The floor of each commit: the bytes it wrote, one "
      "pwrite plus fdatasync, run right after it.\n"
      "  vorn: the engine over its file backend, one table, Synced durability (the default).\n"
      "  LMDB: default flags (a sync of the pages, then of the meta page), one write transaction per "
      "commit.\n"
      "  LevelDB: Put with WriteOptions.sync = true (the log appended, then synced).\n"
      "  SQLite: WITHOUT ROWID table, a prepared insert in BEGIN/COMMIT, synchronous=FULL, journal_mode=WAL "
      "or DELETE (the default).\n",
      static_cast<unsigned long long>(commits), runs, dir.c_str());
  return 0;
}
