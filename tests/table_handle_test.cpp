/*
 * Tests table handles inside a write transaction: what insert and remove hand back, when closing
 * takes effect, and how entries that are too long are refused. The limits are tested twice, first
 * as plain arithmetic on two lengths, then through a real table with address space that is
 * reserved but not filled. The handle tests read the transaction's list of open tables and its
 * staged updates to see what a close left behind.
 */
#include "engine/table_handle.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tests/support/failure_text.h"
#include "tests/support/engine_fixture.h"

namespace vorn {
namespace {

using namespace test_support;

struct LimitCase {
  uint64_t key_length;
  uint64_t value_length;
  // The length TooLarge carries; none when the pair passes.
  std::optional<uint64_t> refused_with;
};

class EntryLimits : public ::testing::TestWithParam<LimitCase> {};

// Works on lengths alone, so sizes of several GiB cost no memory. The error's number tells which
// test refused the pair: the value's length, the key's, or their sum.
TEST_P(EntryLimits, AreTestedValueFirstThenKeyThenBoth) {
  const LimitCase& c = GetParam();
  Result<void, EngineError> checked = check_entry_lengths(c.key_length, c.value_length);
  if (!c.refused_with.has_value()) {
    EXPECT_TRUE(checked.is_ok()) << checked.error().display();
    return;
  }
  ASSERT_TRUE(checked.is_err());
  EXPECT_EQ(checked.error(), EngineError::too_large(*c.refused_with));
}

// The limit for both together is 0xF0000000, twice 0x78000000, and lies below two parts of 3 GiB.
// The last pair therefore passes each single limit and fails on the sum 0x180000000, which no
// longer fits in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, EntryLimits,
    ::testing::Values(LimitCase{0, 0, std::nullopt},
                      // A part of exactly 3 GiB passes its own limit.
                      LimitCase{0, 0xC0000000, std::nullopt}, LimitCase{0xC0000000, 0, std::nullopt},
                      LimitCase{0, 0xC0000001, 0xC0000001}, LimitCase{0xC0000001, 0, 0xC0000001},
                      // The value is tested first, also when the key is longer.
                      LimitCase{0xC0000005, 0xC0000001, 0xC0000001},
                      // Together: exactly 0xF0000000 passes, one byte more does not.
                      LimitCase{0x78000000, 0x78000000, std::nullopt},
                      LimitCase{0x78000000, 0x78000001, 0xF0000001},
                      LimitCase{0xC0000000, 0xC0000000, 0x180000000}));

// Readable zero bytes longer than any limit, reserved but never touched: the refusals
// must come before a single byte is read.
class HugeBytes {
 public:
  // Must cover the longest span the cases below ask for, which is 0xC0000002 bytes.
  static constexpr size_t LENGTH = size_t{0xC0000010};
  HugeBytes() {
    void* mapped = mmap(nullptr, LENGTH, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // A failed mapping leaves data_ null, so the test can stop at ok() and the destructor has
    // nothing to unmap.
    if (mapped != MAP_FAILED) data_ = static_cast<const uint8_t*>(mapped);
  }
  ~HugeBytes() {
    if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), LENGTH);
  }
  bool ok() const { return data_ != nullptr; }
  // Does not check the length against LENGTH. Key and value spans both begin at the same address,
  // which is harmless as nothing writes to them.
  std::span<const uint8_t> first(uint64_t length) const { return {data_, static_cast<size_t>(length)}; }

 private:
  const uint8_t* data_ = nullptr;
};

struct RefusalCase {
  uint64_t key_length;
  uint64_t value_length;
  const char* text;
};

