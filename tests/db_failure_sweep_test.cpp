// The engine's failure sweep: one workload of synced and deferred writes, put_many-sized
// commits, deletes, a dropped table and two closes, run once for every point at which it
// calls the disk or asks for memory it can do without, with that one call failed. The
// process lives through each failure: a full disk (once, as when room comes back, or from
// then on, with or without the room already reserved still taking writes), a file-size
// limit, a device error, a short write, no memory. A failed sync drops the writes since
// the last good one, as Linux may, and where one failed the run is made again with them
// kept. The session goes on as it may, closes, and the file it leaves is reopened and read
// back against a model of what was acknowledged: what reads see, and what is durable (a
// power cut right after each close).
//
// What each run must show: every planned failure inside the workload fired (once means
// one call); every acknowledged write is in the file (a deferred one only when close
// named no loss); every write that raised is not, unless it raised only after its commit
// was durable (a failed cut of the file), or its sync failed for good (the bytes went
// out, and the README says the outcome is then unknown); a close names a loss only after
// a failure that lasts, a failed sync or a write that raised, and one that names it with
// no doubt leaves the last durable state; no internal failure escapes and no lock is left
// poisoned; the file reopens and its pages all add up.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/allocation_faults.h"
#include "engine/db.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/page_accounting.h"
#include "tests/support/sanitized.h"
#include "tests/support/simulated_disk.h"
#include "tests/support/sweep_figures.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr int SHARDS = 12;
// Small enough sectors that a short write of the 320-byte header keeps part of it.
constexpr uint64_t SECTOR = 64;
// The sanitizer build runs the kinds of failure marked sampled below at one point in
// this many, picked by a seed.
constexpr uint64_t SANITIZER_STRIDE = 3;
constexpr uint64_t SAMPLE_SEED = 0x5EED48;

// The seed of the sanitizer build's sample; VORN_TEST_SEED replaces it.
uint64_t sample_seed() {
  static const uint64_t seed = test_seeds({SAMPLE_SEED}).front();
  return seed;
}

EngineOptions small_options() {
  EngineOptions options;
  // Small regions and a small cache: growth adds regions, a trim gives one back, and the
  // held pages of deferred commits are written out before close.
  options.region_size = uint64_t{1} << 20;
  options.cache_budget = uint64_t{1} << 22;
  return options;
}

// The failure of one run.
struct Fault {
  enum class Kind : uint8_t { None, Io, Memory };
  Kind kind = Kind::None;
  // The write, sync, resize or reservation (Io), or the fallible allocation (Memory),
  // counted from the first open on, that fails (or, for a full disk, fills it).
  uint64_t point = 0;
  PlannedFailure io{IoError::from_os(ENOSPC)};
  FailedSync failed_sync = FailedSync::Drop;
  // The failure lasts: later calls fail too.
  bool lasting = false;
  std::string name;

  // Whether a close may lose deferred writes that were all acknowledged: only when the
  // failure lasts and takes more than new room, for on a full disk the room of the held
  // pages is reserved.
  bool excuses_a_loss() const { return lasting && !io.full_disk; }
};

// What the run knows of the store.
struct Model {
  // Every acknowledged commit applied.
  DatabaseContents acknowledged;
  // The last durable state: the last acknowledged synced commit, or what an open found.
  DatabaseContents durable;
  // States a raised write may also have left, as the header says above.
  std::vector<DatabaseContents> also_allowed;
  // The last close named the loss of deferred commits.
  bool loss_named = false;
  // And said they are lost, not that they may be: the file is at the last durable state.
  bool loss_certain = false;
  // An open failed: nothing runs after it.
  bool stopped = false;
};

// What reads see and what a power cut leaves must both be one of these: everything
// acknowledged (a clean close makes the deferred writes durable too), the last durable
// state once a close named the loss, or a state a raised write may have left. A close
// that said the writes are lost, with no doubt, leaves the last durable state alone.
bool allowed(const Model& model, const DatabaseContents& found) {
  if (model.loss_certain) return found == model.durable;
  if (found == model.acknowledged) return true;
  if (model.loss_named && found == model.durable) return true;
  return std::find(model.also_allowed.begin(), model.also_allowed.end(), found) != model.also_allowed.end();
}

