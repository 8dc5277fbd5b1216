#include "module/documents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/address_space.h"
#include "tests/support/embedded_python.h"
#include "tests/support/hex.h"
#include "tests/support/nested_bson.h"
#include "tests/support/test_seed.h"

namespace tarvex {
namespace {

using vorn::test_support::hex;
using vorn::test_support::nested_bson;
using vorn::test_support::py_bytes;
using vorn::test_support::py_bytes_object;
using vorn::test_support::py_bind;
using vorn::test_support::py_equal;
using vorn::test_support::py_eval;
using vorn::test_support::py_repr;
using vorn::test_support::py_run;
using vorn::test_support::take_raised;
using Bytes = std::vector<uint8_t>;

Bytes copied(const BsonBytes& bytes) { return Bytes(bytes.bytes().begin(), bytes.bytes().end()); }

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

class DocumentCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    py_run("import bson, collections, datetime, decimal, enum\n"
           "from bson.codec_options import CodecOptions\n"
           "aware = CodecOptions(tz_aware=True)\n"
           "utc = datetime.timezone.utc\n"
           "class OwnHash(str):\n"
           "    def __hash__(self):\n"
           "        return 7\n");
  }

  static std::string encoded_or_raised(const std::string& source) {
    PyRef document = py_eval(source);
    auto bytes = encode_document(document.get());
    if (bytes.is_err()) return take_raised();
    return ::testing::PrintToString(copied(bytes.value()));
  }

  static std::string decoded_or_raised(const Bytes& bytes) {
    auto document = decode_document(bytes);
    if (document.is_err()) return take_raised();
    return py_repr(document.value().get());
  }

  // Our bytes of a document; a failure fails the test.
  static Bytes encoded(PyObject* document) {
    auto bytes = encode_document(document);
    if (bytes.is_err()) {
      ADD_FAILURE() << py_repr(document) << " raised " << take_raised();
      return {};
    }
    return copied(bytes.value());
  }
};

TEST_F(DocumentCodec, WritesTheBytesPymongoWrites) {
  PyRef document = py_eval("{'a': 1, 'b': 2**31, 'c': True}");
  PyRef theirs = py_eval("bson.encode({'a': 1, 'b': 2**31, 'c': True})");
  EXPECT_EQ(encoded(document.get()), py_bytes(theirs.get()));
  EXPECT_EQ(encoded(document.get()), hex("1B 00 00 00  10 61 00 01 00 00 00  12 62 00 00 00 00 80 00 00 00 00"
                                         "  08 63 00 01  00"));
}

