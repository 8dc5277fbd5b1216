/*
 * Tests the engine's internal tables at three levels: the byte formats of page lists and savepoint
 * records, the type checks on a table's stored record, and handles working inside write
 * transactions. The transaction tests lock the system tables, open a handle by definition, change
 * its tree and close it, which stages a changed root in the catalog for the commit. What was
 * committed is then read back through a new catalog or a later transaction. Damaged input is
 * expected to come back as an error with an exact text.
 */
#include "engine/system_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/little_endian.h"
#include "engine/multimap_table.h"
#include "engine/tree_store/btree_base/page_list.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/expect_ok.h"

namespace vorn::test_support {
namespace {

// The parameter is a pointer to the definition, so each case works on the engine's own table
// description and not on a copy.
class EachSystemTable : public testing::TestWithParam<const SystemTableDefinition*> {};

// The first transaction creates the table just by opening it and commits; the record is then read
// from the committed state. The second transaction plants a record of the wrong types and expects
// the opening to refuse it.
TEST_P(EachSystemTable, OpensCreatedAndChecksItsStoredTypes) {
  const SystemTableDefinition& table = *GetParam();
  FakeDiskEngine h;
  {
    std::unique_ptr<WriteTxn> txn = h.begin_write();
    {
      auto system = txn->lock_system_tables();
      SystemTableHandle handle = expect_ok(open_system_table(system->catalog, table));
      EXPECT_EQ(handle.name(), table.name);
      handle.close();
      // The record exists now, and a tree left as it was has nothing to stage.
      EXPECT_TRUE(expect_ok(system->catalog.get_table(table.name, TableKind::Normal)).has_value());
      EXPECT_FALSE(system->catalog.pending_table_updates().count(std::string(table.name)));
    }
    // A commit that saves no allocator state drops a stale one.
    txn->set_save_allocator_state(table.name == ALLOCATOR_STATE.name);
    expect_ok(txn->commit());
  }
  {
    // The committed record: the table's types, and whatever root the commit's own page
    // lists gave it.
    const ReadOnlyTableCatalog system = latest_system_catalog(h.mem());
    const std::optional<TableRecord> stored = expect_ok(system.get_system_table(table, TableKind::Normal));
    ASSERT_TRUE(stored.has_value());
    // Root and length are copied from the stored record into the expected one, so the comparison
    // is about the remaining fields, such as the type names and widths.
    EXPECT_EQ(*stored, TableRecord::for_system_table(table, TableKind::Normal, stored->root, stored->length));
  }
  // The same name stored with another table's types.
  const SystemTableDefinition& other = table.name == ALLOCATOR_STATE.name ? NEXT_SAVEPOINT_ID : ALLOCATOR_STATE;
  std::unique_ptr<WriteTxn> txn = h.begin_write();
  {
    auto system = txn->lock_system_tables();
    // Written straight into the catalog's tree, because opening a handle would create the record
    // with the right types. ALLOCATOR_STATE gets the types of NEXT_SAVEPOINT_ID, and the other
    // tables get those of ALLOCATOR_STATE, so no table is tested against its own definition.
    std::optional<ValueGuard> old = expect_ok(insert_table_record(
        system->catalog.tree(), table.name, TableRecord::for_system_table(other, TableKind::Normal, std::nullopt, 0)));
    if (old.has_value()) old->release();
    Result<SystemTableHandle, EngineError> opened = open_system_table(system->catalog, table);
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().display(), "DB corrupted: Internal error. System table is corrupted: " +
                                            std::string(table.name) + " is of type Table<" +
                                            std::string(other.key.text) + ", " + std::string(other.value.text) + ">");
  }
  // Aborted so that the mismatched record is not committed.
  txn->abort();
}

// The table's name becomes the suffix of the test's name; googletest accepts only letters, digits
// and underscores there, and needs the suffixes to be unique.
INSTANTIATE_TEST_SUITE_P(SystemTables, EachSystemTable, testing::ValuesIn(SYSTEM_TABLES),
                         [](const auto& info) { return std::string(info.param->name); });

// The type names still match here, and just one width is altered, so the refusal must come from
// comparing widths. The text pairs the type's name with the stored width: None for the key width
// taken away, Some(8) for the width given to a page list, whose own definition has none.
TEST(SystemTables, StoredWidthsAreChecked) {
  TableRecord record = TableRecord::for_system_table(NEXT_SAVEPOINT_ID, TableKind::Normal, std::nullopt, 0);
  record.fixed_key_width.reset();
  Result<void, TableError> checked = record.check_types(NEXT_SAVEPOINT_ID, TableKind::Normal, "next_savepoint_id");
  ASSERT_TRUE(checked.is_err());
  EXPECT_EQ(checked.error().display(), "Current definition of () does not match stored definition (width=None, alignment=1)");
  record = TableRecord::for_system_table(DATA_PAGES_UNREACHABLE, TableKind::Normal, std::nullopt, 0);
  record.fixed_value_width = 8;
  checked = record.check_types(DATA_PAGES_UNREACHABLE, TableKind::Normal, "data_pages_unreachable");
  ASSERT_TRUE(checked.is_err());
  EXPECT_EQ(checked.error().display(),
            "Current definition of vorn::PageList does not match stored definition (width=Some(8), alignment=1)");
}

TEST(PageLists, RoundTripAndIgnoreTheReservedTail) {
  // A buffer for a full chunk: 3202 bytes are a 2-byte count and 400 words of 8 bytes.
  std::vector<uint8_t> value(PageList::stored_length(PageList::DATA_CHUNK_CAPACITY), 0);
  EXPECT_EQ(value.size(), 3202u);
  const std::vector<PageNumber> pages{PageNumber(0, 5, 0), PageNumber(2, 8, 3), PageNumber(1, 1023, 10)};
  // Three pages go into room for 400. The reader must go by the count, or the zeroed rest would
  // come back as further pages.
  PageList::Filler filler(value);
  for (const PageNumber& page : pages) filler.append(page);
  EXPECT_EQ(expect_ok(PageList::read(value)), pages);
  // Two zero bytes are the shortest valid list: a count of zero and no words.
  const std::vector<uint8_t> empty(2, 0);
  EXPECT_TRUE(expect_ok(PageList::read(empty)).empty());
}

// The label names the case in a failure message; the text is the whole expected error.
struct DamagedList {
  const char* label;
  std::vector<uint8_t> bytes;
  const char* text;
};

// The count is written as given and not derived from the words, so a list can lie about its
// length. Count 3 with two words gives 2 + 8 * 2 = 18 bytes, where three pages would need 26.
std::vector<uint8_t> list_bytes(uint16_t count, std::vector<uint64_t> words) {
  std::vector<uint8_t> out(2 + 8 * words.size());
  store_le<uint16_t>(out.data(), count);
  for (size_t i = 0; i < words.size(); ++i) store_le<uint64_t>(out.data() + 2 + 8 * i, words[i]);
  return out;
}

TEST(PageLists, DamagedListsAreCorrupt) {
  // One byte is too short for the 2-byte count, and the next two lists claim more pages than their
  // bytes hold. The last has the right length but a bad word: 21 shifted by 59 fills the top five
  // bits, where the order is kept, and leaves the rest zero, hence r0.0/21.
  const DamagedList cases[] = {
      {"no count", {7}, "DB corrupted: Page list of 1 bytes holds no count"},
      {"count past the bytes", list_bytes(3, {1, 2}), "DB corrupted: Page list of 18 bytes claims 3 pages"},
      {"huge count", list_bytes(0xFFFF, {}), "DB corrupted: Page list of 2 bytes claims 65535 pages"},
      {"impossible order", list_bytes(1, {uint64_t{21} << 59}),
       "DB corrupted: Page list holds page r0.0/21 of an impossible order"},
  };
  for (const DamagedList& c : cases) {
    Result<std::vector<PageNumber>, EngineError> read = PageList::read(c.bytes);
    ASSERT_TRUE(read.is_err()) << c.label;
    EXPECT_EQ(read.error().display(), c.text) << c.label;
  }
}

TEST(Savepoints, RecordsRoundTrip) {
  PersistentSavepoint with_root;
  with_root.id = SavepointId(9);
  with_root.transaction_id = TransactionId(41);
  with_root.data_root = TreeRoot{PageNumber(1, 2, 0), Checksum{3, 4}, 5};
  // A copy that differs in the root alone, so both settings of the data root flag pass through the
  // same checks.
  PersistentSavepoint without_root = with_root;
  without_root.data_root.reset();
  for (const PersistentSavepoint& savepoint : {with_root, without_root}) {
    const auto bytes = SerializedSavepoint::to_bytes(savepoint);
    // Decoding needs no live tracker; a null one is enough to compare the stored fields.
    const PersistentSavepoint read = expect_ok(SerializedSavepoint::from_bytes(bytes, nullptr));
    EXPECT_EQ(read.version, 3);
    EXPECT_EQ(read.id, savepoint.id);
    EXPECT_EQ(read.transaction_id, savepoint.transaction_id);
    EXPECT_EQ(read.data_root, savepoint.data_root);
  }
}

// Starts from a valid record and spoils one thing at a time. Offset 0 holds the version and offset
// 17 the data root flag. The length must be exactly 50, so one byte less and one byte more are
// both refused, and the empty record shows that the length is tested before the version is read.
TEST(Savepoints, DamagedRecordsAreCorrupt) {
  PersistentSavepoint savepoint;
  const auto good = SerializedSavepoint::to_bytes(savepoint);
  std::vector<uint8_t> version_2(good.begin(), good.end());
  version_2[0] = 2;
  std::vector<uint8_t> flag_2(good.begin(), good.end());
  flag_2[17] = 2;
  const struct {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 1), "DB corrupted: Savepoint record of 49 bytes, expected 50"},
      {[&] { std::vector<uint8_t> b(good.begin(), good.end()); b.push_back(0); return b; }(),
       "DB corrupted: Savepoint record of 51 bytes, expected 50"},
      {{}, "DB corrupted: Savepoint record of 0 bytes, expected 50"},
      {version_2, "DB corrupted: Savepoint record of version 2, expected 3"},
      {flag_2, "DB corrupted: Savepoint record with data root flag 2"},
  };
  for (const auto& c : cases) {
    Result<PersistentSavepoint, EngineError> read = SerializedSavepoint::from_bytes(c.bytes, nullptr);
    ASSERT_TRUE(read.is_err()) << c.text;
    EXPECT_EQ(read.error().display(), c.text);
  }
}

