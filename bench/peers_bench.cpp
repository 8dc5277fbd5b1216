// vorn's tree paths side by side with LMDB, LevelDB and SQLite: the same keys in the same
// order for every store (8-byte big-endian keys, so bytewise order is numeric order, and
// 24-byte values), every write in one transaction without a sync, the peers on files in
// a tmpfs. vorn runs a collection tree twice: over its in-memory backend (the best case)
// and over its file backend on the same tmpfs (the real one). Each workload runs three
// times, the stores taking turns in an order rotated by one each time; the table shows the
// median in nanoseconds per operation (per entry for scans and commits) and vorn's ratio to
// the best peer. Each store runs in a fresh process, so none reuses memory another store
// first touched. The exit status is non-zero only when a check failed (a lookup that missed,
// a scan that saw the wrong count, a store that reported an error).
//
// Usage: peers_bench [--quick] [--dir DIR] [--runs N] [--store NAME]... [--phase P]...
// [--repeat K] [--cpu-time]. --quick runs a tenth of the entries once; the rest select
// what a profile looks at ("lookup" and "scan" are those parts of the smaller committed
// tree), and --cpu-time measures thread CPU time instead of wall time.

#include <lmdb.h>
#include <time.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree/tree_view.h"
#include "engine/tree_store/btree/writable_tree.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/file_backend.h"
#include "engine/tree_store/page_store/in_memory_backend.h"
#include "leveldb/cache.h"
#include "leveldb/db.h"
#include "leveldb/write_batch.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::array<uint8_t, 8>;
using Value = std::array<uint8_t, 24>;

Key key_of(uint64_t n) {
  Key key{};
  for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return key;
}

Value value_of(uint64_t n) {
  Value value{};
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(n * 31 + i);
  return value;
}