// Every accepted type, through our encoder into pymongo's decoder and through pymongo's
// encoder into ours; the bytes agree too.
TEST_F(DocumentCodec, AcceptedTypesRoundTripThroughBothCodecs) {
  struct Case {
    const char* document;
    // What comes back, where it differs from the document.
    const char* decoded;
  };
  const Case cases[] = {
      {"{}", nullptr},
      {"{'n': None, 't': True, 'f': False}", nullptr},
      {"{'i': 1, 'j': -2**31, 'k': 2**31 - 1, 'l': 2**31, 'm': -2**31 - 1, 'x': 2**63 - 1, 'y': -2**63}", nullptr},
      {"{'d': 1.5, 'e': -0.0, 'g': float('inf'), 'h': 1e308}", nullptr},
      {"{'s': '', 'u': 'h\\u00e9llo \\U0001F600', 'z': 'a\\x00b'}", nullptr},
      {"{'b': b'', 'c': b'\\x00\\xff' * 50}", nullptr},
      {"{'a': {'b': {'c': [1, [2, [3, {}]]]}}, 'l': []}", nullptr},
      {"{'\\u00e9t\\u00e9': 1, '': 2}", nullptr},
      {"{'b': 1, 'a': 2}", nullptr},
      {"{'when': datetime.datetime(2020, 1, 1, 12, 30, 15, 123000)}",
       "{'when': datetime.datetime(2020, 1, 1, 12, 30, 15, 123000, tzinfo=utc)}"},
      {"{'when': datetime.datetime(2020, 1, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))}",
       "{'when': datetime.datetime(2020, 1, 1, tzinfo=utc)}"},
      {"{'old': datetime.datetime(1901, 12, 13, 20, 45, 52, tzinfo=utc)}", nullptr},
      // Large documents leave the first buffer for a huge-page mapping: in one step for a
      // large value, and by growing mapping after mapping for many smaller ones.
      {"{'head': 1, 'big': b'\\x01\\x02' * (3 << 20), 'tail': 'end'}", nullptr},
      {"{'s': 'y' * (5 << 20)}", nullptr},
      {"{'f%d' % i: bytes([i]) * 100000 for i in range(60)}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    PyRef document = py_eval(c.document);
    PyRef expected = py_eval(c.decoded != nullptr ? c.decoded : c.document);
    const Bytes ours = encoded(document.get());
    py_bind("ours", py_bytes_object(ours).get());
    py_bind("document", document.get());
    PyRef theirs = py_eval("bson.encode(document)");
    EXPECT_EQ(ours, py_bytes(theirs.get()));

    PyRef read_by_them = py_eval("bson.decode(ours, codec_options=aware)");
    EXPECT_TRUE(py_equal(read_by_them.get(), expected.get())) << py_repr(read_by_them.get());
    auto read_by_us = decode_document(py_bytes(theirs.get()));
    ASSERT_TRUE(read_by_us.is_ok()) << take_raised();
    EXPECT_TRUE(py_equal(read_by_us.value().get(), expected.get())) << py_repr(read_by_us.value().get());
    // Field order survives, which `==` on dicts does not show.
    py_bind("back", read_by_us.value().get());
    PyRef same_order = py_eval("list(back) == list(document)");
    EXPECT_EQ(same_order.get(), Py_True);
  }
}

TEST_F(DocumentCodec, SubclassesStoreAsTheirBaseTypes) {
  py_run("class Colour(enum.IntEnum):\n"
         "    RED = 7\n"
         "class Real(float):\n"
         "    pass\n"
         "class Text(str):\n"
         "    def __str__(self):\n"
         "        return 'shown'\n"
         "class Blob(bytes):\n"
         "    pass\n"
         "class Moment(datetime.datetime):\n"
         "    pass\n"
         "class Mapping(dict):\n"
         "    pass\n"
         "class Items(list):\n"
         "    pass\n"
         "ordered = collections.OrderedDict([('a', 1), ('b', 2), ('c', 3)])\n"
         "ordered.move_to_end('a')\n");
  struct Case {
    const char* document;
    const char* same_bytes_as;
  };
  const Case cases[] = {
      {"{'e': Colour.RED, 'f': Real(2.5)}", "{'e': 7, 'f': 2.5}"},
      {"{'t': Text('stored'), 'b': Blob(b'xy')}", "{'t': 'shown', 'b': b'xy'}"},
      // A key's own text names its field, whatever its hash.
      {"{OwnHash('k'): 1, 'j': OwnHash('v')}", "{'k': 1, 'j': 'v'}"},
      {"{'m': Moment(2020, 1, 1)}", "{'m': datetime.datetime(2020, 1, 1)}"},
      {"Mapping(a=Items([1, Mapping(b=2)]))", "{'a': [1, {'b': 2}]}"},
      // An OrderedDict is walked in its own order, not its storage order.
      {"ordered", "{'b': 2, 'c': 3, 'a': 1}"},
      {"{'o': ordered}", "{'o': {'b': 2, 'c': 3, 'a': 1}}"},
  };
  for (const auto& c : cases) {
    PyRef document = py_eval(c.document);
    PyRef plain = py_eval(c.same_bytes_as);
    EXPECT_EQ(encoded(document.get()), encoded(plain.get())) << c.document;
  }
  auto back = decode_document(encoded(py_eval("{'e': Colour.RED}").get()));
  ASSERT_TRUE(back.is_ok());
  py_bind("back", back.value().get());
  EXPECT_EQ(py_eval("type(back['e']) is int").get(), Py_True);
}

TEST_F(DocumentCodec, RefusesDocumentsWithTheirTexts) {
  py_run("class Unprintable(str):\n"
         "    def __str__(self):\n"
         "        raise ValueError('cannot print')\n"
         "class Meta(type):\n"
         "    @property\n"
         "    def __name__(cls):\n"
         "        raise KeyError('no name')\n"
         "class Nameless(metaclass=Meta):\n"
         "    pass\n"
         "class NamelessMapping(list, metaclass=Meta):\n"
         "    pass\n"
         "class Lone(str):\n"
         "    def __str__(self):\n"
         "        return 'x\\udfff'\n");
  struct Case {
    const char* document;
    const char* raised;
  };
  const Case cases[] = {
      {"[]", "TypeError: document must be a mapping, got list"},
      {"(1, 2)", "TypeError: document must be a mapping, got tuple"},
      {"None", "TypeError: document must be a mapping, got NoneType"},
      {"collections.ChainMap({})", "TypeError: document must be a mapping, got ChainMap"},
      // At the top level an unreadable type name is left out.
      {"NamelessMapping()", "TypeError: document must be a mapping, got "},
      {"{'a': 2**63}", "ValueError: int out of 64-bit range at $.a"},
      {"{'a': {'b': [0, -2**63 - 1]}}", "ValueError: int out of 64-bit range at $.a.b[1]"},
      {"{'a': [1, (2, 3)]}", "TypeError: unsupported type tuple at $.a[1]"},
      {"{'a': {'b': 1.5j}}", "TypeError: unsupported type complex at $.a.b"},
      {"{'m': [[0, [1, {2}]]]}", "TypeError: unsupported type set at $.m[0][1][1]"},
      {"{'items': [{'name': object()}]}", "TypeError: unsupported type object at $.items[0].name"},
      {"{'d': datetime.date(2020, 1, 1)}", "TypeError: unsupported type date at $.d"},
      {"{'b': bytearray(b'x')}", "TypeError: unsupported type bytearray at $.b"},
      {"{'x': decimal.Decimal('1.5')}", "TypeError: unsupported type Decimal at $.x"},
      {"{'x': Nameless()}", "KeyError: 'no name'"},
      {"{1: 'x'}", "TypeError: non-string field name at $"},
      {"{'a': {None: 1}}", "TypeError: non-string field name at $.a"},
      {"{'a': [{b'k': 1}]}", "TypeError: non-string field name at $.a[0]"},
      // A field name is a stored text: a lone surrogate in it is refused as in a value.
      {"{'\\ud800': 1}", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
                        "surrogates not allowed"},
      {"{'a': {'x\\udfff': 1}}", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' in position 1: "
                                "surrogates not allowed"},
      {"{'s': Unprintable('x')}", "ValueError: cannot print"},
      // A lone surrogate has no UTF-8 form; a stand-in would store another text.
      {"{'s': 'a\\ud800'}", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 1: "
                            "surrogates not allowed"},
      {"{'a': {'b': [1, {'c': '\\udc80'}]}}",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed"},
      {"{'s': Lone('a')}", "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udfff' in position 1: "
                         "surrogates not allowed"},
      {"{'a\\x00b': 1}",
       "tarvex.Error: BSON error. Kind: Malformed BSON bytes. Message: cstring with interior null: \"a\\0b\"."},
      {"{'a': {'x\"\\\\\\n\\r\\t\\x01\\x7f\\x85\\x00\u00e9': 1}}",
       "tarvex.Error: BSON error. Kind: Malformed BSON bytes. Message: cstring with interior null: "
       "\"x\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\\u{85}\\0\u00e9\"."},
      // The first name holding NUL is the one told.
      {"{'ok': 1, 'a\\x00': {'b\\x00': 1}}",
       "tarvex.Error: BSON error. Kind: Malformed BSON bytes. Message: cstring with interior null: \"a\\0\"."},
      // Every conversion error of the document comes before the refused name.
      {"{'a\\x00': 1, 'b': 2**64}", "ValueError: int out of 64-bit range at $.b"},
      {"{'a\\x00': 1, 'b': [set()]}", "TypeError: unsupported type set at $.b[0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded_or_raised(c.document), c.raised) << c.document;
}

TEST_F(DocumentCodec, DecodingRefusesDamagedBytesWithTheirTexts) {
  const std::string malformed = "tarvex.Error: BSON error. Kind: Malformed BSON bytes. Message: ";
  const std::string invalid = "tarvex.Error: BSON error. Kind: Invalid UTF-8. Message: ";
  struct Case {
    const char* bytes;
    std::string raised;
  };
  const Case cases[] = {
      {"", malformed + "document too short."},
      {"05 00 00", malformed + "document too short."},
      {"06 00 00 00 00", malformed + "document length incorrect."},
      {"05 00 00 00 00 00", malformed + "document length incorrect."},
      {"05 00 00 00 01", malformed + "document not null-terminated."},
      // Nested documents and arrays get the same checks, told at their field.
      {"0D 00 00 00  03 61 00  05 00 00 00 01  00",
       "tarvex.Error: BSON error at key \"a\". Kind: Malformed BSON bytes. Message: document not null-terminated."},
      {"15 00 00 00  04 6C 00  0D 00 00 00  03 30 00 05 00 00 00 07 00  00",
       "tarvex.Error: BSON error at array index 0. Kind: Malformed BSON bytes. Message: document not null-terminated."},
      {"0C 00 00 00  03 61 00  04 00 00 00  00",
       "tarvex.Error: BSON error at key \"a\". Kind: Malformed BSON bytes. Message: document too short."},
      {"0E 00 00 00  02 73 00  02 00 00 00 FF 00  00",
       "tarvex.Error: BSON error at key \"s\". Kind: Invalid UTF-8. Message: invalid utf-8 sequence of 1 bytes from "
       "index 0."},
      {"16 00 00 00  04 6C 00  0E 00 00 00  02 30 00 02 00 00 00 C3 00 00  00",
       "tarvex.Error: BSON error at array index 0. Kind: Invalid UTF-8. Message: incomplete utf-8 byte sequence "
       "from index 0."},
      {"0C 00 00 00  10 FF 00  01 00 00 00  00", invalid + "field name: invalid utf-8 sequence of 1 bytes from index 0."},
      {"16 00 00 00  03 61 00  0E 00 00 00 10 ED A0 80 00 01 00 00 00 00  00",
       "tarvex.Error: BSON error at key \"a\". Kind: Invalid UTF-8. Message: field name: invalid utf-8 sequence of 1 "
       "bytes from index 0."},
      {"09 00 00 00  20 61 00 02  00", malformed + "malformed element."},
      {"09 00 00 00  08 61 00 02  00", malformed + "malformed element."},
      {"0B 00 00 00  10 61 00 01 00 00 00", malformed + "malformed element."},
      {"08 00 00 00  00 01 02 00", malformed + "malformed element."},
      {"0E 00 00 00  02 73 00  03 00 00 00 61 62  00", malformed + "malformed element."},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_or_raised(hex(c.bytes)), c.raised) << c.bytes;
}

TEST_F(DocumentCodec, DecodingRefusesElementTypesItDoesNotRead) {
  struct Case {
    const char* value;
    const char* shown;
  };
  const Case cases[] = {
      {"bson.ObjectId('5f1d7a3e9b1e8a4c2d3f4a5b')", "ObjectId(\"5f1d7a3e9b1e8a4c2d3f4a5b\")"},
      {"bson.Timestamp(1, 2)", "Timestamp { time: 1, increment: 2 }"},
      {"bson.Regex('a.*\"', 'i')", "RegularExpression { pattern: \"a.*\\\"\", options: \"i\" }"},
      {"bson.Code('f()')", "JavaScriptCode(\"f()\")"},
      {"bson.Code('g()', {'x': 1})", "JavaScriptCodeWithScope { code: \"g()\", scope: 12 bytes }"},
      {"bson.MinKey()", "MinKey"},
      {"bson.MaxKey()", "MaxKey"},
      {"bson.Decimal128('1.5')", "Decimal128(1.5)"},
      {"bson.DBRef('c', 1)", nullptr},
  };
  for (const auto& c : cases) {
    PyRef theirs = py_eval("bson.encode({'x': [" + std::string(c.value) + "]})");
    const std::string raised = decoded_or_raised(py_bytes(theirs.get()));
    if (c.shown == nullptr) {
      // A DBRef is an ordinary embedded document to BSON.
      EXPECT_EQ(raised, "{'x': [{'$ref': 'c', '$id': 1}]}");
      continue;
    }
    EXPECT_EQ(raised, "tarvex.Error: unexpected BSON element " + std::string(c.shown) + " in stored document")
        << c.value;
  }
  // Symbol, undefined and DB pointer: pymongo writes none of them, so by hand.
  EXPECT_EQ(decoded_or_raised(hex("0E 00 00 00  0E 78 00  02 00 00 00 73 00  00")),
            "tarvex.Error: unexpected BSON element Symbol(\"s\") in stored document");
  EXPECT_EQ(decoded_or_raised(hex("08 00 00 00  06 78 00  00")),
            "tarvex.Error: unexpected BSON element Undefined in stored document");
  EXPECT_EQ(decoded_or_raised(hex("1A 00 00 00  0C 78 00  02 00 00 00 63 00  5F 1D 7A 3E 9B 1E 8A 4C 2D 3F 4A 5B  00")),
            "tarvex.Error: unexpected BSON element DbPointer(\"c\", ObjectId(\"5f1d7a3e9b1e8a4c2d3f4a5b\")) in stored "
            "document");
}

TEST_F(DocumentCodec, DecodingKeepsStoredOrderAndTheLastOfARepeatedName) {
  // {'b': 1, 'a': 2, 'b': 3} as stored bytes.
  EXPECT_EQ(decoded_or_raised(hex("1A 00 00 00  10 62 00 01 00 00 00  10 61 00 02 00 00 00  10 62 00 03 00 00 00  00")),
            "{'b': 3, 'a': 2}");
  // A binary of any subtype reads as bytes.
  PyRef uuid = py_eval("bson.encode({'u': bson.Binary(b'\\x01' * 16, 4), 'o': bson.Binary(b'ab', 2)})");
  EXPECT_EQ(decoded_or_raised(py_bytes(uuid.get())), "{'u': b'" + repeated("\\x01", 16) + "', 'o': b'ab'}");
}

// Field names are shared between decoded documents; many names, colliding and evicting
// one another, and names longer than the shared ones still read back as stored.
TEST_F(DocumentCodec, FieldNamesReadBackRightWhateverTheNamesBefore) {
  py_run("names = ['f%d' % i for i in range(3000)] + ['x' * 40, 'x' * 33, '\\u00e9' * 20, '']\n"
         "batches = [dict((name, i) for name in names[i::7]) for i in range(7)]\n");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) {
      PyRef batch = py_eval("batches[" + std::to_string(i) + "]");
      auto back = decode_document(encoded(batch.get()));
      ASSERT_TRUE(back.is_ok()) << take_raised();
      py_bind("back", back.value().get());
      EXPECT_EQ(py_eval("back == batches[" + std::to_string(i) + "] and list(back) == list(batches[" +
                        std::to_string(i) + "])")
                    .get(),
                Py_True)
          << "batch " << i;
    }
  }
  PyRef first = py_eval("{'shared': 1}");
  auto a = decode_document(encoded(first.get()));
  auto b = decode_document(encoded(first.get()));
  py_bind("a", a.value().get());
  py_bind("b", b.value().get());
  EXPECT_EQ(py_eval("list(a)[0] is list(b)[0]").get(), Py_True);
}

TEST(DatetimeMillis, RoundsToTheNearestATieToTheLaterAndClampsToTheReadableRange) {
  constexpr int64_t LARGEST = std::numeric_limits<int64_t>::max();
  constexpr int64_t SMALLEST = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t microseconds;
    int64_t milliseconds;
  };
  const Case cases[] = {
      {0, 0},
      {499, 0},
      {500, 1},
      {1499, 1},
      {1500, 2},
      {-499, 0},
      {-500, 0},
      {-501, -1},
      {-1000, -1},
      {-1499, -1},
      {-1500, -1},
      {-1501, -2},
      {1577836800001500, 1577836800002},    // 2020-01-01 00:00:00.0015
      {-315619199998500, -315619199998},    // 1960-01-01 00:00:00.0015
      {-315619199998501, -315619199999},
      {MAX_DATETIME_MILLIS * 1000 + 499, MAX_DATETIME_MILLIS},
      {MAX_DATETIME_MILLIS * 1000 + 500, MAX_DATETIME_MILLIS},
      {MIN_DATETIME_MILLIS * 1000 - 500, MIN_DATETIME_MILLIS},
      {MIN_DATETIME_MILLIS * 1000 - 501, MIN_DATETIME_MILLIS},
      {MIN_DATETIME_MILLIS * 1000 + 500, MIN_DATETIME_MILLIS + 1},
      {LARGEST - 500, MAX_DATETIME_MILLIS},
      {LARGEST - 499, MAX_DATETIME_MILLIS},
      {LARGEST, MAX_DATETIME_MILLIS},
      {SMALLEST, MIN_DATETIME_MILLIS},
      {SMALLEST + 499, MIN_DATETIME_MILLIS},
  };
  for (const auto& c : cases) EXPECT_EQ(microseconds_to_millis(c.microseconds), c.milliseconds) << c.microseconds;
}

// Instants on both sides of 1970, ties among them, and seeded random ones on the
// microsecond, half of them ties: the milliseconds of our bytes, read by pymongo, are
// the nearest ones, a tie going to the later, as worked out here with exact fractions.
TEST_F(DocumentCodec, DatetimesStoreTheNearestMillisecondATieGoingToTheLaterOnBothSidesOf1970) {
  py_run("import fractions, math\n"
         "epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)\n"
         "def nearest(moment):\n"
         "    aware = moment if moment.tzinfo is not None else moment.replace(tzinfo=utc)\n"
         "    microseconds = (aware - epoch) // datetime.timedelta(microseconds=1)\n"
         "    milliseconds = math.floor(fractions.Fraction(microseconds, 1000) + fractions.Fraction(1, 2))\n"
         "    return epoch + datetime.timedelta(milliseconds=milliseconds)\n");
  std::vector<std::string> moments = {
      "datetime.datetime(1960, 1, 1, 0, 0, 0, 1500)",
      "datetime.datetime(2020, 1, 1, 0, 0, 0, 1500)",
      "datetime.datetime(1960, 1, 1, 0, 0, 0, 1499)",
      "datetime.datetime(1960, 1, 1, 0, 0, 0, 1501)",
      "datetime.datetime(1970, 1, 1, 0, 0, 0, 500)",
      "datetime.datetime(1969, 12, 31, 23, 59, 59, 999500)",
      "datetime.datetime(1969, 12, 31, 23, 59, 59, 999499)",
      "datetime.datetime(1969, 12, 31, 23, 59, 59, 998500)",
      "datetime.datetime(1969, 12, 31, 23, 59, 59, 500)",
      "datetime.datetime(1900, 3, 1, 12, 0, 0, 500)",
      "datetime.datetime(1000, 6, 1, 12, 0, 0, 123500)",
      "datetime.datetime(8000, 6, 1, 12, 0, 0, 123500)",
      "datetime.datetime(1, 1, 1, 0, 0, 0, 500)",
      "datetime.datetime(1, 1, 1, 0, 0, 0, 499)",
      "datetime.datetime(9999, 12, 31, 23, 59, 59, 998500)",
      "datetime.datetime(1960, 1, 1, 1, 0, 0, 1500, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))",
      "datetime.datetime(2020, 1, 1, 0, 0, 0, 2500, tzinfo=datetime.timezone(-datetime.timedelta(hours=5)))",
  };
  const uint64_t seed = vorn::test_support::test_seed();
  std::mt19937_64 random(seed);
  // Whole microseconds from year 1 to the last millisecond but one of 9999, where the
  // nearest millisecond is still readable.
  std::uniform_int_distribution<int64_t> any(MIN_DATETIME_MILLIS * 1000, (MAX_DATETIME_MILLIS - 1) * 1000);
  for (int i = 0; i < 1000; ++i) {
    int64_t microseconds = any(random);
    // Half of them a tie: 500 microseconds past a millisecond.
    if (i % 2 == 0) microseconds = microseconds - microseconds % 1000 + (microseconds % 1000 < 0 ? -500 : 500);
    moments.push_back("epoch + datetime.timedelta(microseconds=" + std::to_string(microseconds) + ")");
  }
  for (const std::string& moment : moments) {
    PyRef document = py_eval("{'a': " + moment + "}");
    py_bind("ours", py_bytes_object(encoded(document.get())).get());
    PyRef read_by_them = py_eval("bson.decode(ours, codec_options=aware)['a']");
    PyRef expected = py_eval("nearest(" + moment + ")");
    ASSERT_TRUE(py_equal(read_by_them.get(), expected.get()))
        << moment << " stored as " << py_repr(read_by_them.get()) << ", not " << py_repr(expected.get()) << " (seed "
        << seed << ")";
  }
}

TEST_F(DocumentCodec, DatetimesStoreMillisecondsAndReadBackAsUtc) {
  // 1577836800000 is 00 E8 66 5E 6F 01 00 00 little-endian.
  EXPECT_EQ(encoded_or_raised("{'a': datetime.datetime(2020, 1, 1)}"),
            ::testing::PrintToString(hex("10 00 00 00  09 61 00  00 E8 66 5E 6F 01 00 00  00")));
  struct Case {
    const char* stored;
    const char* read_back;
  };
  const Case cases[] = {
      {"datetime.datetime(2020, 1, 1)", "datetime.datetime(2020, 1, 1, tzinfo=utc)"},
      {"datetime.datetime(2020, 1, 1, 0, 0, 0, 600)", "datetime.datetime(2020, 1, 1, 0, 0, 0, 1000, tzinfo=utc)"},
      {"datetime.datetime(2020, 1, 1, 0, 0, 0, 400)", "datetime.datetime(2020, 1, 1, tzinfo=utc)"},
      {"datetime.datetime(1969, 12, 31, 23, 59, 59, 999000)", "datetime.datetime(1969, 12, 31, 23, 59, 59, 999000, tzinfo=utc)"},
      // Exact to the millisecond where a float of the seconds no longer is.
      {"datetime.datetime(8000, 6, 1, 12, 0, 0, 123000)", "datetime.datetime(8000, 6, 1, 12, 0, 0, 123000, tzinfo=utc)"},
      // Past the range `datetime` can read back: clamped to its ends, so the document stays readable.
      {"datetime.datetime.max", "datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=utc)"},
      {"datetime.datetime.max.replace(tzinfo=datetime.timezone(-datetime.timedelta(hours=5)))",
       "datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=utc)"},
      {"datetime.datetime(1, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))",
       "datetime.datetime(1, 1, 1, tzinfo=utc)"},
      {"datetime.datetime.min", "datetime.datetime(1, 1, 1, tzinfo=utc)"},
  };
  for (const auto& c : cases) {
    PyRef document = py_eval(std::string("{'a': ") + c.stored + "}");
    auto back = decode_document(encoded(document.get()));
    ASSERT_TRUE(back.is_ok()) << c.stored << ": " << take_raised();
    PyRef expected = py_eval(std::string("{'a': ") + c.read_back + "}");
    EXPECT_TRUE(py_equal(back.value().get(), expected.get())) << c.stored << " read back as " << py_repr(back.value().get());
  }
  // A foreign file can hold milliseconds `datetime` cannot read: its exception comes through.
  const std::string raised = decoded_or_raised(hex("10 00 00 00  09 61 00  FF FF FF FF FF FF FF 7F  00"));
  EXPECT_TRUE(raised.rfind("ValueError", 0) == 0 || raised.rfind("OverflowError", 0) == 0) << raised;
}

// Stored milliseconds across the whole readable range, the edges and seeded random ones,
// read back as exactly what the class's own fromtimestamp and replace make of them:
// the same class, fields and time zone.
TEST_F(DocumentCodec, StoredDatetimesReadBackAsFromtimestampMakesThem) {
  std::vector<int64_t> millis = {MIN_DATETIME_MILLIS, MIN_DATETIME_MILLIS + 1, -86400001, -86400000, -1, 0, 1,
                                 951782400000 /* 2000-02-29 */, 4107542399999 /* 2100-02-28 23:59:59.999 */,
                                 MAX_DATETIME_MILLIS - 1, MAX_DATETIME_MILLIS};
  const uint64_t seed = vorn::test_support::test_seed();
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> any(MIN_DATETIME_MILLIS, MAX_DATETIME_MILLIS);
  for (int i = 0; i < 2000; ++i) millis.push_back(any(random));
  py_run("def reference(ms):\n"
         "    return datetime.datetime.fromtimestamp(ms // 1000, utc).replace(microsecond=ms % 1000 * 1000)\n");
  for (const int64_t ms : millis) {
    Bytes stored = hex("10 00 00 00  09 61 00  00 00 00 00 00 00 00 00  00");
    for (int b = 0; b < 8; ++b) stored[7 + b] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (8 * b));
    auto back = decode_document(stored);
    ASSERT_TRUE(back.is_ok()) << ms << ": " << take_raised();
    PyRef expected = py_eval("{'a': reference(" + std::to_string(ms) + ")}");
    // The repr names the class and the time zone as well as every field.
    ASSERT_EQ(py_repr(back.value().get()), py_repr(expected.get())) << ms << " (seed " << seed << ")";
  }
}

