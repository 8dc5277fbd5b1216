/*
 * Exercises the table catalog of a write transaction and its read-only form over a store built by
 * a test harness. A typical test begins a write, which yields a data side and a system side, fills
 * a tree, and stages the tree's root under a name. That staged root reaches the stored record when
 * the catalog is flushed, either directly or through the harness's commit, and a read-only catalog
 * then checks what was committed. Both sides carry a freed-page list and an allocated-page tracker
 * behind locks, and the removal, flush and finish tests watch these change. Sides end in a commit,
 * an abort or an explicit finish.
 */
#include "engine/tree_store/table_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/multimap_table.h"
#include "engine/system_tables.h"
#include "engine/tree_store/btree/tree_instances.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/page_store/checksum.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/catalog_harness.h"
#include "tests/support/expect_ok.h"
#include "tests/support/failure_text.h"

namespace vorn::test_support {
namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Writes the record straight into the catalog tree, past the staged roots. Replacing an existing
// record hands back a guard on the old value, which is released before the helper returns.
void insert_record(TableCatalog& catalog, std::string_view name, const TableRecord& record) {
  std::optional<ValueGuard> old = expect_ok(insert_table_record(catalog.tree(), name, record));
  if (old.has_value()) old->release();
}

// Adds entries [first, first + count) to collection `name` of the data side, creating it
// when absent, and stages its root as a table handle's close would.
TreeRoot fill(WriteSides& sides, std::string_view name, int first, int count) {
  // The lookup answers with a staged root if there is one, so a second fill in the same
  // transaction continues from the first instead of from the committed tree.
  std::optional<TableRecord> record = expect_ok(sides.data.get_table(name, TableKind::Normal));
  if (!record.has_value()) {
    // The record has to exist before a root is staged, since a staged root whose name has no
    // record is not consulted by lookups.
    insert_record(sides.data, name, TableRecord::new_collection());
    record = TableRecord::new_collection();
  }
  // The tree shares the data side's freed list and page tracker, so pages it gives up or allocates
  // show in the same lists the tests inspect.
  WritableTree tree(COLLECTION_TREE, record->root, sides.data.mem(), sides.guard, sides.data.freed_pages(),
                    sides.data.allocated_pages());
  for (int i = first; i < first + count; ++i) {
    // Adding 100000 keeps the number at six digits, so byte order of the keys equals the order of
    // i: 9 gives key100009 and 10 gives key100010, where plain 9 and 10 would sort the other way
    // round.
    const std::vector<uint8_t> key = bytes_of("key" + std::to_string(100000 + i));
    const std::vector<uint8_t> value(100, static_cast<uint8_t>(i));
    std::optional<ValueGuard> old = expect_ok(tree.insert(key, value));
    if (old.has_value()) old->release();
  }
  // The length is read through the root, so the tree must hold at least one entry here: a count of
  // zero is usable only over a collection that already has entries.
  sides.data.stage_root(name, tree.tree_root(), tree.tree_root()->length);
  return *tree.tree_root();
}

// Commits collection `name` holding entries [0, count), in a transaction of its own.
void commit_filled(CatalogHarness& harness, std::string_view name, int count) {
  WriteSides sides = harness.begin_write();
  fill(sides, name, 0, count);
  expect_ok(harness.commit(sides));
}

// The path handed to the visitor ends in the visited page itself, so taking its last element
// yields each page in visiting order. The hint allows for dirty pages because callers also pass
// records of tables not yet committed.
std::vector<PageNumber> pages_of(const TableRecord& record, const std::shared_ptr<PageManager>& mem) {
  std::vector<PageNumber> pages;
  expect_ok(visit_table_pages(record, mem, CacheHint::MayBeDirty,
                         [&pages](const PagePath& path) { pages.push_back(path.back()); }));
  return pages;
}

// Returns a copy, so the lock is given up when the statement ends and a caller can compare lists
// taken before and after an operation.
std::vector<PageNumber> freed(const TableCatalog& catalog) { return *expect_ok(catalog.freed_pages()->lock()); }
size_t tracked(const TableCatalog& catalog) { return expect_ok(catalog.allocated_pages()->lock())->pages().size(); }

// Names are inserted out of order to show that listing sorts them, and one multimap record shows
// that listing filters by kind. The same questions are then put to the committed catalogs.
TEST(TableCatalog, CreatesListsAndOpensTablesOnBothSides) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  fill(sides, "b", 0, 3);
  fill(sides, "a", 0, 1);
  TableRecord multimap = TableRecord::new_collection();
  multimap.kind = TableKind::Multimap;
  insert_record(sides.data, "m", multimap);
  // Creates the record without adding an entry, so after the commit it is still expected to have
  // no root and a length of zero.
  expect_ok(sides.system.get_or_create_system_table(DATA_PAGES_ALLOCATED, TableKind::Normal));

