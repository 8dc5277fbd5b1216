/*
 * Drives the page manager over fake and simulated disks and checks three things after each step:
 * the result handed back, the state in memory and the bytes or calls that reached the disk. The
 * helpers build stores in a chosen state, either left open as after a crash or resized and
 * repaired with chosen pages in use. The tests then open, allocate, commit, free, repair or close,
 * often with one backend call set to fail. Most of them reopen a snapshot or parse the header from
 * the raw bytes, so that what is durable is judged apart from what the manager remembers.
 */
#include "engine/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/transaction_tracker.h"
#include "tests/support/expect_ok.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/simulated_disk.h"

namespace vorn {
namespace {

using namespace test_support;

// Passed as the cache budget wherever a test wants no write-out forced by a full write buffer. The
// sync failure test passes 64 pages instead, because it needs one to fall due.
constexpr uint64_t GIB = uint64_t{1} << 30;

// Returns a copy, so callers can compare layouts and call the manager again without keeping hold
// of the locked state.
FileLayout layout_of(PageManager& pages) { return pages.lock_state()->header.layout(); }

// The layout as (full regions, trailing pages), 0 for no trailing region.
std::pair<uint32_t, uint32_t> shape_of(const FileLayout& layout) {
  // With regions of 8 pages, 20 data pages give (2, 4) and 16 give (2, 0).
  return {layout.num_full_regions(),
          layout.trailing_region().has_value() ? layout.trailing_region()->num_pages() : 0};
}

// The bytes must hold at least DB_HEADER_SIZE bytes, since taking a longer prefix of a span is
// undefined. A header that does not parse has no value to take, so this is for stores whose header
// is expected to be readable.
FileHeader header_in(const std::vector<uint8_t>& bytes) {
  return FileHeader::from_bytes(std::span<const uint8_t>(bytes).first(DB_HEADER_SIZE)).take_value().first;
}

// A store laid out by a first open and handed over with the header on disk saying the
// database is open for writing: an engine that crashed right after opening it.
std::vector<uint8_t> opened_store(const StoreOptions& options) {
  // The bytes are copied while the manager is still alive and without close(), which is what would
  // clear recovery_required. Tests that need a cleanly closed store clear the flag in the header
  // themselves or call close().
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share(), options);
  EXPECT_TRUE(finish_open(*pages).is_ok());
  return disk.contents();
}

// A store whose data part is `data_pages` long, its layout rebuilt from that length by
// a recovering open, and its allocators repaired with the first `used` data pages in
// use, counted region by region from region 0.
struct RepairedStore {
  // The manager is declared after the disk, so this struct lets go of the manager first when it is
  // destroyed.
  std::unique_ptr<FakeBackend> disk;
  std::shared_ptr<PageManager> pages;
};

// With regions of 8 pages and 19 used, regions 0 and 1 are marked whole and region 2 gets indexes
// 0 to 2. The count is taken by value and runs down in the inner loop, and both loops stop once it
// reaches zero, so used may also be 0 or the whole store.
void mark_prefix_used(PageManager& pages, const FileLayout& layout, uint64_t used) {
  for (uint32_t region = 0; region < layout.num_regions() && used > 0; ++region) {
    const uint32_t region_pages = layout.region_layout(region).num_pages();
    for (uint32_t index = 0; index < region_pages && used > 0; ++index, --used)
      pages.mark_in_use(PageNumber(region, index, 0));
  }
}

// The same, with the pages `mark` marks in use.
template <class Mark>
RepairedStore open_resized_marking(const StoreOptions& options, uint64_t data_pages, Mark mark) {
  // The store starts out as one left open, because the layout is rebuilt from the file's length on
  // the recovery path. That is how a plain resize of the bytes becomes a store of the wanted size.
  std::vector<uint8_t> bytes = opened_store(options);
  // One page more than the data pages, for the header page in front of them: 257 data pages of
  // 4096 bytes make a file of 258 pages, 1,056,768 bytes.
  bytes.resize(options.page_size * (data_pages + 1));
  RepairedStore store{std::make_unique<FakeBackend>(std::move(bytes)), nullptr};
  store.pages = open_store(store.disk->share(), options);
  // If the open came back clean, the layout would not have been rebuilt and the cases below would
  // test some other size, so setup stops here.
  VORN_CHECK(store.pages != nullptr && store.pages->needs_recovery(), "a recovering open");
  // Marks belong between start_repair() and finish_repair(). The repair begins with the pages
  // free, and whatever the callback leaves unmarked can be allocated or trimmed afterwards.
  store.pages->start_repair();
  mark(*store.pages, layout_of(*store.pages));
  VORN_CHECK(store.pages->finish_repair().is_ok(), "a finished repair");
  return store;
}

// The used pages are at the front, so the free ones form a single run at the end of the file,
// which is what a trim looks at. With used equal to data_pages nothing is free and the next
// allocation has to grow the file.
RepairedStore open_resized(const StoreOptions& options, uint64_t data_pages, uint64_t used) {
  return open_resized_marking(options, data_pages, [&](PageManager& pages, const FileLayout& layout) {
    mark_prefix_used(pages, layout, used);
  });
}

// The stored form of every buddy allocator: equal forms, equal free pages.
std::vector<std::vector<uint8_t>> allocator_bytes(PageManager& pages) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const BuddyAllocator& allocator : pages.lock_state()->allocators.buddy_allocators())
    bytes.push_back(allocator.to_bytes());
  return bytes;
}

// The expected length is 258 pages of 4096 bytes: the header page and the 257 data pages of the
// one trailing region. A full region would hold 2^20 pages, so a new store is far from filling
// one.
TEST(PageManagerOpen, EmptyStoreBecomesOneTrailingRegionWithTheMagicInPlace) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share(), {4096, std::nullopt, GIB});
  ASSERT_NE(pages, nullptr);
  EXPECT_FALSE(pages->needs_recovery());
  EXPECT_EQ(disk.contents().size(), 1'056'768u);
  const FileLayout layout = layout_of(*pages);
  EXPECT_EQ(shape_of(layout), std::make_pair(0u, 257u));
  EXPECT_EQ(layout.full_region_layout().num_pages(), 1'048'576u);
  const std::vector<uint8_t> bytes = disk.contents();
  EXPECT_TRUE(std::equal(FILE_MAGIC.begin(), FILE_MAGIC.end(), bytes.begin()));
  // Written without the magic and then with it, a flush after each.
  EXPECT_EQ(disk.counts().syncs, 2u);

  // finish_open() was not run on the first manager, so the header on disk does not yet say the
  // database is open for writing and the snapshot opens as a clean store.
  std::shared_ptr<PageManager> again = open_store(disk.snapshot(), {4096, std::nullopt, GIB});
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->needs_recovery());
}

// A page of zeros is refused although the open may create a store. Zeros as long as the whole
// first layout are treated differently, as what an unfinished first open left; see
// AStoreAnUnfinishedFirstLayoutLeftIsLaidOutAnew. The length is what tells the two apart.
TEST(PageManagerOpen, StoresThatAreNoDatabaseFailUnchanged) {
  const std::vector<uint8_t> stores[] = {std::vector<uint8_t>(5, 0x41), std::vector<uint8_t>(4096, 0)};
  for (const std::vector<uint8_t>& store : stores) {
    SCOPED_TRACE(store.size());
    FakeBackend disk(store);
    Result<std::shared_ptr<PageManager>, OpenError> opened = PageManager::open(disk.share(), true, 4096, {}, GIB);
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().display(), "I/O error: invalid data");
    EXPECT_EQ(disk.contents(), store);
  }
}

