#include "module/collection_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "module/keys.h"
#include "module/store.h"
#include "tests/support/embedded_python.h"
#include "tests/support/test_seed.h"
#include "tests/support/tree_pages.h"

namespace tarvex {
namespace {

using vorn::test_support::py_eval;
using vorn::test_support::py_run;
using vorn::test_support::take_raised;
using Bytes = std::vector<uint8_t>;
using Key = std::vector<KeyComponent>;

struct TableOrder {
  bool operator()(const Bytes& a, const Bytes& b) const { return vorn::test_support::bytewise(a, b) < 0; }
};
using StoredKeys = std::set<Bytes, TableOrder>;

PyRef key_object(const Key& key) {
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(key.size())));
  for (size_t i = 0; i < key.size(); ++i) {
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), key_component_to_py(key[i]).take_value().release());
  }
  return tuple;
}

// The keys a scan yields, as their stored bytes.
std::vector<Bytes> scanned(PyResult<std::optional<SnapshotScan>> scan) {
  if (scan.is_err()) {
    ADD_FAILURE() << take_raised();
    return {};
  }
  std::vector<Bytes> keys;
  if (!scan.value()) return keys;
  for (;;) {
    auto entry = scan.value()->range.next_borrowed();
    if (entry.is_err() || !entry.value()) break;
    keys.emplace_back(entry.value()->key.begin(), entry.value()->key.end());
  }
  return keys;
}

class LongBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Store::open_memory(true).take_value();
    collection_.emplace("c", store_);
  }

  void put(const Key& key) {
    PyRef object = key_object(key);
    PyRef document(PyDict_New());
    ASSERT_TRUE(collection_->put(object.get(), document.get()).is_ok()) << take_raised();
    stored_.insert(encode_key(key));
  }

  // What the scans must give: the stored keys from `start` (included) to `stop`
  // (excluded), compared whole.
  std::vector<Bytes> between(const std::optional<Bytes>& start, const std::optional<Bytes>& stop) const {
    std::vector<Bytes> keys;
    for (const Bytes& key : stored_) {
      if ((!start || !TableOrder()(key, *start)) && (!stop || TableOrder()(key, *stop))) keys.push_back(key);
    }
    return keys;
  }

  // The stored keys that begin with `prefix`; with `whole_components` (a tuple prefix),
  // not those that go on with 0xFF, which continue its last text or byte string with an
  // escaped NUL.
  std::vector<Bytes> led_by(const Bytes& prefix, bool whole_components) const {
    std::vector<Bytes> keys;
    for (const Bytes& key : stored_) {
      if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) continue;
      if (whole_components && key.size() > prefix.size() && key[prefix.size()] == 0xFF) continue;
      keys.push_back(key);
    }
    return keys;
  }

  std::shared_ptr<Store> store_;
  std::optional<Collection> collection_;
  StoredKeys stored_;
};

// Small keys over few symbols, so that many share long leading bytes: 0x00 (escaped),
// 0x01 and 0xFF in byte strings, NUL and two letters in texts.
class KeyMaker {
 public:
  explicit KeyMaker(uint64_t seed) : random_(seed) {}

  size_t below(size_t n) { return static_cast<size_t>(random_() % n); }

  KeyComponent component() {
    switch (below(5)) {
      case 0:
        return int64_t{std::array<int64_t, 3>{-1, 0, 1}[below(3)]};
      case 1:
      case 2: {
        std::string text(below(60), 'a');
        for (char& c : text) c = "ab\0"[below(3)];
        return text;
      }
      default: {
        std::vector<uint8_t> bytes(below(60));
        for (uint8_t& b : bytes) b = std::array<uint8_t, 3>{0x00, 0x01, 0xFF}[below(3)];
        return bytes;
      }
    }
  }

  Key key() {
    Key key(below(4));
    for (KeyComponent& c : key) c = component();
    return key;
  }

  // `key` continued to `length` encoded bytes: its last text lengthened, or a text
  // appended (letters only, one byte each); past it, by an int, where a text is too long.
  Key lengthened(Key key, uint64_t length) {
    const char letter = "ab"[below(2)];
    const uint64_t now = encode_key(key).size();
    if (now > length) return key;
    auto* text = key.empty() ? nullptr : std::get_if<std::string>(&key.back());
    if (text != nullptr && below(2) == 0) {
      text->append(length - now, letter);
      return key;
    }
    if (length - now < 2) {
      key.emplace_back(int64_t{0});
      return key;
    }
    key.emplace_back(std::string(length - now - 2, letter));
    return key;
  }

 private:
  std::mt19937_64 random_;
};