  EXPECT_EQ(expect_ok(sides.data.list_tables(TableKind::Normal)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(expect_ok(sides.data.list_tables(TableKind::Multimap)), (std::vector<std::string>{"m"}));
  EXPECT_EQ(expect_ok(sides.system.list_tables(TableKind::Normal)), (std::vector<std::string>{"data_pages_allocated"}));
  expect_ok(harness.commit(sides));

  const ReadOnlyTableCatalog data = expect_ok(harness.read_data());
  EXPECT_EQ(expect_ok(data.list_tables(TableKind::Normal)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(expect_ok(data.list_tables(TableKind::Multimap)), (std::vector<std::string>{"m"}));
  const std::optional<TableRecord> b = expect_ok(data.get_record("b", TableKind::Normal));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->length, 3u);
  ASSERT_TRUE(b->root.has_value());
  // A tree being written carries a pending checksum in its root; the commit must have replaced it
  // with a computed one.
  EXPECT_NE(b->root->checksum, CHECKSUM_PENDING);
  EXPECT_FALSE(expect_ok(data.get_record("c", TableKind::Normal)).has_value());

  const ReadOnlyTableCatalog system = expect_ok(harness.read_system());
  EXPECT_EQ(expect_ok(system.list_tables(TableKind::Normal)), (std::vector<std::string>{"data_pages_allocated"}));
  const std::optional<TableRecord> allocated = expect_ok(system.get_system_table(DATA_PAGES_ALLOCATED, TableKind::Normal));
  ASSERT_TRUE(allocated.has_value());
  EXPECT_EQ(*allocated, TableRecord::for_system_table(DATA_PAGES_ALLOCATED, TableKind::Normal, std::nullopt, 0));
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
  EXPECT_TRUE(expect_ok(system.check_checksums(table_tree_ops())));
}

// No write has happened in this store, so the read-only catalog has to cope with a data side that
// holds no tables: an empty list and an absent record, neither of them an error.
TEST(TableCatalog, EmptyCatalogListsNothing) {
  CatalogHarness harness;
  const ReadOnlyTableCatalog data = expect_ok(harness.read_data());
  EXPECT_TRUE(expect_ok(data.list_tables(TableKind::Normal)).empty());
  EXPECT_FALSE(expect_ok(data.get_record("a", TableKind::Normal)).has_value());
}

// A stored record that a lookup must refuse, together with the kind it is asked as and the error
// expected.
struct RecordErrorCase {
  const char* label;
  // Changes the stored record of table "t".
  void (*damage)(TableRecord&);
  TableKind asked;
  TableError::Kind kind;
  const char* text;
};

// The first two rows make the stored kind and the asked kind disagree. The last two keep the kind
// and disturb the layout instead, where the message quotes the stored width and alignment: a width
// of 8 with alignment 4 reads width=Some(8), alignment=4.
const RecordErrorCase RECORD_ERRORS[] = {
    {"multimap asked as normal", [](TableRecord& r) { r.kind = TableKind::Multimap; }, TableKind::Normal,
     TableError::Kind::IsMultimap, "t is a multimap table"},
    {"normal asked as multimap", [](TableRecord&) {}, TableKind::Multimap, TableError::Kind::NotMultimap,
     "t is not a multimap table"},
    {"key alignment 2", [](TableRecord& r) { r.key_alignment = 2; }, TableKind::Normal,
     TableError::Kind::LayoutMismatch, "Current definition of &[u8] does not match stored definition (width=None, alignment=2)"},
    {"value alignment 4 with width", [](TableRecord& r) { r.value_alignment = 4; r.fixed_value_width = 8; },
     TableKind::Normal, TableError::Kind::LayoutMismatch,
     "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=4)"},
};

class RecordErrors : public testing::TestWithParam<RecordErrorCase> {};

// Runs each row against the writable catalog, then commits the damaged record and expects the same
// text from the read-only one.
TEST_P(RecordErrors, LookupsOnBothFormsReportThem) {
  const RecordErrorCase& c = GetParam();
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  TableRecord record = TableRecord::new_collection();
  c.damage(record);
  insert_record(sides.data, "t", record);
  Result<std::optional<TableRecord>, TableError> writable = sides.data.get_table("t", c.asked);
  ASSERT_TRUE(writable.is_err());
  EXPECT_EQ(writable.error().kind(), c.kind);
  EXPECT_EQ(writable.error().display(), c.text);
  // A failed removal of the wrong kind changes nothing.
  Result<bool, TableError> removed = sides.data.remove_table("t", c.asked);
  ASSERT_TRUE(removed.is_err());
  EXPECT_EQ(removed.error().display(), c.text);
  // The refusal comes before any page is given up, so the catalog does not count as changed
  // partway and the commit below can go ahead.
  EXPECT_FALSE(sides.data.changed_partway());
  expect_ok(harness.commit(sides));

  const ReadOnlyTableCatalog data = expect_ok(harness.read_data());
  Result<std::optional<TableRecord>, TableError> stored = data.get_record("t", c.asked);
  ASSERT_TRUE(stored.is_err());
  EXPECT_EQ(stored.error().display(), c.text);
}

INSTANTIATE_TEST_SUITE_P(TableCatalog, RecordErrors, testing::ValuesIn(RECORD_ERRORS),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are replaced: "key alignment 2" becomes key_alignment_2.
                           std::string name = info.param.label;
                           std::replace_if(name.begin(), name.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return name;
                         });

// Opening a system table compares the stored type names with those of its definition. The error
// names the types found in the record, not the ones asked for.
TEST(TableCatalog, SystemTableOfOtherTypesIsRefused) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  // Stores, under the name of one system table, a record built from the definition of another, so
  // name and kind match while the key type differs.
  insert_record(sides.system, "data_pages_unreachable",
                TableRecord::for_system_table(ALLOCATOR_STATE, TableKind::Normal, std::nullopt, 0));
  Result<TableRecord, TableError> opened =
      sides.system.get_or_create_system_table(DATA_PAGES_UNREACHABLE, TableKind::Normal);
  ASSERT_TRUE(opened.is_err());
  EXPECT_EQ(opened.error().kind(), TableError::Kind::StoredTypesDiffer);
  EXPECT_EQ(opened.error().display(), "data_pages_unreachable is of type Table<vorn::AllocatorStateKey, &[u8]>");
  EXPECT_FALSE(sides.system.changed_partway());
}

TEST(TableCatalog, StagedRootWinsOverStoredRecord) {
  CatalogHarness harness;
  commit_filled(harness, "t", 5);
  // This reader is opened before the second write begins and is used again after the staging, to
  // show that staged roots do not leak into a committed view.
  const ReadOnlyTableCatalog before = expect_ok(harness.read_data());
  const TableRecord stored = *expect_ok(before.get_record("t", TableKind::Normal));

  WriteSides sides = harness.begin_write();
  fill(sides, "t", 5, 5);
  // Continues from the root staged one line earlier: 5 committed entries, then 5, then 5 more make
  // the length of 15 checked below.
  const TreeRoot second = fill(sides, "t", 10, 5);
  const std::optional<TableRecord> staged = expect_ok(sides.data.get_table("t", TableKind::Normal));
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->root, second);
  EXPECT_EQ(staged->length, 15u);
  // Stagings are kept by name, so the second fill replaced the first one's entry instead of adding
  // another.
  EXPECT_EQ(sides.data.pending_table_updates().size(), 1u);
  EXPECT_TRUE(sides.data.pending_table_updates().at("t").root_uncommitted);
  // Only the root and length change; a reader of the commit still sees the stored record.
  EXPECT_EQ(staged->key_type_name, stored.key_type_name);
  EXPECT_EQ(*expect_ok(before.get_record("t", TableKind::Normal)), stored);
  // A staging for a name without a record is not consulted.
  sides.data.stage_root("ghost", second, 15);
  EXPECT_FALSE(expect_ok(sides.data.get_table("ghost", TableKind::Normal)).has_value());
  harness.abort(sides);
}

// Untouched means the catalog still answers exactly as the commit it was created over:
// a lookup keeps it so, a staged root or a changed tree does not.
TEST(TableCatalog, UntouchedUntilATreeChangeOrAStagedRoot) {
  CatalogHarness harness;
  {
    WriteSides sides = harness.begin_write();
    EXPECT_TRUE(sides.data.untouched());
    fill(sides, "t", 0, 5);
    EXPECT_FALSE(sides.data.untouched());
    expect_ok(harness.commit(sides));
  }
  {
    WriteSides sides = harness.begin_write();
    EXPECT_TRUE(expect_ok(sides.data.get_table("t", TableKind::Normal)).has_value());
    EXPECT_TRUE(sides.data.untouched());
    const TableRecord stored = *expect_ok(sides.data.get_table("t", TableKind::Normal));
    // Stages exactly what is stored already. It still counts as a touch, because the test is
    // whether something was staged and not whether it differs.
    sides.data.stage_root("t", stored.root, stored.length);
    EXPECT_FALSE(sides.data.untouched());
    harness.abort(sides);
  }
  WriteSides sides = harness.begin_write();
  // Changes the catalog tree without staging any root, the other way to stop being untouched.
  insert_record(sides.data, "u", TableRecord::new_collection());
  EXPECT_FALSE(sides.data.untouched());
  harness.abort(sides);
}

// After an abort nothing may remain staged and the page tracker is closed. The next transaction
// must see the 5 committed entries, not 55.
TEST(TableCatalog, AbortDropsStagedRoots) {
  CatalogHarness harness;
  commit_filled(harness, "t", 5);
  {
    WriteSides sides = harness.begin_write();
    fill(sides, "t", 5, 50);
    harness.abort(sides);
    EXPECT_TRUE(sides.data.pending_table_updates().empty());
    EXPECT_EQ(expect_ok(sides.data.allocated_pages()->lock())->state(), PageTracker::State::Closed);
  }
  WriteSides sides = harness.begin_write();
  const std::optional<TableRecord> record = expect_ok(sides.data.get_table("t", TableKind::Normal));
  EXPECT_EQ(record->length, 5u);
  harness.abort(sides);
}

// How flush_pending decides, per staged root, whether the catalog tree is rewritten.
struct FlushCase {
  const char* label;
  // False commits a record that has no root, the state of a table created but never filled.
  bool stored_root;
  // What is staged: the stored root again, nothing, or the stored root with another
  // length.
  enum Staged { Same, Absent, SameOtherLength } staged;
  // Whether the catalog tree's root must differ after the flush, which is how the test detects a
  // write.
  bool written;
};

// The decision rests on the root. A length that differs over an unchanged root causes no write,
// and dropping a root writes only when there was one to drop.
const FlushCase FLUSH_CASES[] = {
    {"same committed root", true, FlushCase::Same, false},
    {"length alone", true, FlushCase::SameOtherLength, false},
    {"root dropped", true, FlushCase::Absent, true},
    {"absent over absent", false, FlushCase::Absent, false},
};

class FlushRule : public testing::TestWithParam<FlushCase> {};

// Commits the starting record, stages according to the row, flushes, and compares the catalog's
// root and the record with what they were before.
TEST_P(FlushRule, WritesOnlyChangedRoots) {
  const FlushCase& c = GetParam();
  CatalogHarness harness;
  {
    WriteSides sides = harness.begin_write();
    if (c.stored_root) {
      fill(sides, "t", 0, 5);
    } else {
      insert_record(sides.data, "t", TableRecord::new_collection());
    }
    expect_ok(harness.commit(sides));
  }
  WriteSides sides = harness.begin_write();
  // Taken before anything is staged. Committed pages are not changed in place, so a rewritten
  // catalog leaf shows as a different root.
  const std::optional<TreeRoot> catalog_root = sides.data.tree().tree_root();
  const TableRecord stored = *expect_ok(sides.data.get_table("t", TableKind::Normal));
  switch (c.staged) {
    case FlushCase::Same: sides.data.stage_root("t", stored.root, stored.length); break;
    // The extra 7 must vanish: no write happens for this row, so the record read after the flush
    // still has its stored length.
    case FlushCase::SameOtherLength: sides.data.stage_root("t", stored.root, stored.length + 7); break;
    case FlushCase::Absent: sides.data.stage_root("t", std::nullopt, 0); break;
  }
  expect_ok(sides.data.flush_pending());
  // Stagings are consumed by the flush whether or not they led to a write, so the lookup below
  // answers from the stored record alone.
  EXPECT_TRUE(sides.data.pending_table_updates().empty());
  EXPECT_EQ(sides.data.tree().tree_root() != catalog_root, c.written);
  const TableRecord after = *expect_ok(sides.data.get_table("t", TableKind::Normal));
  if (c.written) {
    EXPECT_FALSE(after.root.has_value());
    EXPECT_EQ(after.length, 0u);
  } else {
    EXPECT_EQ(after, stored);
  }
  expect_ok(harness.commit(sides));
  EXPECT_TRUE(expect_ok(expect_ok(harness.read_data()).check_checksums(table_tree_ops())));
}

INSTANTIATE_TEST_SUITE_P(TableCatalog, FlushRule, testing::ValuesIn(FLUSH_CASES), [](const auto& info) {
  std::string name = info.param.label;
  // The labels hold letters and spaces only, so replacing the spaces is enough to make valid test
  // names.
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
});

// Drives the catalog's final flush by hand to see what it returns: the finished root and the set
// of pages the side allocated.
TEST(TableCatalog, FlushComputesChecksumsOfChangedTables) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  fill(sides, "t", 0, 300);
  // Finalizing takes the page set out of the tracker and closes it. That is why the side can be
  // finished at the end without tripping over tracked pages.
  const FinishedCatalog finished = expect_ok(sides.data.flush_and_finalize());
  ASSERT_TRUE(finished.root.has_value());
  EXPECT_NE(finished.root->checksum, CHECKSUM_PENDING);
  EXPECT_FALSE(finished.allocated_pages.empty());
  EXPECT_EQ(expect_ok(sides.data.allocated_pages()->lock())->state(), PageTracker::State::Closed);
  const TableRecord record = *expect_ok(sides.data.get_table("t", TableKind::Normal));
  EXPECT_NE(record.root->checksum, CHECKSUM_PENDING);
  // Every page of the table and the catalog is among the pages the side allocated.
  for (const PageNumber& page : pages_of(record, harness.mem())) EXPECT_TRUE(finished.allocated_pages.count(page));
  // The catalog is already finalized, so its root goes straight to the page manager instead of
  // through the harness's commit, and both sides are then finished explicitly.
  expect_ok(harness.mem()->commit(finished.root, std::nullopt, sides.id, false, TrimMode::Off));
  EXPECT_TRUE(expect_ok(expect_ok(harness.read_data()).check_checksums(table_tree_ops())));
  sides.data.finish();
  sides.system.finish();
}

