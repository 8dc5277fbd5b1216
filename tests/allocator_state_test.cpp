#include "engine/allocator_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/system_tables.h"
#include "engine/transaction_tracker.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/allocator_state_key.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/btree_base/transaction_id_with_pagination.h"
#include "tests/support/catalog_harness.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/writable_tree_harness.h"

namespace vorn {
namespace {

using namespace test_support;

using Bytes = std::vector<uint8_t>;
struct Entry {
  Bytes key;
  Bytes value;
};

// Regions of 8 pages: a new store starts with 32 of them, and growing adds one at a time.
StoreOptions small_regions() { return StoreOptions{.page_size = 4096, .region_size = uint64_t{4096} * 8}; }

// The allocator-state tree's pages read with a plain bytewise order, so that a test can
// write keys and orders the real one would refuse or never produce.
constexpr TreeShape RAW_STATE_TREE{compare_bytes, 5, std::nullopt};

uint32_t num_regions(PageManager& mem) { return mem.lock_state()->header.layout().num_regions(); }

RegionAllocators allocators_of(PageManager& mem) { return mem.lock_state()->allocators; }

Bytes key_of(const AllocatorStateKey& key) {
  const auto bytes = key.to_bytes();
  return Bytes(bytes.begin(), bytes.end());
}

Bytes id_bytes(TransactionId id) {
  Bytes out(8);
  store_le<uint64_t>(out.data(), id.raw);
  return out;
}

// Takes a page of `order` for the running transaction.
PageNumber allocate(PageManager& mem, uint8_t order) {
  WritablePage page = expect_ok(mem.allocate(uint64_t{mem.page_size_of()} << order));
  const PageNumber number = page.page_number();
  page.release();
  return number;
}

// Leaves holes at several orders: a seeded mix of allocations, about half freed again.
void scatter(PageManager& mem, uint32_t seed, int count) {
  std::mt19937 random(seed);
  std::vector<PageNumber> taken;
  for (int i = 0; i < count; ++i) taken.push_back(allocate(mem, static_cast<uint8_t>(random() % 3)));
  PageTracker quiet;
  for (const PageNumber& page : taken) {
    if (random() % 2 == 0) mem.free(page, quiet);
  }
}

// What the allocators hand out: a seeded run of mixed orders, then every remaining free
// page at order 0. Two allocators are the same to their users when these agree.
std::vector<PageNumber> hand_out(RegionAllocators allocators, uint32_t seed) {
  // Where the order-0 cursor stands is not part of what is saved.
  allocators.reset_cursor();
  std::vector<PageNumber> pages;
  std::mt19937 random(seed);
  for (int i = 0; i < 40; ++i) {
    if (const auto page = allocators.allocate_page(static_cast<uint8_t>(random() % 4))) pages.push_back(*page);
  }
  while (const auto page = allocators.allocate_page(0)) pages.push_back(*page);
  return pages;
}

// Free pages per region, counted at order 0.
std::vector<uint32_t> free_counts(RegionAllocators allocators) {
  allocators.reset_cursor();
  std::vector<uint32_t> counts(allocators.buddy_allocators().size(), 0);
  while (const auto page = allocators.allocate_page(0)) ++counts.at(page->region);
  return counts;
}

// Every stored form of the allocators, to see that nothing changed.
std::vector<Bytes> stored_forms(PageManager& mem) {
  auto state = mem.lock_state();
  std::vector<Bytes> forms{state->allocators.region_map().to_bytes()};
  for (const BuddyAllocator& allocator : state->allocators.buddy_allocators()) forms.push_back(allocator.to_bytes());
  return forms;
}

std::vector<Entry> entries_of(const TreeView& view) {
  std::vector<Entry> entries;
  TreeRange range = expect_ok(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (auto entry = expect_ok(range.next())) {
    const auto key = entry->key_bytes();
    const auto value = entry->value_bytes();
    entries.push_back({Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end())});
  }
  return entries;
}

std::vector<Entry> entries_of(const WritableTree& tree) { return entries_of(expect_ok(tree.view())); }

// The store as a crash right after its last commit leaves it: the open recovers, so
// needs_recovery() holds until a load or a repair.
std::shared_ptr<PageManager> reopen(WritableTreeHarness& harness, const StoreOptions& options) {
  return open_store(std::make_unique<FakeBackend>(harness.disk().contents()), options);
}

// The committed data root read as an "allocator_state" table.
TreeView state_view(const std::shared_ptr<PageManager>& mem) {
  return expect_ok(TreeView::open(mem->data_root(), CacheHint::KnownClean, TxnGuard::detached(), mem, ALLOCATOR_STATE_TREE));
}

// The id the harness's next commit takes.
TransactionId next_commit(PageManager& mem) { return expect_ok(mem.latest_transaction_id()).next(); }

// A state saved by save_allocator_state into the harness's tree and committed, with the
// allocators as the fill left them and the region count of each reservation.
struct Saved {
  std::unique_ptr<WritableTreeHarness> harness;
  std::optional<RegionAllocators> captured;
  std::vector<uint32_t> reserved_regions;
};

Saved save_and_commit(const StoreOptions& options, const std::function<void(PageManager&)>& prepare,
                      const std::function<void(PageManager&, int attempt)>& after_reserve) {
  Saved saved{std::make_unique<WritableTreeHarness>(ALLOCATOR_STATE_TREE, options), std::nullopt, {}};
  WritableTreeHarness& harness = *saved.harness;
  prepare(harness.mem());
  const TransactionId id = next_commit(harness.mem());
  const Result<void, EngineError> result =
      save_allocator_state(harness.mem(), harness.tree(), id, [&]() -> Result<void, EngineError> {
        saved.reserved_regions.push_back(static_cast<uint32_t>(entries_of(harness.tree()).size() - 2));
        after_reserve(harness.mem(), static_cast<int>(saved.reserved_regions.size()));
        return ok();
      });
  EXPECT_TRUE(result.is_ok()) << result.error().display();
  saved.captured = allocators_of(harness.mem());
  EXPECT_EQ(harness.commit(), std::vector<std::string>());
  return saved;
}

void nothing(PageManager&) {}
void nothing_between(PageManager&, int) {}

// The saved tree holds what a save writes, and loads back to allocators that behave as
// the captured ones did.
void expect_round_trip(const Saved& saved, const StoreOptions& options) {
  WritableTreeHarness& harness = *saved.harness;
  const uint32_t regions = static_cast<uint32_t>(saved.captured->buddy_allocators().size());
  const std::vector<Entry> entries = entries_of(harness.tree());
  ASSERT_EQ(entries.size(), regions + 2u);
  for (uint32_t region = 0; region < regions; ++region) {
    EXPECT_EQ(entries[region].key, key_of(AllocatorStateKey::region_allocator(region)));
    EXPECT_EQ(entries[region].value, saved.captured->buddy_allocators()[region].to_bytes()) << "region " << region;
  }
  EXPECT_EQ(entries[regions].value, saved.captured->region_map().to_bytes());
  EXPECT_EQ(entries[regions + 1].value, id_bytes(expect_ok(harness.mem().latest_transaction_id())));

  std::shared_ptr<PageManager> reopened = reopen(harness, options);
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->needs_recovery());
  const TreeView view = state_view(reopened);
  EXPECT_TRUE(expect_ok(is_valid_allocator_state(*reopened, view)));
  const AllocatorStateLoad load = expect_ok(load_allocator_state(*reopened, view));
  ASSERT_TRUE(load.installed()) << *load.refusal;
  EXPECT_FALSE(reopened->needs_recovery());
  EXPECT_FALSE(reopened->lock_state()->header.recovery_required);
  EXPECT_EQ(hand_out(allocators_of(*reopened), 7), hand_out(*saved.captured, 7));
  EXPECT_EQ(free_counts(allocators_of(*reopened)), free_counts(*saved.captured));
}

struct RoundTripCase {
  const char* name;
  StoreOptions options;
  // Whole regions taken before the save, to reach a region count.
  uint32_t regions_at_least;
  int scattered;
};

class AllocatorStateRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(AllocatorStateRoundTrip, LoadsBackToAllocatorsThatHandOutTheSamePages) {
  const RoundTripCase& c = GetParam();
  const Saved saved = save_and_commit(
      c.options,
      [&](PageManager& mem) {
        while (num_regions(mem) < c.regions_at_least) allocate(mem, 3);
        scatter(mem, 11, c.scattered);
      },
      nothing_between);
  ASSERT_EQ(saved.reserved_regions.size(), 1u);
  expect_round_trip(saved, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AllocatorStateRoundTrip,
    testing::Values(
        // A new file is one partial region: region 0, the map and the id.
        RoundTripCase{"SinglePartialRegion", StoreOptions{}, 1, 60},
        RoundTripCase{"ManySmallRegions", small_regions(), 1, 150},
        // Region 256 (stored 03 00 01 00 00) must follow region 2 (03 02 00 00 00).
        RoundTripCase{"MoreRegionsThanOneKeyByteCounts", small_regions(), 300, 40}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST(AllocatorStateSave, SinglePartialRegionStoresThreeEntries) {
  const Saved saved = save_and_commit(StoreOptions{}, nothing, nothing_between);
  WritableTreeHarness& harness = *saved.harness;
  ASSERT_FALSE(harness.mem().lock_state()->header.layout().trailing_region() == std::nullopt);
  ASSERT_EQ(harness.mem().lock_state()->header.layout().num_full_regions(), 0u);
  const std::vector<Entry> entries = entries_of(harness.tree());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, key_of(AllocatorStateKey::region_allocator(0)));
  EXPECT_EQ(entries[1].key, key_of(AllocatorStateKey::region_map()));
  EXPECT_EQ(entries[2].key, key_of(AllocatorStateKey::state_transaction_id()));
}

TEST(AllocatorStateSave, ARegionAddedAfterTheReservationMakesTheNextAttemptReserveOneMore) {
  const Saved saved = save_and_commit(small_regions(), nothing, [](PageManager& mem, int attempt) {
    if (attempt > 1) return;
    // What listing the freed system pages may do: allocate until the file gains a region.
    const uint32_t before = num_regions(mem);
    while (num_regions(mem) == before) allocate(mem, 0);
  });
  ASSERT_EQ(saved.reserved_regions.size(), 2u);
  EXPECT_EQ(saved.reserved_regions[1], saved.reserved_regions[0] + 1);
  expect_round_trip(saved, small_regions());
}

TEST(AllocatorStateSave, AnAllocatorThatOutgrowsItsRecordMakesTheNextAttemptMeasureAgain) {
  const Saved saved = save_and_commit(StoreOptions{}, nothing, [](PageManager& mem, int attempt) {
    if (attempt > 1) return;
    // The single region grows in place: same region count, a longer stored form.
    const uint32_t before = mem.lock_state()->allocators.serialized_allocator_lengths()[0];
    while (mem.lock_state()->allocators.serialized_allocator_lengths()[0] == before) allocate(mem, 0);
    ASSERT_EQ(num_regions(mem), 1u);
  });
  ASSERT_EQ(saved.reserved_regions, (std::vector<uint32_t>{1, 1}));
  expect_round_trip(saved, StoreOptions{});
}

// A running transaction over an "allocator_state" tree, before any save.
struct Filling : testing::Test {
  WritableTreeHarness harness{ALLOCATOR_STATE_TREE, small_regions()};
  PageManager& mem = harness.mem();
  WritableTree& tree = harness.tree();

  const Bytes zeros_of(uint64_t length) { return Bytes(length, 0); }
};

TEST_F(Filling, RecordsReservedLongerEndExactlyAsLongAsTheirStoredForms) {
  const uint32_t regions = num_regions(mem);
  // Generous records; inserting them may allocate, so the lengths are taken first.
  const std::vector<uint32_t> lengths = mem.lock_state()->allocators.serialized_allocator_lengths();
  const uint64_t map_length = mem.lock_state()->allocators.region_map().to_bytes().size();
  for (uint32_t region = 0; region < regions; ++region) {
    ASSERT_TRUE(tree.insert(key_of(AllocatorStateKey::region_allocator(region)), zeros_of(lengths[region] + 300))
                    .is_ok());
  }
  ASSERT_TRUE(tree.insert(key_of(AllocatorStateKey::region_map()), zeros_of(map_length + 300)).is_ok());
  ASSERT_EQ(num_regions(mem), regions);

  ASSERT_TRUE(expect_ok(try_save_allocator_state(mem, tree, regions)));
  const RegionAllocators now = allocators_of(mem);
  const std::vector<Entry> entries = entries_of(tree);
  ASSERT_EQ(entries.size(), regions + 1u);
  for (uint32_t region = 0; region < regions; ++region)
    EXPECT_EQ(entries[region].value, now.buddy_allocators()[region].to_bytes()) << "region " << region;
  EXPECT_EQ(entries[regions].value, now.region_map().to_bytes());
}

TEST_F(Filling, AChangedRegionCountWritesNothing) {
  const uint32_t regions = expect_ok(reserve_allocator_state(mem, tree, TransactionId(99)));
  const std::vector<Entry> reserved = entries_of(tree);
  while (num_regions(mem) == regions) allocate(mem, 0);
  EXPECT_FALSE(expect_ok(try_save_allocator_state(mem, tree, regions)));
  const std::vector<Entry> after = entries_of(tree);
  ASSERT_EQ(after.size(), reserved.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].value, reserved[i].value) << "entry " << i;
}

TEST_F(Filling, TheRegionsBeforeOneThatOutgrewItsRecordKeepTheirNewBytes) {
  // A partly used trailing region that can grow in place.
  allocate(mem, 0);
  ASSERT_TRUE(mem.lock_state()->header.layout().trailing_region().has_value());
  const uint32_t regions = expect_ok(reserve_allocator_state(mem, tree, TransactionId(99)));
  const uint32_t last = regions - 1;
  const uint32_t before = mem.lock_state()->allocators.serialized_allocator_lengths()[last];
  while (mem.lock_state()->allocators.serialized_allocator_lengths()[last] == before) allocate(mem, 0);
  ASSERT_EQ(num_regions(mem), regions);

  EXPECT_FALSE(expect_ok(try_save_allocator_state(mem, tree, regions)));
  const RegionAllocators now = allocators_of(mem);
  const std::vector<Entry> entries = entries_of(tree);
  for (uint32_t region = 0; region < last; ++region)
    EXPECT_EQ(entries[region].value, now.buddy_allocators()[region].to_bytes()) << "region " << region;
  EXPECT_EQ(entries[last].value, zeros_of(before));
  EXPECT_EQ(entries[regions].value, zeros_of(entries[regions].value.size()));
}

TEST(AllocatorStateLoad, AfterATrimAtCloseFitsTheSmallerLayout) {
  const StoreOptions options = small_regions();
  WritableTreeHarness harness(ALLOCATOR_STATE_TREE, options);
  PageManager& mem = harness.mem();
  scatter(mem, 5, 40);
  // Two whole regions at the end, taken and given back: free, but still in the layout.
  const uint32_t before = num_regions(mem);
  std::vector<PageNumber> taken;
  while (num_regions(mem) < before + 2) taken.push_back(allocate(mem, 3));
  PageTracker quiet;
  for (const PageNumber& page : taken) mem.free(page, quiet);

  const TransactionId id = next_commit(mem);
  ASSERT_TRUE(save_allocator_state(mem, harness.tree(), id, [] { return Result<void, EngineError>(ok()); }).is_ok());
  const uint32_t captured_regions = num_regions(mem);
  const std::optional<TreeRoot> root = expect_ok(harness.tree().resolve_pending_checksums());
  ASSERT_TRUE(mem.commit(root, std::nullopt, id, true, TrimMode::Full).is_ok());
  const uint32_t trimmed_regions = num_regions(mem);
  ASSERT_LT(trimmed_regions, captured_regions);
  const RegionAllocators live = allocators_of(mem);

  std::shared_ptr<PageManager> reopened = reopen(harness, options);
  ASSERT_NE(reopened, nullptr);
  ASSERT_EQ(num_regions(*reopened), trimmed_regions);
  const AllocatorStateLoad load = expect_ok(load_allocator_state(*reopened, state_view(reopened)));
  ASSERT_TRUE(load.installed()) << *load.refusal;
  EXPECT_EQ(allocators_of(*reopened).buddy_allocators().size(), trimmed_regions);
  EXPECT_EQ(hand_out(allocators_of(*reopened), 3), hand_out(live, 3));
  EXPECT_EQ(free_counts(allocators_of(*reopened)), free_counts(live));
}

// --- Refusals. Each case writes a state as a save would, changes one thing about it,
// commits it under the RAW_STATE_TREE order and loads it back.

struct SoundState {
  std::vector<Entry> regions;
  Entry map;
  Entry id;
};

struct DamageCase {
  const char* name;
  std::function<std::vector<Entry>(const SoundState&, PageManager&)> entries;
  // Part of the refusal's text; empty when the state is to be installed.
  std::string refusal;
};

std::vector<Entry> as_saved(const SoundState& s) {
  std::vector<Entry> entries = s.regions;
  entries.push_back(s.map);
  entries.push_back(s.id);
  return entries;
}

std::vector<Entry> with(const SoundState& s, const std::function<void(std::vector<Entry>&)>& change) {
  std::vector<Entry> entries = as_saved(s);
  change(entries);
  return entries;
}

Bytes region_key(uint32_t region) { return key_of(AllocatorStateKey::region_allocator(region)); }

const DamageCase DAMAGE_CASES[] = {
    {"Sound", [](const SoundState& s, PageManager&) { return as_saved(s); }, ""},
    {"ObsoleteEntriesFirstAreIgnored",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) {
         e.insert(e.begin(), Entry{{1, 9, 9, 9, 9}, {0xAB}});
         e.insert(e.begin(), Entry{{0, 0, 0, 0, 0}, {}});
       });
     },
     ""},
    {"IdOfAnotherCommit",
     [](const SoundState& s, PageManager& mem) {
       return with(s, [&](std::vector<Entry>& e) {
         e.back().value = id_bytes(TransactionId(next_commit(mem).raw - 1));
       });
     },
     "another commit"},
    {"IdOfSevenBytes",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e.back().value.pop_back(); });
     },
     "not 8 bytes"},
    {"NoId", [](const SoundState& s, PageManager&) { return with(s, [](std::vector<Entry>& e) { e.pop_back(); }); },
     "no transaction id"},
    {"EntryAfterTheId",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e.push_back(Entry{{5, 1, 0, 0, 0}, Bytes(8, 0)}); });
     },
     "follows the transaction id"},
    {"KeyTagAboveFive",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e.push_back(Entry{{6, 0, 0, 0, 0}, {}}); });
     },
     "not an allocator-state key"},
    {"NoRegionMap",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e.erase(e.end() - 2); });
     },
     "no region map"},
    {"RegionMapTwice",
     [](const SoundState& s, PageManager&) {
       return with(s, [&](std::vector<Entry>& e) { e.insert(e.end() - 1, Entry{{4, 1, 0, 0, 0}, s.map.value}); });
     },
     "stored twice"},
    {"RegionMapTruncated",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e[e.size() - 2].value.resize(100); });
     },
     "region map: DB corrupted"},
    {"RegionMapWithABadTrackerCount",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { store_le<uint32_t>(e[e.size() - 2].value.data(), 1'000'000); });
     },
     "region map: DB corrupted"},
    {"NoRegion",
     [](const SoundState& s, PageManager&) {
       return with(s, [&](std::vector<Entry>& e) { e.erase(e.begin(), e.begin() + s.regions.size()); });
     },
     "no region allocator"},
    {"RegionsNotFromZero",
     [](const SoundState& s, PageManager&) { return with(s, [](std::vector<Entry>& e) { e[0].key = region_key(1); }); },
     "region 1 stands where region 0 belongs"},
    // Under a bytewise order region 256 sorts between regions 0 and 1.
    {"RegionsInBytewiseOrder",
     [](const SoundState& s, PageManager&) {
       return with(s, [&](std::vector<Entry>& e) {
         e.insert(e.begin() + 1, Entry{region_key(256), s.regions[1].value});
       });
     },
     "region 256 stands where region 1 belongs"},
    {"RegionRecordTruncated",
     [](const SoundState& s, PageManager&) { return with(s, [](std::vector<Entry>& e) { e[1].value.resize(7); }); },
     "region 1: DB corrupted"},
    {"RegionRecordWithABadOrderCount",
     [](const SoundState& s, PageManager&) { return with(s, [](std::vector<Entry>& e) { e[1].value[0] = 200; }); },
     "region 1: DB corrupted"},
    {"FewerRegionsThanTheLayout",
     [](const SoundState& s, PageManager&) {
       return with(s, [&](std::vector<Entry>& e) { e.erase(e.begin() + (s.regions.size() - 1)); });
     },
     "regions"},
    {"LastRegionShorterThanTheLayout",
     [](const SoundState& s, PageManager& mem) {
       return with(s, [&](std::vector<Entry>& e) {
         const FileLayout layout = mem.lock_state()->header.layout();
         const uint32_t last = layout.num_regions() - 1;
         const uint32_t pages = layout.region_layout(last).num_pages();
         e[last].value = BuddyAllocator::create(pages - 1, layout.full_region_layout().num_pages()).to_bytes();
       });
     },
     "fewer pages of region"},
    {"RegionBuiltForAnotherRegionSize",
     [](const SoundState& s, PageManager&) {
       return with(s, [](std::vector<Entry>& e) { e[0].value = BuddyAllocator::create(8, 64).to_bytes(); });
     },
     "another region size"},
};

