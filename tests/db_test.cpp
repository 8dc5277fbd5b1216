#include "engine/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/base/required.h"
#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/tree_store/page_store/header.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/page_accounting.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using namespace test_support;

const std::vector<double> REPAIR = {0.0, 0.6, 0.9};
const std::vector<double> REPAIR_WITH_FALLBACK = {0.0, 0.3, 0.6, 0.9};

std::shared_ptr<Engine> open_engine(const SimulatedDisk& disk, ProgressLog& log) {
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true, log.options());
  EXPECT_TRUE(opened.is_ok()) << opened.error().display();
  return opened.is_ok() ? opened.take_value() : nullptr;
}

std::string open_error(std::vector<uint8_t> image, ProgressLog& log) {
  SimulatedDisk disk(std::move(image));
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true, log.options());
  return opened.is_ok() ? "<opened>" : opened.error().display();
}

// Reopens `image` and checks the progress values its repair reported, the tables read
// back and that every page is in exactly one place.
void expect_reopens_to(const std::vector<uint8_t>& image, const std::vector<double>& progress,
                       const DatabaseContents& expected) {
  SimulatedDisk reopened(image);
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(reopened, log);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(log.seen, progress);
  EXPECT_EQ(expect_ok(read_all(*engine)), expected);
  EXPECT_TRUE(test_support::account_pages(engine->page_manager()).problems.empty());
}

// An engine on `disk` after two commits to "t": {a: 1} synced, then {b: 2} with
// `second`.
std::shared_ptr<Engine> open_with_two_commits(const SimulatedDisk& disk, ProgressLog& log,
                                              Durability second = Durability::Synced) {
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}});
  commit_put(*engine, "t", {{"b", "2"}}, second);
  return engine;
}

// How many of the successful reads in `calls` cover all of `page`.
int reads_covering(const std::vector<FakeCall>& calls, const ByteRange& page) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const FakeCall& call) {
    return call.op == FakeOp::Read && !call.failed && call.offset <= page.offset &&
           page.offset + page.length <= call.offset + call.length;
  }));
}

// Overwrites the first half of `page` in `image`: its checksum can no longer match.
void damage_page(Engine& engine, std::vector<uint8_t>& image, PageNumber page) {
  const PageRef stored = expect_ok(engine.page_manager()->read_page(page, CacheHint::MayBeDirty));
  for (uint64_t i = 0; i < stored.memory().size() / 2; ++i) image[stored.offset() + i] ^= 0x5A;
}

// The same for the latest commit's data catalog root page.
void damage_data_root(Engine& engine, std::vector<uint8_t>& image) {
  damage_page(engine, image, engine.page_manager()->data_root()->root);
}

// The stored slot `slot` of the header in `image`, one byte of its checksummed part flipped.
void damage_slot(std::vector<uint8_t>& image, uint8_t slot) { image[64 + 128 * slot + 100] ^= 0xFF; }

TEST(EngineOpen, FreshStoreRepairsOnceAndCallerIdsStartThreeAfterIt) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(log.seen, REPAIR);
  const TransactionId latest = expect_ok(engine->page_manager()->latest_transaction_id());
  EXPECT_EQ(latest.raw, 1u);
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  EXPECT_EQ(txn->transaction_id().raw, latest.raw + 3);
  EXPECT_EQ(txn->transaction_id().raw, 4u);
}

TEST(EngineOpen, IdsAfterReopenStartThreeAfterTheLatestCommit) {
  SimulatedDisk disk;
  ProgressLog log;
  {
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    commit_put(*engine, "t", {{"a", "1"}});
  }
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  const TransactionId latest = expect_ok(engine->page_manager()->latest_transaction_id());
  EXPECT_EQ(expect_ok(engine->begin_write())->transaction_id().raw, latest.raw + 3);
}

TEST(EngineOpen, CleanCloseSavesThreeStateEntriesAndTheReopenLoadsThem) {
  SimulatedDisk disk;
  ProgressLog log;
  open_engine(disk, log).reset();
  log.seen.clear();
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  EXPECT_TRUE(log.seen.empty());
  const std::shared_ptr<PageManager>& mem = engine->page_manager();
  const ReadOnlyTableCatalog system = latest_system_catalog(mem);
  const std::optional<TableRecord> state = expect_ok(system.get_system_table(ALLOCATOR_STATE, TableKind::Normal));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->length, 3u);
}

// A repair commits the roots it kept as they stand, so the state saved by the close
// before it stays in the system tree under an older commit's id. Open finds that table
// behind a two-phase commit, and must repair rather than load it.
TEST(EngineOpen, StateThatARepairCommitLeftBehindIsRepairedOver) {
  SimulatedDisk disk;
  ProgressLog log;
  {
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    commit_put(*engine, "t", {{"a", "1"}});
  }
  SimulatedDisk repaired(disk.durable_image());
  EngineOptions forced = log.options();
  forced.force_repair = true;
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(repaired.share(), true, forced));
  ASSERT_TRUE(engine->page_manager()->last_commit_two_phase());
  ASSERT_TRUE(expect_ok(latest_system_catalog(engine->page_manager()).get_system_table(ALLOCATOR_STATE,
                                                                                       TableKind::Normal))
                  .has_value());
  // A crash before the close, whose final commit would save a state of its own.
  expect_reopens_to(repaired.durable_image(), REPAIR, {{"t", {{"a", "1"}}}});
}

// The open's savepoint reads look into tables without making them: a file its last
// close trimmed is not grown again, which would need free space just to be opened.
TEST(EngineOpen, ACleanReopenResizesNothing) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}});
  engine.reset();
  const uint64_t resizes = disk.counts().set_sizes;
  engine = open_engine(disk, log);
  EXPECT_EQ(disk.counts().set_sizes, resizes);
  EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", {{"a", "1"}}}}));
}