// Adds entries [first, first + count) to `record`'s tree and stages its root, without a
// lookup of its own.
void fill_over(WriteSides& sides, std::string_view name, const TableRecord& record, int first, int count) {
  // Starting from the record passed in leaves it to the caller whether the catalog has looked the
  // table up before, which is the difference the flush tests below depend on.
  WritableTree tree(COLLECTION_TREE, record.root, sides.data.mem(), sides.guard, sides.data.freed_pages(),
                    sides.data.allocated_pages());
  for (int i = first; i < first + count; ++i) {
    const std::vector<uint8_t> key = bytes_of("key" + std::to_string(100000 + i));
    std::optional<ValueGuard> old = expect_ok(tree.insert(key, std::vector<uint8_t>(40, static_cast<uint8_t>(i))));
    if (old.has_value()) old->release();
  }
  // As in fill, the root is dereferenced for its length, so the tree must not be empty at this
  // point.
  sides.data.stage_root(name, tree.tree_root(), tree.tree_root()->length);
}

// Reads the raw bytes under the name from the catalog tree, so a staged root is not mixed in. A
// missing name records a test failure and yields an empty vector, because a function returning a
// value cannot use the fatal assertions.
std::vector<uint8_t> stored_record(TableCatalog& catalog, std::string_view name) {
  const std::optional<ValueGuard> stored = expect_ok(catalog.tree().get(bytes_of(std::string(name))));
  EXPECT_TRUE(stored.has_value());
  return stored.has_value() ? std::vector<uint8_t>(stored->bytes().begin(), stored->bytes().end())
                            : std::vector<uint8_t>();
}

