// The engine's crash sweep: one workload of about thirty transactions over several tables,
// crashed at every write, sync and resize it makes. Every image such a crash can leave
// (plus ones with a damaged commit slot) is reopened with the real engine open and read
// back against a model that knows the contents of every commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/db.h"
#include "engine/multimap_table.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/page_accounting.h"
#include "tests/support/sanitized.h"
#include "tests/support/simulated_disk.h"
#include "tests/support/sweep_figures.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr bool SAMPLED = ADDRESS_SANITIZED;
constexpr uint64_t SEED = 0x5EED14;
// The sanitizer build reopens one crash point in this many.
constexpr uint64_t SANITIZER_STRIDE = 6;
// The deeper checks run on one crash point in this many of each shard.
constexpr uint64_t DEEP_STRIDE = 16;
constexpr int SHARDS = 16;

EngineOptions small_options() {
  EngineOptions options;
  options.page_size = 4096;
  // Small regions, so that growth adds regions and a trim can give one back.
  options.region_size = uint64_t{1} << 20;
  options.cache_budget = uint64_t{1} << 22;
  return options;
}

// What the workload knows of the store: the contents now, at the last durable commit, and
// of a synced commit that was running when the storage stopped answering.
struct Model {
  DatabaseContents current;
  DatabaseContents durable;
  std::optional<DatabaseContents> in_flight;
  // Every durable commit's contents by id, for reopening at a fallback slot.
  std::map<uint64_t, DatabaseContents> by_id;
  bool stopped = false;
};

// A byte range of the file that a write between durable points must not touch.
using Protected = std::vector<std::pair<uint64_t, uint64_t>>;

// The pages reachable from one catalog, as byte ranges.
void add_reachable(const std::shared_ptr<PageManager>& mem, std::optional<TreeRoot> root, Protected& out) {
  const ReadOnlyTableCatalog catalog =
      TableCatalog::open_read_only(root, CacheHint::MayBeDirty, TxnGuard::detached(), mem).unwrap();
  std::vector<PageNumber> pages;
  catalog.for_each_page([&](const PagePath& path) { pages.push_back(path.back()); }, table_tree_ops()).unwrap();
  for (const PageNumber& page : pages) {
    const PageRef ref = mem->read_page(page, CacheHint::MayBeDirty).unwrap();
    out.emplace_back(ref.offset(), ref.offset() + ref.memory().size());
  }
}

class Workload {
 public:
  Workload(SimulatedDisk& disk, bool watch_writes) : disk_(disk), watch_writes_(watch_writes) {}

  Model& model() { return model_; }
  const std::vector<std::string>& problems() const { return problems_; }

  void run() {
    // Two two-phase commits in a row: the first open's repair commit, then the close.
    if (!open()) return;
    close();
    if (!open()) return;
    put("alpha", entries("a", 20, 10));                         // after a two-phase commit
    put("beta", entries("b", 5, 9000));                         // multi-order values
    put("alpha", entries("a", 10, 30), Durability::Deferred);   // synced, then deferred
    put("beta", entries("c", 3, 200), Durability::Deferred);    // deferred, then deferred
    put("gamma", entries("g", 4, 50), Durability::Deferred);
    put("alpha", entries("m", 300, 100));                       // deferred, then synced; splits
    hold_reader();
    remove("alpha", "m", 0, 300, 2);                            // merges
    put("gamma", entries("h", 40, 700), Durability::Deferred);
    abort_after_change("alpha");                                // an abort after a deferred commit
    put("beta", entries("d", 30, 1500));
    drop("gamma");
    put("delta", entries("big", 120, 6000));                    // growth into new regions
    release_reader();
    put("delta", entries("big", 1, 4));
    drop("delta");                                              // frees the grown tail: a trim
    put("epsilon", entries("e", 50, 20));
    put("epsilon", entries("f", 10, 20), Durability::Deferred);
    close();                                                    // deferred, then the close commit
    if (!open()) return;
    put("epsilon", entries("e", 25, 90), Durability::Deferred); // two-phase, then deferred
    put("zeta", entries("z", 200, 40));
    hold_reader();
    std::mt19937_64 rng(SEED);
    for (int i = 0; i < 8; ++i) {
      const char* tables[] = {"alpha", "beta", "zeta"};
      const std::string table = tables[rng() % 3];
      const int count = 1 + static_cast<int>(rng() % 60);
      const size_t size = 1 + rng() % 5000;
      const Durability durability = rng() % 3 == 0 ? Durability::Deferred : Durability::Synced;
      if (rng() % 4 == 0) {
        remove(table, table == "zeta" ? "z" : "m", 0, 300, 3);
      } else {
        put(table, entries("r" + std::to_string(i), count, size), durability);
      }
    }
    release_reader();
    put("alpha", entries("last", 5, 5));
    close();
  }