TEST(EngineOpen, UncleanReopenRepairsToTheLastSyncedCommit) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_with_two_commits(disk, log, Durability::Deferred);
  const std::vector<uint8_t> crashed = disk.durable_image();
  engine.reset();

  expect_reopens_to(crashed, REPAIR, DatabaseContents{{"t", {{"a", "1"}}}});
}

TEST(EngineOpen, DamagedPageOfTheLastCommitFallsBackToThePreviousOne) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_with_two_commits(disk, log);
  std::vector<uint8_t> crashed = disk.durable_image();
  damage_data_root(*engine, crashed);
  engine.reset();

  expect_reopens_to(crashed, REPAIR_WITH_FALLBACK, DatabaseContents{{"t", {{"a", "1"}}}});
}

// The fallback must not serve the older commit anything read while the newer one was
// verified. Here the newer commit changed only table "a": every page of table "b" (and
// most of "a") belongs to both commits, and the newer commit's verification reads them
// all before its system catalog, damaged, fails it. After the turn to the older slot,
// every one of those pages is read from the file again, and the older commit's tables
// read back as it wrote them.
TEST(EngineOpen, FallbackReadsTheOlderCommitAfreshAndSeesItsData) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  TableContents a, b;
  for (int i = 0; i < 300; ++i) a.emplace("a" + std::to_string(1000 + i), std::string(60, 'a'));
  for (int i = 0; i < 300; ++i) b.emplace("b" + std::to_string(1000 + i), std::string(60, 'b'));
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  {
    Table table_a = expect_ok(txn->open_table("a"));
    test_support::put_all(table_a, a);
    table_a.close();
    Table table_b = expect_ok(txn->open_table("b"));
    test_support::put_all(table_b, b);
    table_b.close();
  }
  expect_ok(txn->commit());
  const DatabaseContents older{{"a", a}, {"b", b}};
  std::vector<ByteRange> shared_pages;
  for (const PageNumber& page : test_support::table_pages(engine->page_manager(), "b")) {
    const PageRef stored = expect_ok(engine->page_manager()->read_page(page, CacheHint::MayBeDirty));
    shared_pages.push_back(ByteRange{stored.offset(), stored.memory().size()});
  }
  commit_put(*engine, "a", {{"a9999", "only in the newer commit"}});
  ASSERT_EQ(test_support::table_pages(engine->page_manager(), "b").size(), shared_pages.size());
  std::vector<uint8_t> crashed = disk.durable_image();
  damage_page(*engine, crashed, engine->page_manager()->system_root()->root);
  engine.reset();

  SimulatedDisk reopened(crashed);
  std::optional<size_t> turned;
  std::optional<size_t> verified;
  EngineOptions options;
  options.repair_callback = [&](RepairProgress& progress) {
    if (progress.progress == 0.3) turned = reopened.calls().size();
    if (progress.progress == 0.6) verified = reopened.calls().size();
  };
  std::shared_ptr<Engine> fell_back = expect_ok(Engine::open(reopened.share(), true, options));
  ASSERT_TRUE(turned.has_value() && verified.has_value());
  // What the older commit's verification read from the file: between the turn and the
  // end of that verification. One read may cover many pages.
  const std::vector<FakeCall> all = reopened.calls();
  const std::vector<FakeCall> calls(all.begin() + static_cast<std::ptrdiff_t>(*turned),
                                    all.begin() + static_cast<std::ptrdiff_t>(*verified));
  for (const ByteRange& page : shared_pages)
    EXPECT_GE(reads_covering(calls, page), 1)
        << "page at " << page.offset << " of both commits was not read again after the fallback";
  EXPECT_EQ(expect_ok(read_all(*fell_back)), older);
  EXPECT_TRUE(test_support::account_pages(fell_back->page_manager()).problems.empty());
}

// The turn to the older slot must also forget what the newer commit's checked reads
// cached, wherever that commit reads an offset as another page than the older one does.
// Here the newer slot names, as its data root, the older commit's data root read as a
// page of order 1, with the checksum those bytes give (a leaf's checksum covers only its
// data): its catalog verifies, and the scan of it caches an 8 KiB buffer at that offset.
// Its damaged system root then sends open to the older slot, whose data root is the
// 4 KiB page at the same offset.
TEST(EngineOpen, FallbackForgetsWhatTheNewerCommitCached) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  const std::shared_ptr<PageManager> mem = engine->page_manager();
  // An order-1 page starts only at an even index of order-0 pages.
  TableContents older;
  do {
    older.emplace("k" + std::to_string(older.size()), "older");
    commit_put(*engine, "t", older);
  } while (mem->data_root()->root.page_index % 2 != 0 && older.size() < 8);
  const TreeRoot older_root = required(mem->data_root());
  ASSERT_EQ(older_root.root.page_index % 2, 0u);
  commit_put(*engine, "t", {{"z", "newer"}});
  std::vector<uint8_t> image = disk.durable_image();
  damage_page(*engine, image, mem->system_root()->root);
  const size_t slot_at = 64 + CommitSlot::SERIALIZED_SIZE * mem->primary_slot();
  engine.reset();

  const std::span<const uint8_t> stored_slot = std::span(image).subspan(slot_at, CommitSlot::SERIALIZED_SIZE);
  CommitSlot newer = expect_ok(CommitSlot::from_bytes(stored_slot)).slot;
  newer.data_root = TreeRoot{PageNumber(older_root.root.region, older_root.root.page_index / 2, 1),
                             older_root.checksum, older_root.length};
  const std::array<uint8_t, CommitSlot::SERIALIZED_SIZE> forged = newer.to_bytes();
  std::copy(forged.begin(), forged.end(), image.begin() + static_cast<std::ptrdiff_t>(slot_at));
  expect_reopens_to(image, REPAIR_WITH_FALLBACK, DatabaseContents{{"t", older}});
}

