#include "engine/db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/address_space.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/failing_new.h"
#include "tests/support/page_accounting.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr uint64_t MIB = uint64_t{1} << 20;
const TableContents EARLIER{{"a", "1"}, {"z", "26"}};

// What the write that runs out of memory holds: a value whose leaf page no memory is
// left for, or a key whose leaf page fits but whose copy as the separator of a split
// does not (the key sorts between the committed ones, so the split puts it on the left).
enum class Large : uint8_t { Value, Key };

struct Case {
  const char* name;
  Large large;
  Durability durability;
};

// A failed step of the child: its text on stderr, its number as the exit status.
int failed(int step, const std::string& text) {
  std::fprintf(stderr, "step %d: %s\n", step, text.c_str());
  return step;
}

// Commits `entries` into table "t"; the error's text when a step fails.
std::optional<std::string> commit_entries(Engine& engine, Durability durability, const TableContents& entries) {
  auto begun = engine.begin_write();
  if (begun.is_err()) return begun.error().display();
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  txn->set_durability(durability);
  {
    auto table = txn->open_table("t");
    if (table.is_err()) return table.error().display();
    for (const auto& [key, value] : entries) {
      auto replaced = table.value().insert(bytes(key), bytes(value));
      if (replaced.is_err()) return replaced.error().display();
      if (replaced.value().has_value()) replaced.value()->release();
    }
    table.value().close();
  }
  auto done = txn->commit();
  if (done.is_err()) return done.error().display();
  return std::nullopt;
}

// Table "t" of a new read snapshot, or the error of reading it.
Result<TableContents, EngineError> committed(Engine& engine) {
  const DatabaseContents all = VORN_TRY(read_all(engine));
  const auto found = all.find("t");
  return found == all.end() ? TableContents{} : found->second;
}

// In the child: the engine on the file at `path`, its close outcome kept in `outcome`;
// the failed step (1 or 2) when it does not open.
int open_in_child(const std::string& path, std::shared_ptr<Engine>& engine, std::shared_ptr<CloseOutcome>& outcome) {
  auto backend = FileBackend::open_path(path);
  if (backend.is_err()) return failed(1, backend.error().display());
  auto opened = Engine::open(backend.take_value(), true);
  if (opened.is_err()) return failed(2, opened.error().display());
  engine = opened.take_value();
  outcome = engine->close_outcome();
  return 0;
}

// In the child, once the engine is let go: 0 when its close ended and named no loss, else
// `step` (it did not end) or `step + 1` (it named a loss).
int closed_without_loss(const CloseOutcome& outcome, int step) {
  if (!outcome.ended()) return failed(step, "close did not end");
  if (auto lost = outcome.lost_deferred_commits()) return failed(step + 1, "close reported a loss: " + *lost);
  return 0;
}

// Table "t" of the file at `path`, reopened: with a repair when `repaired`, else without.
TableContents reopened_table(const std::string& path, bool repaired) {
  ProgressLog log;
  std::shared_ptr<Engine> reopened = expect_ok(Engine::open(FileBackend::open_path(path).unwrap(), true, log.options()));
  EXPECT_EQ(log.seen.empty(), !repaired);
  return expect_ok(committed(*reopened));
}

// In the child: commits EARLIER, runs out of memory in the next write, then reads,
// writes "after" and closes. 0 when every step behaved.
int run_out_of_memory(const std::string& path, const Case& c) {
  std::shared_ptr<CloseOutcome> outcome;
  {
    std::shared_ptr<Engine> engine;
    if (const int status = open_in_child(path, engine, outcome)) return status;
    if (auto error = commit_entries(*engine, c.durability, EARLIER)) return failed(3, *error);

    // Made before the limit, as a caller's document or key is.
    const uint64_t length = c.large == Large::Value ? 48 * MIB : 24 * MIB;
    const std::vector<uint8_t> large(length, 'm');
    const std::vector<uint8_t> small{'v'};
    // Room for the small allocations of a write; a value's 64 MiB leaf does not fit, a
    // key's 32 MiB leaf does, but not its copy beside it.
    const uint64_t headroom = c.large == Large::Value ? 24 * MIB : 44 * MIB;
    if (!limit_address_space(address_space_in_use() + headroom)) return failed(4, "setrlimit");
    std::optional<EngineError> refused;
    {
      auto begun = engine->begin_write();
      if (begun.is_err()) return failed(5, begun.error().display());
      std::unique_ptr<WriteTxn> txn = begun.take_value();
      txn->set_durability(c.durability);
      auto table = txn->open_table("t");
      if (table.is_err()) return failed(6, table.error().display());
      auto inserted = c.large == Large::Value ? table.value().insert(bytes("m"), large)
                                              : table.value().insert(large, small);
      if (inserted.is_err()) refused = inserted.error();
      table.value().close();
      // Dropped uncommitted: rolled back.
    }
    if (!lift_address_space_limit()) return failed(7, "setrlimit");
    if (!refused.has_value()) return failed(8, "the insert succeeded");
    if (!refused->out_of_memory()) return failed(9, refused->display());

    if (engine->page_manager()->needs_recovery() || engine->page_manager()->storage().io_failed() ||
        engine->tracker()->writes_refused())
      return failed(10, "the failure was taken for a storage failure");
    if (!account_pages(engine->page_manager()).problems.empty()) return failed(11, "pages leaked by the rollback");
    auto read = committed(*engine);
    if (read.is_err()) return failed(12, read.error().display());
    if (read.value() != EARLIER) return failed(13, "the earlier write is not read back");
    if (auto error = commit_entries(*engine, c.durability, {{"after", "2"}})) return failed(14, *error);
  }
  return closed_without_loss(*outcome, 15);
}