// A first open that fails leaves the store as it found it, empty, whichever step failed:
// a growth refused part way (ext4 keeps what a refused reservation got), the header's
// first write refused for want of room, either sync. The next open lays it out anew.
TEST(PageManagerOpen, AFirstOpenThatFailsLeavesTheStoreEmptyForTheNext) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> fail;
  };
  const IoError no_space = IoError::from_os(ENOSPC);
  // The cases follow the order of a first open: grow the file, write the header without the magic,
  // sync, write it with the magic, sync. The last case fails when the magic has already been
  // written, and the store must still be cut back to nothing.
  const Case cases[] = {
      {"a growth refused part way", [&](FakeBackend& disk) { disk.fail_nth_part_way(FakeOp::SetSize, 1, no_space); }},
      {"no room for the header", [](FakeBackend& disk) { disk.limit_space(0); }},
      {"the first sync", [&](FakeBackend& disk) { disk.fail_nth(FakeOp::Sync, 1, no_space); }},
      {"the second sync", [&](FakeBackend& disk) { disk.fail_nth(FakeOp::Sync, 2, no_space); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend disk;
    c.fail(disk);
    Result<std::shared_ptr<PageManager>, OpenError> opened = PageManager::open(disk.share(), true, 4096, {}, GIB);
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().display(), "I/O error: " + no_space.display());
    EXPECT_EQ(disk.contents().size(), 0u);

    // Both resets are needed to cover all the cases: the faults were armed by call count, while
    // the second case took away the disk's room.
    disk.clear_faults();
    disk.limit_space(UINT64_MAX);
    std::shared_ptr<PageManager> again = open_store(disk.share(), {4096, std::nullopt, GIB});
    ASSERT_NE(again, nullptr);
    // The store counts as newly created, not as an existing one reopened, because the failed
    // attempt left nothing behind.
    EXPECT_TRUE(again->created());
    EXPECT_EQ(disk.contents().size(), 1'056'768u);
  }
}

// What a crash inside the first layout can leave before the magic is durable: the grown
// store of zeros, with the header's first write torn or whole, or that write alone when
// the growth was lost. An open that may create lays it out anew, as it would an empty
// store, and cuts it back to empty when that fails; one that may not refuses it as it is.
TEST(PageManagerOpen, AStoreAnUnfinishedFirstLayoutLeftIsLaidOutAnew) {
  FakeBackend fresh;
  // The initial layout is taken from a real first open rather than written out here, so the crash
  // images below keep matching if the initial size changes.
  const FileLayout initial = layout_of(*open_store(fresh.share()));
  // The header without the magic is what the first of the two header writes puts on disk. Any
  // crash before the second write is durable leaves at most these bytes.
  const std::array<uint8_t, DB_HEADER_SIZE> header = FileHeader::create(initial).to_bytes(false);
  std::vector<uint8_t> grown(initial.len(), 0);
  std::vector<uint8_t> torn = grown;
  // The first 64 bytes end just where the first commit slot begins, so the torn header has its
  // leading fields while both slots are still zero.
  std::copy(header.begin(), header.begin() + 64, torn.begin());
  std::vector<uint8_t> written = grown;
  std::copy(header.begin(), header.end(), written.begin());
  const struct {
    const char* name;
    std::vector<uint8_t> store;
  } cases[] = {
      {"grown, the header unwritten", grown},
      {"grown, the header torn", torn},
      {"grown, the header written", written},
      {"the growth lost", std::vector<uint8_t>(header.begin(), header.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument says whether the open may create a store. With false, the leftovers are
    // no database, and they must be left exactly as found.
    FakeBackend refusing(c.store);
    Result<std::shared_ptr<PageManager>, OpenError> refused = PageManager::open(refusing.share(), false, 4096, {}, GIB);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().display(), "I/O error: invalid data");
    EXPECT_EQ(refusing.contents(), c.store);

    FakeBackend failing(c.store);
    // The second sync is the one after the magic is written, so this failure comes at the last
    // step of laying the store out again. The old leftovers are not put back; the store ends up
    // empty.
    failing.fail_nth(FakeOp::Sync, 2, IoError::from_os(ENOSPC));
    ASSERT_TRUE(PageManager::open(failing.share(), true, 4096, {}, GIB).is_err());
    EXPECT_EQ(failing.contents().size(), 0u);

    FakeBackend disk(c.store);
    std::shared_ptr<PageManager> pages = open_store(disk.share());
    ASSERT_NE(pages, nullptr);
    EXPECT_TRUE(pages->created());
    EXPECT_FALSE(pages->needs_recovery());
    // The whole file is compared, not just the header, so bytes surviving from the torn or partial
    // image would show up here.
    std::vector<uint8_t> expected(initial.len(), 0);
    const std::array<uint8_t, DB_HEADER_SIZE> with_magic = FileHeader::create(initial).to_bytes(true);
    std::copy(with_magic.begin(), with_magic.end(), expected.begin());
    EXPECT_EQ(disk.contents(), expected);
  }
}

TEST(PageManagerOpen, RefusesSizesThatCannotHoldTheHeaderOrARegion) {
  struct Case {
    uint32_t page_size;
    std::optional<uint64_t> region_size;
    const char* text;
  };
  // Each case breaks one condition alone where it can: 256 is a power of two but smaller than the
  // header, 1000 is no power of two, 3 * 4096 is large enough but no power of two, and 2048 is a
  // power of two below the page size.
  const Case cases[] = {
      {256, {}, "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE"},
      {1000, {}, "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE"},
      {4096, 3 * 4096, "assertion failed: region_size.is_power_of_two()"},
      {4096, 2048, "assertion failed: region_size >= page_size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeBackend disk;
    EXPECT_EQ(failure_text([&] { (void)PageManager::open(disk.share(), true, c.page_size, c.region_size, GIB); }),
              c.text);
    // The sizes are checked before the store is touched, so a refused open leaves no half-made
    // file.
    EXPECT_EQ(disk.counts().writes, 0u);
  }
  // A region size above page_size << 20 is capped without complaint, power of two or not.
  FakeBackend disk;
  // Three times the cap is no power of two, so this opens only if the cap is applied before the
  // power-of-two check.
  EXPECT_NE(open_store(disk.share(), {4096, (uint64_t{4096} << 20) * 3, GIB}), nullptr);
}

// The store was made with pages of 4096 bytes and is opened asking for 8192. Any failure text will
// do here; what matters is that there is one and that the bytes are unchanged.
TEST(PageManagerOpen, StoredPageSizeMustMatch) {
  const std::vector<uint8_t> store = opened_store({});
  FakeBackend disk(store);
  EXPECT_NE(failure_text([&] { (void)PageManager::open(disk.share(), true, 8192, {}, GIB); }),
            test_support::NO_FAILURE);
  EXPECT_EQ(disk.contents(), store);
}

// The file holds 258 pages, one extra page and half of another. The 259 whole pages are the header
// page and 258 data pages, so the layout gains one page and the last 2048 bytes go.
TEST(PageManagerOpen, UncleanStoreIsRecoveredWithItsLayoutRebuiltFromItsLength) {
  std::vector<uint8_t> store = opened_store({});
  ASSERT_TRUE(header_in(store).recovery_required);
  // One page more than the layout, and half a page after it.
  store.resize(store.size() + 4096 + 2048, 0);
  FakeBackend disk(store);
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(pages->needs_recovery());
  EXPECT_EQ(shape_of(layout_of(*pages)), std::make_pair(0u, 258u));
  // The partial page belongs to no page and is cut; the header is rewritten with the
  // rebuilt layout and still says the database was not closed cleanly.
  EXPECT_EQ(disk.contents().size(), 4096u * 259);
  const FileHeader written = header_in(disk.contents());
  EXPECT_EQ(written.trailing_region_data_pages(), 258u);
  EXPECT_TRUE(written.recovery_required);
}

TEST(PageManagerOpen, StoreShorterThanALayoutWhoseGrowthWasLostIsRecovered) {
  // The header of a grown layout reached the disk, the growth itself did not, and later
  // page writes past the old end did, the last of them only in part.
  std::vector<uint8_t> store = opened_store({});
  FileHeader header = header_in(store);
  // A single region of 514 data pages, twice the 257 the file really has. It goes only into the
  // header, so the header claims more than the file holds.
  header.store_layout(FileLayout::from_usable_bytes(514 * 4096, 1 << 20, 0, 4096));
  const std::array<uint8_t, DB_HEADER_SIZE> bytes = header.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), store.begin());
  // The file becomes 258 + 3 whole pages and 1536 bytes. The rebuilt layout must follow the 261
  // whole pages, giving 260 data pages, and neither the 514 the header claims nor the partial
  // page.
  store.resize(store.size() + 3 * 4096 + 1536, 0x5A);
  FakeBackend disk(store);
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(pages->needs_recovery());
  EXPECT_EQ(shape_of(layout_of(*pages)), std::make_pair(0u, 260u));
  EXPECT_EQ(disk.contents().size(), 4096u * 261);
}

