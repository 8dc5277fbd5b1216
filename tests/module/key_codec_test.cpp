/*
 * Checks the byte form of keys: Python keys are encoded, compared with fixed bytes or a second
 * encoding path, decoded again and sorted. Helpers reduce a result to one string, either the
 * printed bytes or the raised exception, so that success and failure compare alike. Other tests
 * measure key parts without encoding them, using memory pages that fault when read, and check
 * lookup keys and prefixes too long to encode. The final test compares random keys with a plain
 * model of the order, without Python objects. Python names bound by a test's py_run must exist
 * before its cases are evaluated.
 */
#include "module/keys.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/embedded_python.h"
#include "tests/support/hex.h"

namespace tarvex {
namespace {

using vorn::test_support::hex;
using vorn::test_support::py_bytes_object;
using vorn::test_support::py_equal;
using vorn::test_support::py_eval;
using vorn::test_support::py_repr;
using vorn::test_support::py_run;
using vorn::test_support::take_raised;
using Bytes = std::vector<uint8_t>;

// The collection tables' order: bytewise, a proper prefix first.
bool bytes_less(const Bytes& a, const Bytes& b) {
  // The sizes are checked for zero because an empty vector may give a null data(), which memcmp
  // must not receive even for a length of 0.
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order < 0 || (order == 0 && a.size() < b.size());
}

Bytes lookup_bytes(const LookupKey& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// What encoded_key gives for a key: its bytes or the exception it raised. Each time it
// is checked against encode_key(key_components(key)), which it must match, failures too.
std::string direct_or_raised(PyObject* key, bool storable = false) {
  // The three paths run one after another, and a failure is taken at once with take_raised(), so
  // the next path does not start with an exception pending.
  auto direct = storable ? storable_encoded_key(key) : encoded_key(key);
  const std::string shown = direct.is_err() ? take_raised() : ::testing::PrintToString(direct.value());
  auto components = storable ? storable_key_components(key) : key_components(key);
  const std::string through_components =
      components.is_err() ? take_raised() : ::testing::PrintToString(encode_key(components.value()));
  EXPECT_EQ(shown, through_components) << py_repr(key);
  // Left out for storable keys: a key past the limit raises there, while lookup_key succeeds and
  // marks it too long, so the two could not match.
  if (!storable) {
    // A lookup's key, inline or not, is the same bytes with the same failures.
    auto lookup = lookup_key(key);
    const std::string looked_up =
        lookup.is_err() ? take_raised() : ::testing::PrintToString(lookup_bytes(lookup.value()));
    EXPECT_EQ(looked_up, shown) << py_repr(key);
  }
  return shown;
}

// The stored bytes of a key, or the exception it raised.
std::string encoded_or_raised(PyObject* key) { return direct_or_raised(key); }

// Runs the cross-check of direct_or_raised for its assertions alone, then encodes through the
// components. On a refusal it records a failure and returns no bytes; as no bytes is also the
// encoding of (), the recorded failure is what tells the two apart.
Bytes encoded(const std::string& key_source) {
  PyRef key = py_eval(key_source);
  (void)direct_or_raised(key.get());
  auto components = key_components(key.get());
  if (components.is_err()) {
    ADD_FAILURE() << key_source << " raised " << take_raised();
    return {};
  }
  return encode_key(components.value());
}

// Three outcomes in one string: an exception, the bytes, or "<too long>" when the call succeeds
// but gives no prefix.
std::string prefix_or_raised(const std::string& source) {
  PyRef prefix = py_eval(source);
  auto bytes = encode_prefix(prefix.get());
  if (bytes.is_err()) return take_raised();
  return bytes.value() ? ::testing::PrintToString(*bytes.value()) : "<too long>";
}

std::string decoded_or_raised(const Bytes& bytes) {
  auto key = decode_key(bytes);
  if (key.is_err()) return take_raised();
  return py_repr(key.value().get());
}

TEST(KeyCodec, WritesEachComponentAsItsTagBodyAndTerminator) {
  struct Case {
    const char* key;
    const char* bytes;
  };
  // An int is tag 01 and eight big-endian bytes with the sign bit flipped: -1 gives 7F FF..., 0
  // gives 80 00..., so bytewise order is numeric order. Texts and byte strings end in 00, and a 00
  // inside them becomes 00 FF: 'a\x00' is 02, 61, 00 FF, 00. True + 1 is the int 2, not a bool, so
  // it is accepted.
  const Case cases[] = {
      {"(1, 'a', b'\\x00')", "01 80 00 00 00 00 00 00 01 02 61 00 03 00 FF 00"},
      {"0", "01 80 00 00 00 00 00 00 00"},
      {"-1", "01 7F FF FF FF FF FF FF FF"},
      {"-2**63", "01 00 00 00 00 00 00 00 00"},
      {"2**63-1", "01 FF FF FF FF FF FF FF FF"},
      {"''", "02 00"},
      {"b''", "03 00"},
      {"'a\\x00'", "02 61 00 FF 00"},
      {"()", ""},
      {"(5,)", "01 80 00 00 00 00 00 00 05"},
      {"'\\u00e9'", "02 C3 A9 00"},
      {"b'\\x00\\xff\\x00'", "03 00 FF FF 00 FF 00"},
      {"True + 1", "01 80 00 00 00 00 00 00 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.key), hex(c.bytes)) << c.key;
}

TEST(KeyCodec, LookupKeysOnEitherSideOfTheInlineLengthAreTheStoredBytes) {
  // A text or byte string of n bytes encodes to n + 2, each zero escaped to two; a tuple
  // adds an int's 9. Lengths from inside the inline buffer to past it.
  const size_t inline_bytes = LookupKey::INLINE_BYTES;
  // The plain text runs from 10 bytes under the inline length to 4 over it, and the tuple from 1
  // under to 13 over, so both cross the edge. INLINE_BYTES must be at least 12: the subtraction is
  // unsigned, and after a wrap the loop would not run at all.
  for (size_t length = inline_bytes - 12; length <= inline_bytes + 2; ++length) {
    const std::string n = std::to_string(length);
    for (const std::string& source : {"'x' * " + n, "(7, 'x' * " + n + ")", "b'y' * " + n, "b'\\x00z' * " + n}) {
      PyRef key = py_eval(source);
      auto stored = encoded_key(key.get());
      auto lookup = lookup_key(key.get());
      // The streamed take_raised() is evaluated only when the assertion fails, so it takes nothing
      // on success.
      ASSERT_TRUE(stored.is_ok() && lookup.is_ok()) << source << ": " << take_raised();
      EXPECT_EQ(lookup_bytes(lookup.value()), stored.value()) << source;
    }
  }
}

TEST(KeyCodec, WritesPrefixesWithoutTheLastTerminatorOfATextOrBytes) {
  struct Case {
    const char* prefix;
    const char* bytes;
  };
  // A bare 'a' drops its terminator so that it also leads 'ab'. In a tuple the component is whole
  // and keeps it: (1, 'a') ends in 61 00 and does not lead (1, 'ab'). An escape is never cut, so
  // b'\x00' keeps its FF.
  const Case cases[] = {
      {"'a'", "02 61"},
      {"b'\\x00'", "03 00 FF"},
      {"(1, 'a')", "01 80 00 00 00 00 00 00 01 02 61 00"},
      {"''", "02"},
      {"()", ""},
      {"(5,)", "01 80 00 00 00 00 00 00 05"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_or_raised(c.prefix), ::testing::PrintToString(hex(c.bytes))) << c.prefix;
}

TEST(KeyCodec, StoredBytesOrderMixedKeysForwardsAndBackwards) {
  // The close calls are around 'a': it is 02 61 00, ('a', 1) goes on with tag 01, 'a\x00' goes on
  // with the escape's FF, and 'ab' has 62 where the others have 00. A tag must therefore stay
  // below FF, or ('a', 1) would sort after 'a\x00'.
  const char* ordered[] = {"()",  "-2**63", "-1",      "0",       "5",    "(5, 'a')",
                           "2**63-1", "'a'", "('a', 1)", "'a\\x00'", "'ab'", "b'a'"};
  std::vector<Bytes> keys;
  for (const char* key : ordered) keys.push_back(encoded(key));
  // Strictly less between neighbours, so two keys sharing the same bytes would fail as well.
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(bytes_less(keys[i - 1], keys[i])) << ordered[i - 1] << " < " << ordered[i];

  // Sorting starts from the opposite order, then each decoded key must stand at the place its
  // source has in the list.
  std::vector<Bytes> reversed(keys.rbegin(), keys.rend());
  std::sort(reversed.begin(), reversed.end(), bytes_less);
  for (size_t i = 0; i < reversed.size(); ++i) {
    auto key = decode_key(reversed[i]);
    ASSERT_TRUE(key.is_ok()) << take_raised();
    PyRef expected = py_eval(ordered[i]);
    EXPECT_TRUE(py_equal(key.value().get(), expected.get())) << py_repr(key.value().get()) << " at " << i;
  }
}

TEST(KeyCodec, DecodingGivesTheKeyBackAndAOneItemTupleAsItsItem) {
  struct Case {
    const char* key;
    const char* decoded;
  };
  // The bytes hold no mark for a tuple, so 5 and (5,) encode alike and decoding must pick one: a
  // single component comes back bare. No components at all come back as ().
  const Case cases[] = {
      {"(1, 'a', b'\\x00')", "(1, 'a', b'\\x00')"},
      {"(5,)", "5"},
      {"('a',)", "'a'"},
      {"()", "()"},
      {"'a\\x00b\\x00'", "'a\\x00b\\x00'"},
      {"b'\\x00\\x00\\xff'", "b'\\x00\\x00\\xff'"},
      {"('\\U0001F600', -2**63, 2**63-1, b'')", "('\\U0001F600', -2**63, 2**63-1, b'')"},
  };
  for (const auto& c : cases) {
    auto key = decode_key(encoded(c.key));
    ASSERT_TRUE(key.is_ok()) << c.key << ": " << take_raised();
    PyRef expected = py_eval(c.decoded);
    EXPECT_TRUE(py_equal(key.value().get(), expected.get())) << c.key << " gave " << py_repr(key.value().get());
  }
}

TEST(KeyCodec, RefusesKeysAndPrefixesWithTheirTexts) {
  // Classes whose own code runs while a key is read. Nameless raises when its type name is asked
  // for, which the invalid type message needs. The str subclasses override __str__ to raise, to
  // give another text, or to give a text that has no UTF-8 form.
  py_run("class Meta(type):\n"
         "    @property\n"
         "    def __name__(cls):\n"
         "        raise KeyError('no name')\n"
         "class Nameless(metaclass=Meta):\n"
         "    pass\n"
         "class Unprintable(str):\n"
         "    def __str__(self):\n"
         "        raise ValueError('cannot print')\n"
         "class Other(str):\n"
         "    def __str__(self):\n"
         "        return 'other'\n"
         "class Lone(str):\n"
         "    def __str__(self):\n"
         "        return 'x\\udfff'\n");
  struct Case {
    const char* key;
    const char* raised;
  };
  const std::string invalid = " (expected str | int | bytes | tuple of those)";
  const Case cases[] = {
      {"True", "TypeError: bool is not a valid key type"},
      {"False", "TypeError: bool is not a valid key type"},
      {"(1, True)", "TypeError: bool is not a valid key type"},
      {"2**63", "ValueError: int key outside 64-bit range"},
      {"-2**63-1", "ValueError: int key outside 64-bit range"},
      {"('a', 2**64)", "ValueError: int key outside 64-bit range"},
      {"(('a',),)", "TypeError: invalid key type tuple"},
      {"((1, 2),)", "TypeError: invalid key type tuple"},
      {"1.5", "TypeError: invalid key type float"},
      {"None", "TypeError: invalid key type NoneType"},
      {"[1]", "TypeError: invalid key type list"},
      {"bytearray(b'a')", "TypeError: invalid key type bytearray"},
      {"Nameless()", "KeyError: 'no name'"},
      // A text that cannot be had would make unrelated keys collide under one stand-in.
      {"Unprintable('x')", "ValueError: cannot print"},
      {"(1, Unprintable('x'))", "ValueError: cannot print"},
      // A lone surrogate has no UTF-8 form: any stand-in would make '\ud800' and
      // '\udfff' one key.
      {"'a\\ud800'", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 1: "
                     "surrogates not allowed"},
      {"(1, '\\udfff')", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' in position 0: "
                         "surrogates not allowed"},
      {"Lone('a')", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' in position 1: "
                  "surrogates not allowed"},
  };
  for (const auto& c : cases) {
    std::string expected = c.raised;
    // The bool text contains "valid key type" but not "invalid key type", so it gets no suffix.
    if (expected.find("invalid key type") != std::string::npos) expected += invalid;
    PyRef key = py_eval(c.key);
    EXPECT_EQ(encoded_or_raised(key.get()), expected) << c.key;
    EXPECT_EQ(prefix_or_raised(c.key), expected) << c.key;
  }
  // A bare int is a valid key but not a prefix; as a tuple, (5,) is accepted.
  EXPECT_EQ(prefix_or_raised("5"), "TypeError: prefix must be str, bytes, or a tuple of key components");
  EXPECT_EQ(prefix_or_raised("-1"), "TypeError: prefix must be str, bytes, or a tuple of key components");
  // The key is made from what __str__ returns, so Other('x') is stored as 'other' and its own 'x'
  // is lost.
  EXPECT_EQ(encoded("Other('x')"), encoded("'other'"));
  EXPECT_EQ(encoded("(Other('x'), 1)"), encoded("('other', 1)"));
}

// One MiB parts repeated make a key just over the engine's key limit (0xC0000000 bytes)
// at the cost of one part: the refusal must come from the parts' lengths, escapes
// counted, without copying any of them.
TEST(KeyCodec, AKeyTooLongToStoreIsRefusedWithItsWholeLengthBeforeACopy) {
  py_run("long_text = 'x' * 2**20\n"
         "zeros = b'\\x00' * 2**20\n");
  struct Case {
    const char* key;
    // The full encoded length: tags, int bodies, escapes and terminators included.
    uint64_t length;
  };
  // The first row is 3073 parts of 1048576 + 2 bytes, 3222280194 in all, against a limit of
  // 3221225472. The second needs only 1537 parts because each zero counts twice. In the third a
  // pair takes 1 MiB of text, 2 MiB of escaped zeros and two tags and terminators, after 9 bytes
  // for the int.
  const Case cases[] = {
      {"(long_text,) * 3073", 3073 * ((uint64_t{1} << 20) + 2)},
      // Every 0x00 is written 0x00 0xFF.
      {"(zeros,) * 1537", 1537 * ((uint64_t{2} << 20) + 2)},
      {"(5,) + (zeros, long_text) * 1025", 9 + 1025 * ((uint64_t{3} << 20) + 4)},
  };
  for (const auto& c : cases) {
    PyRef key = py_eval(c.key);
    auto refused = storable_key_components(key.get());
    ASSERT_TRUE(refused.is_err()) << c.key;
    EXPECT_EQ(take_raised(), "tarvex.Error: " + vorn::EngineError::too_large(c.length).display()) << c.key;
    EXPECT_EQ(direct_or_raised(key.get(), true), "tarvex.Error: " + vorn::EngineError::too_large(c.length).display())
        << c.key;
  }
  // A part that cannot be encoded at all is told first, wherever it stands.
  PyRef bad = py_eval("(long_text,) * 3073 + (True,)");
  // The 3073 texts alone pass the limit, so the length may be refused only after every part's type
  // has been checked.
  ASSERT_TRUE(storable_key_components(bad.get()).is_err());
  EXPECT_EQ(take_raised(), "TypeError: bool is not a valid key type");
  EXPECT_EQ(direct_or_raised(bad.get(), true), "TypeError: bool is not a valid key type");
  // Keys within the limit come out as key_components gives them.
  for (const char* key : {"(1, 'a', b'\\x00')", "(long_text,) * 3", "''"}) {
    PyRef object = py_eval(key);
    auto storable = storable_key_components(object.get());
    ASSERT_TRUE(storable.is_ok()) << key << ": " << take_raised();
    EXPECT_EQ(encode_key(storable.value()), encoded(key)) << key;
    EXPECT_EQ(direct_or_raised(object.get(), true), ::testing::PrintToString(encoded(key))) << key;
  }
}

// Pages a test reads through key parts and may then forbid: a measurement that reads
// them after that ends the test with a fault.
class Pages {
 public:
  // mmap gives page-aligned memory, which mprotect needs in forbid(). A failed mapping is recorded
  // with ADD_FAILURE because gtest's ASSERT macros return from the function and cannot be used in
  // a constructor.
  explicit Pages(size_t size)
      : size_(size), at_(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (at_ == MAP_FAILED) ADD_FAILURE() << "no mapping of " << size << " bytes";
  }
  ~Pages() {
    if (at_ != MAP_FAILED) munmap(at_, size_);
  }
  // A copy would unmap the same pages a second time.
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // A view only: a KeyPart built on it must not be measured after this object is gone.
  std::span<uint8_t> bytes() const { return {static_cast<uint8_t*>(at_), size_}; }
  // A failed ASSERT leaves only this function; the calling test goes on.
  void forbid() const { ASSERT_EQ(mprotect(at_, size_, PROT_NONE), 0); }

 private:
  size_t size_;
  void* at_;
};

constexpr uint8_t BYTES_PART = 0x03;

// The empty PyRef keeps nothing alive, so the caller's storage must outlast the part.
KeyPart bytes_part(std::span<const uint8_t> body) { return KeyPart{BYTES_PART, 0, body, PyRef()}; }

TEST(PartLengths, ALongBodyIsMeasuredOnceHoweverOftenTheKeyNamesIt) {
  const Pages body(size_t{1} << 20);
  // The writes must come before forbid(), after which touching the pages would end the test.
  for (size_t i = 0; i < body.bytes().size(); ++i) body.bytes()[i] = i % 4 == 0 ? 0 : 'x';
  // Every fourth byte is a zero, written as two.
  const uint64_t length = 2 + (uint64_t{1} << 20) + (uint64_t{1} << 18);
  PartLengths lengths;
  EXPECT_EQ(lengths.of(bytes_part(body.bytes())), length);
  // From here a length can come only from what was remembered by the call above; measuring the
  // body again would fault.
  body.forbid();
  std::vector<KeyPart> parts;
  const size_t repeats = size_t{1} << 16;
  for (size_t i = 0; i < repeats; ++i) parts.push_back(bytes_part(body.bytes()));
  // UINT64_MAX stands for no limit. The sum is 65536 * 1310722 = 85899476992, more than 32 bits
  // can hold.
  EXPECT_EQ(lengths.sum(parts, UINT64_MAX), repeats * length);
  // Short bodies and ints are measured each time, and count the same.
  const uint8_t short_body[] = {0, 'a', 0};
  parts.clear();
  parts.push_back(KeyPart{0x01, 7, {}, PyRef()});
  parts.push_back(bytes_part(short_body));
  parts.push_back(bytes_part(short_body));
  // The int takes 9 bytes. Each short body takes 7: the tag, 00 FF, 61, 00 FF and the terminator.
  EXPECT_EQ(lengths.sum(parts, UINT64_MAX), 9 + 2 * 7);
}

TEST(PartLengths, ASumWithALimitMeasuresNothingOnceItIsPassed) {
  const size_t size = size_t{1} << 16;
  const Pages readable(size);
  std::fill(readable.bytes().begin(), readable.bytes().end(), 'x');
  const Pages forbidden(size);
  forbidden.forbid();
  const auto part = [](const Pages& pages) { return bytes_part(pages.bytes()); };
  struct Case {
    const char* what;
    std::vector<const Pages*> bodies;
    uint64_t limit;
  };
  // A part of size bytes of 'x' encodes to size + 2. In the first row one part only reaches the
  // limit, and the second passes it before the forbidden one is touched. In the last row size + 1
  // is left after the first part, and the next body needs at least size + 2 with its tag and
  // terminator, so its length alone settles it.
  const Case cases[] = {
      // At the limit after the first part, past it after the second.
      {"passed by the second part", {&readable, &readable, &forbidden, &readable}, size + 2},
      {"passed by the first part", {&readable, &forbidden}, size + 1},
      // Longer than the limit unescaped: its zeros need no counting.
      {"a body longer than the limit", {&forbidden}, size},
      {"a body longer than what is left", {&readable, &forbidden}, 2 * size + 3},
  };
  for (const Case& c : cases) {
    std::vector<KeyPart> parts;
    for (const Pages* body : c.bodies) parts.push_back(part(*body));
    // A fresh object for each case, so no length remembered from an earlier one can hide a read.
    PartLengths lengths;
    // Once the limit is passed the result is only known to be greater than it; it is not the key's
    // length.
    EXPECT_GT(lengths.sum(parts, c.limit), c.limit) << c.what;
  }
  // Up to the limit the sum is whole.
  std::vector<KeyPart> within;
  within.push_back(part(readable));
  within.push_back(part(readable));
  PartLengths lengths;
  // Two parts of size + 2 come to exactly the limit, which still counts as within it.
  EXPECT_EQ(lengths.sum(within, 2 * size + 4), 2 * size + 4);
}

// Keys longer than the limit a lookup is made for: not encoded, yet their heads are the
// encoding's, and keys within it are encoded whole.
TEST(KeyCodec, ALookupKeyLongerThanItsLimitGivesHeadsOfItsEncoding) {
  const char* keys[] = {
      "'x' * 40",
      "b'\\x00' * 20",
      "(5, 'ab\\x00c', b'\\x00\\x00', -1)",
      "(b'\\xff\\x00', 2**63-1, '')",
      "'\\u00e9\\x00' * 9",
  };
  for (const char* source : keys) {
    PyRef key = py_eval(source);
    const Bytes whole = encoded(source);
    const uint64_t size = whole.size();
    // 9 is the length of one int component, so that limit ends right after the 5 in the third key.
    // All these keys encode to more than 9 bytes, and size itself must still fit.
    for (const uint64_t limit : {uint64_t{0}, uint64_t{9}, size - 1, size, size + 1}) {
      auto lookup = lookup_key(key.get(), limit);
      ASSERT_TRUE(lookup.is_ok()) << source << ": " << take_raised();
      const LookupKey& looked_up = lookup.value();
      EXPECT_EQ(looked_up.too_long(), size > limit) << source << " within " << limit;
      // A key over its limit has empty bytes(), the same as the key (), so a caller must ask
      // too_long() first.
      EXPECT_EQ(lookup_bytes(looked_up), looked_up.too_long() ? Bytes() : whole) << source << " within " << limit;
      // Every length is tried, so heads also end between a 00 and its FF, or inside an int. One
      // past the size must give the whole encoding and no more.
      for (uint64_t length = 0; length <= size + 1; ++length) {
        const Bytes head(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(std::min(length, size)));
        EXPECT_EQ(looked_up.head(length), head) << source << " within " << limit << ", head of " << length;
      }
    }
  }
}

// A key naming one 1 MiB part 2**15 times encodes to 32 GiB: encoding it is out of the
// question (the sanitizers refuse so large an allocation), and a lookup must not try.
TEST(KeyCodec, ALookupKeyFarTooLongToStoreIsNotEncoded) {
  py_run("long_text = 'x' * 2**20\n"
         "zeros = b'\\x00' * 2**20\n");
  struct Case {
    const char* key;
    uint64_t head_length;
    const char* head;
  };
  // Heads may stop inside an escape: six bytes of zeros are the tag, two whole 00 FF pairs and the
  // 00 of a third. In the last row the int takes 9 bytes, leaving room for a tag and one pair.
  const Case cases[] = {
      {"(long_text,) * 2**15", 4, "02 78 78 78"},
      {"(zeros,) * 2**15", 6, "03 00 FF 00 FF 00"},
      {"(5,) + (zeros,) * 2**15", 12, "01 80 00 00 00 00 00 00 05 03 00 FF"},
  };
  for (const Case& c : cases) {
    PyRef key = py_eval(c.key);
    auto lookup = lookup_key(key.get());
    ASSERT_TRUE(lookup.is_ok()) << c.key << ": " << take_raised();
    EXPECT_TRUE(lookup.value().too_long()) << c.key;
    EXPECT_EQ(lookup.value().head(c.head_length), hex(c.head)) << c.key;
    // Across the first part's end: its rest, its terminator and the next part's start.
    const Bytes across = lookup.value().head(uint64_t{3} << 20);
    EXPECT_EQ(across.size(), uint64_t{3} << 20) << c.key;
    auto prefix = encode_prefix(key.get());
    ASSERT_TRUE(prefix.is_ok()) << c.key << ": " << take_raised();
    // A prefix that is too long is a success without a value, not an exception.
    EXPECT_FALSE(prefix.value().has_value()) << c.key;
  }
  PyRef key = py_eval("(long_text,) * 2**15");
  // The first part takes 2**20 + 2 bytes, so the last two bytes are the next part's tag 02 and its
  // first 'x'. The short key (long_text, 'xx') begins with the same bytes and is small enough to
  // encode.
  const Bytes across = lookup_key(key.get()).value().head((uint64_t{1} << 20) + 4);
  const Bytes expected = encoded("(long_text, 'xx')");
  EXPECT_EQ(across, Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(across.size())));
}

TEST(KeyCodec, APrefixLongerThanItsLimitIsNone) {
  struct Case {
    const char* prefix;
    // The length of its bytes, escapes counted.
    uint64_t length;
  };
  // A bare text or byte string counts no terminator: 'a\x00' is a tag, 61 and 00 FF, 4 bytes. A
  // tuple keeps it: ('ab',) is a tag, two letters and 00, also 4. (5, b'\x00') is 9 + 4 = 13.
  const Case cases[] = {
      {"'x' * 10", 11},
      {"b'\\x00' * 5", 11},
      {"'a\\x00'", 4},
      {"('ab',)", 4},
      {"(5, b'\\x00')", 13},
      {"''", 1},
  };
  for (const Case& c : cases) {
    PyRef prefix = py_eval(c.prefix);
    // One below, at and one above the length: the limit is inclusive, and for '' the lowest is 0.
    for (const uint64_t limit : {c.length - 1, c.length, c.length + 1}) {
      auto bytes = encode_prefix(prefix.get(), limit);
      ASSERT_TRUE(bytes.is_ok()) << c.prefix << ": " << take_raised();
      EXPECT_EQ(bytes.value().has_value(), c.length <= limit) << c.prefix << " within " << limit;
      if (bytes.value()) {
        EXPECT_EQ(bytes.value()->size(), c.length) << c.prefix;
      }
    }
  }
}

TEST(KeyCodec, DecodingRefusesDamagedBytesWithTheirTexts) {
  struct Case {
    const char* bytes;
    const char* raised;
  };
  // A 00 followed by FF is an escape and ends nothing, so 02 61 00 FF is unterminated. After a
  // whole int the next byte is read as a tag, hence the bad tag 0xff. ED A0 80 would be a
  // surrogate, which UTF-8 forbids. F0 9F 98 is broken off by 41 and so invalid over 3 bytes,
  // while E2 82 runs into the end of its text and is incomplete.
  const Case cases[] = {
      {"01 00", "tarvex.Error: truncated int key"},
      {"01 80 00 00 00 00 00 00", "tarvex.Error: truncated int key"},
      {"02 61", "tarvex.Error: unterminated key component"},
      {"02 61 00 FF", "tarvex.Error: unterminated key component"},
      {"03", "tarvex.Error: unterminated key component"},
      {"04", "tarvex.Error: bad key tag 0x4"},
      {"00", "tarvex.Error: bad key tag 0x0"},
      {"03 00 FF 00 FF", "tarvex.Error: unterminated key component"},
      {"01 80 00 00 00 00 00 00 01 FF", "tarvex.Error: bad key tag 0xff"},
      {"02 FF 00", "tarvex.Error: invalid utf-8 sequence of 1 bytes from index 0"},
      {"02 61 ED A0 80 00", "tarvex.Error: invalid utf-8 sequence of 1 bytes from index 1"},
      {"02 61 F0 9F 98 41 00", "tarvex.Error: invalid utf-8 sequence of 3 bytes from index 1"},
      {"02 61 E2 82 00", "tarvex.Error: incomplete utf-8 byte sequence from index 1"},
      // The index counts within the component's own unescaped text.
      {"02 61 00 03 00 FF 00 02 00 FF C3 00", "tarvex.Error: incomplete utf-8 byte sequence from index 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_or_raised(hex(c.bytes)), c.raised) << c.bytes;
}

TEST(KeyCodec, APrefixLeadsExactlyTheKeysItNames) {
  struct Case {
    const char* prefix;
    std::vector<const char*> matching;
    std::vector<const char*> other;
  };
  // The prefix '' is the lone tag 02, so it leads keys that start with a text and no others; () is
  // empty and leads every key. b'\x00' is 03 00 FF, which b'' (03 00) does not reach, so an
  // escaped zero is not taken for a terminator.
  const std::vector<Case> cases = {
      {"''", {"''", "'a'", "('a', 1)", "('', b'')"}, {"b'a'", "5", "()", "(5, 'a')"}},
      {"()", {"()", "5", "'a'", "b''", "(1, 'a')"}, {}},
      {"(5,)", {"5", "(5, 'a')", "(5, 0)"}, {"6", "(4, 'a')", "'5'"}},
      {"'a'", {"'a'", "'ab'", "'a\\x00'", "('a', 1)"}, {"'b'", "b'a'", "''"}},
      {"b'\\x00'", {"b'\\x00'", "b'\\x00\\x01'", "(b'\\x00', 1)"}, {"b''", "b'\\x01'", "'\\x00'"}},
  };
  for (const auto& c : cases) {
    PyRef prefix_object = py_eval(c.prefix);
    auto encoded_prefix = encode_prefix(prefix_object.get());
    ASSERT_TRUE(encoded_prefix.is_ok() && encoded_prefix.value()) << take_raised();
    const Bytes& prefix = *encoded_prefix.value();
    const auto leads = [&](const char* key) {
      const Bytes bytes = encoded(key);
      // The size is compared first because std::equal reads prefix.size() bytes from the key.
      return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    for (const char* key : c.matching) EXPECT_TRUE(leads(key)) << c.prefix << " should lead " << key;
    for (const char* key : c.other) EXPECT_FALSE(leads(key)) << c.prefix << " should not lead " << key;
  }
}

// The order of the model: component by component, ints before texts before byte
// strings, ints numerically, texts and byte strings bytewise; a leading part first.
bool model_less(const std::vector<KeyComponent>& a, const std::vector<KeyComponent>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const KeyComponent& x, const KeyComponent& y) {
                                        // The variant's index order, int 0, text 1, byte string 2,
                                        // is the order of the tags 01, 02 and 03.
                                        if (x.index() != y.index()) return x.index() < y.index();
                                        if (x.index() == 0) return std::get<0>(x) < std::get<0>(y);
                                        // std::string compares its chars as unsigned, so bytes
                                        // from 0x80 up sort after ASCII, as they do in the stored
                                        // bytes.
                                        if (x.index() == 1) return std::get<1>(x) < std::get<1>(y);  // bytewise
                                        return bytes_less(std::get<2>(x), std::get<2>(y));
                                      });
}

TEST(KeyCodec, RandomKeysRoundTripAndSortAsTheModel) {
  // The seed differs on each run; the trace prints it with a failure so that the same keys can be
  // made again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto small_bytes = [&] {
    std::vector<uint8_t> bytes(random() % 4);
    // Mostly 0x00, 0x01 and 0xFF: the bytes the escape and terminator rules turn on.
    for (auto& byte : bytes) byte = std::array<uint8_t, 4>{0x00, 0x01, 0xFF, 0x61}[random() % 4];
    return bytes;
  };
  const auto component = [&]() -> KeyComponent {
    switch (random() % 3) {
      case 0: {
        // Half of the ints come from the edges, where a wrong sign flip or byte order would show.
        const int64_t edges[] = {INT64_MIN, -1, 0, 1, INT64_MAX};
        return random() % 2 ? edges[random() % 5] : static_cast<int64_t>(random());
      }
      case 1: {
        std::string text;
        // 0xFF never occurs in UTF-8, so a text holding it would be refused when decoded; 'z'
        // takes its place.
        for (uint8_t byte : small_bytes()) text.push_back(byte == 0xFF ? 'z' : static_cast<char>(byte));
        return text;
      }
      default:
        return small_bytes();
    }
  };
  // Keys of 0 to 3 short components from few byte values, so equal keys and keys that lead others
  // are likely among the 300.
  std::vector<std::vector<KeyComponent>> keys(300);
  for (auto& key : keys) {
    key.resize(random() % 4);
    for (auto& c : key) c = component();
  }
  for (const auto& a : keys) {
    const Bytes encoded_a = encode_key(a);
    auto decoded = decode_key_components(encoded_a);
    // This decoder reports its error in the result, not as a pending Python exception, so the
    // message comes from error().
    ASSERT_TRUE(decoded.is_ok()) << decoded.error();
    // The component list comes back as it was, a single component included, unlike decode_key,
    // which unwraps it.
    ASSERT_EQ(decoded.value(), a);
    for (const auto& b : keys) {
      // Each pair is met in both orders, so two different keys with equal bytes would fail too, in
      // the order where the model says less.
      ASSERT_EQ(bytes_less(encoded_a, encode_key(b)), model_less(a, b));
    }
  }
}

}  // namespace
}  // namespace tarvex