// A test whose child writes its database in a directory of its own.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VORN_TEST_ADDRESS_SANITIZER
    // Its shadow memory takes terabytes of address space: no limit leaves it room.
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
    std::string pattern = (std::filesystem::temp_directory_path() / "db_out_of_memory_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

class OutOfMemory : public InTempDir, public ::testing::WithParamInterface<Case> {};
class CloseOutOfMemory : public InTempDir {};

// A write that runs out of memory fails with OutOfMemory and rolls back like any failed
// write before commit: no lock is poisoned, no page leaks, the cache is not failed, the
// earlier commit reads back, the next write commits, close reports no loss, and the file
// reopens without repair holding both writes.
TEST_P(OutOfMemory, AWriteRunningOutOfMemoryRollsBackAndTheEngineGoesOn) {
  const Case& c = GetParam();
  const std::string path = (dir_ / "db").string();
  EXPECT_EQ(in_child([&] { return run_out_of_memory(path, c); }), 0);

  TableContents both = EARLIER;
  both.emplace("after", "2");
  EXPECT_EQ(reopened_table(path, false), both);
}

INSTANTIATE_TEST_SUITE_P(Writes, OutOfMemory,
                         ::testing::Values(Case{"ValueSynced", Large::Value, Durability::Synced},
                                           Case{"ValueDeferred", Large::Value, Durability::Deferred},
                                           Case{"KeySynced", Large::Key, Durability::Synced},
                                           Case{"KeyDeferred", Large::Key, Durability::Deferred}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Deferred commits whose held pages are more than a few: the list of them that a
// write-out makes (24 bytes a page) takes more than the blocks TakenMemory leaves.
TableContents many_entries() {
  TableContents entries;
  for (int i = 0; i < 2000; ++i) {
    char key[16];
    std::snprintf(key, sizeof(key), "k%05d", i);
    entries.emplace(key, std::string(1000, static_cast<char>('a' + i % 26)));
  }
  return entries;
}

// No room left but blocks of less than a page.
constexpr size_t SMALL_BLOCK = 4096;

// Commits `entries` deferred, a hundred to a transaction, as a session of puts would.
std::optional<std::string> commit_deferred(Engine& engine, const TableContents& entries) {
  TableContents batch;
  for (const auto& entry : entries) {
    batch.insert(entry);
    if (batch.size() == 100) {
      if (auto error = commit_entries(engine, Durability::Deferred, batch)) return error;
      batch.clear();
    }
  }
  if (batch.empty()) return std::nullopt;
  return commit_entries(engine, Durability::Deferred, batch);
}

// In the child: commits EARLIER synced and many entries deferred, then writes out the
// held pages with no room left: that fails with OutOfMemory, changing nothing, and again
// with the room back succeeds; a last deferred write and a close without loss follow.
int run_write_out_out_of_memory(const std::string& path, const TableContents& entries) {
  std::shared_ptr<CloseOutcome> outcome;
  {
    std::shared_ptr<Engine> engine;
    if (const int status = open_in_child(path, engine, outcome)) return status;
    if (auto error = commit_entries(*engine, Durability::Synced, EARLIER)) return failed(3, *error);
    if (auto error = commit_deferred(*engine, entries)) return failed(4, *error);
    CachedFile& storage = engine->page_manager()->storage();
    const uint64_t held = storage.held_bytes();
    if (held < 100 * SMALL_BLOCK) return failed(5, "too few pages are held");

    std::optional<Result<void, EngineError>> written;
    {
      TakenMemory taken;
      if (!limit_address_space(address_space_in_use())) return failed(6, "setrlimit");
      taken.take_down_to(SMALL_BLOCK);
      written = engine->write_out_deferred();
    }
    if (!lift_address_space_limit()) return failed(7, "setrlimit");
    if (written->is_ok()) return failed(8, "the write-out succeeded");
    if (!written->error().out_of_memory()) return failed(9, written->error().display());
    if (engine->page_manager()->needs_recovery() || storage.io_failed() || engine->tracker()->writes_refused())
      return failed(10, "the failure was taken for a storage failure");
    if (storage.held_bytes() != held) return failed(11, "the held pages changed");

    TableContents all = EARLIER;
    all.insert(entries.begin(), entries.end());
    auto read = committed(*engine);
    if (read.is_err()) return failed(12, read.error().display());
    if (read.value() != all) return failed(13, "the deferred writes are not read back");
    if (Result<void, EngineError> again = engine->write_out_deferred(); again.is_err())
      return failed(14, again.error().display());
    if (storage.held_bytes() != 0) return failed(15, "pages are still held");
    if (auto error = commit_entries(*engine, Durability::Deferred, {{"after", "2"}})) return failed(16, *error);
  }
  return closed_without_loss(*outcome, 17);
}

// A write-out of the pages held for deferred commits that finds no memory for its list
// of them fails with OutOfMemory and changes nothing: the cache is sound, the pages stay
// held, and the next write-out, with memory, writes them. Close then keeps every write,
// and the file reopens without repair.
TEST_F(CloseOutOfMemory, AWriteOutOfTheDeferredPagesChangesNothingAndTheEngineGoesOn) {
  const std::string path = (dir_ / "db").string();
  const TableContents entries = many_entries();
  EXPECT_EQ(in_child([&] { return run_write_out_out_of_memory(path, entries); }), 0);

  TableContents all = EARLIER;
  all.insert(entries.begin(), entries.end());
  all.emplace("after", "2");
  // Compared whole, not printed: a difference would print every entry.
  EXPECT_TRUE(reopened_table(path, false) == all);
}

// In the child: commits EARLIER synced and many entries deferred, then lets go of the
// engine with no room left. Close must return: its final commit fails for want of
// memory, and the latest deferred commit is made durable without it, which needs none.
int run_close_out_of_memory(const std::string& path, const TableContents& entries) {
  std::shared_ptr<CloseOutcome> outcome;
  TakenMemory taken;
  {
    std::shared_ptr<Engine> engine;
    if (const int status = open_in_child(path, engine, outcome)) return status;
    if (auto error = commit_entries(*engine, Durability::Synced, EARLIER)) return failed(3, *error);
    if (auto error = commit_deferred(*engine, entries)) return failed(4, *error);
    if (!limit_address_space(address_space_in_use())) return failed(5, "setrlimit");
    taken.take_down_to(SMALL_BLOCK);
  }
  if (!lift_address_space_limit()) return failed(6, "setrlimit");
  return closed_without_loss(*outcome, 7);
}

// Close with no memory left never ends the process and loses nothing: its final commit
// fails, the latest deferred commit is made durable as it stands, and the next open
// repairs (the allocator state was not saved) and finds every write.
TEST_F(CloseOutOfMemory, TheFinalCommitFailsAndTheDeferredWritesAreKeptAllTheSame) {
  const std::string path = (dir_ / "db").string();
  const TableContents entries = many_entries();
  EXPECT_EQ(in_child([&] { return run_close_out_of_memory(path, entries); }), 0);

  TableContents all = EARLIER;
  all.insert(entries.begin(), entries.end());
  // Compared whole, not printed: a difference would print every entry.
  EXPECT_TRUE(reopened_table(path, true) == all);
}

// --- Any allocation failing (tests/support/failing_new.h): the k-th allocation of the
// engine's thread, of any kind, throws std::bad_alloc, for every k in turn until a run
// meets none.

// The simulated disk stands for the device, whose memory is not the engine's: its calls
// are not counted.
class UncountedDisk final : public Backend {
 public:
  explicit UncountedDisk(std::unique_ptr<SimulatedDisk> disk) : disk_(std::move(disk)) {}
  std::string debug_string() const override {
    const failing_new::Uncounted uncounted;
    return disk_->debug_string();
  }
  Result<uint64_t, IoError> size() const override {
    const failing_new::Uncounted uncounted;
    return disk_->size();
  }
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
    const failing_new::Uncounted uncounted;
    return disk_->read_at(offset, buffer);
  }
  Result<void, IoError> set_size(uint64_t length) override {
    const failing_new::Uncounted uncounted;
    return disk_->set_size(length);
  }
  Result<void, IoError> reserve(uint64_t offset, uint64_t length) override {
    const failing_new::Uncounted uncounted;
    return disk_->reserve(offset, length);
  }
  Result<void, IoError> sync() override {
    const failing_new::Uncounted uncounted;
    return disk_->sync();
  }
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    const failing_new::Uncounted uncounted;
    return disk_->write_at(offset, bytes);
  }
  Result<void, IoError> close() override {
    const failing_new::Uncounted uncounted;
    return disk_->close();
  }

 private:
  std::unique_ptr<SimulatedDisk> disk_;
};

EngineOptions sweep_options() {
  EngineOptions options;
  // Small regions: the sessions grow the file past one, and the final commit trims.
  options.region_size = uint64_t{1} << 20;
  return options;
}

TableContents numbered(const std::string& prefix, int count, size_t size) {
  TableContents out;
  for (int i = 0; i < count; ++i)
    out.emplace(prefix + std::to_string(1000 + i), std::string(size, static_cast<char>('a' + (i + size) % 26)));
  return out;
}

// The error of one write transaction over table "t" that puts `puts` and removes the
// keys of `removes`, and deletes table `drop` when one is named; if any.
std::optional<EngineError> write_changes(Engine& engine, Durability durability, const TableContents& puts,
                                         const TableContents& removes, const char* drop = nullptr) {
  Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine.begin_write();
  if (begun.is_err()) return begun.error().engine_error();
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  txn->set_durability(durability);
  {
    Result<Table, TableError> table = txn->open_table("t");
    if (table.is_err()) return table.error().into_engine_error("open");
    for (const auto& [key, value] : puts) {
      Result<std::optional<ValueGuard>, EngineError> replaced = table.value().insert(bytes(key), bytes(value));
      if (replaced.is_err()) return replaced.take_error();
      if (replaced.value().has_value()) replaced.value()->release();
    }
    for (const auto& [key, value] : removes) {
      Result<std::optional<ValueGuard>, EngineError> removed = table.value().remove(bytes(key));
      if (removed.is_err()) return removed.take_error();
      if (removed.value().has_value()) removed.value()->release();
    }
    table.value().close();
  }
  if (drop != nullptr) {
    Result<bool, TableError> deleted = txn->delete_table(drop);
    if (deleted.is_err()) return deleted.error().into_engine_error("delete");
  }
  Result<void, CommitFailure> done = txn->commit();
  if (done.is_err()) return done.error().engine_error();
  return std::nullopt;
}

void apply(TableContents& model, const TableContents& puts, const TableContents& removes) {
  model.insert(puts.begin(), puts.end());
  for (const auto& [key, value] : removes) model.erase(key);
}

// A session over `disk` whose history holds what commits and closes meet: a file that a
// clean close left with its allocator state, reopened; a synced commit; a second table,
// "x"; deferred commits not yet durable, whose pages are held, and one of them giving up
// pages (removals) that the next commit releases.
std::shared_ptr<Engine> session_with_history(SimulatedDisk& disk, TableContents& acknowledged) {
  const TableContents synced = numbered("s", 40, 300);
  const TableContents deferred = numbered("d", 30, 500);
  {
    std::shared_ptr<Engine> first =
        expect_ok(Engine::open(std::make_unique<UncountedDisk>(disk.share()), true, sweep_options()));
    commit_put(*first, "t", synced, Durability::Synced);
    commit_put(*first, "x", numbered("x", 40, 200), Durability::Synced);
    commit_put(*first, "t", deferred, Durability::Deferred);
  }
  apply(acknowledged, synced, {});
  apply(acknowledged, deferred, {});
  std::shared_ptr<Engine> engine =
      expect_ok(Engine::open(std::make_unique<UncountedDisk>(disk.share()), true, sweep_options()));
  const TableContents more = numbered("e", 30, 700);
  commit_put(*engine, "t", more, Durability::Deferred);
  apply(acknowledged, more, {});
  const TableContents gone = numbered("d", 15, 500);
  EXPECT_EQ(write_changes(*engine, Durability::Deferred, {}, gone), std::nullopt);
  apply(acknowledged, {}, gone);
  return engine;
}

// The locks found poisoned, by name; probed through calls that take each of them.
std::vector<std::string> poisoned_locks(PageManager& mem, const TransactionTracker& tracker) {
  std::vector<std::string> out;
  auto probe = [&](const char* name, auto&& call) {
    try {
      if (!call()) out.push_back(name);
    } catch (const InternalFailure&) {
      out.push_back(name);
    }
  };
  probe("page manager state", [&] { return mem.latest_commit().is_ok(); });
  probe("uncommitted pages", [&] { return !mem.uncommitted(PageNumber{0, 0, 0}); });
  probe("deferred pages", [&] { return !mem.is_deferred_page(PageNumber{0, 0, 0}); });
  probe("tracker", [&] {
    static_cast<void>(tracker.reader_count(TransactionId(0)));
    return true;
  });
  // No page starts at offsets 1 to 131, and together they meet every stripe.
  for (uint64_t offset = 1; offset <= READ_CACHE_STRIPES; ++offset) {
    probe("write buffer or read-cache stripe", [&] {
      return !mem.storage().cached(offset, 1, CacheHint::MayBeDirty);
    });
  }
  return out;
}

// What one run of a sweep found wrong, and whether its planned failure happened.
struct SweepRun {
  bool fired = false;
  std::vector<std::string> problems;
};

// What a closed session left: the close ended and named no loss, and the file reopens
// with `acknowledged`.
void check_closed(const CloseOutcome& outcome, const SimulatedDisk& disk, const TableContents& acknowledged,
                  SweepRun& run) {
  if (!outcome.ended()) run.problems.push_back("the close did not end");
  if (std::optional<std::string> lost = outcome.lost_deferred_commits())
    run.problems.push_back("the close named a loss: " + *lost);
  SimulatedDisk left(disk.durable_image());
  Result<std::shared_ptr<Engine>, OpenError> reopened = Engine::open(left.share(), true, sweep_options());
  if (reopened.is_err()) {
    run.problems.push_back("the reopen failed: " + reopened.error().display());
    return;
  }
  Result<TableContents, EngineError> found = committed(*reopened.value());
  if (found.is_err()) {
    run.problems.push_back("the read after the reopen failed: " + found.error().display());
  } else if (found.value() != acknowledged) {
    run.problems.push_back("the reopen found " + std::to_string(found.value().size()) + " entries, not the " +
                           std::to_string(acknowledged.size()) + " acknowledged");
  }
}

// After the failure: no lock poisoned, the writer slot free, what a reader sees is
// `acknowledged`, and a later write goes on; then the close loses nothing and the file
// reopens with `acknowledged`.
void check_after_failure(std::shared_ptr<Engine> engine, SimulatedDisk& disk, TableContents acknowledged,
                         SweepRun& run) {
  for (const std::string& name : poisoned_locks(*engine->page_manager(), *engine->tracker()))
    run.problems.push_back("poisoned: " + name);
  if (engine->tracker()->writer_epoch() % 2 != 0) {
    run.problems.push_back("the writer slot is held");
    return;
  }
  Result<TableContents, EngineError> seen = committed(*engine);
  if (seen.is_err() || seen.value() != acknowledged)
    run.problems.push_back("a reader sees other entries than the acknowledged ones");
  for (const std::string& problem : account_pages(engine->page_manager()).problems)
    run.problems.push_back("pages: " + problem);
  const TableContents later = numbered("l", 5, 100);
  try {
    if (std::optional<EngineError> failed = write_changes(*engine, Durability::Deferred, later, {})) {
      run.problems.push_back("a later write failed: " + failed->display());
    } else {
      apply(acknowledged, later, {});
    }
  } catch (const InternalFailure& failure) {
    run.problems.push_back(std::string("a later write failed: ") + failure.what());
  }
  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  engine.reset();
  check_closed(*outcome, disk, acknowledged, run);
}

// Runs `one(k)` for k = 1, 2, ... until a run meets no failure, reporting the problems of
// each; the number of allocations swept.
template <class One>
uint64_t sweep(One&& one) {
  for (uint64_t k = 1;; ++k) {
    const SweepRun run = one(k);
    if (!run.fired) return k - 1;
    for (const std::string& problem : run.problems) ADD_FAILURE() << "allocation " << k << ": " << problem;
  }
}

// A write taking the writer slot, with its k-th allocation failing; dropped at once
// when it began.
SweepRun begin_with_failure_at(uint64_t k) {
  SweepRun run;
  SimulatedDisk disk;
  TableContents acknowledged;
  std::shared_ptr<Engine> engine = session_with_history(disk, acknowledged);
  failing_new::arm(k);
  try {
    Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine->begin_write();
    if (begun.is_err() && !begun.error().out_of_memory())
      run.problems.push_back("the begin failed: " + begun.error().display());
  } catch (const std::bad_alloc&) {
    run.problems.push_back("a std::bad_alloc escaped");
  } catch (const InternalFailure& failure) {
    run.problems.push_back(std::string("an internal failure escaped: ") + failure.what());
  }
  failing_new::disarm();
  run.fired = failing_new::fired();
  check_after_failure(std::move(engine), disk, std::move(acknowledged), run);
  return run;
}

TEST(AnyAllocationFailing, WhileAWriteTakesTheWriterSlotLeavesTheSlotFreeAndLaterWritesGoOn) {
  const uint64_t swept = sweep(begin_with_failure_at);
  EXPECT_GE(swept, 3u);
  std::printf("begin sweep: %llu allocations\n", static_cast<unsigned long long>(swept));
}

// A write transaction, from its begin to its commit, with its k-th allocation failing: it
// puts entries, some of them large, removes others and deletes table "x".
SweepRun write_with_failure_at(uint64_t k, Durability durability) {
  SweepRun run;
  SimulatedDisk disk;
  TableContents acknowledged;
  std::shared_ptr<Engine> engine = session_with_history(disk, acknowledged);
  TableContents puts = numbered("w", 30, 400);
  puts.emplace("w-large", std::string(3 * 4096, 'L'));
  // Past what the file has free: the write grows it.
  puts.emplace("w-huge", std::string(400 * 1024, 'H'));
  const TableContents removes = numbered("s", 10, 300);
  std::optional<EngineError> failed;
  failing_new::arm(k);
  try {
    failed = write_changes(*engine, durability, puts, removes, "x");
  } catch (const std::bad_alloc&) {
    failed = EngineError::out_of_memory(std::nullopt);
    run.problems.push_back("a std::bad_alloc escaped");
  } catch (const InternalFailure& failure) {
    failed = EngineError::out_of_memory(std::nullopt);
    run.problems.push_back(std::string("an internal failure escaped: ") + failure.what());
  }
  failing_new::disarm();
  run.fired = failing_new::fired();
  if (failed.has_value() && !failed->out_of_memory()) run.problems.push_back("the write failed: " + failed->display());
  if (!failed.has_value()) apply(acknowledged, puts, removes);
  check_after_failure(std::move(engine), disk, std::move(acknowledged), run);
  return run;
}

TEST(AnyAllocationFailing, AWriteAndItsSyncedCommitFailOnlyThemselves) {
  const uint64_t swept = sweep([](uint64_t k) { return write_with_failure_at(k, Durability::Synced); });
  std::printf("synced write sweep: %llu allocations\n", static_cast<unsigned long long>(swept));
}

TEST(AnyAllocationFailing, AWriteAndItsDeferredCommitFailOnlyThemselves) {
  const uint64_t swept = sweep([](uint64_t k) { return write_with_failure_at(k, Durability::Deferred); });
  std::printf("deferred write sweep: %llu allocations\n", static_cast<unsigned long long>(swept));
}

// The close of a durable=False session, with the k-th allocation from its start failing.
SweepRun close_with_failure_at(uint64_t k) {
  SweepRun run;
  SimulatedDisk disk;
  TableContents acknowledged;
  std::shared_ptr<Engine> engine = session_with_history(disk, acknowledged);
  const std::shared_ptr<PageManager> mem = engine->page_manager();
  const std::shared_ptr<TransactionTracker> tracker = engine->tracker();
  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  failing_new::arm(k);
  engine.reset();
  failing_new::disarm();
  run.fired = failing_new::fired();
  for (const std::string& name : poisoned_locks(*mem, *tracker)) run.problems.push_back("poisoned: " + name);
  check_closed(*outcome, disk, acknowledged, run);
  return run;
}

TEST(AnyAllocationFailing, TheFinalCommitOfACloseEndsNothingAndKeepsTheWrites) {
  const uint64_t swept = sweep(close_with_failure_at);
  EXPECT_GE(swept, 50u);
  std::printf("close sweep: %llu allocations\n", static_cast<unsigned long long>(swept));
}

}  // namespace
}  // namespace vorn