TEST(PageManagerOpen, UncleanStoreTooShortForAnyRegionIsRefusedUnchanged) {
  const std::vector<uint8_t> opened = opened_store({});
  // The first length ends inside the header page and the second leaves 100 bytes after it, so
  // neither has one whole data page. Both still carry the header with recovery_required set, which
  // gets them as far as the layout check.
  for (const size_t length : {size_t{320}, size_t{4096 + 100}}) {
    SCOPED_TRACE(length);
    const std::vector<uint8_t> store(opened.begin(), opened.begin() + static_cast<ptrdiff_t>(length));
    FakeBackend disk(store);
    Result<std::shared_ptr<PageManager>, OpenError> reopened = PageManager::open(disk.share(), true, 4096, {}, GIB);
    ASSERT_TRUE(reopened.is_err());
    EXPECT_EQ(reopened.error().display(), "DB corrupted: File of " + std::to_string(length) + " bytes holds no region");
    EXPECT_EQ(disk.contents(), store);
  }
}

TEST(PageManagerOpen, CleanStoreCutShorterThanItsLayoutIsRefusedUnchanged) {
  std::vector<uint8_t> store = opened_store({});
  FileHeader header = header_in(store);
  // Clearing the flag makes the store pass for one that was closed cleanly. Its layout is then
  // trusted and not rebuilt, so a file one page short, 257 pages where the layout needs 258, is an
  // error and not a smaller database.
  header.recovery_required = false;
  const std::array<uint8_t, DB_HEADER_SIZE> bytes = header.to_bytes(true);
  std::copy(bytes.begin(), bytes.end(), store.begin());
  const uint64_t layout_len = header.layout().len();
  store.resize(store.size() - 4096);
  FakeBackend disk(store);
  Result<std::shared_ptr<PageManager>, OpenError> reopened = PageManager::open(disk.share(), true, 4096, {}, GIB);
  ASSERT_TRUE(reopened.is_err());
  EXPECT_EQ(reopened.error().display(), "DB corrupted: File of " + std::to_string(store.size()) +
                                            " bytes is shorter than its layout of " + std::to_string(layout_len) +
                                            " bytes");
  EXPECT_EQ(disk.contents(), store);
}

TEST(PageManagerOpen, CleanStoreWithDamagedPrimarySlotTakesTheRecoveryPath) {
  FakeBackend disk;
  TransactionId opened;
  {
    std::shared_ptr<PageManager> pages = open_store(disk.share());
    opened = finish_open(*pages).take_value();
    // The commit is single-phase on purpose. After a two-phase commit a damaged primary slot is
    // reported as corruption, as the next test shows, instead of giving way to the other slot.
    ASSERT_TRUE(pages->commit(fake_root(3), std::nullopt, TransactionId(3), false, TrimMode::Off).is_ok());
    ASSERT_TRUE(pages->close().is_ok());
  }
  std::vector<uint8_t> store = disk.contents();
  ASSERT_FALSE(header_in(store).recovery_required);
  // The two commit slots start at bytes 64 and 192 of the header, and the header says which is
  // primary. The damage must hit that one, as the older commit in the other slot is what recovery
  // should find.
  const size_t primary = header_in(store).primary_slot() == 0 ? 64 : 192;
  store[primary + 80] ^= 1;
  FakeBackend damaged(store);
  std::shared_ptr<PageManager> pages = open_store(damaged.share());
  ASSERT_NE(pages, nullptr);
  EXPECT_TRUE(pages->needs_recovery());
  // Commit 3 was in the damaged slot, so the store falls back to the transaction that
  // finish_open() made durable before it.
  EXPECT_EQ(pages->durable_transaction_id().value(), opened);
}

TEST(PageManagerOpen, FailingRecoveryLeavesTheStoreUntouched) {
  std::vector<uint8_t> store = opened_store({});
  // The 100 extra bytes give a recovering open something to cut. If it resized the file before it
  // checked the slots, the set_sizes count at the end would not be zero.
  store.resize(store.size() + 100, 0);
  // One bit is flipped in each slot, so there is no intact commit to fall back on.
  store[64 + 80] ^= 1;
  store[192 + 80] ^= 1;
  FakeBackend disk(store);
  Result<std::shared_ptr<PageManager>, OpenError> opened = PageManager::open(disk.share(), true, 4096, {}, GIB);
  ASSERT_TRUE(opened.is_err());
  EXPECT_EQ(opened.error().display(), "DB corrupted: Primary is corrupted despite 2-phase commit");
  EXPECT_EQ(disk.contents(), store);
  EXPECT_EQ(disk.counts().writes + disk.counts().set_sizes, 0u);
}

