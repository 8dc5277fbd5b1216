#include "module/collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "module/collection_iter.h"
#include "module/documents.h"
#include "module/keys.h"
#include "module/store.h"
#include "tests/support/embedded_python.h"
#include "tests/support/nested_bson.h"

namespace tarvex {
namespace {

using vorn::test_support::nested_bson;
using vorn::test_support::py_eval;
using vorn::test_support::py_repr;
using vorn::test_support::py_run;
using vorn::test_support::take_raised;

// What the call raised, and clears it: "KeyError of the key" for a KeyError that carries
// the key itself, not a text of it. Nothing else is shown whole: the text of a key is as
// long as its encoding.
std::string raised_for(PyObject* key) {
  const PyRef error = vorn::test_support::take_raised_object();
  if (!error) return "<nothing raised>";
  if (!PyErr_GivenExceptionMatches(error.get(), PyExc_KeyError)) {
    PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), "__qualname__"));
    return name ? vorn::test_support::py_text(name.get()) : "<unnamed>";
  }
  PyRef args(PyObject_GetAttrString(error.get(), "args"));
  const bool of_the_key = args && PyTuple_Size(args.get()) == 1 && PyTuple_GetItem(args.get(), 0) == key;
  return of_the_key ? "KeyError of the key" : "KeyError of something else";
}

// Keys that encode to 32 GiB: no collection holds them, and no call may encode them
// whole (the allocation would fail, and the sanitizers stop the test).
TEST(Collection, AKeyFarTooLongToStoreIsMissingWithoutBeingEncoded) {
  py_run("long_text = 'x' * 2**20\n"
         "zeros = b'\\x00' * 2**20\n");
  const std::shared_ptr<Store> store = Store::open_memory(true).take_value();
  const Collection collection("c", store);
  PyRef stored = py_eval("(long_text,) * 2");
  PyRef document = py_eval("{'a': 1}");
  ASSERT_TRUE(collection.put(stored.get(), document.get()).is_ok()) << take_raised();
  const Collection absent("absent", store);
  for (const char* source : {"(long_text,) * 2**15", "(zeros,) * 2**14", "(long_text, 5) * 2**15"}) {
    PyRef key = py_eval(source);
    for (const Collection* in : {&collection, &absent}) {
      EXPECT_TRUE(in->get(key.get()).is_err()) << source;
      EXPECT_EQ(raised_for(key.get()), "KeyError of the key") << source;
      auto contained = in->contains(key.get());
      ASSERT_TRUE(contained.is_ok()) << source << ": " << take_raised();
      EXPECT_FALSE(contained.value()) << source;
      EXPECT_TRUE(in->remove(key.get()).is_err()) << source;
      EXPECT_EQ(raised_for(key.get()), "KeyError of the key") << source;
    }
  }
  auto len = collection.len();
  ASSERT_TRUE(len.is_ok()) << take_raised();
  EXPECT_EQ(len.value(), 1u);
}

// Stored by some other writer, through the engine: a document nested past the bound that
// every encoder of ours keeps. Every read that meets it raises RecursionError, whatever
// the interpreter's recursion limit, and the other entries still read, scans going on
// past it.
TEST(Collection, AStoredDocumentNestedPastTheBoundReadsAsRecursionErrorAndTheOthersStillRead) {
  const std::shared_ptr<Store> store = Store::open_memory(true).take_value();
  const Collection collection("c", store);
  py_run("import sys\n"
         "default_limit = sys.getrecursionlimit()\n"
         "sys.setrecursionlimit(100000)\n");
  for (const long key : {1, 3}) {
    PyRef object(PyLong_FromLong(key));
    PyRef document = py_eval("{'i': " + std::to_string(key) + "}");
    ASSERT_TRUE(collection.put(object.get(), document.get()).is_ok()) << take_raised();
  }
  const std::pair<long, size_t> deep[] = {{2, MAX_DOCUMENT_DEPTH + 1}, {4, 100000}};
  auto written = store->write([&](vorn::WriteTxn& txn) -> Pending<bool> {
    vorn::Table table = VORN_TRY(txn.open_table("c"));
    for (const auto& [key, levels] : deep) {
      PyRef object(PyLong_FromLong(key));
      const std::vector<uint8_t> key_bytes = encoded_key(object.get()).take_value();
      std::optional<vorn::ValueGuard> replaced = VORN_TRY(table.insert(key_bytes, nested_bson(levels)));
      EXPECT_FALSE(replaced);
    }
    table.close();
    return true;
  });
  ASSERT_TRUE(written.is_ok());

  const std::string refused = "RecursionError";
  const auto outcome = [](PyResult<PyRef> read) {
    if (read.is_err()) {
      const PyRef error = vorn::test_support::take_raised_object();
      return std::string(PyErr_GivenExceptionMatches(error.get(), PyExc_RecursionError) ? "RecursionError" : "other");
    }
    return py_repr(read.value().get());
  };
  for (const long key : {2L, 4L}) {
    PyRef object(PyLong_FromLong(key));
    EXPECT_EQ(outcome(collection.get(object.get())), refused) << key;
  }
  PyRef one(PyLong_FromLong(1));
  EXPECT_EQ(outcome(collection.get(one.get())), "{'i': 1}");
  EXPECT_EQ(outcome(collection.first()), "(1, {'i': 1})");
  EXPECT_EQ(outcome(collection.last()), refused);
  for (const bool reverse : {false, true}) {
    CollectionIter scan(scan_all(collection).take_value(), VALUES, reverse);
    std::vector<std::string> steps;
    for (size_t i = 0; i < 4; ++i) steps.push_back(outcome(scan.next()));
    const std::vector<std::string> forwards = {"{'i': 1}", refused, "{'i': 3}", refused};
    EXPECT_EQ(steps, reverse ? std::vector<std::string>(forwards.rbegin(), forwards.rend()) : forwards);
    EXPECT_FALSE(scan.next().value());
  }
  py_run("sys.setrecursionlimit(default_limit)");
}

}  // namespace
}  // namespace tarvex