 private:
  static TableContents entries(const std::string& prefix, int count, size_t size) {
    TableContents out;
    for (int i = 0; i < count; ++i) {
      out.emplace(prefix + std::to_string(1000 + i), std::string(size, static_cast<char>('a' + (i + size) % 26)));
    }
    return out;
  }

  bool open() {
    Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk_.share(), true, small_options());
    if (opened.is_err()) {
      model_.stopped = true;
      return false;
    }
    engine_ = opened.take_value();
    model_.by_id[engine_->page_manager()->latest_transaction_id().unwrap().raw] = model_.durable;
    protect_durable();
    return true;
  }

  void close() {
    if (model_.stopped || engine_ == nullptr) return;
    model_.in_flight = model_.current;
    engine_.reset();
    if (disk_.crashed()) {
      model_.stopped = true;
      return;
    }
    model_.durable = model_.current;
    model_.in_flight.reset();
  }

  void hold_reader() {
    if (model_.stopped) return;
    Result<ReadTxn, BeginError> reader = engine_->begin_read();
    if (reader.is_err()) {
      model_.stopped = true;
      return;
    }
    reader_.emplace(reader.take_value());
    reader_ranges_.clear();
    if (watch_writes_) {
      add_reachable(engine_->page_manager(), engine_->page_manager()->data_root(), reader_ranges_);
    }
  }

  void release_reader() {
    reader_.reset();
    reader_ranges_.clear();
  }

  // A new write transaction, or none once the workload has stopped (a crash point
  // reached, or a begin that failed), which stops it.
  std::unique_ptr<WriteTxn> begin_or_stop() {
    if (model_.stopped) return nullptr;
    Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine_->begin_write();
    if (begun.is_err()) {
      model_.stopped = true;
      return nullptr;
    }
    return begun.take_value();
  }

  // Runs one write transaction; `change` edits the table and the model's copy.
  template <class Change>
  void transact(Durability durability, Change change) {
    std::unique_ptr<WriteTxn> txn = begin_or_stop();
    if (txn == nullptr) return;
    txn->set_durability(durability);
    DatabaseContents next = model_.current;
    if (!change(*txn, next)) {
      model_.stopped = true;
      return;
    }
    const bool synced = durability == Durability::Synced;
    if (synced) model_.in_flight = next;
    const uint64_t id = txn->transaction_id().raw;
    Result<void, CommitFailure> committed = txn->commit();
    txn.reset();
    if (committed.is_err()) {
      model_.stopped = true;
      return;
    }
    model_.current = next;
    model_.by_id[id] = next;
    if (synced) {
      model_.durable = next;
      model_.in_flight.reset();
      check_writes();
      protect_durable();
    }
  }

  void put(const std::string& name, const TableContents& changes, Durability durability = Durability::Synced) {
    transact(durability, [&](WriteTxn& txn, DatabaseContents& next) {
      Result<Table, TableError> table = txn.open_table(name);
      if (table.is_err()) return false;
      TableContents& model = next[name];
      for (const auto& [key, value] : changes) {
        Result<std::optional<ValueGuard>, EngineError> old = table.value().insert(bytes(key), bytes(value));
        if (old.is_err()) return false;
        if (old.value().has_value()) old.value()->release();
        model[key] = value;
      }
      table.value().close();
      return true;
    });
  }

  void remove(const std::string& name, const std::string& prefix, int from, int to, int step) {
    transact(Durability::Synced, [&](WriteTxn& txn, DatabaseContents& next) {
      Result<Table, TableError> table = txn.open_table(name);
      if (table.is_err()) return false;
      TableContents& model = next[name];
      for (int i = from; i < to; i += step) {
        const std::string key = prefix + std::to_string(1000 + i);
        Result<std::optional<ValueGuard>, EngineError> old = table.value().remove(bytes(key));
        if (old.is_err()) return false;
        if (old.value().has_value()) old.value()->release();
        model.erase(key);
      }
      table.value().close();
      return true;
    });
  }

  void drop(const std::string& name) {
    transact(Durability::Synced, [&](WriteTxn& txn, DatabaseContents& next) {
      if (txn.delete_table(name).is_err()) return false;
      next.erase(name);
      return true;
    });
  }

  void abort_after_change(const std::string& name) {
    std::unique_ptr<WriteTxn> txn = begin_or_stop();
    if (txn == nullptr) return;
    {
      Result<Table, TableError> table = txn->open_table(name);
      if (table.is_ok()) {
        for (const auto& [key, value] : entries("aborted", 50, 300)) {
          Result<std::optional<ValueGuard>, EngineError> old = table.value().insert(bytes(key), bytes(value));
          if (old.is_err()) break;
        }
        table.value().close();
      }
    }
    txn->abort();
  }

  // The pages the durable commit (both catalogs) reaches, from now until the next one.
  void protect_durable() {
    if (!watch_writes_) return;
    writes_seen_ = disk_.calls().size();
    durable_ranges_.clear();
    add_reachable(engine_->page_manager(), engine_->page_manager()->data_root(), durable_ranges_);
    add_reachable(engine_->page_manager(), engine_->page_manager()->system_root(), durable_ranges_);
  }

  // Every write since the last durable point, against the pages it had to leave alone.
  void check_writes() {
    if (!watch_writes_) return;
    const std::vector<FakeCall> calls = disk_.calls();
    for (size_t i = writes_seen_; i < calls.size(); ++i) {
      const FakeCall& call = calls[i];
      if (call.op != FakeOp::Write || call.offset < small_options().page_size) continue;
      for (const Protected* ranges : {&durable_ranges_, &reader_ranges_}) {
        for (const auto& [begin, end] : *ranges) {
          if (call.offset < end && begin < call.offset + call.length) {
            problems_.push_back("write at " + std::to_string(call.offset) + " overwrites a page of " +
                                (ranges == &durable_ranges_ ? "the durable commit" : "a live reader"));
          }
        }
      }
    }
  }

  SimulatedDisk& disk_;
  bool watch_writes_;
  Model model_;
  std::shared_ptr<Engine> engine_;
  std::optional<ReadTxn> reader_;
  Protected durable_ranges_;
  Protected reader_ranges_;
  size_t writes_seen_ = 0;
  std::vector<std::string> problems_;
};