TEST(PageManagerAllocate, OrderIsTheSmallestThatHoldsTheBytes) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  // Orders count doublings of the page size: 4097 bytes need two pages, order 1, while three pages
  // are rounded up to four, order 2. A request for 0 bytes still takes one page.
  const std::pair<uint64_t, uint8_t> cases[] = {{0, 0}, {4096, 0}, {4097, 1}, {3 * 4096, 2}, {8 * 4096, 3}};
  for (const auto& [bytes, order] : cases) {
    WritablePage page = pages->allocate(bytes).take_value();
    EXPECT_EQ(page.page_number().page_order, order) << bytes;
    EXPECT_EQ(page.length(), uint64_t{4096} << order);
    EXPECT_TRUE(std::all_of(page.memory().begin(), page.memory().end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(pages->uncommitted(page.page_number()));
    page.release();
  }
}

struct GrowthCase {
  const char* name;
  StoreOptions options;
  // The store's data pages, all in use, and the order then allocated.
  uint64_t data_pages;
  // The allocation asks for page_size << order bytes, so order 9 is 512 pages at once.
  uint8_t order;
  // The shape after growth as shape_of() gives it: full regions, then trailing pages.
  std::pair<uint32_t, uint32_t> grown;
};

TEST(PageManagerAllocate, GrowsTheFileByTheGrowthRule) {
  // In numbers: 257 pages double to 514, but an order 9 page wants 2 * 512 = 1024 more, giving
  // 1281. With regions of 8 pages, an order 1 page wants 4 pages and filling the trailing region
  // yields just 4, so another region is added, making 130. An order 0 page wants 2, so filling up
  // to 129 regions is enough.
  const GrowthCase cases[] = {
      // A single region doubles...
      {"single region doubles", {}, 257, 0, {0, 514}},
      // ...or grows by twice the wanted bytes if that is more.
      {"single region grows by twice the page", {}, 257, 9, {0, 257 + 2 * 512}},
      // 128 full regions of 8 pages and 4 trailing pages; the trailing region lacks
      // 4 pages: exactly twice an order-1 page, more than twice an order-0 one.
      {"trailing lacks exactly twice", {1024, 8 * 1024, GIB}, 1028, 1, {130, 0}},
      {"trailing lacks more than twice", {1024, 8 * 1024, GIB}, 1028, 0, {129, 0}},
      {"no trailing region", {1024, 8 * 1024, GIB}, 1024, 0, {129, 0}},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All data pages are in use, so the allocation cannot be served from a hole and has to grow
    // the file.
    RepairedStore store = open_resized(c.options, c.data_pages, c.data_pages);
    WritablePage page = store.pages->allocate(uint64_t{c.options.page_size} << c.order).take_value();
    page.release();
    const FileLayout layout = layout_of(*store.pages);
    EXPECT_EQ(shape_of(layout), c.grown);
    // The file and the layout must grow together: a layout longer than the file would place pages
    // past its end.
    EXPECT_EQ(store.disk->contents().size(), layout.len());
  }
}

struct TrimCase {
  const char* name;
  StoreOptions options;
  uint64_t data_pages;
  // Used pages counted from the front, so data_pages - used pages are free at the end of the file.
  uint64_t used;
  TrimMode mode;
  std::pair<uint32_t, uint32_t> trimmed;
};

TEST(PageManagerCommit, TrimsFreePagesAtTheEndByTheTrimMode) {
  const StoreOptions small{1024, 8 * 1024, GIB};
  // Partial trims nothing while less than half of the last region is free, then cuts half of the
  // free run: with 500 of 1000 free it cuts 250, leaving 750. A last region that is entirely free
  // goes whole if another comes before it. Full cuts the whole free run but leaves a single region
  // one page, since a store needs at least one region.
  const TrimCase cases[] = {
      {"partial, under half free", {}, 1000, 501, TrimMode::Partial, {0, 1000}},
      {"partial, half free", {}, 1000, 500, TrimMode::Partial, {0, 750}},
      {"partial, single region entirely free", {}, 1000, 0, TrimMode::Partial, {0, 500}},
      {"partial, last of two regions entirely free", small, 16, 8, TrimMode::Partial, {1, 0}},
      {"partial, trailing region entirely free", small, 20, 16, TrimMode::Partial, {2, 0}},
      {"full, single region entirely free", {}, 1000, 0, TrimMode::Full, {0, 1}},
      {"full, ten free at the end", {}, 1000, 990, TrimMode::Full, {0, 990}},
      {"full, last full region partly free", small, 24, 19, TrimMode::Full, {2, 3}},
      {"off", {}, 1000, 0, TrimMode::Off, {0, 1000}},
      {"no free page at the end", {}, 1000, 1000, TrimMode::Full, {0, 1000}},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(c.name);
    RepairedStore store = open_resized(c.options, c.data_pages, c.used);
    ASSERT_TRUE(store.pages->commit(fake_root(9), std::nullopt, TransactionId(9), false, c.mode).is_ok());
    const FileLayout layout = layout_of(*store.pages);
    EXPECT_EQ(shape_of(layout), c.trimmed);
    // The cut comes after the final flush, and the header on disk records it.
    EXPECT_EQ(store.disk->contents().size(), layout.len());
    // Were the cut missing from the header, a later clean open would find the file shorter than
    // its recorded layout and refuse it.
    EXPECT_EQ(header_in(store.disk->contents()).layout(), layout);
  }
}

TEST(PageManagerCommit, SyncsOncePerSyncedCommitTwicePerTwoPhaseAndNeverWhenDeferred) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  struct Step {
    const char* name;
    std::function<Result<void, EngineError>(TransactionId)> commit;
    uint64_t syncs;
    uint64_t header_writes;
  };
  const Step steps[] = {
      {"synced", [&](TransactionId id) { return pages->commit(fake_root(id.raw), {}, id, false, TrimMode::Off); }, 1, 1},
      {"two-phase", [&](TransactionId id) { return pages->commit(fake_root(id.raw), {}, id, true, TrimMode::Off); }, 2, 2},
      {"deferred", [&](TransactionId id) { return pages->deferred_commit(fake_root(id.raw), {}, id); }, 0, 0},
  };
  // Incremented before use, so the steps commit as 11, 12 and 13, each above the transaction
  // before it.
  uint64_t id = 10;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Gives the commit a page of its own, so that the deferred step has something it could wrongly
    // write.
    pages->allocate(100).take_value().release();
    const FakeCounts before = disk.counts();
    (void)disk.take_calls();
    ASSERT_TRUE(step.commit(TransactionId(++id)).is_ok());
    EXPECT_EQ(disk.counts().syncs - before.syncs, step.syncs);
    const std::vector<FakeCall> calls = disk.take_calls();
    // The header is at offset 0 and pages lie after the header page, so a write at 0 is a header
    // write. A two-phase commit writes the header twice, with a sync for each.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const FakeCall& call) { return call.op == FakeOp::Write && call.offset == 0; }),
              static_cast<long>(step.header_writes));
  }
}

TEST(PageManagerCommit, DeferredCommitIsLatestButNotDurable) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  const TransactionId opened = finish_open(*pages).take_value();
  ASSERT_TRUE(pages->commit(fake_root(5), fake_root(50), TransactionId(5), false, TrimMode::Off).is_ok());
  // Remembered so that the end of the test can tell which slot the next synced commit went to.
  const uint8_t synced_slot = pages->lock_state()->header.primary_slot();

  WritablePage deferred_page = pages->allocate(1).take_value();
  const PageNumber deferred = deferred_page.page_number();
  deferred_page.release();
  ASSERT_TRUE(pages->deferred_commit(fake_root(6), std::nullopt, TransactionId(6)).is_ok());
  EXPECT_EQ(pages->latest_transaction_id().value(), TransactionId(6));
  EXPECT_EQ(pages->durable_transaction_id().value(), TransactionId(5));
  EXPECT_EQ(pages->data_root(), fake_root(6));
  EXPECT_EQ(pages->system_root(), std::nullopt);
  EXPECT_EQ(pages->latest_commit().value(), (CommitSnapshot{TransactionId(6), fake_root(6), std::nullopt}));
  // On disk the primary slot still names transaction 5, while readers in this process already see
  // 6. A crash now would go back to 5.
  EXPECT_EQ(header_in(disk.contents()).primary().transaction_id, TransactionId(5));
  EXPECT_FALSE(pages->uncommitted(deferred));
  EXPECT_TRUE(pages->is_deferred_page(deferred));

  // A rollback frees only what was allocated since the deferred commit.
  WritablePage own_page = pages->allocate(1).take_value();
  const PageNumber own = own_page.page_number();
  own_page.release();
  pages->discard_uncommitted_pages();
  EXPECT_FALSE(pages->uncommitted(own));
  EXPECT_TRUE(pages->is_deferred_page(deferred));
  // Getting the same number back shows that the rollback really returned the page to the
  // allocator, and did not merely drop it from the uncommitted set.
  EXPECT_EQ(pages->allocate(1).take_value().page_number(), own);
  pages->discard_uncommitted_pages();

  // The next synced commit writes its slot over the one the deferred commit used.
  ASSERT_TRUE(pages->commit(fake_root(7), std::nullopt, TransactionId(7), false, TrimMode::Off).is_ok());
  // Commit 5 is in synced_slot and deferred commit 6 used the other slot, in memory alone. Commit
  // 7 must reuse that other slot. Had it simply alternated again, it would have overwritten 5, the
  // one durable commit to fall back on if the write of 7 is torn.
  EXPECT_NE(pages->lock_state()->header.primary_slot(), synced_slot);
  EXPECT_FALSE(pages->is_deferred_page(deferred));
  const FileHeader on_disk = header_in(disk.contents());
  EXPECT_EQ(on_disk.primary().transaction_id, TransactionId(7));
  EXPECT_EQ(on_disk.secondary().transaction_id, TransactionId(5));
  // Guards the numbering used here: transaction 5 must come after the one finish_open() used.
  EXPECT_GT(TransactionId(5), opened);
}