class AllocatorStateRefusal : public testing::TestWithParam<DamageCase> {};

TEST_P(AllocatorStateRefusal, LoadInstallsOnlyAStateThatPassesEveryCheck) {
  const DamageCase& c = GetParam();
  const StoreOptions options = small_regions();
  WritableTreeHarness harness(RAW_STATE_TREE, options);
  PageManager& mem = harness.mem();
  scatter(mem, 3, 30);
  // A trailing region, so that its length can be shortened.
  ASSERT_TRUE(mem.lock_state()->header.layout().trailing_region().has_value());
  ASSERT_GE(num_regions(mem), 3u);

  SoundState sound;
  {
    auto state = mem.lock_state();
    for (uint32_t r = 0; r < state->allocators.buddy_allocators().size(); ++r)
      sound.regions.push_back({region_key(r), state->allocators.buddy_allocators()[r].to_bytes()});
    sound.map = {key_of(AllocatorStateKey::region_map()), state->allocators.region_map().to_bytes()};
  }
  sound.id = {key_of(AllocatorStateKey::state_transaction_id()), id_bytes(next_commit(mem))};
  for (const Entry& entry : c.entries(sound, mem)) ASSERT_TRUE(harness.tree().insert(entry.key, entry.value).is_ok());
  ASSERT_EQ(harness.commit(), std::vector<std::string>());

  std::shared_ptr<PageManager> reopened = reopen(harness, options);
  ASSERT_NE(reopened, nullptr);
  const std::vector<Bytes> before = stored_forms(*reopened);
  const TreeView view = state_view(reopened);
  const bool valid = expect_ok(is_valid_allocator_state(*reopened, view));
  const AllocatorStateLoad load = expect_ok(load_allocator_state(*reopened, view));
  if (c.refusal.empty()) {
    EXPECT_TRUE(valid);
    ASSERT_TRUE(load.installed()) << *load.refusal;
    EXPECT_FALSE(reopened->needs_recovery());
    return;
  }
  EXPECT_FALSE(valid);
  ASSERT_FALSE(load.installed());
  EXPECT_NE(load.refusal->find(c.refusal), std::string::npos) << *load.refusal;
  EXPECT_TRUE(reopened->needs_recovery());
  EXPECT_TRUE(reopened->lock_state()->header.recovery_required);
  EXPECT_EQ(stored_forms(*reopened), before);
}