// The repair after a crash reads every page of the data trees from the file while it
// verifies them; the walk that then marks them in use reads no leaf again, only the
// branches, whose child slots it needs.
TEST(EngineOpen, RepairReadsNoLeafAgainAfterVerifyingIt) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  TableContents rows;
  for (int i = 0; i < 400; ++i) rows.emplace("k" + std::to_string(1000 + i), std::string(50, 'r'));
  commit_put(*engine, "t", rows);
  const std::vector<uint8_t> crashed = disk.durable_image();
  engine.reset();

  SimulatedDisk reopened(crashed);
  std::vector<size_t> marks;
  EngineOptions options;
  options.repair_callback = [&](RepairProgress&) { marks.push_back(reopened.calls().size()); };
  std::shared_ptr<Engine> repaired = expect_ok(Engine::open(reopened.share(), true, options));
  ASSERT_EQ(marks.size(), 3u);
  const std::vector<FakeCall> all = reopened.calls();
  const auto between = [&](size_t from, size_t to) {
    return std::vector<FakeCall>(all.begin() + static_cast<std::ptrdiff_t>(marks[from]),
                                 all.begin() + static_cast<std::ptrdiff_t>(marks[to]));
  };
  const std::vector<FakeCall> verifying = between(0, 1);
  const std::vector<FakeCall> marking = between(1, 2);
  size_t leaves = 0;
  for (const PageNumber& page : test_support::table_pages(repaired->page_manager(), "t")) {
    const PageRef stored = expect_ok(repaired->page_manager()->read_page(page, CacheHint::MayBeDirty));
    const ByteRange range{stored.offset(), stored.memory().size()};
    const bool leaf = stored.memory()[0] == 1;
    leaves += leaf ? 1 : 0;
    EXPECT_GE(reads_covering(verifying, range), 1) << page.debug_string();
    EXPECT_EQ(reads_covering(marking, range), leaf ? 0 : 1) << page.debug_string();
  }
  EXPECT_GT(leaves, 3u);
  EXPECT_EQ(expect_ok(read_all(*repaired)), (DatabaseContents{{"t", rows}}));
  EXPECT_TRUE(test_support::account_pages(repaired->page_manager()).problems.empty());
}

// The same repairs over a real file, whose verification reads the pages out of the
// file's mapping: a crash image reopens at its last commit, and one whose newest data
// root is damaged falls back to the commit before it.
TEST(EngineOpen, RepairOfAFileReopensAtTheLastSoundCommit) {
  std::string pattern = (std::filesystem::temp_directory_path() / "db_repair_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir(pattern);
  const std::string path = (dir / "db").string();
  const auto file_bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::vector<uint8_t> crashed;
  uint64_t data_root_offset = 0;
  uint64_t data_root_length = 0;
  TableContents older;
  for (int i = 0; i < 300; ++i) older.emplace("k" + std::to_string(1000 + i), std::string(40, 'o'));
  {
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(FileBackend::open_path(path).unwrap(), true));
    commit_put(*engine, "t", older);
    commit_put(*engine, "t", {{"k9999", "newer"}});
    const std::shared_ptr<PageManager> mem = engine->page_manager();
    const PageRef root = expect_ok(mem->read_page(mem->data_root().value_or(TreeRoot{}).root, CacheHint::MayBeDirty));
    data_root_offset = root.offset();
    data_root_length = root.memory().size();
    crashed = file_bytes();
  }
  TableContents newer = older;
  newer.emplace("k9999", "newer");
  std::vector<uint8_t> damaged = crashed;
  for (uint64_t i = 0; i < data_root_length / 2; ++i) damaged[data_root_offset + i] ^= 0x5A;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* image;
    std::vector<double> progress;
    TableContents contents;
  };
  const Case cases[] = {{"crash", &crashed, REPAIR, newer}, {"damaged newest root", &damaged, REPAIR_WITH_FALLBACK, older}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(c.image->data()), static_cast<std::streamsize>(c.image->size()));
    }
    ProgressLog log;
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(FileBackend::open_path(path).unwrap(), true, log.options()));
    EXPECT_EQ(log.seen, c.progress);
    EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", c.contents}}));
    EXPECT_TRUE(test_support::account_pages(engine->page_manager()).problems.empty());
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(EngineOpen, FallbackToASlotWhoseChecksumFailedIsRefused) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_with_two_commits(disk, log);
  std::vector<uint8_t> crashed = disk.durable_image();
  damage_data_root(*engine, crashed);
  const uint8_t secondary = engine->page_manager()->primary_slot() ^ 1;
  damage_slot(crashed, secondary);
  engine.reset();
  log.seen.clear();
  EXPECT_EQ(open_error(crashed, log), "DB corrupted: Failed to repair database. All roots are corrupted");
  EXPECT_EQ(log.seen, (std::vector<double>{0.0, 0.3}));
}

TEST(EngineOpen, DamagedPrimaryAfterATwoPhaseCommitIsRefused) {
  SimulatedDisk disk;
  ProgressLog log;
  std::vector<uint8_t> crashed;
  {
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    commit_put(*engine, "t", {{"a", "1"}});
    crashed = disk.durable_image();
  }
  // The reopen's repair commit is two-phase and has no allocator state of its own.
  SimulatedDisk reopened(crashed);
  std::shared_ptr<Engine> engine = open_engine(reopened, log);
  std::vector<uint8_t> after_repair = reopened.durable_image();
  damage_data_root(*engine, after_repair);
  engine.reset();
  EXPECT_EQ(open_error(after_repair, log), "DB corrupted: Primary is corrupted despite 2-phase commit");
}

class RepairAbort : public ::testing::TestWithParam<double> {};

