/*
 * Checks the text, equality and wrapping of error values without opening a database. Most tests
 * build an error through a factory function, put it in a wrapper such as OpenError or
 * CommitFailure where that matters, and compare display() or the whole value. An EngineError has
 * to come back out of a wrapper equal to what went in, while into_engine_error folds other table
 * errors into Corrupt. The lock test is the one that needs live state: it poisons two locks and
 * compares the errors they then return.
 */
#include "engine/error.h"
#include "engine/tree_store/table_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/poisonable.h"

namespace vorn {
namespace {

// One row of the display table. The text in shown is already computed when the row is built, so a
// display() that throws ends the test before any row is compared.
struct DisplayCase {
  const char* variant;
  std::string shown;
  std::string expected;
};

// Displays as file:line:column, here module/collection.cpp:41:7.
const SourceLocation OPENED_AT{"module/collection.cpp", 41, 7};

TEST(ErrorDisplay, EveryVariantShowsItsText) {
  // 0xC0000001 is 3221225473, one byte over 3 GiB (3221225472). The factory does not check its
  // argument against that maximum: the last row passes 5 and still gets the same sentence.
  const std::vector<DisplayCase> cases = {
      {"Corrupt", EngineError::corrupt("bad page").display(), "DB corrupted: bad page"},
      {"TooLarge", EngineError::too_large(0xC0000001).display(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {"IoFailure",
       EngineError(IoError::with_message(IoErrorKind::InvalidInput, "Index out-of-range.")).display(),
       "I/O error: Index out-of-range."},
      {"EarlierIoFailure", EngineError::earlier_io_failure().display(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {"Closed", EngineError::closed().display(), "Database has been closed"},
      {"StoredTypesDiffer",
       TableError::stored_types_differ("data_pages_unreachable", ALLOCATOR_STATE_KEY_TYPE.name(),
                                       PAGE_LIST_TYPE.name())
           .display(),
       "data_pages_unreachable is of type Table<vorn::AllocatorStateKey, vorn::PageList>"},
      {"IsMultimap", TableError::is_multimap("people").display(), "people is a multimap table"},
      {"NotMultimap", TableError::not_multimap("people").display(), "people is not a multimap table"},
      {"LayoutMismatch with a width", TableError::layout_mismatch(8, BYTES_TYPE.name(), 1).display(),
       "Current definition of &[u8] does not match stored definition (width=Some(8), alignment=1)"},
      {"LayoutMismatch without a width",
       TableError::layout_mismatch(std::nullopt, BYTES_TYPE.name(), 4).display(),
       "Current definition of &[u8] does not match stored definition (width=None, alignment=4)"},
      {"Missing", TableError::missing("t").display(), "Table 't' does not exist"},
      {"AlreadyOpen", TableError::already_open("people", OPENED_AT).display(),
       "Table 'people' already opened at: module/collection.cpp:41:7"},
      {"TableError::Engine", TableError(EngineError::closed()).display(), "Database has been closed"},
      {"LockHeld", OpenError::lock_held().display(), "Database already open. Cannot acquire lock."},
      {"RepairCancelled", OpenError::repair_cancelled().display(), "Database repair aborted."},
      {"NeedsUpgrade", OpenError::needs_upgrade(2).display(),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {"OpenError::Engine", OpenError(EngineError::corrupt("x")).display(), "DB corrupted: x"},
      {"BeginError", BeginError(EngineError::closed()).display(), "Database has been closed"},
      {"CommitFailure", CommitFailure(EngineError::too_large(5)).display(),
       "The value (length=5) being inserted exceeds the maximum of 3GiB"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the one EXPECT_EQ below, which lets
    // later rows run after a mismatch.
    SCOPED_TRACE(c.variant);
    EXPECT_EQ(c.shown, c.expected);
  }
}

TEST(ErrorDisplay, TypeNamesShowTheirTextWithoutClassification) {
  // The leading 2 is not part of the name shown. The five characters after it are, giving &[u8].
  const auto external = StoredTypeName::from_bytes(std::vector<uint8_t>{2, '&', '[', 'u', '8', ']'});
  EXPECT_EQ(TableError::stored_types_differ("c", external, external).display(), "c is of type Table<&[u8], &[u8]>");
}

// Leaves the lock poisoned by throwing while its guard is alive. The exception is caught here, so
// the caller carries on with a lock whose next lock() returns an error.
void poison(Poisonable<int>& lock) {
  try {
    // The guard needs a name: a temporary would be released at the end of this statement, before
    // the throw, and the lock would stay healthy.
    auto guard = lock.lock().take_value();
    internal_failure("holder failed");
  } catch (const InternalFailure&) {
  }
}

TEST(ErrorDisplay, PoisonedLockShowsOneFixedLocationWhicheverLockFailed) {
  // The ranks differ so that equal errors at the end show that the text depends neither on the
  // lock nor on its rank.
  Poisonable<int> first{LockRank::FreedPages};
  Poisonable<int> second{LockRank::PageTracker};
  poison(first);
  poison(second);
  const EngineError from_first = first.lock().take_error();
  const EngineError from_second = second.lock().take_error();
  const std::string prefix = "Poisoned internal lock: ";
  const std::string text = from_first.display();
  // rfind with position 0 can match only at the start, so this is a starts-with test.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // Must stop the test on failure: with a text shorter than 6 the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_GE(text.size(), prefix.size() + 6);
  EXPECT_EQ(text.substr(text.size() - 6), ":23:36");
  EXPECT_EQ(text, prefix + poisoned_lock_location().display());
  EXPECT_EQ(from_second.display(), text);
  EXPECT_EQ(from_first, from_second);
}

TEST(ErrorWrapping, EngineErrorPassesThroughEveryWrapperUnchanged) {
  const EngineError inner = EngineError::io_failure(IoError::of_kind(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(TableError(inner).engine_error(), inner);
  EXPECT_EQ(OpenError(inner).engine_error(), inner);
  EXPECT_EQ(BeginError(inner).engine_error(), inner);
  // A BeginError can be turned into an OpenError, and the engine error inside has to survive that
  // second step too.
  EXPECT_EQ(BeginError(inner).into_open_error().engine_error(), inner);
  EXPECT_EQ(CommitFailure(inner).engine_error(), inner);
}

TEST(ErrorWrapping, IntoEngineErrorKeepsAnEngineErrorAsItIs) {
  const EngineError inner = EngineError::corrupt("page r0.3/0 is damaged");
  // The context string is dropped here, because the wrapped error already is an EngineError.
  const EngineError out = TableError(inner).into_engine_error("Unexpected TableError");
  EXPECT_EQ(out, inner);
  EXPECT_EQ(out.display(), "DB corrupted: page r0.3/0 is damaged");
}

TEST(ErrorWrapping, IntoEngineErrorTurnsOtherTableErrorsIntoCorruptWithTheContext) {
  const EngineError out = TableError::missing("t").into_engine_error("Unexpected TableError");
  EXPECT_EQ(out.kind(), EngineError::Kind::Corrupt);
  // corrupt_text() is the context, a colon and the table error's own text. The "DB corrupted: "
  // prefix is added only by display().
  EXPECT_EQ(out.corrupt_text(), "Unexpected TableError: Table 't' does not exist");
  EXPECT_EQ(out.display(), "DB corrupted: Unexpected TableError: Table 't' does not exist");
}

TEST(ErrorEquality, TableErrorsDifferByPayload) {
  EXPECT_EQ(TableError::missing("a"), TableError::missing("a"));
  EXPECT_NE(TableError::missing("a"), TableError::missing("b"));
  EXPECT_NE(TableError::missing("a"), TableError::is_multimap("a"));
  // The type and alignment agree, so only the width, 8 against none, can tell these two apart.
  EXPECT_NE(TableError::layout_mismatch(8, BYTES_TYPE.name(), 1),
            TableError::layout_mismatch(std::nullopt, BYTES_TYPE.name(), 1));
  EXPECT_EQ(TableError::is_multimap("a").table(), "a");
  EXPECT_EQ(TableError::already_open("b", OPENED_AT).table(), "b");
}

TEST(SourceLocation, WithoutAFileStillDisplays) {
  const SourceLocation nowhere{nullptr, 1, 2};
  EXPECT_EQ(nowhere.display(), ":1:2");
  // A null file equals an empty one, so equality cannot rest on comparing the pointers. The extra
  // parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(nowhere, (SourceLocation{"", 1, 2}));
}

}  // namespace
}  // namespace vorn