// Inserts or replaces one entry. An old value comes back in a guard, which is released at once
// because no caller looks at it. The handle stays open: the caller must close it to have the new
// root staged.
void put(SystemTableHandle& handle, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  std::optional<ValueGuard> old = expect_ok(handle.tree().insert(key, value));
  if (old.has_value()) old->release();
}

// Little-endian, so 300 (0x012C) becomes 2C 01 followed by six zero bytes. The array is returned
// by value; as a temporary argument it outlives the call that views it as a span.
std::array<uint8_t, 8> id_bytes(uint64_t id) {
  std::array<uint8_t, 8> out{};
  store_le<uint64_t>(out.data(), id);
  return out;
}

// A handle stages its root only when the tree changed: a later handle opened over the
// staged root and left alone keeps that staging, and a tree changed and emptied again
// leaves the record as it was.
TEST(SystemTableHandles, StageOnlyAChangedRoot) {
  FakeDiskEngine h;
  std::optional<TreeRoot> staged;
  {
    std::unique_ptr<WriteTxn> txn = h.begin_write();
    {
      auto system = txn->lock_system_tables();
      TableCatalog& catalog = system->catalog;
      SystemTableHandle next = expect_ok(open_system_table(catalog, NEXT_SAVEPOINT_ID));
      // The key is empty because this table's key type is the unit type, so the table holds a
      // single entry.
      put(next, {}, id_bytes(12));
      staged = next.tree().tree_root();
      ASSERT_TRUE(staged.has_value());
      next.close();
      ASSERT_TRUE(catalog.pending_table_updates().count(std::string(NEXT_SAVEPOINT_ID.name)));
      EXPECT_EQ(catalog.pending_table_updates().at(std::string(NEXT_SAVEPOINT_ID.name)).root, staged);

      // Opened over the staged root, not a committed one. Closing it unchanged must not be
      // mistaken for a return to the committed state, which would drop the staging.
      SystemTableHandle again = expect_ok(open_system_table(catalog, NEXT_SAVEPOINT_ID));
      EXPECT_EQ(again.tree().tree_root(), staged);
      again.close();
      EXPECT_EQ(catalog.pending_table_updates().at(std::string(NEXT_SAVEPOINT_ID.name)).root, staged);

      SystemTableHandle savepoints = expect_ok(open_system_table(catalog, PERSISTENT_SAVEPOINTS));
      // The zeroed value is not decoded in this test; it just has to make the tree grow a root
      // that the removal takes away again.
      put(savepoints, id_bytes(5), std::vector<uint8_t>(SerializedSavepoint::SIZE, 0));
      std::optional<ValueGuard> removed = expect_ok(savepoints.tree().remove(id_bytes(5)));
      ASSERT_TRUE(removed.has_value());
      removed->release();
      savepoints.close();
      EXPECT_FALSE(catalog.pending_table_updates().count(std::string(PERSISTENT_SAVEPOINTS.name)));
    }
    expect_ok(txn->commit());
  }
  const ReadOnlyTableCatalog system = latest_system_catalog(h.mem());
  const std::optional<TableRecord> next = expect_ok(system.get_system_table(NEXT_SAVEPOINT_ID, TableKind::Normal));
  ASSERT_TRUE(next.has_value() && next->root.has_value());
  // Compares the page number and leaves out the checksum: the staged root was taken before the
  // commit, which is when pending checksums are resolved.
  EXPECT_EQ(next->root->root, staged->root);
  EXPECT_EQ(next->length, 1u);
  const std::optional<TableRecord> savepoints =
      expect_ok(system.get_system_table(PERSISTENT_SAVEPOINTS, TableKind::Normal));
  // The record exists because opening created it, although its root was not staged.
  ASSERT_TRUE(savepoints.has_value());
  EXPECT_FALSE(savepoints->root.has_value());
  EXPECT_EQ(savepoints->length, 0u);
}