// The durable bytes at a close, when they differ from what reads saw then, and what the
// model allowed then.
struct DurableImage {
  std::string when;
  std::vector<uint8_t> bytes;
  Model model;
};

// What the baseline run (no failure) learns of the workload, for the failing runs, which
// make the same calls up to their failure.
struct Baseline {
  std::vector<FakeOp> ops;
  // The fault point at which each step began.
  std::vector<uint64_t> step_starts;
  uint64_t allocations = 0;
};

// Why a write that raised may be in the file all the same.
enum class MayBeDurable : uint8_t { No, LastingSync, FailedCut };

struct Counts {
  uint64_t runs = 0;
  uint64_t kept_runs = 0;
  uint64_t acknowledged = 0;
  uint64_t raised = 0;
  uint64_t loss_runs = 0;
  uint64_t doubtful_loss_runs = 0;
  uint64_t after_lasting_sync = 0;
  uint64_t after_failed_cut = 0;
  uint64_t durable_images = 0;
  uint64_t fired = 0;
};

class Workload {
 public:
  Workload(SimulatedDisk& disk, const Fault& fault, const Baseline* baseline)
      : disk_(disk), fault_(fault), baseline_(baseline) {}

  Model& model() { return model_; }
  const std::vector<std::string>& problems() const { return problems_; }
  const std::vector<uint64_t>& step_starts() const { return step_starts_; }
  const std::vector<DurableImage>& durable_images() const { return durable_images_; }
  uint64_t acknowledged() const { return acknowledged_; }
  uint64_t raised() const { return raised_; }
  uint64_t after_lasting_sync() const { return after_lasting_sync_; }
  uint64_t after_failed_cut() const { return after_failed_cut_; }

  void run() {
    open(true);
    step([&] { return put("alpha", entries("a", 20, 10), Durability::Synced); });
    step([&] { return put("beta", entries("b", 5, 9000), Durability::Synced); });
    step([&] { return put("alpha", entries("a", 10, 30), Durability::Deferred); });
    step([&] { return put("beta", entries("c", 3, 200), Durability::Deferred); });
    step([&] { return put("alpha", entries("m", 300, 100), Durability::Synced); });
    step([&] { return remove("alpha", "m", 300, 2); });
    step([&] { return put("gamma", entries("g", 40, 700), Durability::Deferred); });
    step([&] { return put("delta", entries("big", 120, 6000), Durability::Synced); });
    step([&] { return drop("delta"); });
    step([&] { return put("epsilon", entries("e", 50, 20), Durability::Deferred); });
    step([&] { return put("epsilon", entries("f", 10, 20), Durability::Deferred); });
    close("the first close");
    open(false);
    step([&] { return put("zeta", entries("z", 200, 40), Durability::Deferred); });
    step([&] { return put("alpha", entries("last", 5, 5), Durability::Synced); });
    step([&] { return put("zeta", entries("y", 30, 3000), Durability::Deferred); });
    close("the second close");
  }

 private:
  // The next state of one step, and whether it was synced; nullopt when it raised.
  struct Change {
    DatabaseContents next;
    bool synced;
  };

  static TableContents entries(const std::string& prefix, int count, size_t size) {
    TableContents out;
    for (int i = 0; i < count; ++i)
      out.emplace(prefix + std::to_string(1000 + i), std::string(size, static_cast<char>('a' + (i + size) % 26)));
    return out;
  }

  // Whether the write of the step that began at fault point `start` may be in the file
  // although it raised: it raised at a sync that failed from then on (nothing could put
  // the header back), or after a good sync of its own (the commit durable, its cut
  // failed).
  MayBeDurable may_be_durable(uint64_t start) const {
    if (fault_.kind != Fault::Kind::Io || fault_.io.full_disk || baseline_ == nullptr) return MayBeDurable::No;
    const uint64_t point = fault_.point;
    if (point < start || point > baseline_->ops.size()) return MayBeDurable::No;
    if (baseline_->ops[point - 1] == FakeOp::Sync && fault_.lasting) return MayBeDurable::LastingSync;
    for (uint64_t p = start; p < point; ++p)
      if (baseline_->ops[p - 1] == FakeOp::Sync) return MayBeDurable::FailedCut;
    return MayBeDurable::No;
  }