// The header's words the checks need.
struct HeaderView {
  bool has_magic = false;
  uint8_t primary = 0;
  bool two_phase = false;
  uint64_t slot_id[2] = {0, 0};

  static HeaderView of(const std::vector<uint8_t>& image) {
    HeaderView view;
    if (image.size() < 320) return view;
    view.has_magic = image[0] == 'v' && image[1] == 'o' && image[2] == 'r' && image[3] == 'n';
    view.primary = image[9] & 1;
    view.two_phase = (image[9] & 4) != 0;
    for (int slot = 0; slot < 2; ++slot) view.slot_id[slot] = load_le<uint64_t>(image.data() + 64 + 128 * slot + 104);
    return view;
  }
};

void damage_slot(std::vector<uint8_t>& image, uint8_t slot) { image[64 + 128 * slot + 20] ^= 0xFF; }

struct SweepCounts {
  uint64_t crash_points = 0;
  uint64_t images = 0;
  uint64_t fallbacks = 0;
  uint64_t damaged_slot_images = 0;
  uint64_t fatal_by_rule = 0;
  uint64_t never_initialized = 0;
  uint64_t deep_samples = 0;
};

// Everything a sound reopened store must show.
void check_reopened(Engine& engine, SimulatedDisk& disk, const std::vector<const DatabaseContents*>& allowed,
                    const std::string& where, std::vector<std::string>& failures) {
  Result<DatabaseContents, EngineError> contents = read_all(engine);
  if (contents.is_err()) {
    failures.push_back(where + ": read back failed: " + contents.error().display());
    return;
  }
  if (std::none_of(allowed.begin(), allowed.end(),
                   [&](const DatabaseContents* model) { return *model == contents.value(); })) {
    failures.push_back(where + ": contents match no commit the model allows");
  }
  const std::shared_ptr<PageManager>& mem = engine.page_manager();
  Result<bool, EngineError> verified = check_primary_roots(mem);
  if (verified.is_err() || !verified.value()) failures.push_back(where + ": a catalog does not verify");
  const test_support::PageAccount account = test_support::account_pages(mem);
  for (const std::string& problem : account.problems) failures.push_back(where + ": " + problem);
  const uint64_t layout = mem->lock_state()->header.layout().len();
  if (disk.size().unwrap() != layout) failures.push_back(where + ": file length differs from the layout");
}