// A deferred commit writes nothing: its pages are read back from the cache, and the next
// synced commit writes those still in use before its sync, while one freed meanwhile
// never reaches the disk.
TEST(PageManagerCommit, DeferredPagesReachTheDiskWithTheNextSyncedCommitUnlessFreedFirst) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  ASSERT_TRUE(pages->commit(fake_root(5), {}, TransactionId(5), false, TrimMode::Off).is_ok());
  // Each page gets its own fill byte, so a later read or a look at the disk can tell which page's
  // bytes are there.
  auto allocate = [&](uint8_t fill) {
    WritablePage page = pages->allocate(1).take_value();
    std::fill(page.memory_mut().begin(), page.memory_mut().end(), fill);
    const PageNumber number = page.page_number();
    page.release();
    return number;
  };
  // The page must lie inside the current layout, since the range is dereferenced without a check.
  // No commit in this test trims, so the offsets stay valid throughout.
  auto offset_of = [&](PageNumber page) { return pages->range_in_layout(page)->offset; };
  const PageNumber kept = allocate(0xA1);
  const PageNumber freed = allocate(0xB2);
  (void)disk.take_calls();
  ASSERT_TRUE(pages->deferred_commit(fake_root(6), {}, TransactionId(6)).is_ok());
  const PageNumber later = allocate(0xC3);
  ASSERT_TRUE(pages->deferred_commit(fake_root(7), {}, TransactionId(7)).is_ok());
  for (const FakeCall& call : disk.take_calls()) EXPECT_NE(call.op, FakeOp::Write) << "at " << call.offset;
  // With the read cache emptied, the next two reads can only be right if the deferred pages are
  // still held for writing, because the disk has not seen them yet.
  pages->storage().drop_read_cache();
  EXPECT_EQ(pages->read_page(kept, CacheHint::KnownClean).take_value().memory()[0], 0xA1);
  EXPECT_EQ(pages->read_page(later, CacheHint::KnownClean).take_value().memory()[0], 0xC3);
  const std::vector<uint8_t> before = disk.contents();

  PageTracker untracked = PageTracker::inactive();
  // freed already belongs to deferred commit 6. Freeing it must also drop its held bytes, or the
  // next synced commit would write a page that no longer belongs to anything.
  pages->free(freed, untracked);
  ASSERT_TRUE(pages->commit(fake_root(8), {}, TransactionId(8), false, TrimMode::Off).is_ok());
  std::vector<uint64_t> written;
  bool synced = false;
  for (const FakeCall& call : disk.take_calls()) {
    if (call.op == FakeOp::Sync) synced = true;
    if (call.op == FakeOp::Write && call.offset != 0) {
      EXPECT_FALSE(synced) << "page at " << call.offset << " written after the sync";
      written.push_back(call.offset);
    }
  }
  // Sorted because the writes are compared in the order they were made: pages go out by ascending
  // offset, whatever order they were allocated in.
  std::vector<uint64_t> expected = {offset_of(kept), offset_of(later)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  const std::vector<uint8_t> after = disk.contents();
  EXPECT_EQ(after[offset_of(kept)], 0xA1);
  EXPECT_EQ(after[offset_of(later)], 0xC3);
  // The place of the freed page is compared with its earlier contents instead of a fixed value, so
  // the check holds whatever was there before.
  EXPECT_EQ(after[offset_of(freed)], before[offset_of(freed)]);
  // After a synced commit no deferred bytes may stay behind, or memory would fill up with pages
  // the disk already has.
  EXPECT_EQ(pages->storage().held_bytes(), 0u);
}

// The batched question answers each page as uncommitted() does: committed, deferred,
// freed and own pages side by side, in the order asked, repeats included.
TEST(PageManagerUncommitted, BatchedAnswerMatchesTheSingleQuestion) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  PageTracker tracker = PageTracker::tracking();
  auto allocate = [&] {
    WritablePage page = pages->allocate(1).take_value();
    const PageNumber number = page.page_number();
    page.release();
    return number;
  };
  const PageNumber committed = allocate();
  ASSERT_TRUE(pages->commit(fake_root(3), {}, TransactionId(3), false, TrimMode::Off).is_ok());
  const PageNumber deferred = allocate();
  ASSERT_TRUE(pages->deferred_commit(fake_root(4), {}, TransactionId(4)).is_ok());
  const PageNumber own = allocate();
  const PageNumber freed = allocate();
  const PageNumber other_own = allocate();
  tracker.insert(freed);
  pages->free(freed, tracker);

  // own is asked about twice, first and last, so an answer that sorted or merged its input would
  // come back in the wrong place or with the wrong length.
  const std::vector<PageNumber> asked = {own, committed, deferred, freed, other_own, own};
  const std::vector<bool> answers = pages->uncommitted_among(asked);
  ASSERT_EQ(answers.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE("page " + asked[i].debug_string());
    EXPECT_EQ(answers[i], pages->uncommitted(asked[i]));
  }
  // The loop above would also pass if both questions were wrong in the same way, so the answers
  // are pinned here. Only pages allocated since the last commit, deferred or synced, and not yet
  // freed count as uncommitted.
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, false, true, true}));
  EXPECT_TRUE(pages->uncommitted_among({}).empty());
}

TEST(PageManagerFree, EachFreeTakesThePageOutOfItsSetAndTheTracker) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  PageTracker tracker = PageTracker::tracking();
  auto allocate = [&] {
    WritablePage page = pages->allocate(1).take_value();
    tracker.insert(page.page_number());
    const PageNumber number = page.page_number();
    page.release();
    return number;
  };
  const PageNumber committed = allocate();
  ASSERT_TRUE(pages->commit(fake_root(3), {}, TransactionId(3), false, TrimMode::Off).is_ok());
  // Not allocated since the last commit: nothing changes.
  EXPECT_FALSE(pages->free_if_own(committed, tracker));
  // A refused free must leave the tracker alone as well, since the caller still has the page to
  // deal with.
  EXPECT_TRUE(tracker.pages().contains(committed));

  const PageNumber own = allocate();
  EXPECT_TRUE(pages->free_if_own(own, tracker));
  EXPECT_FALSE(pages->uncommitted(own));
  EXPECT_FALSE(tracker.pages().contains(own));

  // Pages are handed out lowest first, so deferred_a takes the number that own has just given up.
  // The last check of this test therefore expects that same number once the deferred pages are
  // free again.
  const PageNumber deferred_a = allocate();
  const PageNumber deferred_b = allocate();
  ASSERT_TRUE(pages->deferred_commit(fake_root(4), {}, TransactionId(4)).is_ok());
  // A deferred commit moves its pages out of the uncommitted set, so they are no longer the
  // transaction's own, and it takes free_if_deferred() or a plain free to release them.
  EXPECT_FALSE(pages->free_if_own(deferred_a, tracker));
  EXPECT_TRUE(pages->free_if_deferred(deferred_a, tracker));
  EXPECT_FALSE(pages->is_deferred_page(deferred_a));
  // A plain free of a deferred page takes it out of the deferred set too.
  pages->free(deferred_b, tracker);
  EXPECT_FALSE(pages->is_deferred_page(deferred_b));
  // The page has left the deferred set, so a second attempt is turned down and does not free it
  // twice.
  EXPECT_FALSE(pages->free_if_deferred(deferred_b, tracker));

  // Freed pages are handed out again, lowest first.
  EXPECT_EQ(pages->allocate(1).take_value().page_number(), own);
}