// A class put in place of `datetime.datetime` is asked through its own fromtimestamp, as
// the one in place was before.
TEST_F(DocumentCodec, ADatetimeClassPutInTheModulesPlaceMakesTheValues) {
  py_run("class Stamped(datetime.datetime):\n"
         "    @classmethod\n"
         "    def fromtimestamp(cls, seconds, tz):\n"
         "        return cls(2001, 2, 3, tzinfo=tz)\n"
         "genuine = datetime.datetime\n"
         "datetime.datetime = Stamped\n");
  auto back = decode_document(hex("10 00 00 00  09 61 00  00 E8 66 5E 6F 01 00 00  00"));
  py_run("datetime.datetime = genuine\n");
  ASSERT_TRUE(back.is_ok()) << take_raised();
  EXPECT_EQ(py_repr(back.value().get()), "{'a': Stamped(2001, 2, 3, 0, 0, tzinfo=datetime.timezone.utc)}");
}

// Where the module `datetime` names a class or a UTC other than the interpreter's own,
// a stored datetime reads back through them, by their fromtimestamp and replace, as the
// stored instant in the zone named: pre-1970 milliseconds, the edges of the readable
// range and seeded random ones, for each of the names put in place (and for none, where
// the value is made from its fields at once). An instant the named zone cannot hold
// raises what the calls raise.
TEST_F(DocumentCodec, StoredDatetimesReadBackAsTheStoredInstantWhateverTheModuleNames) {
  py_run("genuine = datetime.datetime\n"
         "genuine_timezone = datetime.timezone\n"
         "epoch = genuine(1970, 1, 1, tzinfo=utc)\n"
         "class Moment(genuine):\n"
         "    pass\n"
         "class Zones:\n"
         "    def __init__(self, utc):\n"
         "        self.utc = utc\n"
         "def in_named_zone(ms):\n"
         "    return (epoch + datetime.timedelta(milliseconds=ms)).astimezone(datetime.timezone.utc)\n"
         "def fits(ms):\n"
         "    try:\n"
         "        in_named_zone(ms)\n"
         "        return True\n"
         "    except OverflowError:\n"
         "        return False\n"
         "def reads_back(back, ms):\n"
         "    value, expected = back['a'], in_named_zone(ms)\n"
         "    return (type(value) is datetime.datetime and value.tzinfo is datetime.timezone.utc\n"
         "            and value == expected and value.replace(tzinfo=None) == expected.replace(tzinfo=None))\n");
  const char* const names[] = {
      "",
      "datetime.timezone = Zones(genuine_timezone(datetime.timedelta(hours=1)))",
      "datetime.timezone = Zones(genuine_timezone(-datetime.timedelta(hours=5, minutes=30)))",
      "datetime.timezone = Zones(genuine_timezone(datetime.timedelta(0), 'Elsewhere'))",
      "datetime.datetime = Moment",
      "datetime.datetime = Moment; datetime.timezone = Zones(genuine_timezone(datetime.timedelta(hours=1)))",
  };
  std::vector<int64_t> millis = {MIN_DATETIME_MILLIS, MIN_DATETIME_MILLIS + 1,
                                 -2208988799999 /* 1900-01-01 00:00:00.001 */, -86400001, -1001,
                                 -1 /* 1969-12-31 23:59:59.999 */, 0, 1, 999, 1000,
                                 1577880000000 /* 2020-01-01 12:00 */, MAX_DATETIME_MILLIS - 1, MAX_DATETIME_MILLIS};
  const uint64_t seed = vorn::test_support::test_seed();
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> any(MIN_DATETIME_MILLIS, MAX_DATETIME_MILLIS);
  for (int i = 0; i < 300; ++i) millis.push_back(any(random));
  for (const char* named : names) {
    SCOPED_TRACE(named);
    py_run(named);
    for (const int64_t ms : millis) {
      Bytes stored = hex("10 00 00 00  09 61 00  00 00 00 00 00 00 00 00  00");
      for (int b = 0; b < 8; ++b) stored[7 + b] = static_cast<uint8_t>(static_cast<uint64_t>(ms) >> (8 * b));
      const std::string at = std::to_string(ms);
      const bool fits = py_eval("fits(" + at + ")").get() == Py_True;
      auto back = decode_document(stored);
      if (!fits) {
        ASSERT_TRUE(back.is_err()) << ms;
        EXPECT_EQ(take_raised().rfind("OverflowError", 0), 0u) << ms;
        continue;
      }
      ASSERT_TRUE(back.is_ok()) << ms << ": " << take_raised();
      py_bind("back", back.value().get());
      ASSERT_EQ(py_eval("reads_back(back, " + at + ")").get(), Py_True)
          << ms << " read back as " << py_repr(back.value().get()) << " (seed " << seed << ")";
    }
    py_run("datetime.datetime = genuine\n"
           "datetime.timezone = genuine_timezone\n");
  }
}