TEST_P(RepairAbort, EndsTheOpen) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_with_two_commits(disk, log);
  std::vector<uint8_t> crashed = disk.durable_image();
  // Only a fallback reports 0.3.
  if (GetParam() == 0.3) damage_data_root(*engine, crashed);
  engine.reset();

  log.seen.clear();
  log.abort_at = GetParam();
  EXPECT_EQ(open_error(crashed, log), "Database repair aborted.");
  EXPECT_EQ(log.seen.back(), GetParam());
  // Nothing the aborted open did keeps the next one from repairing in full.
  log.abort_at.reset();
  EXPECT_NE(open_error(crashed, log), "Database repair aborted.");
}

INSTANTIATE_TEST_SUITE_P(EveryProgressValue, RepairAbort, ::testing::Values(0.0, 0.3, 0.6, 0.9));

TEST(EngineOpen, ProgressValuesAreTheExactDoubles) {
  SimulatedDisk disk;
  ProgressLog log;
  open_engine(disk, log);
  ASSERT_EQ(log.seen.size(), 3u);
  uint64_t bits[2];
  std::memcpy(&bits[0], &log.seen[1], 8);
  std::memcpy(&bits[1], &log.seen[2], 8);
  EXPECT_EQ(bits[0], 0x3FE3333333333333u);
  EXPECT_EQ(bits[1], 0x3FECCCCCCCCCCCCDu);
}

// The layout of a new database.
FileLayout first_layout() {
  SimulatedDisk disk;
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  return engine->page_manager()->lock_state()->header.layout();
}

bool has_magic(const std::vector<uint8_t>& image) {
  return image.size() >= FILE_MAGIC.size() && std::equal(FILE_MAGIC.begin(), FILE_MAGIC.end(), image.begin());
}

// A crash anywhere inside a first open, a killed process or a power cut (every image the
// disk offers, its sectors small enough for the header to tear), leaves a store the next
// open takes as an empty database: laid out anew when the magic was not durable yet, else
// the one the crashed open made. It takes a commit and reopens with it.
TEST(EngineOpen, ACrashAnywhereInAFirstOpenLeavesAStoreTheNextOpenTakesAsEmpty) {
  constexpr uint64_t SECTOR = 64;
  uint64_t operations = 0;
  {
    SimulatedDisk disk({}, SECTOR);
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
    operations = disk.operations();
  }
  const DatabaseContents committed{{"t", {{"k", "v"}}}};
  uint64_t images = 0;
  uint64_t unfinished = 0;
  for (uint64_t n = 1; n <= operations; ++n) {
    SimulatedDisk disk({}, SECTOR);
    disk.crash_at_operation(n);
    ASSERT_TRUE(Engine::open(disk.share(), true).is_err());
    for (const CrashImage& image : disk.crash_images(CrashImagePlan{8, 4, n, std::nullopt})) {
      SCOPED_TRACE("crash at operation " + std::to_string(n) + " of " + std::to_string(operations) + ", " +
                   image.name);
      ++images;
      if (!image.bytes.empty() && !has_magic(image.bytes)) ++unfinished;
      SimulatedDisk reopened(image.bytes, SECTOR);
      {
        Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(reopened.share(), true);
        ASSERT_TRUE(opened.is_ok()) << opened.error().display();
        EXPECT_EQ(opened.value()->page_manager()->created(), !has_magic(image.bytes));
        EXPECT_EQ(expect_ok(read_all(*opened.value())), DatabaseContents{});
        commit_put(*opened.value(), "t", {{"k", "v"}});
      }
      SimulatedDisk again(reopened.durable_image(), SECTOR);
      std::shared_ptr<Engine> engine = expect_ok(Engine::open(again.share(), true));
      EXPECT_EQ(expect_ok(read_all(*engine)), committed);
    }
  }
  std::printf("first open: %llu operations, %llu images, %llu without the magic\n",
              static_cast<unsigned long long>(operations), static_cast<unsigned long long>(images),
              static_cast<unsigned long long>(unfinished));
  // Stores that the open used to refuse were among them.
  EXPECT_GT(unfinished, 0u);
}

