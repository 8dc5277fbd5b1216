/*
 * Builds multimap tables by hand and checks the walk over their pages and the check of their
 * checksums, alone and through a whole catalog. A DataSide locks the catalog of a write
 * transaction, add_multimap fills an outer tree and its nested trees and stages the root, and
 * after the commit latest_data_catalog reads the result back. The pages a walk reports are
 * compared with the store's accounting or with an earlier walk. Other tests damage a page on the
 * disk or a nested reference. A walk that meets damage returns an error, while a check returns an
 * ok result holding false.
 */
#include "engine/multimap_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/base/required.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/key_orders.h"
#include "engine/tree_store/btree_base/subtree_value.h"
#include "engine/tree_store/typed_tree_changes.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/page_accounting.h"

namespace vorn::test_support {
namespace {

// An engine write transaction with its data catalog locked, for changes made straight to
// the catalog and its trees. The lock goes before the commit, which takes it again.
class DataSide {
 public:
  explicit DataSide(FakeDiskEngine& engine) : txn_(engine.begin_write()), tables_(txn_->lock_tables()) {}

  // Reads through the lock held in tables_, which commit() empties: the catalog must not be asked
  // for after the commit, nor a reference to it kept.
  TableCatalog& data() { return (*tables_)->catalog; }
  const std::shared_ptr<TxnGuard>& guard() const { return txn_->guard(); }
  void commit() {
    tables_.reset();
    expect_ok(txn_->commit());
  }