// A naive datetime is taken as UTC, and any datetime is one to store, whatever the
// module `datetime` names at the time.
TEST_F(DocumentCodec, DatetimesStoreTheSameInstantWhateverTheModuleNames) {
  py_run("genuine = datetime.datetime\n"
         "genuine_timezone = datetime.timezone\n"
         "class Moment(genuine):\n"
         "    pass\n"
         "class Zones:\n"
         "    def __init__(self, utc):\n"
         "        self.utc = utc\n");
  const std::string stored = encoded_or_raised("{'a': datetime.datetime(2020, 1, 1, 12, tzinfo=utc)}");
  const char* const names[] = {
      "datetime.timezone = Zones(genuine_timezone(datetime.timedelta(hours=1)))",
      "datetime.datetime = Moment",
  };
  for (const char* named : names) {
    py_run(named);
    EXPECT_EQ(encoded_or_raised("{'a': genuine(2020, 1, 1, 12)}"), stored) << named;
    EXPECT_EQ(encoded_or_raised("{'a': Moment(2020, 1, 1, 12)}"), stored) << named;
    EXPECT_EQ(encoded_or_raised("{'a': Moment(2020, 1, 1, 13, tzinfo=genuine_timezone(datetime.timedelta(hours=1)))}"),
              stored)
        << named;
    py_run("datetime.datetime = genuine\n"
           "datetime.timezone = genuine_timezone\n");
  }
}