  void open(bool first) {
    if (model_.stopped) return;
    Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk_.share(), true, small_options());
    if (opened.is_err()) {
      model_.stopped = true;
      return;
    }
    engine_ = opened.take_value();
    failed_syncs_before_ = disk_.failed_syncs();
    // A read that found no memory once finds it the second time; one that finds none
    // for good ends the run here, the model as the last close left it.
    Result<DatabaseContents, EngineError> found = read_all(*engine_);
    if (found.is_err() && found.error().out_of_memory()) found = read_all(*engine_);
    if (found.is_err()) {
      if (!found.error().out_of_memory()) problems_.push_back("read after open failed: " + found.error().display());
      engine_.reset();
      model_.stopped = true;
      return;
    }
    if (!first && !allowed(model_, found.value()))
      problems_.push_back("the reopen found contents the model does not allow");
    model_.acknowledged = found.value();
    model_.durable = found.value();
    model_.also_allowed.clear();
    model_.loss_named = false;
    model_.loss_certain = false;
  }

  void close(const char* when) {
    if (engine_ == nullptr) return;
    const std::shared_ptr<CloseOutcome> outcome = engine_->close_outcome();
    engine_.reset();
    model_.loss_named = outcome->lost_deferred_commits().has_value();
    model_.loss_certain = model_.loss_named && !outcome->loss_in_doubt();
    // A failure that passes (room came back, memory was found), or a full disk, loses
    // nothing of a session whose every write was acknowledged, even when it hits the
    // close itself: the latest deferred commit is then made durable without the final
    // commit. A failed sync never passes: the pages it covered may be gone from the
    // device.
    const bool sync_failed = disk_.failed_syncs() != failed_syncs_before_;
    if (model_.loss_named && !fault_.excuses_a_loss() && !raised_in_session_ && !sync_failed)
      problems_.push_back(std::string(when) + " lost acknowledged deferred writes to a failure that passed: " +
                          *outcome->lost_deferred_commits());
    if (!model_.loss_named) model_.durable = model_.acknowledged;
    raised_in_session_ = false;
    // What a power cut now would leave; reopened after the run, once the allocations
    // are no longer refused.
    std::vector<uint8_t> durable = disk_.durable_image();
    if (durable != disk_.contents()) durable_images_.push_back(DurableImage{when, std::move(durable), model_});
  }

  template <class Run>
  void step(Run run) {
    const uint64_t start = disk_.fault_points() + 1;
    step_starts_.push_back(start);
    if (engine_ == nullptr) return;
    std::optional<Change> change = run();
    if (change.has_value()) {
      ++acknowledged_;
      model_.acknowledged = change->next;
      if (change->synced) model_.durable = change->next;
      return;
    }
    ++raised_;
    raised_in_session_ = true;
    // The engine stays usable for reads: a refusal is fine, a poisoned lock is not.
    Result<DatabaseContents, EngineError> read = read_all(*engine_);
    if (read.is_err() && read.error().kind() == EngineError::Kind::PoisonedLock)
      problems_.push_back("a read after the failure met a poisoned lock: " + read.error().display());
    if (!attempted_.has_value() || !attempted_->synced) return;
    // Durable or not, it is the base of what follows in this session.
    const MayBeDurable why = may_be_durable(start);
    if (why == MayBeDurable::No) return;
    model_.also_allowed.push_back(attempted_->next);
    ++(why == MayBeDurable::LastingSync ? after_lasting_sync_ : after_failed_cut_);
  }

  // Runs one write transaction: `change` edits it and the model's copy. The attempted
  // change is kept in attempted_ for a step that raised.
  template <class Edit>
  std::optional<Change> transact(Durability durability, Edit edit) {
    attempted_.reset();
    Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine_->begin_write();
    if (begun.is_err()) return std::nullopt;
    std::unique_ptr<WriteTxn> txn = begun.take_value();
    txn->set_durability(durability);
    Change change{model_.acknowledged, durability == Durability::Synced};
    if (!edit(*txn, change.next)) {
      txn->abort();
      return std::nullopt;
    }
    attempted_ = change;
    if (txn->commit().is_err()) return std::nullopt;
    return change;
  }

  std::optional<Change> put(const std::string& name, const TableContents& changes, Durability durability) {
    return transact(durability, [&](WriteTxn& txn, DatabaseContents& next) {
      Result<Table, TableError> table = txn.open_table(name);
      if (table.is_err()) return false;
      TableContents& model = next[name];
      bool ok = true;
      for (const auto& [key, value] : changes) {
        Result<std::optional<ValueGuard>, EngineError> old = table.value().insert(bytes(key), bytes(value));
        if (old.is_err()) {
          ok = false;
          break;
        }
        if (old.value().has_value()) old.value()->release();
        model[key] = value;
      }
      table.value().close();
      return ok;
    });
  }

  std::optional<Change> remove(const std::string& name, const std::string& prefix, int to, int step) {
    return transact(Durability::Synced, [&](WriteTxn& txn, DatabaseContents& next) {
      Result<Table, TableError> table = txn.open_table(name);
      if (table.is_err()) return false;
      TableContents& model = next[name];
      bool ok = true;
      for (int i = 0; i < to && ok; i += step) {
        const std::string key = prefix + std::to_string(1000 + i);
        Result<std::optional<ValueGuard>, EngineError> old = table.value().remove(bytes(key));
        if (old.is_err()) {
          ok = false;
          break;
        }
        if (old.value().has_value()) old.value()->release();
        model.erase(key);
      }
      table.value().close();
      return ok;
    });
  }

  std::optional<Change> drop(const std::string& name) {
    return transact(Durability::Synced, [&](WriteTxn& txn, DatabaseContents& next) {
      if (txn.delete_table(name).is_err()) return false;
      next.erase(name);
      return true;
    });
  }

  SimulatedDisk& disk_;
  const Fault& fault_;
  const Baseline* baseline_;
  Model model_;
  std::shared_ptr<Engine> engine_;
  std::optional<Change> attempted_;
  std::vector<uint64_t> step_starts_;
  std::vector<std::string> problems_;
  std::vector<DurableImage> durable_images_;
  uint64_t acknowledged_ = 0;
  uint64_t raised_ = 0;
  uint64_t after_lasting_sync_ = 0;
  uint64_t after_failed_cut_ = 0;
  uint64_t failed_syncs_before_ = 0;
  bool raised_in_session_ = false;
};