// Freeing a batch leaves the store as freeing its pages one by one does: the same
// allocator state, sets and tracker, and no buffered write of a freed page reaches the
// disk. Committed, deferred and own pages side by side, own pages written first.
TEST(PageManagerFree, FreeAllLeavesWhatEachFreeWouldLeave) {
  struct Store {
    FakeBackend disk;
    std::shared_ptr<PageManager> pages;
    PageTracker tracker = PageTracker::tracking();
    std::vector<PageNumber> listed;
  };
  // The ASSERT macros return from the enclosing function and need it to return void, which is why
  // the results go out through the Store argument.
  auto prepare = [](Store& store) {
    store.pages = open_store(store.disk.share());
    ASSERT_TRUE(finish_open(*store.pages).is_ok());
    auto allocate = [&](uint64_t bytes) {
      WritablePage page = store.pages->allocate(bytes).take_value();
      std::fill(page.memory_mut().begin(), page.memory_mut().end(), uint8_t{0xAB});
      store.tracker.insert(page.page_number());
      const PageNumber number = page.page_number();
      page.release();
      return number;
    };
    const PageNumber committed = allocate(1);
    const PageNumber committed_wide = allocate(3 * 4096);
    // A page that is not listed for freeing. It stays in use among the freed ones, so the
    // allocator and the tracker have something they must keep.
    allocate(1);
    ASSERT_TRUE(store.pages->commit(fake_root(3), {}, TransactionId(3), false, TrimMode::Off).is_ok());
    const PageNumber deferred = allocate(1);
    ASSERT_TRUE(store.pages->deferred_commit(fake_root(4), {}, TransactionId(4)).is_ok());
    const PageNumber own = allocate(1);
    const PageNumber own_wide = allocate(2 * 4096);
    // The one page of the open transaction that is not freed. Its 4096 bytes are all that the
    // final commit should write besides the header.
    allocate(1);
    // The order mixes kinds and sizes, with pages of order 0, 2, 0, 0 and 1, so the batch cannot
    // depend on its input being sorted or uniform.
    store.listed = {own, committed_wide, deferred, committed, own_wide};
    (void)store.disk.take_calls();
  };
  Store each;
  Store batch;
  prepare(each);
  prepare(batch);
  // Comparing the two stores makes sense only if the same steps gave both the same page numbers.
  ASSERT_EQ(each.listed, batch.listed);
  for (const PageNumber& page : each.listed) each.pages->free(page, each.tracker);
  batch.pages->free_all(batch.listed, batch.tracker);
  // An empty batch must change nothing, which the comparisons below would show.
  batch.pages->free_all({}, batch.tracker);

  EXPECT_EQ(batch.tracker.pages(), each.tracker.pages());
  for (const PageNumber& page : batch.listed) {
    SCOPED_TRACE("page " + page.debug_string());
    EXPECT_FALSE(batch.pages->uncommitted(page));
    EXPECT_FALSE(batch.pages->is_deferred_page(page));
    EXPECT_FALSE(batch.tracker.pages().contains(page));
  }
  auto allocator_bytes = [](PageManager& pages) {
    std::vector<std::vector<uint8_t>> out;
    for (const BuddyAllocator& allocator : pages.lock_state()->allocators.buddy_allocators())
      out.push_back(allocator.to_bytes());
    return out;
  };
  EXPECT_EQ(allocator_bytes(*batch.pages), allocator_bytes(*each.pages));

  ASSERT_TRUE(batch.pages->commit(fake_root(5), {}, TransactionId(5), false, TrimMode::Off).is_ok());
  // Of the pages the transaction wrote only the one it kept reaches the disk.
  uint64_t page_bytes_written = 0;
  // The calls from setup were taken out at the end of prepare, so these are the ones made since,
  // and offset 0 is left out as the header.
  for (const FakeCall& call : batch.disk.take_calls()) {
    if (call.op == FakeOp::Write && call.offset != 0) page_bytes_written += call.length;
  }
  EXPECT_EQ(page_bytes_written, 4096u);
  // Both hand out the same pages next.
  for (uint64_t bytes : {uint64_t{1}, uint64_t{4096 * 2}, uint64_t{1}, uint64_t{1}}) {
    // Equal allocator bytes should already imply this. Asking for one and for two pages in turn
    // checks it through the interface a caller uses.
    EXPECT_EQ(batch.pages->allocate(bytes).take_value().page_number(),
              each.pages->allocate(bytes).take_value().page_number());
  }
}

TEST(PageManagerAccess, RefusesPagesOutsideTheLayoutBeforeAnyIo) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  // An index counts in units of its own order, and the region has 257 pages, 0 to 256. So index 64
  // at order 2 would cover pages 256 to 259, order 9 needs 512 pages, order 21 exceeds even a full
  // region of 2^20 pages, region 1 does not exist, and index 257 is one past the end.
  const PageNumber outside[] = {
      PageNumber(0, 0, 21), PageNumber(1, 0, 0), PageNumber(0, 257, 0), PageNumber(0, 64, 2), PageNumber(0, 0, 9),
  };
  const uint64_t reads = disk.counts().reads;
  for (const PageNumber page : outside) {
    SCOPED_TRACE(page.debug_string());
    const std::string text = "DB corrupted: Page " + page.debug_string() + " lies outside the database file";
    Result<PageRef, EngineError> read = pages->read_page(page, CacheHint::MayBeDirty);
    ASSERT_TRUE(read.is_err());
    EXPECT_EQ(read.error().display(), text);
    Result<WritablePage, EngineError> written = pages->write_page(page);
    ASSERT_TRUE(written.is_err());
    EXPECT_EQ(written.error().display(), text);
  }
  // The refusals must come from the layout alone: a bad page number, as a damaged page might hold,
  // must not turn into a read past the end.
  EXPECT_EQ(disk.counts().reads, reads);

  // The last pages of the layout are fine, and a growth moves the bound.
  EXPECT_TRUE(pages->read_page(PageNumber(0, 256, 0), CacheHint::KnownClean).is_ok());
  // Index 63 at order 2 covers pages 252 to 255, the last whole block of four inside 257 pages.
  EXPECT_TRUE(pages->read_page(PageNumber(0, 63, 2), CacheHint::KnownClean).is_ok());
  // The region cannot hold 512 pages in a row, so the allocation grows the file and page 300, out
  // of range until now, becomes readable.
  pages->allocate(uint64_t{4096} << 9).take_value().release();
  EXPECT_TRUE(pages->read_page(PageNumber(0, 300, 0), CacheHint::MayBeDirty).is_ok());
}

TEST(PageManagerAccess, WrittenPageIsReadBackTaggedWithItsNumber) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  WritablePage page = pages->allocate(2 * 4096).take_value();
  const PageNumber number = page.page_number();
  std::fill(page.memory_mut().begin(), page.memory_mut().end(), 0xAB);
  page.release();
  ASSERT_TRUE(pages->commit(fake_root(3), {}, TransactionId(3), false, TrimMode::Off).is_ok());
  const PageRef read = pages->read_page(number, CacheHint::KnownClean).take_value();
  EXPECT_EQ(read.page_number(), number);
  EXPECT_EQ(read.length(), 2u * 4096);
  EXPECT_TRUE(std::all_of(read.memory().begin(), read.memory().end(), [](uint8_t b) { return b == 0xAB; }));
  const std::vector<uint8_t> bytes = disk.contents();
  // The first and the last byte of the 8192 are looked up on the disk itself, so a page written
  // short or at the wrong offset fails even if the cache serves it correctly.
  EXPECT_EQ(bytes[read.offset()], 0xAB);
  EXPECT_EQ(bytes[read.offset() + read.length() - 1], 0xAB);
}

TEST(PageManagerRepair, MarksSplitFreeBlocksAroundUsedPages) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  pages->start_repair();
  // Order 2 at index 0 covers pages 0 to 3. After start_repair() these are part of a larger free
  // block, which has to be split so that the rest stays free.
  pages->mark_in_use(PageNumber(0, 0, 2));
  ASSERT_TRUE(pages->finish_repair().is_ok());
  EXPECT_FALSE(pages->needs_recovery());
  for (int i = 0; i < 8; ++i) {
    const PageNumber page = pages->allocate(1).take_value().page_number();
    // The new pages have order 0, so their index is a plain page number and comparing it with 4 is
    // right.
    EXPECT_FALSE(page.region == 0 && page.page_index < 4) << page.debug_string();
  }
}

TEST(PageManagerRepair, SwappingThePrimarySlotTwiceRestoresIt) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  const uint8_t primary = pages->lock_state()->header.primary_slot();
  pages->swap_primary_slot();
  EXPECT_NE(pages->lock_state()->header.primary_slot(), primary);
  pages->swap_primary_slot();
  EXPECT_EQ(pages->lock_state()->header.primary_slot(), primary);
  EXPECT_TRUE(pages->last_commit_two_phase());
}

TEST(PageManagerRepair, RecoveryRequiredStaysClearOnDiskUntilMarkedOpenOnce) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  pages->start_repair();
  ASSERT_TRUE(pages->finish_repair().is_ok());
  // A finished repair alone leaves a store that opens cleanly. The flag goes up just when the
  // database is marked open for writing, which may happen once per open.
  EXPECT_FALSE(header_in(disk.contents()).recovery_required);
  ASSERT_TRUE(pages->mark_open_for_writing().is_ok());
  EXPECT_TRUE(header_in(disk.contents()).recovery_required);
  EXPECT_EQ(failure_text([&] { (void)pages->mark_open_for_writing(); }),
            "assertion failed: !state.header.recovery_required");
}

TEST(PageManagerRepair, FinishWhoseFlushFailsReturnsTheError) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  // The count starts when the fault is armed, so the syncs of the first open do not use it up and
  // it hits the flush inside finish_repair().
  disk.fail_nth(FakeOp::Sync, 1, IoError::of_kind(IoErrorKind::Other));
  pages->start_repair();
  const Result<void, EngineError> finished = pages->finish_repair();
  ASSERT_TRUE(finished.is_err());
  EXPECT_EQ(finished.error().display(), "I/O error: other error");
}