// A dict changed by Python code that its conversion runs, or a subclass whose `__iter__`
// does not give the items it holds, each once, is the caller's doing: refused with the
// dict's path as CPython refuses a dict changed while iterated, and never stored with a
// field lost, doubled or made up.
TEST_F(DocumentCodec, ADictThatChangesOrMisstatesItsItemsWhileWalkedIsRefusedWithItsPath) {
  py_run("class Grow(str):\n"
         "    def __str__(self):\n"
         "        target['new'] = 1\n"
         "        return 'x'\n"
         "class Swap(str):\n"
         "    def __str__(self):\n"
         "        del target['a']\n"
         "        target['z'] = 0\n"
         "        return 'x'\n"
         "class Drop(str):\n"
         "    def __str__(self):\n"
         "        del target['a']\n"
         "        return 'x'\n"
         "class Clearing(datetime.tzinfo):\n"
         "    def utcoffset(self, moment):\n"
         "        target.clear()\n"
         "        return datetime.timedelta(0)\n"
         "def swap():\n"
         "    target.pop('a', None)\n"
         "    target.setdefault('z', 0)\n"
         "class SwapZone(datetime.tzinfo):\n"
         "    def utcoffset(self, moment):\n"
         "        swap()\n"
         "        return datetime.timedelta(0)\n"
         "class SwapOnIter(dict):\n"
         "    def __iter__(self):\n"
         "        swap()\n"
         "        return iter([])\n"
         "class Wrong(dict):\n"
         "    def __iter__(self):\n"
         "        return iter(['a', 'missing'])\n"
         "class Fewer(dict):\n"
         "    def __iter__(self):\n"
         "        return iter(['a'])\n"
         "class Twice(dict):\n"
         "    def __iter__(self):\n"
         "        return iter(['a', 'a'])\n"
         "class Endless(dict):\n"
         "    def __iter__(self):\n"
         "        for _ in range(100000):\n"
         "            yield 'a'\n"
         "        raise AssertionError('walked on')\n"
         "class Adding(dict):\n"
         "    def __iter__(self):\n"
         "        for i in range(100000):\n"
         "            self['k%d' % i] = i\n"
         "            yield 'k%d' % i\n"
         "class SortedKeys(dict):\n"
         "    def __iter__(self):\n"
         "        return iter(sorted(dict.keys(self)))\n");
  struct Case {
    const char* target;
    const char* document;
    std::string raised;
  };
  const std::string size_changed = "RuntimeError: dictionary changed size during iteration at ";
  const std::string keys_changed = "RuntimeError: dictionary keys changed during iteration at ";
  const Case cases[] = {
      {"{'a': Grow(), 'b': 1}", "target", size_changed + "$"},
      {"{'a': Grow(), 'b': 1}", "{'x': [0, target]}", size_changed + "$.x[1]"},
      {"{'a': Drop(), 'b': 1}", "target", size_changed + "$"},
      {"{'a': datetime.datetime(2020, 1, 1, tzinfo=Clearing()), 'b': 1}", "{'o': target}", size_changed + "$.o"},
      {"Fewer(a=1, b=2)", "{'m': target}", size_changed + "$.m"},
      {"Adding()", "target", size_changed + "$"},
      // One entry more than the size.
      {"{'a': Swap(), 'b': 1}", "target", keys_changed + "$"},
      // A full dict is rebuilt by the insert, and the walk goes on at the moved entries,
      // meeting as many as the size: only the keys found at the end tell.
      {"{'a': Swap(), 'b': 1, 'c': 2, 'd': 3, 'e': 4}", "target", keys_changed + "$"},
      {"{'a': datetime.datetime(2020, 1, 1, tzinfo=SwapZone()), 'b': 1, 'c': 2, 'd': 3, 'e': 4}", "target",
       keys_changed + "$"},
      {"{'a': SwapOnIter(), 'b': 1, 'c': 2, 'd': 3, 'e': 4}", "{'o': target}", keys_changed + "$.o"},
      {"Wrong(a=1, b=2)", "target", keys_changed + "$"},
      {"Endless(a=1)", "{'e': [target]}", keys_changed + "$.e[0]"},
      // Walking a copy of its keys, a subclass meets none of a change that keeps the size:
      // only the keys it holds at the end tell.
      {"SortedKeys(a=Swap(), b=1)", "target", keys_changed + "$"},
      {"SortedKeys(a=Swap(), b=1)", "{'s': [target]}", keys_changed + "$.s[0]"},
      // Keys the dict tells apart that have one text would be stored as two fields of
      // one name, of which only the last reads back.
      {"Twice(a=1, b=2)", "target", "ValueError: duplicate field name at $.a"},
      {"{'x': 1, OwnHash('x'): 2}", "target", "ValueError: duplicate field name at $.x"},
      {"{'y': 0, OwnHash('y'): 1}", "{'n': [target]}", "ValueError: duplicate field name at $.n[0].y"},
      {"collections.OrderedDict([('x', 1), (OwnHash('x'), 2)])", "target", "ValueError: duplicate field name at $.x"},
      // An OrderedDict's own iterator reports the change.
      {"collections.OrderedDict(a=Grow(), b=1)", "target", "RuntimeError: OrderedDict mutated during iteration"},
  };
  for (const auto& c : cases) {
    py_run(std::string("target = ") + c.target);
    EXPECT_EQ(encoded_or_raised(c.document), c.raised) << c.target;
  }
}