// A flush of a changed root over the record a lookup of the transaction read writes
// what a flush that reads the record again writes, with checksums that verify.
TEST(TableCatalog, FlushOverARecordReadEarlierWritesWhatAReadAgainWould) {
  std::vector<std::vector<uint8_t>> written;
  // The first round flushes without a lookup and the second after one. Both start from a fresh
  // store and make the same changes, so the record bytes can be compared whole, root and checksum
  // included.
  for (const bool looked_up : {false, true}) {
    SCOPED_TRACE(looked_up);
    CatalogHarness harness;
    {
      WriteSides sides = harness.begin_write();
      fill(sides, "t", 0, 50);
      expect_ok(harness.commit(sides));
    }
    WriteSides sides = harness.begin_write();
    // Read through a committed reader, so that in the first round the writing side's own catalog
    // has not looked the table up.
    const TableRecord stored = *expect_ok(harness.read_data()).get_record("t", TableKind::Normal).value();
    if (looked_up) {
      EXPECT_EQ(*expect_ok(sides.data.get_table("t", TableKind::Normal)), stored);
    }
    // Keys 50 to 249 follow the committed 0 to 49, which gives the length of 250 checked after the
    // commit.
    fill_over(sides, "t", stored, 50, 200);
    expect_ok(sides.data.flush_pending());
    // Taken after the flush and before the commit, so it shows what the flush itself wrote into
    // the catalog tree.
    written.push_back(stored_record(sides.data, "t"));
    expect_ok(harness.commit(sides));
    const TableRecord after = *expect_ok(harness.read_data()).get_record("t", TableKind::Normal).value();
    EXPECT_EQ(after.length, 250u);
    EXPECT_NE(after.root->checksum, CHECKSUM_PENDING);
    EXPECT_TRUE(expect_ok(expect_ok(harness.read_data()).check_checksums(table_tree_ops())));
  }
  EXPECT_EQ(written[0], written[1]);
}

