/*
 * Checks how C++ failures turn into Python exceptions inside an embedded interpreter. Engine, BSON
 * and plain text failures are wrapped in PendingError or passed through raised(), then the
 * exception is read back and its class and text compared. The last test throws from inside
 * guarded() and expects a Python exception and the fallback value instead of the throw. The
 * interpreter's one pending exception is shared state, so an expected exception is taken before
 * the next call that may raise.
 */
#include "module/error.h"

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "module/bson_adapter.h"
#include "module/entry_guard.h"
#include "module/exceptions.h"
#include "tests/support/embedded_python.h"

namespace tarvex {
namespace {

using vorn::test_support::py_bind;
using vorn::test_support::py_eval;
using vorn::test_support::take_raised;

// What raising a pending error leaves: the arguments of an exception of class `expected`
// (the module's Error when null).
std::string raised_by(const PendingError& pending, PyObject* expected = nullptr) {
  (void)pending.raise();
  // Fetching clears the interpreter's pending exception and hands its references to this function.
  // Without it the py_bind and py_eval calls below would run with an exception still set.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be a bare argument or null. Normalising makes it an instance of
  // the class, which is what gives it the args read below.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Held only after normalising, because that call may replace the pointers.
  PyRef held_type(type), held_value(value), held_traceback(traceback);
  EXPECT_EQ(type, expected != nullptr ? expected : error_type_object());
  py_bind("raised", value);
  PyRef args = py_eval("repr(raised.args)");
  return vorn::test_support::py_text(args.get());
}

TEST(ErrorMapping, EachEngineErrorBecomesAnErrorWithItsDisplayText) {
  struct Case {
    PendingError pending;
    std::string text;
  };
  // An engine error keeps its own text when a table or commit error wraps it, so those rows expect
  // closed.display() unchanged.
  const vorn::EngineError closed = vorn::EngineError::closed();
  const Case cases[] = {
      {PendingError(vorn::EngineError::too_large(7)), vorn::EngineError::too_large(7).display()},
      {PendingError(vorn::TableError::is_multimap("t")), vorn::TableError::is_multimap("t").display()},
      {PendingError(vorn::TableError(closed)), closed.display()},
      {PendingError(vorn::OpenError::lock_held()), "Database already open. Cannot acquire lock."},
      {PendingError(vorn::BeginError(vorn::EngineError::earlier_io_failure())),
       "Previous I/O error occurred. Please close and re-open the database."},
      {PendingError(vorn::CommitFailure(closed)), closed.display()},
      {PendingError(BsonError(BsonError::MALFORMED, "document too short")),
       "BSON error. Kind: Malformed BSON bytes. Message: document too short."},
      {PendingError(std::string("truncated int key")), "truncated int key"},
      {PendingError("database is closed"), "database is closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pending.text(), c.text);
    EXPECT_FALSE(c.pending.memory_error());
    // The text must be the exception's single argument, as in ('database is closed',). The
    // comparison fits only texts that repr shows in single quotes unescaped; one holding a single
    // quote or a backslash would look different.
    EXPECT_EQ(raised_by(c.pending), "('" + c.text + "',)");
  }
}

// A want of memory is Python's MemoryError, an Exception, whichever error carries it.
TEST(ErrorMapping, AWantOfMemoryBecomesMemoryErrorWithItsText) {
  struct Case {
    PendingError pending;
    std::string text;
  };
  // 1 << 20 is the 1048576 in the first row's text; without a size the text ends after "Out of
  // memory".
  const vorn::EngineError sized = vorn::EngineError::out_of_memory(1 << 20);
  const vorn::EngineError unsized = vorn::EngineError::out_of_memory(std::nullopt);
  const Case cases[] = {
      {PendingError(sized), "Out of memory: cannot allocate 1048576 bytes"},
      {PendingError(unsized), "Out of memory"},
      {PendingError(vorn::TableError(sized)), sized.display()},
      {PendingError(vorn::OpenError(sized)), sized.display()},
      {PendingError(vorn::BeginError(unsized)), unsized.display()},
      {PendingError(vorn::CommitFailure(sized)), sized.display()},
      {PendingError(BsonError(BsonError::OUT_OF_MEMORY, "cannot allocate 8 bytes")),
       "BSON error. Kind: Out of memory. Message: cannot allocate 8 bytes."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pending.text(), c.text);
    EXPECT_TRUE(c.pending.memory_error());
    EXPECT_EQ(raised_by(c.pending, PyExc_MemoryError), "('" + c.text + "',)");
  }
  // The same mapping through raised(): is_err() tells the caller that it failed, while the class
  // and text are read from the interpreter.
  EXPECT_TRUE(raised(vorn::Result<void, vorn::EngineError>(vorn::Err{sized})).is_err());
  EXPECT_EQ(take_raised(), "MemoryError: " + sized.display());
}

TEST(ErrorMapping, RaisedPassesTheValueOnAndRaisesEveryKindOfFailureAsError) {
  PyResult<int> value = raised(vorn::Result<int, vorn::EngineError>(7));
  ASSERT_TRUE(value.is_ok());
  EXPECT_EQ(value.value(), 7);
  // Success must leave no exception pending, or Python would see a failure in a call that returned
  // a value.
  EXPECT_FALSE(PyErr_Occurred());
  const vorn::TableError multimap = vorn::TableError::is_multimap("t");
  EXPECT_TRUE(raised(vorn::Result<void, vorn::TableError>(vorn::Err{multimap})).is_err());
  EXPECT_EQ(take_raised(), "tarvex.Error: " + multimap.display());
  EXPECT_TRUE(raised(vorn::Result<int, std::string>(vorn::Err{std::string("truncated int key")})).is_err());
  EXPECT_EQ(take_raised(), "tarvex.Error: truncated int key");
  EXPECT_TRUE(raised(Pending<void>(vorn::Err{PendingError("database is closed")})).is_err());
  EXPECT_EQ(take_raised(), "tarvex.Error: database is closed");
}

TEST(ErrorMapping, BsonErrorsTellTheirPlaceKindAndMessage) {
  // An empty message leaves out the whole Message clause, not just its words.
  BsonError plain(BsonError::INVALID_UTF8, "");
  EXPECT_EQ(plain.display(), "BSON error. Kind: Invalid UTF-8.");
  BsonError at_key(BsonError::MALFORMED, "m");
  at_key.place_at_key("k");
  at_key.place_at_index(3);  // the innermost place, set first, stays
  EXPECT_EQ(at_key.display(), "BSON error at key \"k\". Kind: Malformed BSON bytes. Message: m.");
  BsonError at_index(BsonError::MALFORMED, "m");
  at_index.place_at_index(12);
  EXPECT_EQ(at_index.display(), "BSON error at array index 12. Kind: Malformed BSON bytes. Message: m.");
}

TEST(ErrorMapping, TheClassesAreMadeOnceAndTheInternalFailureIsNoException) {
  // Python's except clauses match by class object, so a second class made by a later call would
  // not catch what the first one raised.
  EXPECT_EQ(error_type_object(), error_type_object());
  EXPECT_EQ(internal_failure_type_object(), internal_failure_type_object());
  py_bind("Error", error_type_object());
  py_bind("Internal", internal_failure_type_object());
  struct Case {
    const char* expression;
    const char* value;
  };
  const Case cases[] = {
      {"(Error.__module__, Error.__qualname__, Error.__name__, Error.__doc__)",
       "('tarvex', 'Error', 'Error', 'Base Tarvex error.')"},
      {"Error.__bases__", "(<class 'Exception'>,)"},
      {"(Internal.__module__, Internal.__qualname__)", "('tarvex', 'InternalFailure')"},
      {"(Internal.__bases__, issubclass(Internal, Exception), Internal is Error)",
       "((<class 'BaseException'>,), False, False)"},
  };
  for (const auto& c : cases) {
    PyRef value = py_eval(c.expression);
    // Values are compared as repr text, so strings carry their quotes and a one-item tuple its
    // trailing comma.
    EXPECT_EQ(vorn::test_support::py_repr(value.get()), c.value) << c.expression;
  }
}

TEST(EntryGuard, NoCppExceptionCrossesIntoTheInterpreter) {
  struct Case {
    void (*body)();
    const char* raised;
  };
  const Case cases[] = {
      {[] { vorn::internal_failure("assertion failed: x"); }, "tarvex.InternalFailure: assertion failed: x"},
      {[] { throw std::runtime_error("other"); }, "tarvex.InternalFailure: other"},
      {[] { throw 7; }, "tarvex.InternalFailure: unknown C++ exception"},
      {[] { throw std::bad_alloc(); }, "MemoryError: "},
  };
  for (const auto& c : cases) {
    // The first argument is what guarded returns when the body throws. A body that ran to its end
    // would give Py_None, so a null result shows that the fallback was used.
    PyObject* result = guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      c.body();
      return Py_None;
    });
    EXPECT_EQ(result, nullptr);
    // A thrown int has no what() to quote, hence the fixed text in its row; bad_alloc becomes a
    // MemoryError with nothing after the colon.
    EXPECT_EQ(take_raised(), c.raised);
  }
  // With no throw the body's own 0 comes back, not the fallback -1.
  EXPECT_EQ(guarded(-1, [] { return 0; }), 0);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace tarvex