TEST_F(DocumentCodec, AListChangedWhileItIsConvertedGivesOnlyItsFirstLength) {
  py_run("class Append(str):\n"
         "    def __str__(self):\n"
         "        items.append('more')\n"
         "        return 'x'\n"
         "class Clear(str):\n"
         "    def __str__(self):\n"
         "        items.clear()\n"
         "        return 'x'\n");
  struct Case {
    const char* setup;
    const char* same_bytes_as;
  };
  const Case cases[] = {
      {"items = [Append(), 1]", "{'l': ['x', 1]}"},
      // The item being converted is held strongly while the list lets it go.
      {"items = [Clear(), 1, 2]", "{'l': ['x']}"},
  };
  for (const auto& c : cases) {
    py_run(c.setup);
    EXPECT_EQ(encoded_or_raised("{'l': items}"), encoded_or_raised(c.same_bytes_as)) << c.setup;
  }
}

// One bound for both ways, whatever the interpreter's recursion limit: a document nested
// to it is written and read back, one level more is refused by the encoder and, stored,
// by the decoder, with RecursionError rather than a stack overflow.
TEST_F(DocumentCodec, NestingPastTheBoundIsRefusedBothWaysWhateverTheRecursionLimit) {
  const std::string bound = std::to_string(MAX_DOCUMENT_DEPTH);
  const std::string refused = "RecursionError: document nested more than " + bound + " levels deep";
  py_run("import sys\n"
         "default_limit = sys.getrecursionlimit()\n"
         "def nested(levels, make):\n"
         "    value = {}\n"
         "    for _ in range(levels):\n"
         "        value = make(value)\n"
         "    return value\n"
         "looped = {}\nlooped['self'] = looped\n"
         "bound = " + bound + "\n");
  for (const char* limit : {"100", "100000"}) {
    SCOPED_TRACE(limit);
    py_run(std::string("sys.setrecursionlimit(") + limit + ")");
    EXPECT_EQ(encoded_or_raised("nested(bound, lambda inner: {'a': inner})"),
              ::testing::PrintToString(nested_bson(MAX_DOCUMENT_DEPTH)));
    const Bytes mixed = encoded(py_eval("nested(bound // 2, lambda inner: {'l': [inner]})").get());
    for (const char* deeper : {"nested(bound + 1, lambda inner: {'a': inner})",
                               "nested(bound // 2, lambda inner: {'l': [[inner]]})",
                               "{'d': nested(100000, lambda inner: [inner])}", "looped"}) {
      EXPECT_EQ(encoded_or_raised(deeper), refused) << deeper;
    }
    // What the decoder reads at the bound, the encoder writes again byte for byte.
    for (const Bytes& stored : {nested_bson(MAX_DOCUMENT_DEPTH), mixed}) {
      auto read = decode_document(stored);
      ASSERT_TRUE(read.is_ok()) << take_raised();
      EXPECT_EQ(encoded(read.value().get()), stored);
    }
    for (const size_t levels : {MAX_DOCUMENT_DEPTH + 1, size_t{100000}}) {
      EXPECT_EQ(decoded_or_raised(nested_bson(levels)), "RecursionError: stored document nested more than " + bound +
                                                             " levels deep")
          << levels;
    }
  }
  py_run("sys.setrecursionlimit(default_limit)");
}