// More tables looked up than the catalog keeps records of: every flush still writes its
// table's root and length over that table's own record.
TEST(TableCatalog, FlushesOfManyTablesLookedUpInOneTransactionWriteEachOwnRecord) {
  CatalogHarness harness;
  constexpr int TABLES = 40;
  // Adding 100 keeps the names at three digits, table100 to table139.
  auto name_of = [](int i) { return "table" + std::to_string(100 + i); };
  {
    WriteSides sides = harness.begin_write();
    // Lengths cycle through 1, 2 and 3, so neighbouring tables hold different records and mixing
    // them up would show in the final lengths.
    for (int i = 0; i < TABLES; ++i) fill(sides, name_of(i), 0, 1 + i % 3);
    expect_ok(harness.commit(sides));
  }
  WriteSides sides = harness.begin_write();
  std::vector<TableRecord> looked_up;
  // The lookups are finished before the first root is staged, so the early tables' records are the
  // ones most likely to have been displaced by later ones.
  for (int i = 0; i < TABLES; ++i) looked_up.push_back(*expect_ok(sides.data.get_table(name_of(i), TableKind::Normal)));
  // New keys start at 10, beyond the at most three keys already present, so nothing is overwritten
  // and the lengths simply add up.
  for (int i = 0; i < TABLES; ++i) fill_over(sides, name_of(i), looked_up[i], 10, 1 + i);
  expect_ok(harness.commit(sides));
  const ReadOnlyTableCatalog data = expect_ok(harness.read_data());
  for (int i = 0; i < TABLES; ++i) {
    SCOPED_TRACE(name_of(i));
    const TableRecord after = expect_ok(data.get_record(name_of(i), TableKind::Normal)).value();
    // Initial entries plus added ones: for i = 5 that is 1 + 2 from the first transaction and 1 +
    // 5 from the second, 9 in total.
    EXPECT_EQ(after.length, uint64_t(1 + i % 3 + 1 + i));
    EXPECT_EQ(after.key_type_name, looked_up[i].key_type_name);
  }
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

// A record rewritten through the writable tree after a lookup read it is read again by
// the flush: the rewrite's types stay, the staged root goes over them.
TEST(TableCatalog, ARecordRewrittenAfterItsLookupIsReadAgainByTheFlush) {
  CatalogHarness harness;
  commit_filled(harness, "t", 5);
  WriteSides sides = harness.begin_write();
  const TableRecord looked_up = *expect_ok(sides.data.get_table("t", TableKind::Normal));
  TableRecord rewritten = looked_up;
  // The changed type name serves as a marker. If the flush worked from the record seen by the
  // lookup, the old name would come back.
  rewritten.value_type_name = PAGE_LIST_TYPE.name();
  // The helper asks the catalog for its tree after the lookup. The next test differs in exactly
  // this point.
  insert_record(sides.data, "t", rewritten);
  // Works from the root of the earlier lookup, which the rewrite left as it was: 5 entries plus 5
  // give the length of 10.
  fill_over(sides, "t", looked_up, 5, 5);
  expect_ok(sides.data.flush_pending());
  // Decoded from the raw bytes, so the check sees what the flush stored and not an answer put
  // together by a lookup.
  const TableRecord flushed = TableRecord::from_bytes(stored_record(sides.data, "t"));
  EXPECT_EQ(flushed.value_type_name, PAGE_LIST_TYPE.name());
  EXPECT_EQ(flushed.length, 10u);
  EXPECT_NE(flushed.root->checksum, CHECKSUM_PENDING);
  harness.abort(sides);
}

// The writable tree kept from before a lookup can still rewrite the record behind the
// catalog's back; the flush over what the lookup read refuses to leave that standing.
TEST(TableCatalog, FlushOverARecordChangedBehindTheCatalogIsAnInternalFailure) {
  CatalogHarness harness;
  commit_filled(harness, "t", 5);
  WriteSides sides = harness.begin_write();
  // The order matters: the reference is obtained before the lookup and used after it, so the
  // catalog is not asked for its tree in between and has no occasion to forget the record it read.
  WritableTree& held = sides.data.tree();
  const TableRecord looked_up = *expect_ok(sides.data.get_table("t", TableKind::Normal));
  TableRecord rewritten = looked_up;
  rewritten.key_type_name = PAGE_LIST_TYPE.name();
  // Goes through the held reference and not through insert_record, which would ask the catalog for
  // the tree again.
  std::optional<ValueGuard> old = expect_ok(insert_table_record(held, "t", rewritten));
  if (old.has_value()) old->release();
  fill_over(sides, "t", looked_up, 5, 5);
  // The mismatch is raised as an internal failure and not returned as an error, so the text is
  // caught around the call.
  EXPECT_EQ(failure_text([&] { (void)sides.data.flush_pending(); }),
            "a table record changed while its root was staged");
  harness.abort(sides);
}

TEST(TableCatalog, InactiveTrackerFinishesWithNoPages) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  // Creating a record gives the system side's catalog tree a root, yet its tracker does not record
  // pages, so the finished set is empty despite the change.
  expect_ok(sides.system.get_or_create_system_table(NEXT_SAVEPOINT_ID, TableKind::Normal));
  const FinishedCatalog finished = expect_ok(sides.system.flush_and_finalize());
  EXPECT_TRUE(finished.root.has_value());
  EXPECT_TRUE(finished.allocated_pages.empty());
  harness.abort(sides);
}