const Baseline& baseline() {
  static const Baseline result = [] {
    SimulatedDisk disk({}, SECTOR);
    const Fault none;
    allocation_faults::plan(0, false);
    Workload workload(disk, none, nullptr);
    workload.run();
    Baseline out;
    out.allocations = allocation_faults::counted();
    allocation_faults::clear();
    out.ops = disk.fault_point_ops();
    out.step_starts = workload.step_starts();
    EXPECT_TRUE(workload.problems().empty());
    EXPECT_EQ(workload.raised(), 0u);
    EXPECT_EQ(disk.failed_syncs(), 0u);
    EXPECT_TRUE(workload.durable_images().empty());
    return out;
  }();
  return result;
}

// Reopens `image` and checks it against `model`.
void check_image(const std::vector<uint8_t>& image, const Model& model, const std::string& where,
                 std::vector<std::string>& failures) {
  SimulatedDisk left(image);
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(left.share(), true, small_options());
  if (opened.is_err()) {
    failures.push_back(where + ": the file left does not reopen: " + opened.error().display());
    return;
  }
  Engine& engine = *opened.value();
  Result<DatabaseContents, EngineError> found = read_all(engine);
  if (found.is_err()) {
    failures.push_back(where + ": read back failed: " + found.error().display());
    return;
  }
  const DatabaseContents& contents = found.value();
  if (!allowed(model, contents)) {
    std::string tables;
    for (const auto& [name, table] : contents) tables += " " + name + ":" + std::to_string(table.size());
    std::string expected;
    for (const auto& [name, table] : model.acknowledged) expected += " " + name + ":" + std::to_string(table.size());
    failures.push_back(where + ": contents match nothing the model allows (found" + tables + "; acknowledged" +
                       expected + (model.loss_named ? "; a loss was named" : "") + ")");
  }
  const std::shared_ptr<PageManager>& mem = engine.page_manager();
  Result<bool, EngineError> verified = check_primary_roots(mem);
  if (verified.is_err() || !verified.value()) failures.push_back(where + ": a catalog does not verify");
  for (const std::string& problem : account_pages(mem).problems) failures.push_back(where + ": " + problem);
}