// Documents whose bytes pass a size of the writer's buffer by no more than the final NULs
// of the documents around the innermost one. Its last element is written while those
// NULs are still to come (each is written as its document ends), so the room made for
// that element must count them: around the first buffer, the buffers from malloc and
// the huge-page mappings. The sanitizers see a write past the buffer; the bytes are
// compared with pymongo's.
TEST_F(DocumentCodec, ADocumentEndingJustPastABufferSizeGrowsItForTheEnclosingNuls) {
  // Three documents enclose the innermost: the top level, 'a' and the array 'b'.
  py_run("def shaped(n):\n"
         "    return {'a': {'b': [{'c': 'x' * n}]}}\n");
  constexpr size_t ENCLOSING = 3;
  const size_t base = py_bytes(py_eval("bson.encode(shaped(0))").get()).size();
  for (size_t size = 256; size <= (size_t{4} << 20); size *= 2) {
    for (size_t past = 0; past <= ENCLOSING + 1; ++past) {
      SCOPED_TRACE(::testing::Message() << size << " + " << past);
      PyRef document = py_eval("shaped(" + std::to_string(size + past - base) + ")");
      py_bind("document", document.get());
      const Bytes theirs = py_bytes(py_eval("bson.encode(document)").get());
      ASSERT_EQ(theirs.size(), size + past);
      EXPECT_EQ(encoded(document.get()), theirs);
    }
  }
}