 private:
  // Declared before tables_, because members are built in this order and the lock is taken from
  // the transaction. They are destroyed in reverse, so a DataSide that never commits also drops
  // the lock first.
  std::unique_ptr<WriteTxn> txn_;
  std::optional<Poisonable<TxnTables>::Guard> tables_;
};

std::vector<uint8_t> text_bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Inserts where the caller has no use for a replaced value: a key already present hands back a
// guard on its old value, which is released here, and a new key hands back nothing.
void insert_released(WritableTree& tree, std::span<const uint8_t> key, std::span<const uint8_t> value) {
  std::optional<ValueGuard> old = expect_ok(tree.insert(key, value));
  if (old.has_value()) old->release();
}

// Creates multimap table `name` in the data side (no fixed widths) and stages its root:
// `keys` entries, every third holding its values inline (tag 1), the others a nested tree
// of `nested` values. Its checksums are finished when the catalog flushes.
void add_multimap(DataSide& sides, std::string_view name, int keys, int nested) {
  TableRecord record = TableRecord::new_collection();
  record.kind = TableKind::Multimap;
  // The record goes in without a root. The tree is built afterwards, and stage_root at the end
  // ties its root to the same name.
  std::optional<ValueGuard> old = expect_ok(insert_table_record(sides.data().tree(), name, record));
  if (old.has_value()) old->release();
  const TreeShape outer_shape{compare_bytes, std::nullopt, std::nullopt};
  // A nested tree keeps the multimap's values as its keys, with nothing beside them, hence the
  // fixed value width of 0. The outer tree's values vary in length, since they are inline values
  // or encoded roots.
  const TreeShape nested_shape{compare_bytes, std::nullopt, 0};
  // Starts with no root. This tree and the nested ones share the catalog's lists of freed and
  // allocated pages, so that the pages they take are booked in the same transaction as the
  // catalog's own.
  WritableTree outer(outer_shape, std::nullopt, sides.data().mem(), sides.guard(), sides.data().freed_pages(),
                     sides.data().allocated_pages());
  for (int k = 0; k < keys; ++k) {
    const std::vector<uint8_t> key = text_bytes("key" + std::to_string(1000 + k));
    // Of 40 keys, k = 0, 3, ... 39 are inline, which makes 14, and the other 26 get a nested tree.
    if (k % 3 == 0) {
      const std::vector<uint8_t> inline_values{MULTIMAP_INLINE_TAG, 'v', 'a', 'l'};
      insert_released(outer, key, inline_values);
      continue;
    }
    WritableTree values(nested_shape, std::nullopt, sides.data().mem(), sides.guard(), sides.data().freed_pages(),
                        sides.data().allocated_pages());
    // Each value is 72 or 73 bytes long for the key counts used here, so 120 of them come to over
    // 8,600 bytes and need pages below the nested root. Counting from 10000 keeps the digits at
    // one width, so byte order is also the order of v.
    for (int v = 0; v < nested; ++v) {
      insert_released(values, text_bytes("value" + std::to_string(k) + "-" + std::string(60, 'x') +
                                         std::to_string(10000 + v)),
                      {});
    }
    // A tree without entries has no root to encode, so `nested` may be 0 only where every key is
    // inline, as with keys = 1, where k = 0 is the only key.
    insert_released(outer, key, encode_subtree_value(*values.tree_root()));
  }
  sides.data().stage_root(name, outer.tree_root(), outer.tree_root().has_value() ? outer.tree_root()->length : 0);
}

// Lists the pages of one table in the order the walk reports them. A path ends in the page being
// visited, so its last element is enough. Tests compare these lists element by element, so the
// order counts as well as the content.
std::vector<PageNumber> visit(const TableRecord& record, const std::shared_ptr<PageManager>& mem) {
  std::vector<PageNumber> pages;
  expect_ok(visit_table_pages(record, mem, CacheHint::MayBeDirty,
                         [&pages](const PagePath& path) { pages.push_back(path.back()); }));
  return pages;
}

// Walks only the tree that holds the table records; the pages of the tables themselves are not
// among these.
std::vector<PageNumber> catalog_pages(const ReadOnlyTableCatalog& catalog) {
  std::vector<PageNumber> pages;
  expect_ok(walk_all_pages(catalog.tree(), [&pages](const PagePath& path) { pages.push_back(path.back()); }));
  return pages;
}

void insert_record(TableCatalog& catalog, std::string_view name, const TableRecord& record) {
  std::optional<ValueGuard> old = expect_ok(insert_table_record(catalog.tree(), name, record));
  if (old.has_value()) old->release();
}

// Looks the table up by name and kind, and requires it to be there, so a missing table fails here
// and not later on an empty record.
TableRecord multimap_record(const ReadOnlyTableCatalog& catalog, std::string_view name) {
  return required(expect_ok(catalog.get_record(name, TableKind::Multimap)));
}

// Multimap table "m" of 40 keys with nested trees of 120 values, committed.
struct CommittedMultimap {
  CommittedMultimap() {
    DataSide sides(harness);
    add_multimap(sides, "m", 40, 120);
    sides.commit();
  }
  // Read back from the committed catalog on each call: a root taken while the table was being
  // built would not yet have its finished checksums.
  TableRecord record() const { return multimap_record(latest_data_catalog(harness.mem()), "m"); }