// Removal treats two kinds of page differently: those allocated by this transaction return to the
// store at once, while committed ones are put on the freed list because the last commit still
// refers to them.
TEST(TableCatalog, RemovingTablesFreesTheirPages) {
  CatalogHarness harness;
  commit_filled(harness, "old", 200);
  WriteSides sides = harness.begin_write();
  // Removing a name without a record is answered with false and is not an error.
  EXPECT_FALSE(expect_ok(sides.data.remove_table("absent", TableKind::Normal)));

  // A table of this transaction: its pages go back at once.
  fill(sides, "new", 0, 200);
  // Counted after the fill, so the drop after the removal can be measured against the number of
  // pages the table had.
  const size_t tracked_before = tracked(sides.data);
  const TableRecord fresh = *expect_ok(sides.data.get_table("new", TableKind::Normal));
  const std::vector<PageNumber> fresh_pages = pages_of(fresh, harness.mem());
  // Makes sure the table spans several pages; with a single leaf the removal would not have to
  // walk a tree.
  EXPECT_GT(fresh_pages.size(), 1u);
  // The catalog's committed leaf was given up when "new" was created.
  const std::vector<PageNumber> freed_by_catalog = freed(sides.data);
  EXPECT_TRUE(expect_ok(sides.data.remove_table("new", TableKind::Normal)));
  EXPECT_EQ(freed(sides.data), freed_by_catalog);
  for (const PageNumber& page : fresh_pages) EXPECT_FALSE(harness.mem()->uncommitted(page));
  // The table's pages must have left the tracker. The allowance of 2 leaves room for pages the
  // catalog tree allocates while its own entry is taken out.
  EXPECT_LE(tracked(sides.data), tracked_before - fresh_pages.size() + 2);
  // The root staged by the fill has to go with the table, or a later flush would meet a name
  // without a record.
  EXPECT_FALSE(sides.data.pending_table_updates().count("new"));

  // A committed table untouched here: every page waits on the freed list.
  const TableRecord old = *expect_ok(sides.data.get_table("old", TableKind::Normal));
  const std::vector<PageNumber> old_pages = pages_of(old, harness.mem());
  const size_t freed_before = freed(sides.data).size();
  EXPECT_TRUE(expect_ok(sides.data.remove_table("old", TableKind::Normal)));
  std::vector<PageNumber> listed = freed(sides.data);
  // Cuts off what was on the list before this removal, leaving the newly added pages to compare.
  listed.erase(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(freed_before));
  // The catalog tree's own committed leaf may follow the table's pages.
  ASSERT_GE(listed.size(), old_pages.size());
  // Compared from the front and in order: the removal lists the pages in the same order in which
  // visiting the table reaches them.
  EXPECT_TRUE(std::equal(old_pages.begin(), old_pages.end(), listed.begin()));
  EXPECT_TRUE(expect_ok(sides.data.list_tables(TableKind::Normal)).empty());
  EXPECT_FALSE(sides.data.changed_partway());
  expect_ok(harness.commit(sides));
  EXPECT_TRUE(expect_ok(expect_ok(harness.read_data()).list_tables(TableKind::Normal)).empty());
}