// A store that is no unfinished first layout stays refused, its bytes as they were:
// foreign files, of the first layout's length among them, and stores of ours that were
// damaged or cut.
TEST(EngineOpen, StoresThatNoFirstLayoutLeftAreRefusedUnchanged) {
  const FileLayout initial = first_layout();
  const size_t length = initial.len();
  auto written_at = [](std::vector<uint8_t> store, size_t offset, std::span<const uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), store.begin() + static_cast<ptrdiff_t>(offset));
    return store;
  };
  const std::vector<uint8_t> zeros(length, 0);
  const std::vector<uint8_t> unfinished = written_at(zeros, 0, FileHeader::create(initial).to_bytes(false));
  auto with_byte = [](std::vector<uint8_t> store, size_t offset, uint8_t value) {
    store[offset] = value;
    return store;
  };
  std::mt19937_64 rng(0x1D44);
  std::vector<uint8_t> random(length);
  for (uint8_t& byte : random) byte = static_cast<uint8_t>(rng());
  std::vector<uint8_t> text(length);
  const std::string line = "The file holds a few lines of plain text, as any editor writes them.\n";
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<uint8_t>(line[i % line.size()]);
  const std::string sqlite_header("SQLite format 3\0\x10\0\x01\x01\0\x40\x20\x20", 24);
  const std::vector<uint8_t> sqlite =
      written_at(zeros, 0, std::span(reinterpret_cast<const uint8_t*>(sqlite_header.data()), sqlite_header.size()));
  FileHeader committed_header = FileHeader::create(initial);
  committed_header.primary().transaction_id = TransactionId(1);
  const std::vector<uint8_t> committed_slot = written_at(zeros, 0, committed_header.to_bytes(false));
  const std::vector<uint8_t> other_page_size = written_at(
      zeros, 0, FileHeader::create(FileLayout::from_usable_bytes(1 << 20, 1 << 20, 0, 8192)).to_bytes(false));

  // A store of ours after commits, closed cleanly, and one that crashed while open.
  std::vector<uint8_t> closed;
  std::vector<uint8_t> crashed;
  {
    SimulatedDisk disk;
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
    commit_put(*engine, "t", {{"a", "1"}, {"b", "2"}});
    crashed = disk.durable_image();
    engine.reset();
    closed = disk.durable_image();
  }
  auto magic_wiped = [](std::vector<uint8_t> store) {
    std::fill(store.begin(), store.begin() + FILE_MAGIC.size(), 0);
    return store;
  };
  std::vector<uint8_t> cut = closed;
  cut.resize(closed.size() - 4096);

  const std::string invalid = "I/O error: invalid data";
  const struct {
    const char* name;
    std::vector<uint8_t> store;
    std::string error;
  } cases[] = {
      {"random bytes", random, invalid},
      {"random bytes of the header's length", std::vector<uint8_t>(random.begin(), random.begin() + 320), invalid},
      {"text", text, invalid},
      {"a sqlite file's header", sqlite, invalid},
      {"zeros a page longer than the first layout", std::vector<uint8_t>(length + 4096, 0), invalid},
      {"zeros of the header page's length", std::vector<uint8_t>(4096, 0), invalid},
      {"the unfinished layout, a byte set just past the header", with_byte(unfinished, 320, 1), invalid},
      {"the unfinished layout, a byte set at the end of the header page", with_byte(unfinished, 4095, 0x80), invalid},
      {"the unfinished layout, its last byte set", with_byte(unfinished, length - 1, 0xFF), invalid},
      {"the unfinished layout, a header byte changed", with_byte(unfinished, 12, 0x20), invalid},
      {"a header without the magic, a commit in its primary slot", committed_slot, invalid},
      {"a header without the magic, alone, a commit in its primary slot",
       std::vector<uint8_t>(committed_slot.begin(), committed_slot.begin() + 320), invalid},
      {"a header without the magic for another page size", other_page_size, invalid},
      {"a closed store, its magic wiped", magic_wiped(closed), invalid},
      {"a closed store, its magic damaged", with_byte(closed, 0, 'V'), invalid},
      {"a store that crashed while open, its magic wiped", magic_wiped(crashed), invalid},
      {"a closed store, a slot's version damaged", with_byte(closed, 64, 0),
       "DB corrupted: Expected file format version <= 3, found 0"},
      {"a closed store cut by a page", cut,
       "DB corrupted: File of " + std::to_string(cut.size()) + " bytes is shorter than its layout of " +
           std::to_string(closed.size()) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisk disk(c.store);
    Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(disk.share(), true);
    EXPECT_EQ(opened.is_ok() ? "<opened>" : opened.error().display(), c.error);
    EXPECT_EQ(disk.contents(), c.store);
    EXPECT_EQ(disk.counts().writes + disk.counts().set_sizes, 0u);
  }
}

TEST(EngineBegin, WriteLatchRefusesWritesAndCloseSkipsItsFinalCommit) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}});
  engine->tracker()->refuse_writes();
  Result<std::unique_ptr<WriteTxn>, BeginError> refused = engine->begin_write();
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), EARLIER_FAILURE);
  engine.reset();

  log.seen.clear();
  engine = open_engine(disk, log);
  EXPECT_EQ(log.seen, REPAIR);
  EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", {{"a", "1"}}}}));
}

TEST(EngineBegin, StorageFailureRefusesAtOnceWithoutWaitingForTheWriter) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  disk.fail_nth(FakeOp::Sync, 1, IoError::of_kind(IoErrorKind::Other));
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  {
    Table table = expect_ok(txn->open_table("t"));
    test_support::put_all(table, {{"a", "1"}});
    table.close();
  }
  EXPECT_TRUE(txn->commit().is_err());
  // A live writer would make a waiting begin hang; the refusal comes first.
  std::unique_ptr<WriteTxn> live = std::move(txn);
  Result<std::unique_ptr<WriteTxn>, BeginError> refused = engine->begin_write();
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), EARLIER_FAILURE);
}

TEST(EngineClose, ReleasedWhileAnInternalFailureUnwindsSkipsTheFinalCommit) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}});
  try {
    std::shared_ptr<Engine> last = std::move(engine);
    throw InternalFailure("assertion failed: test");
  } catch (const InternalFailure&) {
  }
  log.seen.clear();
  engine = open_engine(disk, log);
  EXPECT_EQ(log.seen, REPAIR);
  EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", {{"a", "1"}}}}));
}

TEST(EngineClose, WaitsForAnotherThreadsWriterThenCommits) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
  std::thread closer([last = std::move(engine)]() mutable { last.reset(); });
  {
    Table table = expect_ok(txn->open_table("t"));
    test_support::put_all(table, {{"a", "1"}});
    table.close();
  }
  ASSERT_TRUE(txn->commit().is_ok());
  txn.reset();
  closer.join();
  log.seen.clear();
  engine = open_engine(disk, log);
  EXPECT_TRUE(log.seen.empty());
  EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", {{"a", "1"}}}}));
}

// The module writes out deferred pages before every close. The file must come out as it
// would without that step: the step uses up no transaction id, so the final commit
// stores the same slot, whether the session's commits were synced (nothing to write) or
// deferred.
TEST(EngineClose, WritingOutDeferredPagesBeforeTheCloseLeavesTheFileAsItWas) {
  for (const Durability durability : {Durability::Synced, Durability::Deferred}) {
    SCOPED_TRACE(durability == Durability::Synced ? "synced" : "deferred");
    std::vector<std::vector<uint8_t>> images;
    for (const bool write_out : {false, true}) {
      SimulatedDisk disk;
      ProgressLog log;
      std::shared_ptr<Engine> engine = open_engine(disk, log);
      commit_put(*engine, "t", {{"a", "1"}}, durability);
      commit_put(*engine, "t", {{"b", "2"}}, durability);
      if (write_out) expect_ok(engine->write_out_deferred());
      engine.reset();
      images.push_back(disk.contents());
    }
    EXPECT_TRUE(images[0] == images[1]);
  }
}