TEST(PageManagerFailure, SyncFailureFailsTheCacheForGoodAndTheStoreReopensAtItsLastDurableCommit) {
  SimulatedDisk disk;
  // A budget of 64 pages instead of GIB: half of it is 32 pages, so the 40 allocations further
  // down are enough to make a write-out fall due.
  std::shared_ptr<PageManager> pages = open_store(disk.share(), {4096, std::nullopt, 64 * 4096});
  ASSERT_TRUE(finish_open(*pages).is_ok());
  ASSERT_TRUE(pages->commit(fake_root(3), {}, TransactionId(3), false, TrimMode::Off).is_ok());
  const PageNumber cached_page = PageNumber(0, 1, 0);
  // Brings the page into the cache before the failure, so that it can be served afterwards without
  // touching the disk.
  ASSERT_TRUE(pages->read_page(cached_page, CacheHint::KnownClean).is_ok());

  pages->allocate(1).take_value().release();
  disk.fail_nth(FakeOp::Sync, 1, IoError::with_message(IoErrorKind::Other, "disk on fire"));
  const Result<void, EngineError> failed = pages->commit(fake_root(4), {}, TransactionId(4), false, TrimMode::Off);
  ASSERT_TRUE(failed.is_err());
  EXPECT_EQ(failed.error().display(), "I/O error: disk on fire");
  EXPECT_TRUE(pages->needs_recovery());
  // The failed commit must not become visible: its sync did not succeed, so readers stay at
  // transaction 3.
  EXPECT_EQ(pages->latest_transaction_id().value(), TransactionId(3));

  // From here on the backend must not be called at all, which the count is compared against
  // further down. After a failed sync it is unknown what reached the disk, so another attempt
  // could report success for lost data.
  const uint64_t calls = disk.calls().size();
  const std::string earlier = "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(pages->read_page(PageNumber(0, 2, 0), CacheHint::KnownClean).error().display(), earlier);
  EXPECT_EQ(pages->storage().flush().error().display(), earlier);
  // Pages the cache holds are still served.
  EXPECT_TRUE(pages->read_page(cached_page, CacheHint::KnownClean).is_ok());
  EXPECT_EQ(pages->storage().resize(1 << 20).error().display(), earlier);
  EXPECT_EQ(pages->storage().raw_file_len().error().display(), earlier);
  EXPECT_EQ(pages->write_page(PageNumber(0, 100, 0)).error().display(), earlier);
  // New pages come without a read until the write buffer passes half the budget and a
  // write-out falls due.
  std::string due;
  for (int i = 0; i < 40 && due.empty(); ++i) {
    Result<WritablePage, EngineError> page = pages->allocate(1);
    if (page.is_err()) {
      due = page.error().display();
    } else {
      page.value().release();
    }
  }
  EXPECT_EQ(due, earlier);
  EXPECT_EQ(disk.calls().size(), calls);
  EXPECT_EQ(failure_text([&] { (void)pages->commit({}, {}, TransactionId(5), false, TrimMode::Off); }),
            "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");

  // Reopening from the durable image shows what a crash would leave: the header still asks for
  // recovery, and recovery lands on commit 3.
  std::vector<uint8_t> durable = disk.durable_image();
  EXPECT_TRUE(header_in(durable).recovery_required);
  std::shared_ptr<PageManager> reopened = open_store(std::make_unique<FakeBackend>(durable));
  ASSERT_NE(reopened, nullptr);
  EXPECT_TRUE(reopened->needs_recovery());
  EXPECT_EQ(reopened->durable_transaction_id().value(), TransactionId(3));
  EXPECT_EQ(reopened->data_root(), fake_root(3));
}

TEST(PageManagerFailure, FailedFinalCutStillInstallsTheDurableCommit) {
  RepairedStore store = open_resized({}, 1000, 0);
  // The cut is the last step of the commit, after its header is synced. The error is returned, yet
  // transaction 9 is already durable, so memory has to move on to it too; otherwise this process
  // and the next open would disagree.
  store.disk->fail_nth(FakeOp::SetSize, 1, IoError::with_message(IoErrorKind::Other, "no cut"));
  const Result<void, EngineError> committed =
      store.pages->commit(fake_root(9), std::nullopt, TransactionId(9), false, TrimMode::Partial);
  ASSERT_TRUE(committed.is_err());
  EXPECT_EQ(committed.error().display(), "I/O error: no cut");
  EXPECT_TRUE(store.pages->needs_recovery());
  // Readers here see what the disk holds.
  EXPECT_EQ(store.pages->latest_transaction_id().value(), TransactionId(9));
  EXPECT_EQ(store.pages->durable_transaction_id().value(), TransactionId(9));
  EXPECT_EQ(store.pages->data_root(), fake_root(9));

  std::shared_ptr<PageManager> reopened = open_store(store.disk->snapshot());
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->durable_transaction_id().value(), TransactionId(9));
  // The cut from 1000 to 500 pages did not happen, so the reopened store still has all 1000.
  EXPECT_EQ(shape_of(layout_of(*reopened)), std::make_pair(0u, 1000u));
}