// Fails the n-th backend read of a removal, for every n until one succeeds: a failure
// while looking the table up or reading its pages changes nothing; one after the pages
// were freed says so.
TEST(TableCatalog, RemovalThatFailsPartwaySaysSo) {
  bool saw_clean = false;
  bool saw_partway = false;
  for (uint64_t n = 1; n < 200; ++n) {
    // A new store for each round, so a removal that stopped halfway cannot influence the next
    // value of n.
    CatalogHarness harness(4096, 0);
    {
      WriteSides sides = harness.begin_write();
      fill(sides, "old", 0, 100);
      expect_ok(harness.commit(sides));
    }
    WriteSides sides = harness.begin_write();
    // Kept to show that a failure before the first change leaves the catalog tree with the same
    // root.
    const std::optional<TreeRoot> catalog_root = sides.data.tree().tree_root();
    harness.disk().fail_nth(FakeOp::Read, n, IoError::of_kind(IoErrorKind::Other));
    Result<bool, TableError> removed = sides.data.remove_table("old", TableKind::Normal);
    // Cleared before the checks and the abort, so the injected fault can hit the removal and
    // nothing after it.
    harness.disk().clear_faults();
    // Success means the removal needed fewer than n reads, so each read position has been tried
    // and the loop can stop.
    if (removed.is_ok()) {
      EXPECT_TRUE(removed.value());
      break;
    }
    EXPECT_EQ(removed.error().kind(), TableError::Kind::Engine) << n;
    if (sides.data.changed_partway()) {
      saw_partway = true;
      // Pages already on the freed list are the visible trace of a removal that got past its
      // reading stage.
      EXPECT_FALSE(freed(sides.data).empty()) << n;
    } else {
      saw_clean = true;
      EXPECT_TRUE(freed(sides.data).empty()) << n;
      EXPECT_EQ(sides.data.tree().tree_root(), catalog_root) << n;
    }
    harness.abort(sides);
  }
  // Guards the loop itself: without both outcomes having occurred, one of its branches would have
  // checked nothing.
  EXPECT_TRUE(saw_clean);
  EXPECT_TRUE(saw_partway);
}