// Bounds from well within the limit to well past it, many continuing stored keys (so
// that they share long leading bytes with them), against a model that compares whole
// encodings. A bound past the limit is never encoded whole by the scan; it must select
// exactly the same keys.
TEST_F(LongBounds, RangesAndPrefixesSelectWhatWholeEncodingsWould) {
  // Past two doublings of the first head, so that every length of head is tried.
  constexpr uint64_t LIMIT = 150;
  const uint64_t seed = vorn::test_support::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  KeyMaker maker(seed);
  std::vector<Key> keys;
  while (keys.size() < 200) {
    Key key = maker.key();
    if (maker.below(4) == 0) key = maker.lengthened(std::move(key), LIMIT - maker.below(3));
    if (encode_key(key).size() <= LIMIT) keys.push_back(std::move(key));
  }
  for (const Key& key : keys) put(key);

  const uint64_t lengths[] = {LIMIT - 1, LIMIT, LIMIT + 1, LIMIT + 2, LIMIT + 9, LIMIT + 64, 2 * LIMIT};
  const auto bound = [&]() -> Key {
    Key base = maker.below(5) == 0 ? maker.key() : keys[maker.below(keys.size())];
    if (maker.below(4) == 0) return base;
    return maker.lengthened(std::move(base), lengths[maker.below(std::size(lengths))]);
  };
  const auto object = [](const std::optional<Key>& key) { return key ? key_object(*key) : PyRef::borrowed(Py_None); };
  const auto whole = [](const std::optional<Key>& key) {
    return key ? std::optional<Bytes>(encode_key(*key)) : std::nullopt;
  };
  size_t long_bounds = 0;
  for (int round = 0; round < 600; ++round) {
    std::optional<Key> start;
    std::optional<Key> stop;
    if (maker.below(4) != 0) start = bound();
    if (maker.below(4) != 0) stop = bound();
    if (maker.below(3) == 0 && start && stop) stop = maker.lengthened(*start, encode_key(*start).size() + 9);
    for (const auto& end : {whole(start), whole(stop)}) long_bounds += end && end->size() > LIMIT ? 1 : 0;
    PyRef low = object(start);
    PyRef high = object(stop);
    ASSERT_EQ(scanned(scan_range(*collection_, low.get(), high.get(), LIMIT)), between(whole(start), whole(stop)))
        << "range_(" << vorn::test_support::py_repr(low.get()) << ", " << vorn::test_support::py_repr(high.get())
        << ")";

    Key leading = bound();
    PyRef prefix = key_object(leading);
    const Bytes prefix_bytes = encode_key(leading);
    ASSERT_EQ(scanned(scan_prefix(*collection_, prefix.get(), LIMIT)), led_by(prefix_bytes, true))
        << "prefix_(" << vorn::test_support::py_repr(prefix.get()) << ")";
    // The first component alone, as a text or byte string prefix has no terminator.
    if (!leading.empty() && !std::holds_alternative<int64_t>(leading.front())) {
      PyRef text = key_component_to_py(leading.front()).take_value();
      const Bytes text_bytes(prefix_bytes.begin(), prefix_bytes.begin() + static_cast<std::ptrdiff_t>(
                                                       encode_key({leading.front()}).size() - 1));
      ASSERT_EQ(scanned(scan_prefix(*collection_, text.get(), LIMIT)), led_by(text_bytes, false))
          << "prefix_(" << vorn::test_support::py_repr(text.get()) << ")";
    }
  }
  EXPECT_GT(long_bounds, 200u);
}

// A stored key of exactly the limit's length is a proper prefix of a bound that continues
// it: it lies below that bound, and so within a range that stops there and outside one
// that starts there.
TEST_F(LongBounds, AStoredKeyAsLongAsTheLimitLiesBelowTheLongBoundsItLeads) {
  constexpr uint64_t LIMIT = 150;
  const Key longest = {std::string(LIMIT - 2, 'a')};
  const Key shorter = {std::string(LIMIT - 3, 'a')};
  const Key above = {std::string(LIMIT - 3, 'a') + "b"};
  for (const Key& key : {longest, shorter, above}) put(key);
  struct Case {
    const char* what;
    Key bound;
  };
  const Case cases[] = {
      {"an int after the longest key", {std::string(LIMIT - 2, 'a'), int64_t{0}}},
      {"the longest key's text continued", {std::string(LIMIT + 40, 'a')}},
      {"a NUL after the longest key's text", {std::string(LIMIT - 2, 'a') + std::string(1, '\0') + "z"}},
  };
  for (const Case& c : cases) {
    PyRef bound = key_object(c.bound);
    const Bytes bytes = encode_key(c.bound);
    ASSERT_GT(bytes.size(), LIMIT) << c.what;
    PyRef none = PyRef::borrowed(Py_None);
    EXPECT_EQ(scanned(scan_range(*collection_, none.get(), bound.get(), LIMIT)), between(std::nullopt, bytes))
        << c.what;
    EXPECT_EQ(scanned(scan_range(*collection_, bound.get(), none.get(), LIMIT)), between(bytes, std::nullopt))
        << c.what;
  }
}

// With the real limit: bounds and prefixes that encode to 32 GiB. Were any encoded
// whole, the allocation would fail (and the sanitizers stop the test).
TEST_F(LongBounds, BoundsFarPastTheLimitAreNotEncoded) {
  py_run("long_text = 'x' * 2**20\n");
  const std::string text(size_t{1} << 20, 'x');
  const Key keys[] = {
      {int64_t{5}},
      {text},
      {text, std::string("x")},
      {text, text},
      {text, text, std::string("y")},
      {text, std::string("y")},
      {std::string("y")},
  };
  for (const Key& key : keys) put(key);
  PyRef huge = py_eval("(long_text,) * 2**15");
  PyRef none = PyRef::borrowed(Py_None);
  // Below the bound: a key it begins with, and keys that part from it with a smaller byte.
  const std::vector<Bytes> below = {encode_key(keys[0]), encode_key(keys[1]), encode_key(keys[2]),
                                    encode_key(keys[3])};
  std::vector<Bytes> from(stored_.begin(), stored_.end());
  from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(below.size()));
  EXPECT_EQ(between(std::nullopt, std::nullopt).size(), below.size() + from.size());
  EXPECT_EQ(scanned(scan_range(*collection_, none.get(), huge.get())), below);
  EXPECT_EQ(scanned(scan_range(*collection_, huge.get(), none.get())), from);
  EXPECT_EQ(scanned(scan_range(*collection_, huge.get(), huge.get())), std::vector<Bytes>());
  EXPECT_EQ(scanned(scan_prefix(*collection_, huge.get())), std::vector<Bytes>());
}

}  // namespace
}  // namespace tarvex