// Every check on what one run left; true when a sync failed in it.
bool check_run(const Fault& fault, Counts& counts, std::vector<std::string>& failures) {
  const std::string where = fault.name + " at " + std::to_string(fault.point);
  const Baseline& base = baseline();
  SimulatedDisk disk({}, SECTOR);
  disk.set_failed_sync(fault.failed_sync);
  if (fault.kind == Fault::Kind::Io) disk.fail_at_operation(fault.point, fault.io);
  if (fault.kind == Fault::Kind::Memory) allocation_faults::plan(fault.point, fault.lasting);
  Workload workload(disk, fault, &base);
  try {
    workload.run();
  } catch (const InternalFailure& failure) {
    failures.push_back(where + ": internal failure: " + failure.what());
  }
  const bool io = fault.kind == Fault::Kind::Io;
  const uint64_t failed = io ? disk.planned_failures() : allocation_faults::refused();
  allocation_faults::clear();

  // A failure planned inside the workload fires, and once fails one call; one planned
  // past its end fires at nothing. (A full disk refuses only what needs new room.)
  const bool reached = io ? disk.planned_failure_reached() : failed != 0;
  const bool inside = fault.point <= (io ? base.ops.size() : base.allocations);
  if (inside && (!reached || (failed == 0 && !fault.io.full_disk))) {
    failures.push_back(where + ": the planned failure never fired");
  } else if (inside && !fault.lasting && failed != 1) {
    failures.push_back(where + ": a failure planned once failed " + std::to_string(failed) + " calls");
  } else if (!inside && (reached || failed != 0)) {
    failures.push_back(where + ": a failure planned past the workload's end fired");
  }
  counts.fired += inside && reached;

  ++counts.runs;
  counts.kept_runs += fault.failed_sync == FailedSync::Keep;
  counts.acknowledged += workload.acknowledged();
  counts.raised += workload.raised();
  counts.after_lasting_sync += workload.after_lasting_sync();
  counts.after_failed_cut += workload.after_failed_cut();
  const Model& model = workload.model();
  if (model.loss_named) ++counts.loss_runs;
  if (model.loss_named && !model.loss_certain) ++counts.doubtful_loss_runs;
  for (const std::string& problem : workload.problems()) failures.push_back(where + ": " + problem);

  const std::vector<uint8_t> contents = disk.contents();
  check_image(contents, model, where + ", what reads see", failures);
  // What a power cut right after each close would have left, and right after the run.
  const std::vector<DurableImage>& images = workload.durable_images();
  for (const DurableImage& image : images) {
    ++counts.durable_images;
    check_image(image.bytes, image.model, where + ", durable after " + image.when, failures);
  }
  const std::vector<uint8_t> durable = disk.durable_image();
  if (durable != contents && (images.empty() || durable != images.back().bytes)) {
    ++counts.durable_images;
    check_image(durable, model, where + ", durable at the end", failures);
  }
  return disk.failed_syncs() != 0;
}

// The failures of one I/O point, each with a failed sync dropping its writes. The
// sanitizer build leaves out the kinds marked sampled at all but a seeded share of the
// points.
std::vector<Fault> io_faults(uint64_t point) {
  struct Kind {
    const char* name;
    int error;
    bool lasting;
    bool short_write;
    bool full_disk;
    bool sampled;
  };
  const Kind kinds[] = {
      {"no space once", ENOSPC, false, false, false, false},
      {"short write, no space once", ENOSPC, false, true, false, false},
      {"file too large once", EFBIG, false, false, false, false},
      {"device error once", EIO, false, false, false, false},
      {"short write, device error once", EIO, false, true, false, true},
      {"no space from then on", ENOSPC, true, false, false, true},
      {"short write, no space from then on", ENOSPC, true, true, false, false},
      {"file too large from then on", EFBIG, true, false, false, false},
      {"short write, file too large from then on", EFBIG, true, true, false, true},
      {"device error from then on", EIO, true, false, false, false},
      {"short write, device error from then on", EIO, true, true, false, true},
      {"disk full from then on, reserved room still taking writes", ENOSPC, true, false, true, true},
  };
  std::mt19937_64 sample(ADDRESS_SANITIZED ? sample_seed() ^ (point * 0x9E3779B97F4A7C15ull) : 0);
  std::vector<Fault> out;
  for (const Kind& kind : kinds) {
    if (kind.sampled && ADDRESS_SANITIZED && sample() % SANITIZER_STRIDE != 0) continue;
    Fault fault;
    fault.kind = Fault::Kind::Io;
    fault.point = point;
    fault.io = PlannedFailure{IoError::from_os(kind.error), kind.lasting, kind.short_write, kind.full_disk};
    fault.lasting = kind.lasting;
    fault.name = kind.name;
    out.push_back(std::move(fault));
  }
  return out;
}