// Order-0 pages handed out by a few allocations of each order, in a write transaction
// that is then aborted.
std::vector<test_support::Order0Page> allocations(Engine& engine) {
  std::vector<test_support::Order0Page> out;
  std::unique_ptr<WriteTxn> txn = engine.begin_write().unwrap();
  for (uint64_t order = 0; order < 4; ++order) {
    for (int i = 0; i < 3; ++i) {
      const WritablePage page = engine.page_manager()->allocate(uint64_t{4096} << order).unwrap();
      for (const auto& p : test_support::order0_pages_of(page.page_number())) out.push_back(p);
    }
  }
  txn->abort();
  return out;
}

// One synced put; false on any failure.
bool try_put(Engine& engine, const std::string& name, const std::string& key, const std::string& value) {
  Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine.begin_write();
  if (begun.is_err()) return false;
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  {
    Result<Table, TableError> table = txn->open_table(name);
    if (table.is_err()) return false;
    if (table.value().insert(bytes(key), bytes(value)).is_err()) return false;
    table.value().close();
  }
  return txn->commit().is_ok();
}

class Sweep {
 public:
  Sweep(SweepCounts& counts, std::vector<std::string>& failures) : counts_(counts), failures_(failures) {}

  void crash_point(uint64_t n) {
    ++counts_.crash_points;
    SimulatedDisk disk;
    disk.crash_at_operation(n);
    Workload workload(disk, false);
    workload.run();
    const Model& model = workload.model();
    CrashImagePlan plan;
    plan.seed = SEED ^ n;
    std::vector<uint8_t> image;
    const size_t pending = disk.pending().size();
    bool deep_done = false;
    for (const CrashSelection& selection : disk.crash_selections(plan)) {
      disk.build_image(selection, image);
      const std::string where = "crash at " + std::to_string(n) + ", " + selection.name;
      ++counts_.images;
      const bool fell_back = reopen(image, model, where, Damage::None, false);
      const bool everything = selection.keep.size() == pending && !selection.torn.has_value();
      if (!deep_done && (n / SHARDS) % DEEP_STRIDE == DEEP_STRIDE / 2 && everything) {
        deep_done = true;
        deep(image, model, where);
      }
      if (!everything) continue;
      for (uint8_t role = 0; role < 2; ++role) {
        const HeaderView header = HeaderView::of(image);
        if (!header.has_magic) break;
        std::vector<uint8_t> damaged = image;
        damage_slot(damaged, role == 0 ? header.primary : header.primary ^ 1);
        ++counts_.damaged_slot_images;
        reopen(damaged, model, where + (role == 0 ? ", primary slot damaged" : ", secondary slot damaged"),
               role == 0 ? Damage::Primary : Damage::Secondary, fell_back);
      }
    }
  }

 private:
  enum class Damage { None, Primary, Secondary };