// Reads a stored page-list table back as pairs of key and pages, in key order. A table without a
// record gives an empty result.
std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> stored_chunks(
    const ReadOnlyTableCatalog& system, const SystemTableDefinition& table) {
  std::vector<std::pair<TransactionIdWithPagination, std::vector<PageNumber>>> chunks;
  const std::optional<TableRecord> record = expect_ok(system.get_system_table(table, TableKind::Normal));
  if (!record.has_value()) return chunks;
  const TreeView view = expect_ok(TreeView::open(record->root, CacheHint::MayBeDirty, nullptr, system.mem(), table.shape));
  TreeRange range = expect_ok(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (true) {
    const std::optional<RangeEntry> entry = expect_ok(range.next());
    if (!entry.has_value()) return chunks;
    // Values take the room of a full chunk even when they hold fewer pages, as the last chunk of
    // 50 in the next test does.
    EXPECT_EQ(entry->value_bytes().size(), PageList::stored_length(PageList::SYSTEM_CHUNK_CAPACITY));
    chunks.emplace_back(TransactionIdWithPagination::from_bytes(entry->key_bytes()),
                        expect_ok(PageList::read(entry->value_bytes())));
  }
}

// Chunks are cut from the end of the list, 200 pages at a time: 450 pages give 250 to 449, then 50
// to 249, then the remaining 0 to 49.
TEST(TableCatalog, StoresFreedSystemPagesInChunks) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  std::vector<PageNumber> pages;
  // The page numbers count upward, so each chunk can be recognised as a slice of this vector.
  for (uint32_t i = 0; i < 450; ++i) pages.emplace_back(3, 1000 + i, 0);
  *expect_ok(sides.system.freed_pages()->lock()) = pages;
  uint64_t counter = 5;
  expect_ok(sides.system.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, sides.system.freed_pages(), sides.id, counter,
                                             nullptr));
  // One counter value goes into each chunk's key: 5, 6 and 7 are used and 8 is left for whoever
  // stores next.
  EXPECT_EQ(counter, 8u);
  // The stored pages are taken off the list, so they cannot be stored a second time.
  EXPECT_TRUE(freed(sides.system).empty());
  expect_ok(harness.commit(sides));

  const ReadOnlyTableCatalog system = expect_ok(harness.read_system());
  const auto chunks = stored_chunks(system, SYSTEM_PAGES_UNREACHABLE);
  ASSERT_EQ(chunks.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].first, (TransactionIdWithPagination{sides.id.raw, 5 + i}));
  EXPECT_EQ(chunks[0].second, std::vector<PageNumber>(pages.begin() + 250, pages.end()));
  EXPECT_EQ(chunks[1].second, std::vector<PageNumber>(pages.begin() + 50, pages.begin() + 250));
  EXPECT_EQ(chunks[2].second, std::vector<PageNumber>(pages.begin(), pages.begin() + 50));
  const TableRecord record = *expect_ok(system.get_system_table(SYSTEM_PAGES_UNREACHABLE, TableKind::Normal));
  EXPECT_EQ(record.length, 3u);
  EXPECT_TRUE(expect_ok(system.check_checksums(table_tree_ops())));
}

// With nothing to store, no chunk is written and the counter stays put, but the system table's
// record is still created, without a root.
TEST(TableCatalog, StoringAnEmptyListWritesTheRecordOnly) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  uint64_t counter = 0;
  expect_ok(sides.system.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, sides.system.freed_pages(), sides.id, counter,
                                             nullptr));
  EXPECT_EQ(counter, 0u);
  EXPECT_EQ(expect_ok(sides.system.get_or_create_system_table(SYSTEM_PAGES_UNREACHABLE, TableKind::Normal)),
            TableRecord::for_system_table(SYSTEM_PAGES_UNREACHABLE, TableKind::Normal, std::nullopt, 0));
  harness.abort(sides);
}

TEST(TableCatalog, StoringFreedPagesWithStagedRootsIsRefused) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  // Even a staging with no root counts. Storing freed pages requires that the stagings have been
  // flushed first.
  sides.system.stage_root("x", std::nullopt, 0);
  uint64_t counter = 0;
  EXPECT_EQ(failure_text([&] {
              (void)sides.system.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, sides.system.freed_pages(),
                                                          sides.id, counter, nullptr);
            }),
            "assertion failed: self.pending_table_updates.is_empty()");
  harness.abort(sides);
}

// Finishing a side requires an empty page tracker. Here the fill's pages were neither committed
// nor rolled back, so they are still listed.
TEST(TableCatalog, FinishRefusesTrackedPagesLeftBehind) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  fill(sides, "t", 0, 3);
  EXPECT_EQ(failure_text([&] { sides.data.finish(); }),
            "assertion failed: self.allocated_pages.lock().unwrap().is_empty()");
  // The side never reached a commit or an abort, so its pages are given back through the page
  // manager directly.
  harness.mem()->discard_uncommitted_pages();
}

TEST(TableCatalog, ClearingTwiceMeetsAClosedTracker) {
  CatalogHarness harness;
  WriteSides sides = harness.begin_write();
  // The first clearing closes the tracker, so it can be done once per side; the second one fails
  // while it holds the tracker's lock.
  sides.data.clear_pending();
  EXPECT_EQ(failure_text([&] { sides.data.clear_pending(); }), "Page tracker is closed");
  // The failure left the tracker's lock poisoned, which the drop passes over.
  EXPECT_TRUE(sides.data.allocated_pages()->is_poisoned());
  sides.system.finish();
}

}  // namespace
}  // namespace vorn::test_support