// Close makes deferred commits durable with its final commit; when that commit fails on
// its own, the latest deferred commit is made durable without it. When the final commit
// is skipped (a write failed before), or neither can be made, the outcome names the
// loss, and only then.
struct CloseLossCase {
  const char* name;
  Durability first;
  Durability second;
  // The call of the backend that fails, from the second commit on or, when not
  // `during_second`, from the close on; with `lasting`, the first write, sync, resize
  // or reservation of the close and every one after it fail instead.
  FakeOp failing;
  bool during_second;
  std::optional<std::string> lost;
  TableContents reopened;
  bool lasting = false;
  friend void PrintTo(const CloseLossCase& c, std::ostream* out) { *out << c.name; }
};

constexpr int NO_SPACE = 28;
const std::string NO_SPACE_TEXT = "I/O error: No space left on device (os error 28)";

class CloseLoss : public ::testing::TestWithParam<CloseLossCase> {};

TEST_P(CloseLoss, IsReportedExactlyWhenDeferredCommitsDieWithTheClose) {
  const CloseLossCase& c = GetParam();
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}}, c.first);
  if (c.during_second) disk.fail_nth(c.failing, 1, IoError::from_os(NO_SPACE));
  {
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    txn->set_durability(c.second);
    Table table = expect_ok(txn->open_table("t"));
    test_support::put_all(table, {{"b", "2"}});
    table.close();
    EXPECT_EQ(txn->commit().is_ok(), !c.during_second);
  }
  if (c.lasting) {
    disk.fail_at_operation(1, PlannedFailure{IoError::from_os(NO_SPACE), true});
  } else if (!c.during_second) {
    disk.fail_nth(c.failing, 1, IoError::from_os(NO_SPACE));
  }
  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  EXPECT_FALSE(outcome->ended());
  engine.reset();
  ASSERT_TRUE(outcome->ended());
  EXPECT_EQ(outcome->lost_deferred_commits(), c.lost);

  // What a power cut right after the close would leave.
  SimulatedDisk durable(disk.durable_image());
  engine = open_engine(durable, log);
  const DatabaseContents contents = expect_ok(read_all(*engine));
  EXPECT_EQ(contents.count("t") ? contents.at("t") : TableContents{}, c.reopened);
}

INSTANTIATE_TEST_SUITE_P(
    EngineClose, CloseLoss,
    ::testing::Values(
        CloseLossCase{"SyncedOnlyFinalSyncFails", Durability::Synced, Durability::Synced, FakeOp::Sync, false,
                      std::nullopt, {{"a", "1"}, {"b", "2"}}},
        CloseLossCase{"DeferredFinalSyncFails", Durability::Synced, Durability::Deferred, FakeOp::Sync, false,
                      NO_SPACE_TEXT, {{"a", "1"}}},
        CloseLossCase{"DeferredFinalWriteFails", Durability::Synced, Durability::Deferred, FakeOp::Write, false,
                      std::nullopt, {{"a", "1"}, {"b", "2"}}},
        CloseLossCase{"DeferredEveryWriteOfTheCloseFails", Durability::Synced, Durability::Deferred, FakeOp::Write,
                      false, NO_SPACE_TEXT, {{"a", "1"}}, true},
        CloseLossCase{"DeferredThenAFailedSyncedCommit", Durability::Deferred, Durability::Synced, FakeOp::Sync,
                      true, NO_SPACE_TEXT, {}},
        CloseLossCase{"DeferredMadeDurableThenFinalSyncFails", Durability::Deferred, Durability::Synced,
                      FakeOp::Sync, false, std::nullopt, {{"a", "1"}, {"b", "2"}}},
        CloseLossCase{"DeferredThenACleanClose", Durability::Synced, Durability::Deferred, FakeOp::Close, false,
                      std::nullopt, {{"a", "1"}, {"b", "2"}}}),
    [](const ::testing::TestParamInfo<CloseLossCase>& info) { return std::string(info.param.name); });