class TableInsertLimits : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TableInsertLimits, RefuseBeforeTouchingAPageWithTheirTexts) {
  const RefusalCase& c = GetParam();
  const HugeBytes huge;
  ASSERT_TRUE(huge.ok());
  FakeDiskEngine h;
  const auto txn = h.begin_write();
  Table table = expect_ok(txn->open_table("t"));
  // One entry gives the tree a root, so that an unchanged root afterwards says something.
  put_all(table, {{"k", "v"}});
  const std::optional<TreeRoot> root = table.tree_root();
  Result<std::optional<ValueGuard>, EngineError> inserted =
      table.insert(huge.first(c.key_length), huge.first(c.value_length));
  ASSERT_TRUE(inserted.is_err());
  EXPECT_EQ(inserted.error().display(), c.text);
  EXPECT_EQ(table.tree_root(), root);
  // A refused entry is the caller's error and must leave the transaction usable.
  EXPECT_FALSE(txn->failed());
}

// The text says "value" whichever limit was hit. The second case carries the key's length,
// 0xC0000002 = 3221225474, and the third the sum, 0x78000001 + 0x78000000 = 4026531841.
INSTANTIATE_TEST_SUITE_P(
    Texts, TableInsertLimits,
    ::testing::Values(
        RefusalCase{0xC0000001, 0xC0000001,
                    "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
        RefusalCase{0xC0000002, 1, "The value (length=3221225474) being inserted exceeds the maximum of 3GiB"},
        RefusalCase{0x78000001, 0x78000000, "The value (length=4026531841) being inserted exceeds the maximum of 3GiB"}));

TEST(TableHandle, FirstWriteCreatesTheTableAndCommitKeepsIt) {
  FakeDiskEngine h;
  // A table that does not exist yet reads as empty here.
  EXPECT_TRUE(committed_contents(h.engine(), "t").empty());
  commit_put(h.engine(), "t", {{"a", "1"}});
  EXPECT_EQ(committed_contents(h.engine(), "t"), (TableContents{{"a", "1"}}));
}

TEST(TableHandle, InsertHandsBackTheReplacedValueAndRemoveTheRemovedOne) {
  FakeDiskEngine h;
  const auto txn = h.begin_write();
  Table table = expect_ok(txn->open_table("t"));
  EXPECT_EQ(table.name(), "t");
  EXPECT_FALSE(expect_ok(table.insert(bytes("k"), bytes("first"))).has_value());
  std::optional<ValueGuard> replaced = expect_ok(table.insert(bytes("k"), bytes("second")));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(test_support::text_of(replaced->bytes()), "first");
  replaced->release();
  EXPECT_EQ(test_support::text_of(expect_ok(table.get(bytes("k"))).value().bytes()), "second");
  // Replacing a value must not count as a second entry.
  EXPECT_EQ(table.len(), 1u);
  std::optional<ValueGuard> removed = expect_ok(table.remove(bytes("k")));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(test_support::text_of(removed->bytes()), "second");
  removed->release();
  // Removing an absent key succeeds with no value; it is not an error.
  EXPECT_FALSE(expect_ok(table.remove(bytes("k"))).has_value());
  EXPECT_EQ(table.len(), 0u);
}

TEST(TableHandle, ClosedHandleRefusesFurtherUse) {
  FakeDiskEngine h;
  const auto txn = h.begin_write();
  Table table = expect_ok(txn->open_table("t"));
  table.close();
  // The second close must do nothing, while an insert through the closed handle fails an
  // assertion.
  table.close();
  EXPECT_EQ(failure_text([&] { (void)table.insert(bytes("k"), bytes("v")); }),
            "assertion failed: table handle is open");
  EXPECT_TRUE(txn->lock_tables()->open_tables.empty());
}

TEST(TableHandle, MovedHandleClosesOnce) {
  FakeDiskEngine h;
  const auto txn = h.begin_write();
  {
    Table first = expect_ok(txn->open_table("t"));
    put_all(first, {{"k", "v"}});
    // Both handles are destroyed at the end of this block, the new one first. It closes the table
    // and stages the update; the moved-from one must then do nothing.
    Table moved(std::move(first));
  }
  auto tables = txn->lock_tables();
  EXPECT_TRUE(tables->open_tables.empty());
  EXPECT_EQ(tables->catalog.pending_table_updates().at("t").length, 1u);
}

}  // namespace
}  // namespace vorn