TEST(PageManagerFailure, RollbackAfterAFailedGrowthDoesNothing) {
  RepairedStore store = open_resized({}, 257, 257);
  store.disk->fail_nth(FakeOp::SetSize, 1, IoError::of_kind(IoErrorKind::Other));
  Result<WritablePage, EngineError> grown = store.pages->allocate(1);
  ASSERT_TRUE(grown.is_err());
  EXPECT_EQ(grown.error().display(), "I/O error: other error");
  EXPECT_TRUE(store.pages->needs_recovery());
  EXPECT_EQ(shape_of(layout_of(*store.pages)), std::make_pair(0u, 257u));
  // The manager already needs recovery, which will rebuild the allocators, so the rollback has to
  // return quietly instead of failing on a state it can no longer rely on.
  store.pages->discard_uncommitted_pages();
  EXPECT_EQ(failure_text([&] { (void)store.pages->deferred_commit({}, {}, TransactionId(3)); }),
            "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
}

// A growth that the disk refuses part way, as ext4 keeps what a refused reservation got,
// leaves the store at the length of its layout: the next open finds the store it knew.
TEST(PageManagerFailure, AGrowthRefusedPartWayLeavesTheStoreAtItsLength) {
  RepairedStore store = open_resized({}, 257, 257);
  const uint64_t length = store.disk->contents().size();
  // Unlike a plain failure, this one leaves part of the growth in the file, so the manager has to
  // cut it back before returning the error.
  store.disk->fail_nth_part_way(FakeOp::SetSize, 1, IoError::from_os(ENOSPC));
  Result<WritablePage, EngineError> grown = store.pages->allocate(1);
  ASSERT_TRUE(grown.is_err());
  EXPECT_EQ(grown.error().display(), "I/O error: " + IoError::from_os(ENOSPC).display());
  EXPECT_TRUE(store.pages->needs_recovery());
  EXPECT_EQ(store.disk->contents().size(), length);

  std::shared_ptr<PageManager> reopened = open_store(store.disk->snapshot());
  ASSERT_NE(reopened, nullptr);
  // The file has the length of a first layout again, but it must be recognised as the existing
  // database and not be laid out anew.
  EXPECT_FALSE(reopened->created());
  EXPECT_EQ(shape_of(layout_of(*reopened)), std::make_pair(0u, 257u));
}

// The kind decides the outcome: OutOfMemory is a refused request that can be retried, while the
// other errors on growth in this file leave the manager needing recovery.
const IoError NO_MEMORY = IoError::of_kind(IoErrorKind::OutOfMemory);

// A growth the store has no memory for (a store in memory) is no failure of the
// storage: the allocation fails with OutOfMemory, the store, its layout and the
// allocators are as they were, nothing is to be recovered, and the next allocation, with
// memory, grows the store and commits.
TEST(PageManagerFailure, AGrowthRefusedForMemoryChangesNothingAndTheNextOneGrows) {
  RepairedStore store = open_resized({}, 257, 257);
  const uint64_t length = store.disk->contents().size();
  // Comparing the stored forms catches an allocator that was enlarged for the growth and not put
  // back when the growth was refused.
  const std::vector<std::vector<uint8_t>> before = allocator_bytes(*store.pages);
  store.disk->fail_nth(FakeOp::SetSize, 1, NO_MEMORY);
  Result<WritablePage, EngineError> refused = store.pages->allocate(1);
  ASSERT_TRUE(refused.is_err());
  EXPECT_TRUE(refused.error().out_of_memory());
  // The 257 pages the single region would have doubled by.
  EXPECT_EQ(refused.error().display(), "Out of memory: cannot allocate " + std::to_string(257 * 4096) + " bytes");
  EXPECT_FALSE(store.pages->needs_recovery());
  EXPECT_FALSE(store.pages->storage().io_failed());
  EXPECT_EQ(store.disk->contents().size(), length);
  EXPECT_EQ(shape_of(layout_of(*store.pages)), std::make_pair(0u, 257u));
  EXPECT_EQ(allocator_bytes(*store.pages), before);

  // Nothing was allocated, so the rollback has nothing to free, and unlike after a storage failure
  // the manager stays usable.
  store.pages->discard_uncommitted_pages();
  EXPECT_EQ(allocator_bytes(*store.pages), before);
  WritablePage page = expect_ok(store.pages->allocate(1));
  page.release();
  EXPECT_EQ(shape_of(layout_of(*store.pages)), std::make_pair(0u, 514u));
  EXPECT_EQ(store.disk->contents().size(), layout_of(*store.pages).len());
  expect_ok(store.pages->commit(fake_root(9), std::nullopt, TransactionId(9), false, TrimMode::Off));
}

// A short store mostly in use grows rather than hand out its last holes; without memory
// for the growth, a hole serves the page, and nothing else changes.
TEST(PageManagerFailure, AGrowthRefusedForMemoryLeavesTheHolesItWasPreferredTo) {
  // With three holes, 254 of the 257 pages are in use. The holes are apart from each other, so
  // each can serve a page of order 0 but no larger one.
  constexpr uint32_t HOLES[] = {10, 100, 200};
  RepairedStore store = open_resized_marking({}, 257, [&](PageManager& pages, const FileLayout& layout) {
    for (uint32_t index = 0; index < layout.region_layout(0).num_pages(); ++index)
      if (std::find(std::begin(HOLES), std::end(HOLES), index) == std::end(HOLES))
        pages.mark_in_use(PageNumber(0, index, 0));
  });
  store.disk->fail_nth(FakeOp::SetSize, 1, NO_MEMORY);
  WritablePage page = expect_ok(store.pages->allocate(1));
  // The growth was asked for, and refused.
  EXPECT_EQ(store.disk->counts().set_sizes, 1u);
  EXPECT_EQ(page.page_number().region, 0u);
  EXPECT_NE(std::find(std::begin(HOLES), std::end(HOLES), page.page_number().page_index), std::end(HOLES));
  EXPECT_TRUE(store.pages->uncommitted(page.page_number()));
  page.release();
  EXPECT_EQ(shape_of(layout_of(*store.pages)), std::make_pair(0u, 257u));
  EXPECT_FALSE(store.pages->needs_recovery());
  EXPECT_FALSE(store.pages->storage().io_failed());
}

TEST(PageManagerClose, CleanCloseClearsRecoveryRequiredOnDisk) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  ASSERT_TRUE(header_in(disk.contents()).recovery_required);
  pages->allocate(1).take_value().release();
  // No trim: the uncached page must stay inside the layout.
  ASSERT_TRUE(pages->commit(fake_root(2), {}, TransactionId(2), true, TrimMode::Off).is_ok());
  // Page 200 lies inside the 257 pages but is not read or written before the close, so reading it
  // needs the backend and reveals that the backend is closed.
  const PageNumber uncached(0, 200, 0);
  ASSERT_TRUE(pages->close().is_ok());
  EXPECT_FALSE(header_in(disk.contents()).recovery_required);
  EXPECT_EQ(disk.counts().closes, 1u);
  EXPECT_EQ(pages->read_page(uncached, CacheHint::KnownClean).error().display(), "Database has been closed");

  std::shared_ptr<PageManager> reopened = open_store(disk.snapshot());
  ASSERT_NE(reopened, nullptr);
  EXPECT_FALSE(reopened->needs_recovery());
  EXPECT_EQ(reopened->data_root(), fake_root(2));
}

TEST(PageManagerClose, CloseWhoseFirstFlushFailsStillClosesAndKeepsRecoveryRequired) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  // A deferred commit's page, which the first flush writes and then syncs.
  pages->allocate(100).take_value().release();
  ASSERT_TRUE(pages->deferred_commit(fake_root(2), {}, TransactionId(2)).is_ok());
  // The deferred page's bytes are written but the sync fails, so nothing shows that they are
  // durable. Clearing recovery_required now would let the next open skip the recovery it needs.
  disk.fail_nth(FakeOp::Sync, 1, IoError::of_kind(IoErrorKind::Other));
  EXPECT_TRUE(pages->close().is_ok());
  EXPECT_EQ(disk.counts().closes, 1u);
  EXPECT_TRUE(header_in(disk.contents()).recovery_required);
}

TEST(PageManagerClose, CloseAfterAFailedCommitSkipsTheHeader) {
  FakeBackend disk;
  std::shared_ptr<PageManager> pages = open_store(disk.share());
  ASSERT_TRUE(finish_open(*pages).is_ok());
  disk.fail_nth(FakeOp::Sync, 1, IoError::of_kind(IoErrorKind::Other));
  ASSERT_TRUE(pages->commit(fake_root(2), {}, TransactionId(2), false, TrimMode::Off).is_err());
  // After a failed commit the header in memory and the one on disk may differ. Closing must add no
  // write, so that recovery finds the disk as the failure left it, while the backend is still
  // closed.
  const uint64_t writes = disk.counts().writes;
  EXPECT_TRUE(pages->close().is_ok());
  EXPECT_EQ(disk.counts().writes, writes);
  EXPECT_EQ(disk.counts().closes, 1u);
}

TEST(PageManagerLatestCommit, ReaderRegistersAtTheCommitWhoseRootsItReads) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  const TransactionId opened = finish_open(*pages).take_value();
  TransactionTracker tracker(opened);
  ASSERT_TRUE(pages->deferred_commit(fake_root(5), fake_root(55), TransactionId(5)).is_ok());
  // The reader gets the snapshot and is registered under its id in one call, so the pages it reads
  // are protected under the right transaction. The latest commit here is a deferred one, which
  // readers must see as well.
  const CommitSnapshot read = tracker.add_reader(*pages).take_value();
  EXPECT_EQ(read, (CommitSnapshot{TransactionId(5), fake_root(5), fake_root(55)}));
  EXPECT_EQ(tracker.oldest_reader(), TransactionId(5));
}

TEST(PageManagerLatestCommit, SnapshotNeverMixesTwoCommits) {
  std::shared_ptr<PageManager> pages = open_store(std::make_unique<FakeBackend>());
  const TransactionId opened = finish_open(*pages).take_value();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> mixed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const CommitSnapshot latest = pages->latest_commit().take_value();
        // Both roots are derived from the id, so a torn snapshot shows itself: id 7 must come with
        // roots 7 and 1007, and 7 with 1006 would be a mix of two commits. The opening transaction
        // is skipped because its roots do not follow this rule.
        if (latest.transaction_id != opened &&
            (latest.data_root != fake_root(latest.transaction_id.raw) ||
             latest.system_root != fake_root(latest.transaction_id.raw + 1000)))
          mixed.fetch_add(1);
      }
    });
  }
  for (uint64_t id = opened.raw + 1; id < opened.raw + 300; ++id) {
    const TransactionId next(id);
    // One commit in ten is synced and the rest are deferred, so the readers race against both ways
    // of installing a new latest commit and against the change from one to the other.
    const Result<void, EngineError> done_commit =
        id % 10 == 0 ? pages->commit(fake_root(id), fake_root(id + 1000), next, false, TrimMode::Off)
                     : pages->deferred_commit(fake_root(id), fake_root(id + 1000), next);
    ASSERT_TRUE(done_commit.is_ok());
  }
  // The readers loop until this is set, so it has to come before the joins.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0u);
}

}  // namespace
}  // namespace vorn