  // Opens `image` and checks it; true when the repair fell back to the other slot. A
  // damaged primary slot is fatal after a two-phase commit and otherwise leaves only the
  // other slot's commit. A damaged secondary may be fatal only when the undamaged image
  // needed the fallback (`undamaged_fell_back`): then it may have been the one usable
  // commit. (Open may have chosen the newer slot first, so the damaged one need not be
  // the commit the fallback reached.)
  bool reopen(const std::vector<uint8_t>& image, const Model& model, const std::string& where, Damage damage,
              bool undamaged_fell_back) {
    const bool primary_damaged = damage == Damage::Primary;
    const char* all_corrupted = "DB corrupted: Failed to repair database. All roots are corrupted";
    const HeaderView header = HeaderView::of(image);
    SimulatedDisk disk(image);
    bool fell_back = false;
    EngineOptions options = small_options();
    options.repair_callback = [&](RepairProgress& progress) { fell_back |= progress.progress == 0.3; };
    Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true, options);
    if (fell_back) ++counts_.fallbacks;
    // The crash came before the first header with the magic was durable: the open lays
    // the store out anew, and it holds what the model held then, nothing.
    if (!image.empty() && !header.has_magic) ++counts_.never_initialized;
    if (damage == Damage::Secondary && undamaged_fell_back && opened.is_err() &&
        opened.error().display() == all_corrupted) {
      ++counts_.fatal_by_rule;
      return fell_back;
    }
    if (primary_damaged) {
      if (header.two_phase) {
        ++counts_.fatal_by_rule;
        if (opened.is_ok() || opened.error().display() != "DB corrupted: Primary is corrupted despite 2-phase commit")
          failures_.push_back(where + ": a damaged primary after a two-phase commit did not refuse the open");
        return fell_back;
      }
      if (opened.is_err()) {
        // The fallback commit's pages may have been given back and reused since; then the
        // repair must say so rather than read them.
        if (opened.error().display() == all_corrupted) {
          ++counts_.fatal_by_rule;
        } else {
          failures_.push_back(where + ": open failed: " + opened.error().display());
        }
        return fell_back;
      }
      std::vector<const DatabaseContents*> allowed;
      const auto found = model.by_id.find(header.slot_id[header.primary ^ 1]);
      if (found != model.by_id.end()) allowed.push_back(&found->second);
      for (const auto& [id, contents] : model.by_id) allowed.push_back(&contents);
      check_reopened(*opened.value(), disk, allowed, where, failures_);
      return fell_back;
    }
    if (opened.is_err()) {
      failures_.push_back(where + ": open failed: " + opened.error().display());
      return fell_back;
    }
    std::vector<const DatabaseContents*> allowed{&model.durable};
    if (model.in_flight.has_value()) allowed.push_back(&*model.in_flight);
    check_reopened(*opened.value(), disk, allowed, where, failures_);
    return fell_back;
  }

  // The seeded sample's further checks: crashes inside the reopen's own repair commit and
  // inside the first commit after it, then a clean close whose saved state must equal a
  // forced repair.
  void deep(const std::vector<uint8_t>& image, const Model& model, const std::string& where) {
    ++counts_.deep_samples;
    std::vector<const DatabaseContents*> allowed{&model.durable};
    if (model.in_flight.has_value()) allowed.push_back(&*model.in_flight);
    DatabaseContents after_put;
    for (uint64_t k = 1;; ++k) {
      SimulatedDisk disk(image);
      disk.crash_at_operation(k);
      {
        Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true, small_options());
        if (opened.is_ok()) {
          Result<DatabaseContents, EngineError> read = read_all(*opened.value());
          if (read.is_ok()) {
            after_put = read.value();
            after_put["omega"]["k"] = "v";
            try_put(*opened.value(), "omega", "k", "v");
          }
        }
      }
      if (!disk.crashed()) break;
      for (const CrashSelection& selection : disk.crash_selections(CrashImagePlan{2, 2, SEED ^ k})) {
        std::vector<uint8_t> inner;
        disk.build_image(selection, inner);
        SimulatedDisk again(inner);
        Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(again.share(), true, small_options());
        const std::string inner_where = where + ", then crash at " + std::to_string(k) + ", " + selection.name;
        ++counts_.images;
        if (opened.is_err()) {
          failures_.push_back(inner_where + ": open failed: " + opened.error().display());
          continue;
        }
        std::vector<const DatabaseContents*> inner_allowed = allowed;
        inner_allowed.push_back(&after_put);
        check_reopened(*opened.value(), again, inner_allowed, inner_where, failures_);
      }
    }

    // A clean close, then the saved state against a forced repair of the same image.
    SimulatedDisk disk(image);
    {
      Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true, small_options());
      if (opened.is_err()) {
        failures_.push_back(where + ": open before the clean close failed: " + opened.error().display());
        return;
      }
    }
    const std::vector<uint8_t> closed = disk.durable_image();
    SimulatedDisk loaded_disk(closed);
    SimulatedDisk repaired_disk(closed);
    bool repaired_on_load = false;
    EngineOptions load_options = small_options();
    load_options.repair_callback = [&](RepairProgress&) { repaired_on_load = true; };
    EngineOptions forced = small_options();
    forced.force_repair = true;
    std::shared_ptr<Engine> loaded = Engine::open(loaded_disk.share(), true, load_options).unwrap();
    std::shared_ptr<Engine> repaired = Engine::open(repaired_disk.share(), true, forced).unwrap();
    if (repaired_on_load) failures_.push_back(where + ": the open after a clean close repaired");
    if (test_support::free_order0_pages(*loaded->page_manager()) !=
        test_support::free_order0_pages(*repaired->page_manager()))
      failures_.push_back(where + ": the loaded state's free pages differ from a forced repair's");
    if (allocations(*loaded) != allocations(*repaired))
      failures_.push_back(where + ": the loaded state allocates other pages than a forced repair");
  }

  SweepCounts& counts_;
  std::vector<std::string>& failures_;
};

