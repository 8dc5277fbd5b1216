#include "module/collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "module/store.h"
#include "tests/support/embedded_python.h"

namespace tarvex {
namespace {

using vorn::test_support::py_eval;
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

}  // namespace
}  // namespace tarvex
