/*
 * Checks the stored form of type names: one byte for the classification plus one, followed by the
 * text. Names are built from bytes, written back in both available ways, and compared with each
 * other and with builtin types. Forms that cannot be read must end in an internal failure.
 */
#include "engine/tree_store/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "engine/base/utf8.h"
#include "tests/support/failure_text.h"

namespace vorn {
namespace {

using test_support::failure_text;
using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(StoredTypeName, StoredFormIsClassificationPlusOneThenText) {
  EXPECT_EQ(BYTES_TYPE.name().to_bytes(), (Bytes{0x01, 0x26, 0x5B, 0x75, 0x38, 0x5D}));
  // One classification byte and the two characters of the unit type's text.
  EXPECT_EQ(UNIT_TYPE.name().stored_length(), 3u);
  for (uint8_t stored : {1, 2, 3}) {
    // The leading x is a placeholder that the next line overwrites with the classification byte.
    Bytes stored_form = bytes_of("xvorn::PageList");
    stored_form[0] = stored;
    const auto name = StoredTypeName::from_bytes(stored_form);
    EXPECT_EQ(static_cast<uint8_t>(name.classification()), stored - 1);
    EXPECT_EQ(name.display(), "vorn::PageList");
    EXPECT_EQ(name.to_bytes(), stored_form);
    // Written in place, the same bytes, and nothing past them.
    Bytes placed(stored_form.size() + 1, 0xEE);
    name.write_to(placed);
    EXPECT_EQ(Bytes(placed.begin(), placed.end() - 1), stored_form);
    EXPECT_EQ(placed.back(), 0xEE);
  }
  // The shortest readable form is the classification byte alone, which gives an empty text.
  EXPECT_EQ(StoredTypeName::from_bytes(Bytes{1}).text(), "");
}

TEST(StoredTypeName, EqualOnlyWithTheSameClassificationAndText) {
  const auto internal = StoredTypeName::from_bytes(Bytes{1, '(', ')'});
  const auto external = StoredTypeName::from_bytes(Bytes{2, '(', ')'});
  EXPECT_EQ(internal, UNIT_TYPE.name());
  EXPECT_NE(external, UNIT_TYPE.name());
  EXPECT_EQ(external.text(), internal.text());
  EXPECT_NE(StoredTypeName::builtin("(("), UNIT_TYPE.name());
  // The comparison with a builtin type's text agrees with equality to its name.
  EXPECT_TRUE(internal.is_builtin(UNIT_TYPE.text));
  EXPECT_FALSE(external.is_builtin(UNIT_TYPE.text));
  EXPECT_FALSE(internal.is_builtin("(("));
  EXPECT_FALSE(internal.is_builtin("("));
}

TEST(StoredTypeName, UnreadableStoredFormsAreInternalFailures) {
  struct Case {
    Bytes stored;
    std::string failure;
  };
  // An empty form has no first byte, 0 and 4 lie just outside the range 1 to 3, and the last two
  // rows carry text that is not valid UTF-8: an overlong encoding and a surrogate.
  const std::vector<Case> cases = {
      {{}, "index out of bounds: the len is 0 but the index is 0"},
      {{0, 'a'}, "internal error: entered unreachable code"},
      {{4, 'a'}, "internal error: entered unreachable code"},
      {{1, 0xC0, 0x80}, UNWRAP_TEXT},
      {{1, 'a', 0xED, 0xA0, 0x80}, UNWRAP_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored));
    EXPECT_EQ(failure_text([&] { (void)StoredTypeName::from_bytes(c.stored); }), c.failure);
  }
}

}  // namespace
}  // namespace vorn