// The operations of a crash-free run, and what its watched writes found.
struct Baseline {
  uint64_t operations = 0;
  std::vector<std::string> problems;
};

const Baseline& baseline() {
  static const Baseline result = [] {
    SimulatedDisk disk;
    Workload workload(disk, true);
    workload.run();
    Baseline out;
    out.operations = disk.operations();
    out.problems = workload.problems();
    EXPECT_FALSE(workload.model().stopped);
    return out;
  }();
  return result;
}

TEST(EngineCrashSweep, NoWriteTouchesThePagesOfTheDurableCommitOrALiveReader) {
  const Baseline& run = baseline();
  SweepFigures figures("crash sweep", "db_crash_sweep");
  figures.add("workload storage operations", run.operations);
  figures.add(SAMPLED ? "seed of the workload and of the sanitizer build's sample of crash points"
                      : "seed of the workload",
              SEED);
  figures.record();
  for (const std::string& problem : run.problems) ADD_FAILURE() << problem;
}

class EngineCrashSweepShard : public ::testing::TestWithParam<int> {};

TEST_P(EngineCrashSweepShard, EveryImageReopensAtACommitOfTheModel) {
  const uint64_t total = baseline().operations;
  SweepCounts counts;
  std::vector<std::string> failures;
  Sweep sweep(counts, failures);
  std::mt19937_64 sample(SEED);
  for (uint64_t n = 1; n <= total + 1; ++n) {
    const bool mine = static_cast<int>(n % SHARDS) == GetParam();
    const bool picked = !SAMPLED || sample() % SANITIZER_STRIDE == 0;
    if (!mine || !picked) continue;
    sweep.crash_point(n);
  }
  char file[64];
  std::snprintf(file, sizeof(file), "db_crash_sweep_shard_%02d", GetParam());
  SweepFigures figures("crash sweep", file);
  figures.add(SAMPLED ? "crash points (the sanitizer build's sample)" : "crash points (one past the end among them)",
              counts.crash_points);
  figures.add("crash images reopened", counts.images);
  figures.add("reopens that fell back to the other slot", counts.fallbacks);
  figures.add("damaged-slot images", counts.damaged_slot_images);
  figures.add("damaged-slot images fatal by the rules", counts.fatal_by_rule);
  figures.add("images from before the first header", counts.never_initialized);
  figures.add("deep samples", counts.deep_samples);
  figures.record();
  const size_t shown = std::min<size_t>(failures.size(), 40);
  for (size_t i = 0; i < shown; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing images (seed " << SEED << ")";
}

INSTANTIATE_TEST_SUITE_P(Shards, EngineCrashSweepShard, ::testing::Range(0, SHARDS));

}  // namespace
}  // namespace vorn