// The first transaction sees no savepoints and no next id, the second stores records, and the
// third lists and loads what was committed.
TEST(Savepoints, StoredSavepointsAreListedAndLoaded) {
  FakeDiskEngine h;
  {
    std::unique_ptr<WriteTxn> txn = h.begin_write();
    {
      auto system = txn->lock_system_tables();
      EXPECT_TRUE(expect_ok(list_savepoints(system->catalog)).empty());
      EXPECT_FALSE(expect_ok(stored_next_savepoint(system->catalog)).has_value());
    }
    expect_ok(txn->commit());
  }
  {
    std::unique_ptr<WriteTxn> txn = h.begin_write();
    {
      auto system = txn->lock_system_tables();
      SystemTableHandle savepoints = expect_ok(open_system_table(system->catalog, PERSISTENT_SAVEPOINTS));
      // Inserted out of order, so the sorted listing below cannot be mere insertion order.
      // Transaction ids are twice the savepoint id, which makes savepoint 7 carry 14, and it alone
      // has a data root.
      for (uint64_t id : {7u, 3u, 300u}) {
        PersistentSavepoint savepoint;
        savepoint.id = SavepointId(id);
        savepoint.transaction_id = TransactionId(id * 2);
        if (id == 7) savepoint.data_root = TreeRoot{PageNumber(0, 9, 1), Checksum{5, 6}, 70};
        put(savepoints, id_bytes(id), SerializedSavepoint::to_bytes(savepoint));
      }
      // A damaged record beside them.
      put(savepoints, id_bytes(8), std::vector<uint8_t>(51, 3));
      savepoints.close();
      SystemTableHandle next = expect_ok(open_system_table(system->catalog, NEXT_SAVEPOINT_ID));
      put(next, {}, id_bytes(301));
      next.close();
    }
    expect_ok(txn->commit());
  }
  std::unique_ptr<WriteTxn> txn = h.begin_write();
  {
    auto system = txn->lock_system_tables();
    TableCatalog& catalog = system->catalog;
    // The damaged record 8 is listed like the others: listing does not fail on a bad value, while
    // loading that savepoint does.
    EXPECT_EQ(expect_ok(list_savepoints(catalog)),
              (std::vector<SavepointId>{SavepointId(3), SavepointId(7), SavepointId(8), SavepointId(300)}));
    EXPECT_EQ(expect_ok(stored_next_savepoint(catalog)), SavepointId(301));
    const PersistentSavepoint seven = expect_ok(load_savepoint(catalog, SavepointId(7), h.tracker()));
    EXPECT_EQ(seven.transaction_id, TransactionId(14));
    EXPECT_EQ(seven.data_root, (TreeRoot{PageNumber(0, 9, 1), Checksum{5, 6}, 70}));
    EXPECT_EQ(seven.tracker, h.tracker());
    EXPECT_FALSE(expect_ok(load_savepoint(catalog, SavepointId(3), h.tracker())).data_root.has_value());
    Result<PersistentSavepoint, EngineError> damaged = load_savepoint(catalog, SavepointId(8), h.tracker());
    ASSERT_TRUE(damaged.is_err());
    // The 51 bytes are all 3, so even the version byte is right and the length is what gives the
    // record away.
    EXPECT_EQ(damaged.error().display(), "DB corrupted: Savepoint record of 51 bytes, expected 50");
    Result<PersistentSavepoint, EngineError> missing = load_savepoint(catalog, SavepointId(4), h.tracker());
    ASSERT_TRUE(missing.is_err());
    // An id without a record is reported as corruption, not as an empty result.
    EXPECT_EQ(missing.error().kind(), EngineError::Kind::Corrupt);
  }
  txn->abort();
}

}  // namespace
}  // namespace vorn::test_support