std::vector<uint64_t> sequential(uint64_t count) {
  std::vector<uint64_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

std::vector<uint64_t> shuffled(uint64_t count, uint64_t seed) {
  std::vector<uint64_t> order = sequential(count);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

// Random picks among `count` keys, for lookups.
std::vector<uint64_t> picks(uint64_t count, uint64_t lookups, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> out(lookups);
  for (uint64_t& n : out) n = rng() % count;
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "peers_bench: %s\n", what.c_str());
  std::exit(1);
}

// Wall time by default; with --cpu-time the thread's CPU time, which leaves out the time
// another process held the core (for comparing builds on a loaded machine).
bool use_cpu_time = false;

double now_ns() {
  if (use_cpu_time) {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Times `f` in nanoseconds.
template <class F>
double timed(F&& f) {
  const double start = now_ns();
  f();
  return now_ns() - start;
}

// Fed to every value read, so that no store skips reading it; each run's sum is sent back
// to the parent and printed, which keeps it observable.
uint64_t checksum_sink = 0;
void consume(const void* data, size_t length) {
  uint8_t first = 0;
  if (length > 0) std::memcpy(&first, data, 1);
  checksum_sink += first + length;
}

// One store under test. A write session inserts, deletes and looks up inside one write
// transaction; commit() ends it. A committed store is opened for reading afterwards.
class Store {
 public:
  virtual ~Store() = default;
  virtual void begin() = 0;
  virtual void insert(uint64_t n) = 0;
  virtual void remove(uint64_t n) = 0;
  // A lookup that must find the key.
  virtual void get(uint64_t n) = 0;
  // Ends a run of inserts or deletes: what a store must do before they count as done
  // inside the transaction (LevelDB writes its batch here).
  virtual void end_of_writes() {}
  // Makes the transaction's changes the committed state. False for a store whose
  // end_of_writes() already did (LevelDB), so its commit is not reported.
  virtual bool has_commit() const { return true; }
  virtual void commit() = 0;
  // After commit: prepares reads of the committed state.
  virtual void open_read() = 0;
  virtual void read_get(uint64_t n) = 0;
  // Visits every entry in key order (or reverse), returns the count.
  virtual uint64_t scan(bool reverse) = 0;
};

// --- vorn

class VornStore final : public Store {
 public:
  explicit VornStore(std::optional<std::string> path) {
    std::unique_ptr<Backend> backend;
    if (path) {
      auto file = FileBackend::open_path(*path);
      if (file.is_err()) fail("vorn file backend: " + file.error().display());
      backend = file.take_value();
    } else {
      backend = std::make_unique<InMemoryBackend>();
    }
    auto opened = PageManager::open(std::move(backend), true, 4096, std::nullopt, uint64_t{4} << 30);
    if (opened.is_err()) fail("vorn open: " + opened.error().display());
    pages_ = opened.take_value();
    const TransactionId id = pages_->latest_transaction_id().take_value().next();
    pages_->start_repair();
    check(pages_->finish_repair());
    check(pages_->commit(pages_->data_root(), pages_->system_root(), id, true, TrimMode::Off));
    check(pages_->mark_open_for_writing());
  }

  void begin() override {
    tree_ = std::make_unique<WritableTree>(COLLECTION_TREE, root_, pages_, TxnGuard::detached(),
                                           make_shared_freed_pages(),
                                           make_shared_page_tracker(PageTracker::inactive()));
  }
  void insert(uint64_t n) override {
    const Key key = key_of(n);
    const Value value = value_of(n);
    std::optional<ValueGuard> old = tree_->insert(key, value).unwrap();
    if (old) old->release();
  }
  void remove(uint64_t n) override {
    const Key key = key_of(n);
    std::optional<ValueGuard> removed = tree_->remove(key).unwrap();
    if (!removed) fail("vorn: delete missed a key");
    removed->release();
  }
  void get(uint64_t n) override {
    const Key key = key_of(n);
    std::optional<ValueGuard> found = tree_->get(key).unwrap();
    if (!found) fail("vorn: lookup missed a key");
    consume(found->bytes().data(), found->bytes().size());
  }
  void commit() override {
    root_ = tree_->resolve_pending_checksums().unwrap();
    const TransactionId id = pages_->latest_transaction_id().take_value().next();
    check(pages_->commit(root_, std::nullopt, id, false, TrimMode::Off));
    tree_.reset();
  }
  void open_read() override {
    view_.emplace(TreeView::open(root_, CacheHint::KnownClean, TxnGuard::detached(), pages_, COLLECTION_TREE)
                      .unwrap());
  }
  void read_get(uint64_t n) override {
    const Key key = key_of(n);
    std::optional<ValueGuard> found = view_->get(key).unwrap();
    if (!found) fail("vorn: committed lookup missed a key");
    consume(found->bytes().data(), found->bytes().size());
  }
  uint64_t scan(bool reverse) override {
    TreeRange range = view_->range(KeyBound::unbounded(), KeyBound::unbounded()).unwrap();
    uint64_t count = 0;
    for (;;) {
      // Borrowed, as LMDB's cursor hands out its values: each is read before the next step.
      std::optional<BorrowedEntry> entry =
          reverse ? range.next_back_borrowed().unwrap() : range.next_borrowed().unwrap();
      if (!entry) break;
      consume(entry->value.data(), entry->value.size());
      ++count;
    }
    return count;
  }
  ~VornStore() override {
    view_.reset();
    tree_.reset();
    if (pages_) static_cast<void>(pages_->close());
  }

 private:
  template <class R>
  static void check(R result) {
    if (result.is_err()) fail("vorn: " + result.error().display());
  }

  std::shared_ptr<PageManager> pages_;
  std::optional<TreeRoot> root_;
  std::unique_ptr<WritableTree> tree_;
  std::optional<TreeView> view_;
};

// --- LMDB

class LmdbStore final : public Store {
 public:
  explicit LmdbStore(const std::string& dir) {
    check(mdb_env_create(&env_), "env_create");
    check(mdb_env_set_mapsize(env_, size_t{8} << 30), "set_mapsize");
    check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644), "env_open");
  }
  ~LmdbStore() override {
    if (txn_) mdb_txn_abort(txn_);
    mdb_env_close(env_);
  }
  void begin() override {
    check(mdb_txn_begin(env_, nullptr, 0, &txn_), "txn_begin");
    check(mdb_dbi_open(txn_, nullptr, 0, &dbi_), "dbi_open");
  }
  void insert(uint64_t n) override {
    Key key = key_of(n);
    Value value = value_of(n);
    MDB_val k{key.size(), key.data()};
    MDB_val v{value.size(), value.data()};
    check(mdb_put(txn_, dbi_, &k, &v, 0), "put");
  }
  void remove(uint64_t n) override {
    Key key = key_of(n);
    MDB_val k{key.size(), key.data()};
    check(mdb_del(txn_, dbi_, &k, nullptr), "del");
  }
  void get(uint64_t n) override {
    Key key = key_of(n);
    MDB_val k{key.size(), key.data()};
    MDB_val v;
    check(mdb_get(txn_, dbi_, &k, &v), "get");
    consume(v.mv_data, v.mv_size);
  }
  void commit() override {
    check(mdb_txn_commit(txn_), "commit");
    txn_ = nullptr;
  }
  void open_read() override {
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_), "read txn");
    check(mdb_dbi_open(txn_, nullptr, 0, &dbi_), "dbi_open");
  }
  void read_get(uint64_t n) override { get(n); }
  uint64_t scan(bool reverse) override {
    MDB_cursor* cursor = nullptr;
    check(mdb_cursor_open(txn_, dbi_, &cursor), "cursor_open");
    MDB_val k;
    MDB_val v;
    uint64_t count = 0;
    for (int rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_LAST : MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, reverse ? MDB_PREV : MDB_NEXT)) {
      consume(v.mv_data, v.mv_size);
      ++count;
    }
    mdb_cursor_close(cursor);
    return count;
  }

 private:
  static void check(int rc, const char* what) {
    if (rc != 0) fail(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
  }
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// --- LevelDB: the write transaction is one WriteBatch; lookups inside it go to the
// database after the batch is written, since a batch cannot be read.

class LevelDbStore final : public Store {
 public:
  explicit LevelDbStore(const std::string& dir) : cache_(leveldb::NewLRUCache(size_t{1} << 30)) {
    leveldb::Options options;
    options.create_if_missing = true;
    options.compression = leveldb::kNoCompression;
    options.block_cache = cache_.get();
    options.write_buffer_size = size_t{256} << 20;
    leveldb::DB* db = nullptr;
    check(leveldb::DB::Open(options, dir, &db), "open");
    db_.reset(db);
  }
  ~LevelDbStore() override { db_.reset(); }
  void begin() override { batch_.Clear(); }
  void end_of_writes() override { flush_batch(); }
  bool has_commit() const override { return false; }
  void insert(uint64_t n) override {
    const Key key = key_of(n);
    const Value value = value_of(n);
    batch_.Put(slice(key), slice(value));
  }
  void remove(uint64_t n) override {
    const Key key = key_of(n);
    batch_.Delete(slice(key));
  }
  void get(uint64_t n) override { read_get(n); }
  void commit() override { flush_batch(); }
  void open_read() override {}
  void read_get(uint64_t n) override {
    const Key key = key_of(n);
    std::string value;
    check(db_->Get(leveldb::ReadOptions(), slice(key), &value), "get");
    consume(value.data(), value.size());
  }
  uint64_t scan(bool reverse) override {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
    uint64_t count = 0;
    if (reverse) {
      for (it->SeekToLast(); it->Valid(); it->Prev(), ++count) consume(it->value().data(), it->value().size());
    } else {
      for (it->SeekToFirst(); it->Valid(); it->Next(), ++count) consume(it->value().data(), it->value().size());
    }
    return count;
  }
  // Leaves the committed entries in sorted tables rather than the memtable.
  void compact() { db_->CompactRange(nullptr, nullptr); }
  void flush_batch() {
    if (batch_.ApproximateSize() <= 12) return;
    leveldb::WriteOptions options;
    options.sync = false;
    check(db_->Write(options, &batch_), "write");
    batch_.Clear();
  }

 private:
  template <size_t N>
  static leveldb::Slice slice(const std::array<uint8_t, N>& bytes) {
    return leveldb::Slice(reinterpret_cast<const char*>(bytes.data()), N);
  }
  static void check(const leveldb::Status& status, const char* what) {
    if (!status.ok()) fail(std::string("leveldb ") + what + ": " + status.ToString());
  }
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
  leveldb::WriteBatch batch_;
};

// --- SQLite

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail("sqlite open");
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA journal_mode=MEMORY");
    exec("PRAGMA cache_size=-1048576");
    exec("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    insert_ = prepare("INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)");
    delete_ = prepare("DELETE FROM t WHERE k = ?");
    get_ = prepare("SELECT v FROM t WHERE k = ?");
    scan_ = prepare("SELECT k, v FROM t ORDER BY k");
    scan_back_ = prepare("SELECT k, v FROM t ORDER BY k DESC");
  }
  ~SqliteStore() override {
    if (reading_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    for (sqlite3_stmt* s : {insert_, delete_, get_, scan_, scan_back_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void begin() override { exec("BEGIN"); }
  void insert(uint64_t n) override {
    const Key key = key_of(n);
    const Value value = value_of(n);
    sqlite3_bind_blob(insert_, 1, key.data(), key.size(), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, value.data(), value.size(), SQLITE_STATIC);
    step_done(insert_);
  }
  void remove(uint64_t n) override {
    const Key key = key_of(n);
    sqlite3_bind_blob(delete_, 1, key.data(), key.size(), SQLITE_STATIC);
    step_done(delete_);
  }
  void get(uint64_t n) override {
    const Key key = key_of(n);
    sqlite3_bind_blob(get_, 1, key.data(), key.size(), SQLITE_STATIC);
    if (sqlite3_step(get_) != SQLITE_ROW) fail("sqlite: lookup missed a key");
    consume(sqlite3_column_blob(get_, 0), sqlite3_column_bytes(get_, 0));
    sqlite3_reset(get_);
  }
  void commit() override { exec("COMMIT"); }
  // One read transaction for every read that follows, as the other stores have.
  void open_read() override {
    exec("BEGIN");
    reading_ = true;
  }
  void read_get(uint64_t n) override { get(n); }
  uint64_t scan(bool reverse) override {
    sqlite3_stmt* statement = reverse ? scan_back_ : scan_;
    uint64_t count = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      consume(sqlite3_column_blob(statement, 1), sqlite3_column_bytes(statement, 1));
      ++count;
    }
    sqlite3_reset(statement);
    return count;
  }

 private:
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      fail(std::string("sqlite ") + sql + ": " + text);
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail(std::string("sqlite ") + sql);
    return statement;
  }
  void step_done(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(std::string("sqlite step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(statement);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
  sqlite3_stmt* scan_back_ = nullptr;
  bool reading_ = false;
};

// --- The runs

const std::vector<std::string> STORES = {"vorn (memory)", "vorn (file)", "LMDB", "LevelDB", "SQLite"};
constexpr size_t PEERS_FROM = 2;

struct Bench {
  std::filesystem::path dir;
  uint64_t entries = 1'000'000;
  int repetitions = 3;
  // results[workload][store] = one figure per repetition.
  std::map<std::string, std::map<std::string, std::vector<double>>> results;
  std::vector<std::string> order;
  // The children's checksum_sink, summed.
  uint64_t checksum_total = 0;
  static inline const std::string CHECKSUM_LINE = "checksum\t";
  // For profiling: only these stores and phases (all when empty), and each committed
  // lookup or scan run `repeat` times so that building the tree weighs little.
  std::vector<std::string> only_stores;
  std::vector<std::string> only_phases;
  int repeat = 1;

  bool wanted(const std::string& phase) const {
    return only_phases.empty() || std::find(only_phases.begin(), only_phases.end(), phase) != only_phases.end();
  }

  void record(const std::string& workload, const std::string& store, double ns_per_op) {
    if (std::find(order.begin(), order.end(), workload) == order.end()) order.push_back(workload);
    results[workload][store].push_back(ns_per_op);
  }

  std::unique_ptr<Store> make(const std::string& name) {
    const std::filesystem::path home = dir / ("store-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (name == "vorn (memory)") return std::make_unique<VornStore>(std::nullopt);
    if (name == "vorn (file)") return std::make_unique<VornStore>((home / "vorn.db").string());
    if (name == "LMDB") return std::make_unique<LmdbStore>(home.string());
    if (name == "LevelDB") return std::make_unique<LevelDbStore>((home / "leveldb").string());
    return std::make_unique<SqliteStore>((home / "sqlite.db").string());
  }

  // Inserts in `order` and commits; the insert and the commit timed apart.
  void insert_run(const std::string& store_name, const std::string& label, const std::vector<uint64_t>& keys) {
    std::unique_ptr<Store> store = make(store_name);
    store->begin();
    const double insert_ns = timed([&] {
      for (uint64_t n : keys) store->insert(n);
      store->end_of_writes();
    });
    const double commit_ns = timed([&] { store->commit(); });
    const double n = static_cast<double>(keys.size());
    record("insert, " + label + " keys", store_name, insert_ns / n);
    record("commit after " + label + " insert, per entry", store_name, store->has_commit() ? commit_ns / n : NAN);
    record("insert then commit, " + label + ", per entry", store_name, (insert_ns + commit_ns) / n);
  }

  // Random inserts, lookups and deletes inside one write transaction.
  void write_run(const std::string& store_name) {
    std::unique_ptr<Store> store = make(store_name);
    store->begin();
    for (uint64_t n : shuffled(entries, 1)) store->insert(n);
    store->end_of_writes();
    const std::vector<uint64_t> lookups = picks(entries, entries, 3);
    const double get_ns = timed([&] {
      for (uint64_t n : lookups) store->get(n);
    });
    const std::vector<uint64_t> deletes = shuffled(entries, 2);
    const double delete_ns = timed([&] {
      for (uint64_t n : deletes) store->remove(n);
      store->end_of_writes();
    });
    store->commit();
    record("point lookup inside the write", store_name, get_ns / static_cast<double>(lookups.size()));
    record("delete, random keys", store_name, delete_ns / static_cast<double>(deletes.size()));
  }

  // A committed tree of `count` entries (inserted in random order), then lookups and
  // scans both ways.
  void committed_run(const std::string& store_name, uint64_t count, const std::string& label) {
    std::unique_ptr<Store> store = make(store_name);
    store->begin();
    for (uint64_t n : shuffled(count, 4)) store->insert(n);
    store->end_of_writes();
    store->commit();
    if (auto* leveldb = dynamic_cast<LevelDbStore*>(store.get())) leveldb->compact();
    store->open_read();
    const std::vector<uint64_t> lookups = picks(count, entries, 5);
    if (wanted("lookup")) {
      double get_ns = 0;
      for (int r = 0; r < repeat; ++r) {
        get_ns = timed([&] {
          for (uint64_t n : lookups) store->read_get(n);
        });
      }
      record("point lookup, " + label + " committed", store_name, get_ns / static_cast<double>(lookups.size()));
    }
    if (!wanted("scan")) return;
    for (bool reverse : {false, true}) {
      uint64_t seen = 0;
      double scan_ns = 0;
      for (int r = 0; r < repeat; ++r) scan_ns = timed([&] { seen = store->scan(reverse); });
      if (seen != count) fail(store_name + ": scan saw " + std::to_string(seen) + " entries");
      record(std::string(reverse ? "reverse" : "full") + " scan, " + label + " committed, per entry", store_name,
             scan_ns / static_cast<double>(count));
    }
  }

  void run_all() {
    const std::vector<uint64_t> in_order = sequential(entries);
    const std::vector<uint64_t> random = shuffled(entries, 1);
    const std::string small = std::to_string(entries / 10 / 1000) + "k";
    const std::string large = entries >= 1'000'000 ? std::to_string(entries / 1'000'000) + "M"
                                                    : std::to_string(entries / 1000) + "k";
    // A fixed order would always start the same store right after SQLite's process, and
    // the first touches of fresh memory cost that one store more than the others.
    for (int rep = 0; rep < repetitions; ++rep) {
      for (size_t k = 0; k < STORES.size(); ++k) {
        const std::string& store = STORES[(k + static_cast<size_t>(rep)) % STORES.size()];
        if (!only_stores.empty() && std::find(only_stores.begin(), only_stores.end(), store) == only_stores.end())
          continue;
        std::fprintf(stderr, "run %d/%d: %s\n", rep + 1, repetitions, store.c_str());
        in_own_process([&] {
          if (wanted("sequential")) insert_run(store, "sequential", in_order);
          if (wanted("random")) insert_run(store, "random", random);
          if (wanted("write")) write_run(store);
          if (wanted("small") || wanted("lookup") || wanted("scan")) committed_run(store, entries / 10, small);
          if (wanted("large")) committed_run(store, entries, large);
        });
      }
    }
  }

  // Runs one store's workloads in a child process and records what it measured. Each
  // store so starts from memory no other store has touched: the first touch of fresh
  // pages is a large share of a commit, and a store that reuses memory freed by the
  // one before it would look faster than it is.
  void in_own_process(const std::function<void()>& body) {
    int channel[2];
    if (::pipe(channel) != 0) fail("pipe failed");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
      ::close(channel[0]);
      results.clear();
      order.clear();
      body();
      std::string out = CHECKSUM_LINE + std::to_string(checksum_sink) + '\n';
      for (const std::string& workload : order) {
        for (const auto& [store, figures] : results[workload]) {
          for (double figure : figures) out += workload + '\t' + store + '\t' + std::to_string(figure) + '\n';
        }
      }
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(channel[1], out.data() + at, out.size() - at);
        if (n <= 0) ::_exit(1);
        at += static_cast<size_t>(n);
      }
      std::filesystem::remove_all(dir / ("store-" + std::to_string(::getpid())));
      ::_exit(0);
    }
    ::close(channel[1]);
    std::string in;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) in.append(buffer, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a store's run failed");
    }
    for (size_t at = 0; at < in.size();) {
      const size_t end = in.find('\n', at);
      if (in.compare(at, CHECKSUM_LINE.size(), CHECKSUM_LINE) == 0) {
        checksum_total += std::stoull(in.substr(at + CHECKSUM_LINE.size(), end - at - CHECKSUM_LINE.size()));
        at = end + 1;
        continue;
      }
      const size_t tab1 = in.find('\t', at);
      const size_t tab2 = in.find('\t', tab1 + 1);
      record(in.substr(at, tab1 - at), in.substr(tab1 + 1, tab2 - tab1 - 1),
             std::stod(in.substr(tab2 + 1, end - tab2 - 1)));
      at = end + 1;
    }
  }

  // NaN for a store without this workload.
  static std::string load() {
    char buffer[256] = {};
    FILE* pipe = ::popen("uptime", "r");
    if (pipe == nullptr) return "?";
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? buffer : "?";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  static double median(std::vector<double> figures) {
    if (std::isnan(figures[0])) return NAN;
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
  }

  void print() const {
    std::printf("%-44s", "workload (ns per op, median of runs)");
    for (const std::string& store : STORES) std::printf(" | %13s", store.c_str());
    std::printf(" | %10s | %10s\n", "mem / best", "file / best");
    for (const std::string& workload : order) {
      const auto& row = results.at(workload);
      std::printf("%-44s", workload.c_str());
      double best = 0;
      for (size_t i = 0; i < STORES.size(); ++i) {
        const double figure = row.count(STORES[i]) ? median(row.at(STORES[i])) : NAN;
        if (std::isnan(figure)) {
          std::printf(" | %13s", "-");
          continue;
        }
        std::printf(" | %13.1f", figure);
        if (i >= PEERS_FROM && (best == 0 || figure < best)) best = figure;
      }
      const auto ratio = [&](const std::string& store) { return row.count(store) ? median(row.at(store)) / best : NAN; };
      std::printf(" | %10.2f | %10.2f\n", ratio(STORES[0]), ratio(STORES[1]));
    }
    std::printf(
        "\nSetup: %llu entries (lookups: as many random picks), 8-byte big-endian keys, 24-byte values, "
        "%d runs, tmpfs %s; each store's run in a process of its own, the order of the stores rotated "
        "between runs.\n"
        "  vorn: collection tree (variable-width keys and values), 4 KiB pages, one write transaction, "
        "commit without sync of the in-memory backend / with the file backend's fsync on tmpfs; lookups "
        "inside the write through WritableTree::get, committed ones through one TreeView.\n"
        "  LMDB: one write transaction, MDB_NOSYNC, no MDB_WRITEMAP, no MDB_APPEND; commit timed apart.\n"
        "  LevelDB: one WriteBatch written without sync, no compression, 1 GiB block cache, 256 MiB write "
        "buffer; the batch is written within the timed inserts and deletes, so it has no separate commit; "
        "lookups inside the write follow the written batch; committed trees compacted first.\n"
        "  SQLite: WITHOUT ROWID table, one transaction, prepared statements, synchronous=OFF, "
        "journal_mode=MEMORY, 1 GiB cache_size; committed reads in one read transaction.\n"
        "  Load (uptime) at the end: %s; checksum of the values read: %llu\n",
        static_cast<unsigned long long>(entries), repetitions, dir.c_str(), load().c_str(),
        static_cast<unsigned long long>(checksum_total));
  }
};

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  vorn::Bench bench;
  bench.dir = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      bench.entries = 100'000;
      bench.repetitions = 1;
    } else if (arg == "--dir" && i + 1 < argc) {
      bench.dir = argv[++i];
    } else if (arg == "--store" && i + 1 < argc) {
      bench.only_stores.push_back(argv[++i]);
    } else if (arg == "--phase" && i + 1 < argc) {
      bench.only_phases.push_back(argv[++i]);
    } else if (arg == "--repeat" && i + 1 < argc) {
      bench.repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--cpu-time") {
      vorn::use_cpu_time = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      bench.repetitions = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--dir DIR] [--runs N] [--store NAME]... [--phase "
                   "sequential|random|write|small|large|lookup|scan]... [--repeat K] [--cpu-time]\n",
                   argv[0]);
      return 2;
    }
  }
  bench.run_all();
  std::filesystem::remove_all(bench.dir / ("store-" + std::to_string(::getpid())));
  bench.print();
  return 0;
}