// Maps 2 MiB of the stack below the caller's frame, as deep a recursion needs: the stack's
// pages are mapped as it grows, which an address-space limit refuses like any other
// mapping.
[[gnu::noinline]] void map_stack() {
  volatile uint8_t pages[size_t{2} << 20];
  for (size_t i = 0; i < sizeof(pages); i += 4096) pages[i] = 0;
}

// In a child whose address space is limited to what it maps, and whose heap keeps no free
// block of 4 KiB or more (what a buffer below a huge page grows into): 0 when encoding
// `document` raises `expected` there and, when `written` is given, gives those bytes once
// the limit is lifted.
int encoded_without_memory(PyObject* document, const std::string& expected, const Bytes* written) {
  return vorn::test_support::in_child([&] {
    std::string raised;
    {
      map_stack();
      vorn::test_support::TakenMemory taken;
      if (!vorn::test_support::limit_address_space(vorn::test_support::address_space_in_use())) return 1;
      taken.take_down_to(4096);
      auto refused = encode_document(document);
      raised = refused.is_err() ? take_raised() : "nothing raised";
    }
    if (!vorn::test_support::lift_address_space_limit()) return 2;
    if (raised != expected) {
      std::fprintf(stderr, "raised: %s\n", raised.c_str());
      return 3;
    }
    if (written == nullptr) return 0;
    auto again = encode_document(document);
    return again.is_ok() && copied(again.value()) == *written ? 0 : 4;
  });
}

class DocumentCodecWithoutMemory : public DocumentCodec {
 protected:
  void SetUp() override {
#ifdef VORN_TEST_ADDRESS_SANITIZER
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
    DocumentCodec::SetUp();
  }
};

// A document too large for the first buffer but below a huge page grows its buffer with
// realloc; with no memory left for that, it is refused with MemoryError, and with memory
// back the same document is written.
TEST_F(DocumentCodecWithoutMemory, AFailedGrowthOfABufferBelowAHugePageRaisesMemoryError) {
  // Its buffer grows from 256 bytes to 1 MiB in one step.
  static_assert((size_t{1} << 20) < vorn::HUGE_PAGE_SIZE);
  PyRef document = py_eval("{'s': 'x' * 600000}");
  py_bind("document", document.get());
  const Bytes theirs = py_bytes(py_eval("bson.encode(document)").get());
  const std::string refused = "MemoryError: BSON error. Kind: Out of memory. Message: cannot allocate 1048576 bytes.";
  EXPECT_EQ(encoded_without_memory(document.get(), refused, &theirs), 0);
}

// The nested documents past a failed growth are left out, but still walked: they count
// towards the nesting bound all the same, so a dict that holds itself ends at the bound.
TEST_F(DocumentCodecWithoutMemory, NestedDocumentsLeftOutForWantOfMemoryStillStopAtTheBound) {
  // Each level takes 11 bytes: the buffer grows past 4 KiB a few hundred levels down.
  py_run("looped = {}\nlooped['self'] = looped\n");
  PyRef document = py_eval("looped");
  EXPECT_EQ(encoded_without_memory(document.get(),
                                   "RecursionError: document nested more than " + std::to_string(MAX_DOCUMENT_DEPTH) +
                                       " levels deep",
                                   nullptr),
            0);
}

}  // namespace
}  // namespace tarvex