INSTANTIATE_TEST_SUITE_P(Damage, AllocatorStateRefusal, testing::ValuesIn(DAMAGE_CASES),
                         [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(AllocatorStateLoad, RefusesATableWithoutARoot) {
  WritableTreeHarness harness(ALLOCATOR_STATE_TREE);
  const std::shared_ptr<PageManager>& mem = harness.shared_mem();
  const TreeView view =
      expect_ok(TreeView::open(std::nullopt, CacheHint::KnownClean, TxnGuard::detached(), mem, ALLOCATOR_STATE_TREE));
  EXPECT_FALSE(expect_ok(is_valid_allocator_state(*mem, view)));
  EXPECT_EQ(expect_ok(load_allocator_state(*mem, view)).refusal, "the table is empty");
}

TEST(AllocatorStateLoad, RefusesATableWhosePagesNoLongerMatchTheirChecksum) {
  const Saved saved = save_and_commit(StoreOptions{}, nothing, nothing_between);
  WritableTreeHarness& harness = *saved.harness;
  const TreeRoot root = *harness.tree().tree_root();
  Bytes image = harness.disk().contents();
  // One bit near the start of the root page, inside what its checksum covers. Region 0
  // starts right after the header page and has no header pages of its own.
  const uint64_t page_size = harness.mem().page_size_of();
  ASSERT_EQ(root.root.region, 0u);
  const uint64_t damaged_at = page_size + uint64_t{root.root.page_index} * (page_size << root.root.page_order) + 40;
  Bytes damaged = image;
  damaged[damaged_at] ^= 0x01;
  {
    // A view over the damaged file does not even open: its root fails the check of the
    // read that brings it in.
    std::shared_ptr<PageManager> reopened = open_store(std::make_unique<FakeBackend>(damaged), StoreOptions{});
    ASSERT_NE(reopened, nullptr);
    const Result<TreeView, EngineError> opened = TreeView::open(reopened->data_root(), CacheHint::KnownClean,
                                                               TxnGuard::detached(), reopened, ALLOCATOR_STATE_TREE);
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().display(),
              "DB corrupted: Page " + root.root.debug_string() + " corrupted: checksum mismatch");
  }
  // A view that read its root before the damage: the load's own verification reads the
  // file again and refuses the state.
  auto disk = std::make_unique<FakeBackend>(std::move(image));
  std::unique_ptr<FakeBackend> steer = disk->share();
  std::shared_ptr<PageManager> reopened = open_store(std::move(disk), StoreOptions{});
  ASSERT_NE(reopened, nullptr);
  const TreeView view = state_view(reopened);
  ASSERT_TRUE(steer->write_at(damaged_at, std::span<const uint8_t>(&damaged[damaged_at], 1)).is_ok());
  reopened->storage().drop_read_cache();
  EXPECT_FALSE(expect_ok(is_valid_allocator_state(*reopened, view)));
  EXPECT_EQ(expect_ok(load_allocator_state(*reopened, view)).refusal, "the table does not match its checksum");
  EXPECT_TRUE(reopened->needs_recovery());
}

// --- The save inside the last commit, through the system catalog.

struct CloseCase {
  const char* name;
  // Free pages left in the single region before the save. With a few left, the
  // reservation's inserts grow the region after it was measured and the save retries;
  // with none, the catalog entry grows it before.
  uint32_t free_pages_left;
};

// The save alone, over the system catalog and a commit made by hand at the page level:
// the engine's commit allocates before its own save (spending the few free pages these
// cases leave) and drops any state it did not save itself.
class WriteAllocatorState : public testing::TestWithParam<CloseCase> {};

TEST_P(WriteAllocatorState, SavesALoadableStateAndListsTheFreedSystemPagesOnce) {
  test_support::CatalogHarness harness;
  const std::shared_ptr<PageManager>& mem = harness.mem();
  {
    // A committed system catalog, so that the save's catalog changes give pages up.
    test_support::WriteSides sides = harness.begin_write();
    ASSERT_TRUE(sides.system.get_or_create_system_table(SYSTEM_PAGES_UNREACHABLE, TableKind::Normal).is_ok());
    ASSERT_TRUE(harness.commit(sides).is_ok());
  }
  while (free_counts(allocators_of(*mem))[0] > GetParam().free_pages_left) allocate(*mem, 0);
  ASSERT_EQ(num_regions(*mem), 1u);

  test_support::WriteSides sides = harness.begin_write();
  std::vector<PageNumber> listed;
  for (uint32_t i = 0; i < 450; ++i) listed.emplace_back(3, 1000 + i, 0);
  *expect_ok(sides.system.freed_pages()->lock()) = listed;
  ASSERT_TRUE(write_allocator_state(sides.system, sides.id, sides.system.freed_pages()).is_ok());
  const RegionAllocators captured = allocators_of(*mem);
  const TransactionId id = sides.id;
  ASSERT_TRUE(harness.commit(sides).is_ok());

  std::shared_ptr<PageManager> reopened = open_store(std::make_unique<FakeBackend>(harness.disk().contents()));
  ASSERT_NE(reopened, nullptr);
  const ReadOnlyTableCatalog system =
      expect_ok(TableCatalog::open_read_only(reopened->system_root(), CacheHint::KnownClean, TxnGuard::detached(), reopened));
  const TableRecord record = *expect_ok(system.get_system_table(ALLOCATOR_STATE, TableKind::Normal));
  ASSERT_TRUE(record.root.has_value());
  EXPECT_EQ(record.length, captured.buddy_allocators().size() + 2);
  const TreeView view =
      expect_ok(TreeView::open(record.root, CacheHint::KnownClean, TxnGuard::detached(), reopened, ALLOCATOR_STATE_TREE));
  const AllocatorStateLoad load = expect_ok(load_allocator_state(*reopened, view));
  ASSERT_TRUE(load.installed()) << *load.refusal;
  EXPECT_EQ(hand_out(allocators_of(*reopened), 5), hand_out(captured, 5));

  // Chunks of this commit numbered from 0 without a gap, every freed page in one of them.
  const TableRecord chunks_record = *expect_ok(system.get_system_table(SYSTEM_PAGES_UNREACHABLE, TableKind::Normal));
  const TreeView chunks =
      expect_ok(TreeView::open(chunks_record.root, CacheHint::KnownClean, TxnGuard::detached(), reopened, PAGE_LIST_TREE));
  std::vector<PageNumber> stored;
  uint64_t next_chunk = 0;
  for (const Entry& entry : entries_of(chunks)) {
    const TransactionIdWithPagination key = TransactionIdWithPagination::from_bytes(entry.key);
    EXPECT_EQ(key, (TransactionIdWithPagination{id.raw, next_chunk++}));
    const std::vector<PageNumber> pages = expect_ok(PageList::read(entry.value));
    stored.insert(stored.end(), pages.begin(), pages.end());
  }
  EXPECT_GE(next_chunk, 3u);
  std::unordered_set<PageNumber, PageNumberHash> unique(stored.begin(), stored.end());
  EXPECT_EQ(unique.size(), stored.size());
  for (const PageNumber& page : listed) EXPECT_TRUE(unique.contains(page)) << page.debug_string();
}

INSTANTIATE_TEST_SUITE_P(
    Room, WriteAllocatorState,
    testing::Values(CloseCase{"Plenty", 200}, CloseCase{"Eight", 8}, CloseCase{"Four", 4}, CloseCase{"Two", 2},
                    CloseCase{"One", 1}, CloseCase{"None", 0}),
    [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST(WriteAllocatorState, StagedRootsLeftByTheCommitAreABrokenInvariant) {
  test_support::FakeDiskEngine engine;
  std::unique_ptr<WriteTxn> txn = engine.begin_write();
  {
    auto system = txn->lock_system_tables();
    system->catalog.stage_root(SYSTEM_PAGES_UNREACHABLE.name, std::nullopt, 0);
    EXPECT_EQ(test_support::failure_text([&] {
                (void)write_allocator_state(system->catalog, txn->transaction_id(), system->freed_pages);
              }),
              "assertion failed: self.pending_table_updates.is_empty()");
  }
  txn->abort();
}

}  // namespace
}  // namespace vorn