// A sync that fails may have let the kernel drop the pages it covered and mark them
// clean; a later sync then succeeds without them. So a sync that fails in a close before
// its final commit is durable loses the deferred commits: no header written afterwards
// may name pages written before it. The syncs after the final commit is durable lose
// nothing. Where the header of a failed sync could not be taken back, the file may hold
// the final commit after all, and the outcome says so.
TEST(EngineClose, ASyncThatFailsBeforeTheFinalCommitIsDurableNamesTheLoss) {
  struct Run {
    bool write_out_first;
    uint64_t point;
    bool lasting;
  };
  const TableContents before = {{"a", "1"}};
  const TableContents after = {{"a", "1"}, {"b", "2"}};
  auto session = [&](SimulatedDisk& disk, bool write_out_first) {
    ProgressLog log;
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    commit_put(*engine, "t", before);
    commit_put(*engine, "t", {{"b", "2"}}, Durability::Deferred);
    if (write_out_first) expect_ok(engine->write_out_deferred());
    return engine;
  };
  auto table_of = [](SimulatedDisk& disk) {
    ProgressLog log;
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    const DatabaseContents contents = expect_ok(read_all(*engine));
    return contents.count("t") ? contents.at("t") : TableContents{};
  };
  bool doubt_seen = false;
  for (const bool write_out_first : {false, true}) {
    SimulatedDisk baseline;
    std::shared_ptr<Engine> engine = session(baseline, write_out_first);
    const uint64_t start = baseline.fault_points();
    engine.reset();
    const std::vector<FakeOp> ops = baseline.fault_point_ops();
    std::vector<uint64_t> syncs;
    for (uint64_t i = start; i < ops.size(); ++i)
      if (ops[i] == FakeOp::Sync) syncs.push_back(i + 1 - start);
    // The final commit saves the allocator state, so it is two-phase: durable at the
    // second sync of the close. What follows (the cut, the clean close) loses nothing.
    ASSERT_GE(syncs.size(), 3u);
    for (const uint64_t point : syncs) {
      for (const bool lasting : {false, true}) {
        SCOPED_TRACE(std::string(write_out_first ? "written out first, " : "") + "sync " +
                     std::to_string(point) + " of the close" + (lasting ? ", every call after fails" : ""));
        SimulatedDisk disk;
        engine = session(disk, write_out_first);
        disk.fail_at_operation(point, PlannedFailure{IoError::from_os(EIO), lasting});
        const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
        engine.reset();
        ASSERT_TRUE(outcome->ended());
        const bool after_final_commit = point > syncs[1];
        EXPECT_EQ(outcome->lost_deferred_commits().has_value(), !after_final_commit);
        SimulatedDisk seen(disk.contents());
        SimulatedDisk durable(disk.durable_image());
        if (after_final_commit) {
          EXPECT_EQ(table_of(seen), after);
          EXPECT_EQ(table_of(durable), after);
          continue;
        }
        const TableContents found = table_of(seen);
        if (outcome->loss_in_doubt()) {
          doubt_seen = true;
          EXPECT_TRUE(found == before || found == after);
        } else {
          EXPECT_EQ(found, before);
          EXPECT_EQ(table_of(durable), before);
        }
      }
    }
  }
  // A header of the final commit whose sync fails with every later call stays in the
  // file, which may reopen with the final commit.
  EXPECT_TRUE(doubt_seen);
}

// A commit that fails with no I/O error (here a change that met a damaged page part-way)
// latches writes off and leaves the page cache with no failure of its own to name: the deferred
// commits before it die with the close all the same, and the outcome says so.
TEST(EngineClose, AFailedCommitWithoutAnIoErrorStillNamesTheLostDeferredCommits) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  commit_put(*engine, "t", {{"a", "1"}});
  commit_put(*engine, "t", {{"b", "2"}}, Durability::Deferred);
  {
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    txn->set_durability(Durability::Deferred);
    txn->mark_failed(EngineError::corrupt("a damaged page"));
    EXPECT_TRUE(txn->commit().is_err());
  }
  ASSERT_EQ(engine->page_manager()->storage().first_failure(), std::nullopt);
  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  engine.reset();
  ASSERT_TRUE(outcome->ended());
  EXPECT_EQ(outcome->lost_deferred_commits(), std::optional<std::string>(EARLIER_FAILURE));

  SimulatedDisk durable(disk.durable_image());
  engine = open_engine(durable, log);
  EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", {{"a", "1"}}}}));
}