std::vector<Fault> memory_faults(uint64_t point) {
  std::vector<Fault> out;
  for (const bool lasting : {false, true}) {
    Fault fault;
    fault.kind = Fault::Kind::Memory;
    fault.point = point;
    fault.lasting = lasting;
    fault.name = lasting ? "no memory from then on" : "no memory once";
    out.push_back(std::move(fault));
  }
  return out;
}

void add_counts(SweepFigures& figures, const std::string& family, uint64_t points, const Counts& counts) {
  figures.add(family + " points (one past the workload's end among them)", points);
  figures.add(family + " runs", counts.runs);
  if (family == "disk") figures.add("disk runs made again with the failed sync's writes kept", counts.kept_runs);
  figures.add(family + " planned failures that fired inside the workload", counts.fired);
  figures.add(family + " writes acknowledged", counts.acknowledged);
  figures.add(family + " writes raised", counts.raised);
  if (family == "disk") {
    figures.add("disk writes raised but allowed in the file, at a sync failing from then on",
                counts.after_lasting_sync);
    figures.add("disk writes raised but allowed in the file, at a failed cut after a good sync",
                counts.after_failed_cut);
  }
  figures.add(family + " runs whose last close named a loss", counts.loss_runs);
  figures.add(family + " runs whose last close named a loss in doubt", counts.doubtful_loss_runs);
  figures.add(family + " durable images apart from what reads see, reopened", counts.durable_images);
}

TEST(EngineFailureSweep, TheWorkloadRunsWholeWithoutAFailure) {
  const Baseline& run = baseline();
  SweepFigures figures("failure sweep", "db_failure_sweep");
  figures.add("workload steps", run.step_starts.size());
  figures.add("workload disk calls that can fail", run.ops.size());
  figures.add("workload fallible allocations", run.allocations);
  if (ADDRESS_SANITIZED) figures.add("seed of the sanitizer build's sample of failure kinds", sample_seed());
  figures.record();
  EXPECT_GT(run.ops.size(), 0u);
  EXPECT_GT(run.allocations, 0u);
}

class EngineFailureSweepShard : public ::testing::TestWithParam<int> {};

TEST_P(EngineFailureSweepShard, EveryFailureLeavesWhatWasAcknowledgedAndNothingThatRaised) {
  const Baseline& run = baseline();
  Counts io;
  Counts memory;
  std::vector<std::string> failures;
  uint64_t io_points = 0;
  uint64_t memory_points = 0;
  // One more point than the baseline reached: a failure planned past the workload's end
  // fires at nothing, and the run must match the baseline.
  for (uint64_t point = 1; point <= run.ops.size() + 1; ++point) {
    if (static_cast<int>(point % SHARDS) != GetParam()) continue;
    ++io_points;
    for (Fault& fault : io_faults(point)) {
      if (!check_run(fault, io, failures)) continue;
      fault.failed_sync = FailedSync::Keep;
      fault.name += ", the failed sync's writes kept";
      check_run(fault, io, failures);
    }
  }
  for (uint64_t point = 1; point <= run.allocations + 1; ++point) {
    if (static_cast<int>((point + SHARDS / 2) % SHARDS) != GetParam()) continue;
    ++memory_points;
    for (const Fault& fault : memory_faults(point)) check_run(fault, memory, failures);
  }
  char file[64];
  std::snprintf(file, sizeof(file), "db_failure_sweep_shard_%02d", GetParam());
  SweepFigures figures("failure sweep", file);
  add_counts(figures, "disk", io_points, io);
  add_counts(figures, "memory", memory_points, memory);
  figures.record();
  const size_t shown = std::min<size_t>(failures.size(), 40);
  for (size_t i = 0; i < shown; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " failing runs";
}

INSTANTIATE_TEST_SUITE_P(Shards, EngineFailureSweepShard, ::testing::Range(0, SHARDS));

}  // namespace
}  // namespace vorn