  FakeDiskEngine harness;
};

TEST(MultimapTable, WalkCoversItsTreeAndEveryNestedTreeOnce) {
  CommittedMultimap table;
  FakeDiskEngine& harness = table.harness;
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  const TableRecord record = table.record();
  const std::vector<PageNumber> visited = visit(record, harness.mem());
  // The table's pages and the catalog's, each once, all of them in use; and the store's
  // accounting finds no page leaked or in two places, nested trees included.
  std::set<uint64_t> seen;
  // insert().second is false for a page already in the set, so a page visited twice fails here.
  // The next loop goes on with the same set, which also catches a page shared by the table and the
  // catalog.
  for (const PageNumber& page : visited) EXPECT_TRUE(seen.insert(page.to_packed()).second);
  for (const PageNumber& page : catalog_pages(data)) EXPECT_TRUE(seen.insert(page.to_packed()).second);
  const PageAccount account = account_pages(harness.mem());
  EXPECT_TRUE(account.problems.empty()) << account.problems.size() << " problems, the first: "
                                        << (account.problems.empty() ? "" : account.problems.front());
  std::set<uint64_t> reachable;
  for (const PageNumber& page : account.reachable) reachable.insert(page.to_packed());
  // Checked in one direction only: what the walks saw must be reachable, while the accounting may
  // know of further pages that belong to neither walk.
  for (const uint64_t page : seen) EXPECT_TRUE(reachable.count(page));
  // The 26 nested roots and the few pages of a 40-entry outer tree do not reach this number; it
  // takes pages below the nested roots as well.
  EXPECT_GT(visited.size(), 40u);
  EXPECT_TRUE(expect_ok(check_multimap_table(record.root, record.fixed_key_width, record.fixed_value_width,
                                             harness.mem(), CacheHint::MayBeDirty)));
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

// Read back from storage, every page of the table and of its nested trees is checked
// against the checksum its reference holds, with the widths of its own tree: the walk
// and the check come out as they did from the cache.
TEST(MultimapTable, WalkFromStorageChecksEveryPageAndFindsItSound) {
  CommittedMultimap table;
  FakeDiskEngine& harness = table.harness;
  const TableRecord record = table.record();
  const std::vector<PageNumber> cached = visit(record, harness.mem());

  harness.mem()->storage().drop_read_cache();
  EXPECT_EQ(visit(record, harness.mem()), cached);
  // Dropped a second time because the walk above has just read the pages, and the check could
  // otherwise be answered from the cache.
  harness.mem()->storage().drop_read_cache();
  EXPECT_TRUE(expect_ok(check_multimap_table(record.root, record.fixed_key_width, record.fixed_value_width,
                                             harness.mem(), CacheHint::KnownClean)));
}

// The roots of the table's nested trees, in the order the walk enters them.
std::vector<PageNumber> nested_roots(const TableRecord& record, const std::shared_ptr<PageManager>& mem) {
  // Taken as a normal table, the record leads the walk through the outer tree alone, with the
  // nested references left as plain value bytes. Those pages are then searched for the roots they
  // hold.
  TableRecord own_tree = record;
  own_tree.kind = TableKind::Normal;
  std::vector<PageNumber> roots;
  for (const PageNumber& page : visit(own_tree, mem)) {
    const PageRef stored = expect_ok(mem->read_page(page, CacheHint::MayBeDirty));
    for (const TreeRoot& root : multimap_subtree_roots(stored.memory(), record.fixed_key_width))
      roots.push_back(root.root);
  }
  return roots;
}

// A damaged page of a nested tree, a nested root included, ends the walk as Corrupt
// naming that page, and nothing after it is visited: repair would mark in use, and a
// dropped table free, whatever pages a damaged page's child slots name.
using Pages = std::vector<PageNumber>;

struct DamagedNestedPage {
  const char* label;
  // Picks the page from the nested roots and from every page the walk visits, in order.
  PageNumber (*pick)(const Pages& roots, const Pages& visited);
};

// The cases stop the walk at different points. After the first nested root there are still 25
// nested trees to enter, so going on would show at once; at the last page visited, the expected
// list is the whole walk.
const DamagedNestedPage DAMAGED_NESTED_PAGES[] = {
    {"FirstNestedRoot", [](const Pages& roots, const Pages&) { return roots.front(); }},
    {"LastNestedRoot", [](const Pages& roots, const Pages&) { return roots.back(); }},
    // The last page the walk visits: one below the last nested root.
    {"PageBelowTheLastNestedRoot", [](const Pages&, const Pages& visited) { return visited.back(); }},
};

// Found by googletest when it prints a parameter, which would otherwise appear as the raw bytes of
// the struct.
void PrintTo(const DamagedNestedPage& c, std::ostream* os) { *os << c.label; }

class DamagedNestedPageWalk : public testing::TestWithParam<DamagedNestedPage> {};

TEST_P(DamagedNestedPageWalk, FailsAtThatPageAndVisitsNothingAfterIt) {
  CommittedMultimap table;
  FakeDiskEngine& harness = table.harness;
  const TableRecord record = table.record();
  // Both lists are taken while the table is still sound, since they are the measure for the walk
  // after the damage.
  const Pages cached = visit(record, harness.mem());
  const Pages roots = nested_roots(record, harness.mem());
  ASSERT_GE(roots.size(), 2u);
  const PageNumber damaged = GetParam().pick(roots, cached);
  const auto at = std::find(cached.begin(), cached.end(), damaged);
  // The expected list below runs up to at + 1, which would pass the end of the vector if the page
  // had not been found.
  ASSERT_NE(at, cached.end());

  const PageRef stored = expect_ok(harness.mem()->read_page(damaged, CacheHint::KnownClean));
  std::vector<uint8_t> bytes(stored.memory().begin(), stored.memory().end());
  // Byte 1 is read by nothing but the checksum: the page still parses as it did.
  bytes[1] ^= 0x01;
  // The changed copy goes straight to the disk at the page's own offset, past the page manager, so
  // the reference in the parent keeps the checksum of the old bytes.
  ASSERT_TRUE(harness.disk().write_at(stored.offset(), bytes).is_ok());
  // Without this the walk could find the sound page in the cache and never read the damaged one.
  harness.mem()->storage().drop_read_cache();
  Pages visited;
  const PageVisitor collect = [&visited](const PagePath& path) { visited.push_back(path.back()); };
  Result<void, EngineError> walked = visit_table_pages(record, harness.mem(), CacheHint::KnownClean, collect);
  ASSERT_TRUE(walked.is_err());
  EXPECT_EQ(walked.error().display(),
            "DB corrupted: Page " + damaged.debug_string() + " corrupted: checksum mismatch");
  // The damaged page itself is the last in the list: the visitor is given it before the mismatch
  // ends the walk. A caller must therefore not take a visit as proof that the page is sound.
  EXPECT_EQ(visited, Pages(cached.begin(), at + 1));
}

INSTANTIATE_TEST_SUITE_P(MultimapTable, DamagedNestedPageWalk, testing::ValuesIn(DAMAGED_NESTED_PAGES),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(MultimapTable, InlineValuesAndNoRootHaveNoPagesOfTheirOwn) {
  FakeDiskEngine harness;
  DataSide sides(harness);
  // One key means k = 0 alone, which is inline, so the table has a single leaf as its root and no
  // nested tree.
  add_multimap(sides, "inline", 1, 0);
  TableRecord empty = TableRecord::new_collection();
  empty.kind = TableKind::Multimap;
  insert_record(sides.data(), "empty", empty);
  sides.commit();

  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  const TableRecord inline_only = multimap_record(data, "inline");
  EXPECT_EQ(visit(inline_only, harness.mem()), std::vector<PageNumber>{inline_only.root->root});
  const TableRecord rootless = multimap_record(data, "empty");
  EXPECT_TRUE(visit(rootless, harness.mem()).empty());
  // A table without a root has nothing that could mismatch, so the check answers true and not with
  // an error.
  EXPECT_TRUE(expect_ok(check_multimap_table(std::nullopt, std::nullopt, std::nullopt, harness.mem(),
                                        CacheHint::MayBeDirty)));
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

// A nested reference that no longer matches its tree: the table's own tree still
// verifies, the check of the table does not.
struct NestedDamage {
  const char* label;
  void (*damage)(TreeRoot&);
};

// The first case flips one bit of the checksum, so it differs from the right one whatever that is,
// while the page stays readable. The second names a page the store does not have, which must also
// come out as a failed check and not as an error.
const NestedDamage NESTED_DAMAGE[] = {
    {"checksum", [](TreeRoot& root) { root.checksum = Checksum{root.checksum.low ^ 1, root.checksum.high}; }},
    {"page_outside_store", [](TreeRoot& root) { root.root = PageNumber(900, 7, 0); }},
};

class DamagedNestedRoot : public testing::TestWithParam<NestedDamage> {};

TEST_P(DamagedNestedRoot, FailsTheCheck) {
  FakeDiskEngine harness;
  {
    DataSide sides(harness);
    add_multimap(sides, "m", 10, 50);
    sides.commit();
  }
  {
    // The damage needs a second transaction: checksums are finished when the catalog flushes, so
    // only after the first commit does the nested reference hold the final one.
    DataSide sides(harness);
    const TableRecord record = required(expect_ok(sides.data().get_table("m", TableKind::Multimap)));
    WritableTree outer(TreeShape{compare_bytes, std::nullopt, std::nullopt}, record.root, harness.mem(), sides.guard(),
                       sides.data().freed_pages(), sides.data().allocated_pages());
    // k = 4 leaves a remainder of 1, so this key has a nested tree. With key1003 the value would
    // be inline and the tag assertion below would fail.
    const std::string key = "key1004";
    const std::span<const uint8_t> key_bytes(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    TreeRoot nested;
    {
      // The inner block ends the guard on the stored value before the insert below replaces that
      // value; the decoded root is a copy that outlives it. The first byte is the tag, so the root
      // starts at byte 1.
      const std::optional<ValueGuard> value = expect_ok(outer.get(key_bytes));
      ASSERT_EQ(value->bytes()[0], MULTIMAP_SUBTREE_TAG);
      nested = TreeRoot::from_bytes(value->bytes().subspan(1));
    }
    GetParam().damage(nested);
    std::optional<ValueGuard> old = expect_ok(outer.insert(key_bytes, encode_subtree_value(nested)));
    if (old.has_value()) old->release();
    // The catalog goes on naming the old root until the changed tree's root is staged under the
    // table's name.
    sides.data().stage_root("m", outer.tree_root(), outer.tree_root()->length);
    sides.commit();
  }
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  const TableRecord record = multimap_record(data, "m");
  // This looks at the outer tree alone, to which a nested reference is just value bytes. The
  // commit gave those bytes matching checksums, so the damage shows only to a check that follows
  // the reference. The shape carries no key order because none is needed here.
  EXPECT_TRUE(expect_ok(verify_subtree(*harness.mem(), TreeShape{nullptr, std::nullopt, std::nullopt}, record.root->root,
                                  record.root->checksum, CacheHint::MayBeDirty)));
  EXPECT_FALSE(expect_ok(check_multimap_table(record.root, record.fixed_key_width, record.fixed_value_width,
                                         harness.mem(), CacheHint::MayBeDirty)));
  EXPECT_FALSE(expect_ok(data.check_checksums(table_tree_ops())));
}

INSTANTIATE_TEST_SUITE_P(MultimapTable, DamagedNestedRoot, testing::ValuesIn(NESTED_DAMAGE),
                         [](const auto& info) { return std::string(info.param.label); });

// --- The catalog's walks and checks over every table.

TEST(CatalogWalk, EmptyCatalogVisitsNothingAndVerifies) {
  FakeDiskEngine harness;
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  int visits = 0;
  expect_ok(data.for_each_page([&visits](const PagePath&) { ++visits; }, table_tree_ops()));
  // Without a single record the catalog has no root page either, so not even a page of its own is
  // visited.
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

TEST(CatalogWalk, RootlessTablesAddNoPages) {
  FakeDiskEngine harness;
  {
    DataSide sides(harness);
    insert_record(sides.data(), "a", TableRecord::new_collection());
    insert_record(sides.data(), "b", TableRecord::new_collection());
    sides.commit();
  }
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  std::vector<PagePath> paths;
  expect_ok(data.for_each_page([&paths](const PagePath& path) { paths.push_back(path); }, table_tree_ops()));
  // Whole paths are compared here: two small records fit in one leaf, so the only path is the
  // catalog's root by itself.
  EXPECT_EQ(paths, std::vector<PagePath>{PagePath{data.root()->root}});
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

TEST(CatalogWalk, VisitsCatalogThenNormalThenMultimapTables) {
  FakeDiskEngine harness;
  {
    DataSide sides(harness);
    // Named to sort before the "b" tables, so that a walk in plain name order would visit it too
    // early and fail the comparison.
    add_multimap(sides, "a", 12, 40);
    // Enough tables for a catalog of more than one page.
    for (int i = 0; i < 120; ++i) {
      insert_record(sides.data(), "b" + std::string(40, 'x') + std::to_string(1000 + i), TableRecord::new_collection());
    }
    sides.commit();
  }
  {
    DataSide more(harness);
    WritableTree tree(TreeShape{compare_bytes, std::nullopt, std::nullopt}, std::nullopt, harness.mem(), more.guard(),
                      more.data().freed_pages(), more.data().allocated_pages());
    for (int i = 0; i < 100; ++i) {
      const std::string key = "k" + std::to_string(1000 + i);
      const std::vector<uint8_t> value(80, 7);
      // The keys are all different and the tree starts empty, so there is no old value to release.
      std::optional<ValueGuard> old =
          expect_ok(tree.insert(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()), value));
    }
    // Gives a root to one of the 120 tables made above, the one with i = 50. The others stay
    // without a root and add no pages to the walk.
    more.data().stage_root("b" + std::string(40, 'x') + "1050", tree.tree_root(), tree.tree_root()->length);
    more.commit();
  }
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  // The expected list is put together in the order the walk must keep: the catalog's own pages,
  // then the normal table, then the multimap table.
  std::vector<PageNumber> expected = catalog_pages(data);
  EXPECT_GT(expected.size(), 1u);
  const std::vector<PageNumber> b =
      visit(required(expect_ok(data.get_record("b" + std::string(40, 'x') + "1050", TableKind::Normal))), harness.mem());
  EXPECT_GT(b.size(), 1u);
  expected.insert(expected.end(), b.begin(), b.end());
  const std::vector<PageNumber> a = visit(multimap_record(data, "a"), harness.mem());
  expected.insert(expected.end(), a.begin(), a.end());

  std::vector<PageNumber> visited;
  expect_ok(data.for_each_page([&visited](const PagePath& path) { visited.push_back(path.back()); }, table_tree_ops()));
  EXPECT_EQ(visited, expected);
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

TEST(CatalogWalk, RefusedRecordIsCorruptForTheWalkButStillChecked) {
  FakeDiskEngine harness;
  {
    DataSide sides(harness);
    TableRecord aligned = TableRecord::new_collection();
    // A key alignment of 2 is what makes the walk refuse the record. The table has no root, so the
    // checksum check has only the catalog's pages to look at and still answers true.
    aligned.key_alignment = 2;
    insert_record(sides.data(), "t", aligned);
    sides.commit();
  }
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  Result<void, EngineError> walked = data.for_each_page([](const PagePath&) {}, table_tree_ops());
  ASSERT_TRUE(walked.is_err());
  EXPECT_EQ(walked.error().display(),
            "DB corrupted: Internal corruption: Current definition of &[u8] does not match stored definition "
            "(width=None, alignment=2)");
  EXPECT_TRUE(expect_ok(data.check_checksums(table_tree_ops())));
}

TEST(CatalogWalk, ChecksumMismatchOfATableFailsTheCheck) {
  FakeDiskEngine harness;
  {
    DataSide sides(harness);
    add_multimap(sides, "m", 4, 10);
    sides.commit();
  }
  {
    DataSide sides(harness);
    TableRecord record = required(expect_ok(sides.data().get_table("m", TableKind::Multimap)));
    // Table "n" borrows the root page of "m" under another kind and with a false checksum. The
    // record of "m" stays as it was, so the failed check comes from "n".
    record.kind = TableKind::Normal;
    record.root->checksum = Checksum{1, 2};
    insert_record(sides.data(), "n", record);
    sides.commit();
  }
  const ReadOnlyTableCatalog data = latest_data_catalog(harness.mem());
  EXPECT_FALSE(expect_ok(data.check_checksums(table_tree_ops())));
}

}  // namespace
}  // namespace vorn::test_support