// An internal failure that poisoned the page manager's state mutex fails the final
// commit; close names a loss only when a deferred commit dies with it, never in a
// session whose commits were all synced.
TEST(EngineClose, APoisonedPageManagerNamesALossOnlyForADeferredCommit) {
  struct Case {
    const char* name;
    Durability second;
    bool lost;
    TableContents reopened;
  };
  const Case cases[] = {
      {"synced", Durability::Synced, false, {{"a", "1"}, {"b", "2"}}},
      {"deferred", Durability::Deferred, true, {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDisk disk;
    ProgressLog log;
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    commit_put(*engine, "t", {{"a", "1"}});
    commit_put(*engine, "t", {{"b", "2"}}, c.second);
    try {
      auto state = engine->page_manager()->lock_state();
      internal_failure("assertion failed: an invariant broken under the state mutex");
    } catch (const InternalFailure&) {
    }
    const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
    engine.reset();
    ASSERT_TRUE(outcome->ended());
    EXPECT_EQ(outcome->lost_deferred_commits().has_value(), c.lost);

    SimulatedDisk durable(disk.durable_image());
    engine = open_engine(durable, log);
    EXPECT_EQ(expect_ok(read_all(*engine)), (DatabaseContents{{"t", c.reopened}}));
  }
}

TEST(EngineOpen, LoadedAllocatorStateEqualsAForcedRepair) {
  SimulatedDisk disk;
  ProgressLog log;
  {
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    for (int i = 0; i < 20; ++i) commit_put(*engine, "t" + std::to_string(i % 3), {{std::to_string(i), std::string(3000, 'x')}});
  }
  const std::vector<uint8_t> image = disk.durable_image();
  SimulatedDisk loaded_disk(image);
  SimulatedDisk repaired_disk(image);
  std::shared_ptr<Engine> loaded = open_engine(loaded_disk, log);
  EngineOptions forced = log.options();
  forced.force_repair = true;
  std::shared_ptr<Engine> repaired = expect_ok(Engine::open(repaired_disk.share(), true, forced));
  EXPECT_EQ(test_support::free_order0_pages(*loaded->page_manager()),
            test_support::free_order0_pages(*repaired->page_manager()));
}

// The contiguous byte runs among the writes one sync makes durable.
size_t write_runs(std::span<const PendingOp> pending) {
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  for (const PendingOp& op : pending) {
    if (op.kind == PendingOp::Kind::Write) writes.emplace_back(op.offset, op.offset + op.bytes.size());
  }
  std::sort(writes.begin(), writes.end());
  size_t runs = 0;
  uint64_t end = 0;
  for (const auto& [first, last] : writes) {
    if (runs == 0 || first > end) ++runs;
    end = std::max(end, last);
  }
  return runs;
}

size_t resizes(std::span<const PendingOp> pending) {
  return static_cast<size_t>(std::count_if(pending.begin(), pending.end(),
                                           [](const PendingOp& op) { return op.kind == PendingOp::Kind::Resize; }));
}

// A long run of single-entry synced commits: once the file has settled, each writes the
// header and its pages as one run, the file stays short and is seldom resized; a mass
// delete afterwards still lets the trims give the space back.
TEST(EngineCommit, SingleEntryCommitsWriteTheirPagesSideBySide) {
  SimulatedDisk disk;
  ProgressLog log;
  std::shared_ptr<Engine> engine = open_engine(disk, log);
  std::vector<size_t> runs;
  size_t resized = 0;
  bool settled = false;
  disk.set_sync_observer([&](std::span<const uint8_t>, std::span<const PendingOp> pending) {
    runs.push_back(write_runs(pending));
    if (settled) resized += resizes(pending);
  });
  constexpr int COMMITS = 1000;
  uint64_t longest = 0;
  for (int i = 0; i < COMMITS; ++i) {
    settled = i >= 100;
    commit_put(*engine, "t", {{std::to_string(100000 + i), "value"}});
    if (settled) longest = std::max(longest, expect_ok(disk.size()));
  }
  ASSERT_EQ(runs.size(), size_t{COMMITS});
  size_t split = 0;
  for (size_t i = 100; i < runs.size(); ++i) {
    EXPECT_GE(runs[i], 2u) << "commit " << i << " wrote no page besides the header";
    if (runs[i] > 2) ++split;
  }
  // The old placement split nearly every commit among the holes of a file kept at its
  // live pages.
  EXPECT_LE(split, size_t{COMMITS - 100} / 50) << "commits after the 100th whose pages went out in more than one run";
  EXPECT_LE(resized, 12u) << "growths and trims in 900 commits";
  EXPECT_LE(longest, 512u * 1024) << "file length after 100 commits";
  EXPECT_TRUE(test_support::account_pages(engine->page_manager()).problems.empty());

  // Everything deleted: the trims cut the file back to a few pages.
  {
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    ASSERT_TRUE(expect_ok(txn->delete_table("t")));
    expect_ok(txn->commit());
  }
  const uint64_t before = expect_ok(disk.size());
  for (int i = 0; i < 40; ++i) commit_put(*engine, "u", {{std::to_string(i), "v"}});
  disk.set_sync_observer(nullptr);
  EXPECT_LE(expect_ok(disk.size()), before * 2 / 3) << "file length after the delete, " << before << " before";
  EXPECT_TRUE(test_support::account_pages(engine->page_manager()).problems.empty());
}

// Whatever the cursor was where the last process left it, a writer after open (a load of
// the saved state, or a forced repair of the same file) starts at the lowest run of free
// pages and goes on from there, and both hand out the same pages.
TEST(EngineOpen, WritersAfterALoadOrARepairStartAtTheLowestRunOfFreePages) {
  SimulatedDisk disk;
  ProgressLog log;
  {
    std::shared_ptr<Engine> engine = open_engine(disk, log);
    TableContents big;
    for (int i = 0; i < 40; ++i) big[std::to_string(i)] = std::string(3000, 'x');
    commit_put(*engine, "big", big);
    for (int i = 0; i < 20; ++i) commit_put(*engine, "t", {{std::to_string(i), "v"}});
    // Dropping the first table frees its pages below those of the other.
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    ASSERT_TRUE(expect_ok(txn->delete_table("big")));
    expect_ok(txn->commit());
    txn.reset();
    for (int i = 20; i < 23; ++i) commit_put(*engine, "t", {{std::to_string(i), "v"}});
  }
  const std::vector<uint8_t> image = disk.durable_image();
  std::vector<std::vector<PageNumber>> handed_out;
  for (const bool force_repair : {false, true}) {
    SCOPED_TRACE(force_repair ? "forced repair" : "loaded state");
    SimulatedDisk reopened(image);
    EngineOptions options = log.options();
    options.force_repair = force_repair;
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(reopened.share(), true, options));
    const std::shared_ptr<PageManager>& mem = engine->page_manager();
    // The lowest run of free pages, and where it ends.
    std::optional<PageNumber> run;
    uint32_t run_end = 0;
    {
      auto state = mem->lock_state();
      const std::vector<BuddyAllocator>& buddies = state->allocators.buddy_allocators();
      for (uint32_t r = 0; r < buddies.size() && !run; ++r) {
        uint32_t free_in_row = 0;
        for (uint32_t p = 0; p < buddies[r].len() && !run; ++p) {
          free_in_row = buddies[r].is_free(p, 0) ? free_in_row + 1 : 0;
          if (free_in_row == RegionAllocators::RUN_PAGES) run = PageNumber(r, p + 1 - free_in_row, 0);
        }
        if (run) {
          run_end = run->page_index;
          while (run_end < buddies[r].len() && buddies[r].is_free(run_end, 0)) ++run_end;
        }
      }
    }
    ASSERT_TRUE(run.has_value());
    std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
    std::vector<PageNumber> pages;
    for (int i = 0; i < 40; ++i) pages.push_back(expect_ok(mem->allocate(4096)).page_number());
    txn->abort();
    // Open's own read of the savepoints may have taken and given back a page.
    EXPECT_EQ(pages.front().region, run->region);
    EXPECT_GE(pages.front().page_index, run->page_index);
    EXPECT_LT(pages.front().page_index, run->page_index + 2);
    for (size_t i = 1; i < pages.size() && pages[i - 1].page_index + 1 < run_end; ++i) {
      EXPECT_EQ(pages[i], PageNumber(run->region, pages[i - 1].page_index + 1, 0)) << "page " << i;
    }
    handed_out.push_back(std::move(pages));
  }
  EXPECT_EQ(handed_out[0], handed_out[1]);
}

}  // namespace
}  // namespace vorn
