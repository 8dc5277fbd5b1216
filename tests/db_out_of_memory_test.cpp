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
#include "tests/support/page_accounting.h"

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

}  // namespace
}  // namespace vorn
