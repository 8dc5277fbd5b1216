/*
 * Exposes the C++ database, collection and iterator values to Python as three classes and an
 * `open` function. `open` wraps a store in a Database, whose `collection` method hands out
 * Collections, whose scans hand out CollectionIters; new_instance builds each C++ value inside its
 * Python object and dealloc ends it. Methods bind and convert their arguments, call the C++ value,
 * and turn its PyResult into a new reference, or into null with a Python exception set. The type
 * objects are made on first use, and add_classes puts them and `open` into the module.
 */
#include "module/classes.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "module/arguments.h"
#include "module/collection.h"
#include "module/collection_iter.h"
#include "module/database.h"
#include "module/entry_guard.h"
#include "module/module_init.h"
#include "module/once_cell.h"
#include "module/py_text.h"
#include "module/store.h"

namespace tarvex {

namespace {

// An instance: the object header and the C++ value the module constructs in place.
template <class T>
struct Instance {
  // The header comes first, so that a pointer to the instance is also a valid PyObject pointer.
  // The value lives in raw bytes because the interpreter allocates the object: its lifetime starts
  // with the placement new in new_instance and ends with the explicit destructor call in dealloc.
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];

  // Nothing here checks the type: `self` must be an instance of the class whose value is T. For
  // methods the interpreter has checked that before the call.
  static T& of(PyObject* self) { return *std::launder(reinterpret_cast<T*>(reinterpret_cast<Instance*>(self)->storage)); }
};

// A new instance whose value is built in place from `parts`; when allocation fails the
// parts are released by the caller (for an iterator, ending its snapshot) and the failure
// raised.
template <class T, class... Parts>
PyResult<PyRef> new_instance(PyTypeObject* type, Parts&&... parts) {
  // Calls the allocation slot directly rather than the class, since calling the class ends in
  // refuse_new. The slot sizes the object by the spec's basicsize, which is sizeof(Instance<T>),
  // and takes a reference to the type that dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return py_failure();
  // The parts are moved from only here, after the allocation has succeeded.
  new (reinterpret_cast<Instance<T>*>(self)->storage) T(std::forward<Parts>(parts)...);
  return PyRef(self);
}

// Frees an instance in a fixed order: set the pending exception aside, destroy the value, report a
// failure of that, put the exception back, free the memory, and let go of the type last.
template <class T>
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // An object is often freed while the exception of the call that used it is being
  // raised: that exception is kept aside, and only a failure of the release itself is
  // reported, as unraisable.
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  // Fetching also clears the error indicator, so an error found after the release can only have
  // come from the release.
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  guarded(0, [&] {
    T& value = Instance<T>::of(self);
    // In a child of fork() the value is leaked: destroying it could run the parent's
    // engine close (a final commit into the shared file) or wait for a lock held by a
    // thread that does not exist here.
    if (value.in_owning_process()) value.~T();
    return 0;
  });
  // Reported against the class: the object itself is mid-free (its count is zero), and
  // a hook that took a reference to it and let it go would free it a second time.
  if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  // Gives back the three references taken above. All three are null when no exception was pending,
  // and then this leaves the indicator clear.
  PyErr_Restore(error_type, error_value, error_traceback);
  // The slot is read while the type is surely alive. An instance of a heap type holds a reference
  // to its type: dropping it before the free could destroy the type too early, and not dropping it
  // would leak one reference per instance.
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

// Reads a text attribute of a class for an error message, and never fails with a Python error
// itself: a missing attribute, a value that is not a `str`, or a text that cannot be converted
// gives "<unknown>".
std::string attribute_text(PyObject* type, const char* name) {
  PyRef value(PyObject_GetAttrString(type, name));
  if (value && PyUnicode_Check(value.get())) {
    std::string buffer;
    auto text = lenient_utf8(value.get(), buffer);
    // Copied into a string of its own, because `value` and `buffer` both end with this function.
    if (text.is_ok()) return std::string(text.value());
  }
  // A failed lookup leaves its exception set; it is cleared so that the caller can go on to raise
  // its own.
  PyErr_Clear();
  return "<unknown>";
}

// The tp_new of all three classes. Without it they would inherit object's, and `Database()` would
// give an instance whose storage holds no constructed value, which the methods and dealloc would
// then use as one.
PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* object = reinterpret_cast<PyObject*>(type);
    // For Database the spec name "builtins.Database" is split at its last dot into `__module__`
    // and `__qualname__`, so the text reads "cannot create 'builtins.Database' instances".
    const std::string text = "cannot create '" + attribute_text(object, "__module__") + "." +
                             attribute_text(object, "__qualname__") + "' instances";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
  });
}

// Results handed to the interpreter.
PyObject* to_py(PyResult<PyRef> result) { return result.is_ok() ? result.take_value().release() : nullptr; }
// A result without a value becomes None, as a new reference, because the interpreter takes
// ownership of what a method returns.
PyObject* to_py(PyResult<void> result) { return result.is_ok() ? Py_NewRef(Py_None) : nullptr; }
PyObject* to_py(PyResult<bool> result) { return result.is_ok() ? PyBool_FromLong(result.value()) : nullptr; }
PyObject* to_py(PyResult<uint64_t> result) {
  return result.is_ok() ? PyLong_FromUnsignedLongLong(result.value()) : nullptr;
}

// Runs a method's body under guarded(). The body's return type picks the to_py overload:
// PyResult<void> returns None to Python, PyResult<bool> True or False. A VORN_TRY that fails
// inside the body leaves only the body, and the failure then comes out as null.
template <class Body>
PyObject* entry(Body&& body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return to_py(body()); });
}

// Binds the arguments of a method whose every parameter is required.
template <size_t N>
PyResult<std::array<PyObject*, N>> arguments(const char* method, PyObject* args, PyObject* kwargs,
                                             const std::array<const char*, N>& names) {
  std::array<PyObject*, N> out{};
  // Passing N as the count of required parameters makes each name mandatory; open_database passes
  // 0 to the same binder.
  VORN_TRY(bind_arguments(method, args, kwargs, names, N, out));
  return out;
}

// Takes the scan as a result still to be checked, so that the callers can pass on scan_all,
// scan_range or scan_prefix directly. An empty optional is not a failure: it still gives an
// iterator.
PyResult<PyRef> new_iterator(PyResult<std::optional<SnapshotScan>> scan, ScanMode mode, bool reverse) {
  std::optional<SnapshotScan> opened = VORN_TRY(std::move(scan));
  return new_instance<CollectionIter>(collection_iter_type_object(), std::move(opened), mode, reverse);
}

// --- Collection.

const Collection& collection_of(PyObject* self) { return Instance<Collection>::of(self); }

// The one argument `key` of a point read, which the interpreter hands over without a
// tuple: a lone positional key, as nearly every call passes it, is taken as it is; any
// other form goes through the tuple and dict that arguments<1> binds, with the same
// errors. The key is the caller's, held for the length of the call.
PyResult<PyObject*> key_argument(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs == 1 && kwnames == nullptr) return args[0];
  PyRef positional(PyTuple_New(nargs));
  if (!positional) return py_failure();
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    // PyTuple_SetItem takes over the reference it is given, even when it fails, so each argument
    // gets a new one first. PyDict_SetItem below takes its own and needs none.
    if (PyTuple_SetItem(positional.get(), i, Py_NewRef(args[i])) < 0) return py_failure();
  }
  PyRef keywords;
  if (kwnames != nullptr) {
    keywords = PyRef(PyDict_New());
    if (!keywords) return py_failure();
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Keyword values follow the positional ones in `args`, in the order of `kwnames`. For
      // `get(key=5)` nargs is 0 and the value is args[0]; for `get("a", key=5)` nargs is 1 and it
      // is args[1].
      if (PyDict_SetItem(keywords.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return py_failure();
    }
  }
  // The tuple and dict are released on return, but `key` stays valid: the caller's argument array
  // still holds it.
  auto [key] = VORN_TRY(arguments<1>(method, positional.get(), keywords.get(), {"key"}));
  return key;
}

PyObject* collection_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<PyRef> {
    PyObject* key = VORN_TRY(key_argument("get", args, nargs, kwnames));
    return collection_of(self).get(key);
  });
}

PyObject* collection_put(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<void> {
    auto [key, doc] = VORN_TRY(arguments<2>("put", args, kwargs, {"key", "doc"}));
    return collection_of(self).put(key, doc);
  });
}

PyObject* collection_put_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<void> {
    auto [items] = VORN_TRY(arguments<1>("put_many", args, kwargs, {"items"}));
    return collection_of(self).put_many(items);
  });
}

PyObject* collection_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<void> {
    auto [key] = VORN_TRY(arguments<1>("delete", args, kwargs, {"key"}));
    return collection_of(self).remove(key);
  });
}

PyObject* collection_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&]() -> PyResult<bool> {
    PyObject* key = VORN_TRY(key_argument("contains", args, nargs, kwnames));
    return collection_of(self).contains(key);
  });
}

PyObject* collection_len(PyObject* self, PyObject*) {
  return entry([&] { return collection_of(self).len(); });
}

PyObject* collection_iter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<PyRef> {
    auto [mode_object, reverse_object] = VORN_TRY(arguments<2>("iter_", args, kwargs, {"mode", "reverse"}));
    // The mode and the direction are converted before the scan is opened, so a bad argument raises
    // without a snapshot having been taken.
    const ScanMode mode = VORN_TRY(extract_mode(mode_object, "mode"));
    const bool reverse = VORN_TRY(extract_bool(reverse_object, "reverse"));
    return new_iterator(scan_all(collection_of(self)), mode, reverse);
  });
}

PyObject* collection_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<PyRef> {
    auto [start, stop, mode_object] = VORN_TRY(arguments<3>("range_", args, kwargs, {"start", "stop", "mode"}));
    // Converted before the bounds are looked at, so a call with both a bad mode and a bad bound
    // reports the mode.
    const ScanMode mode = VORN_TRY(extract_mode(mode_object, "mode"));
    return new_iterator(scan_range(collection_of(self), start, stop), mode, false);
  });
}

PyObject* collection_prefix(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<PyRef> {
    auto [prefix, mode_object] = VORN_TRY(arguments<2>("prefix_", args, kwargs, {"p", "mode"}));
    const ScanMode mode = VORN_TRY(extract_mode(mode_object, "mode"));
    return new_iterator(scan_prefix(collection_of(self), prefix), mode, false);
  });
}

PyObject* collection_first(PyObject* self, PyObject*) {
  return entry([&] { return collection_of(self).first(); });
}

PyObject* collection_last(PyObject* self, PyObject*) {
  return entry([&] { return collection_of(self).last(); });
}

// The flags tell the interpreter which signature to call, and the cast below hides any mismatch
// from the compiler. WITH_KEYWORDS needs (self, args tuple, kwargs dict); FAST_WITH_KEYWORDS needs
// (self, argument array, count, keyword names), as `get` and `contains` take.
constexpr int WITH_KEYWORDS = METH_VARARGS | METH_KEYWORDS;
constexpr int FAST_WITH_KEYWORDS = METH_FASTCALL | METH_KEYWORDS;

// PyCFunction has only two parameters, so functions with more must be cast; going through `void
// (*)()` keeps compilers from warning about incompatible function types.
#define TARVEX_KEYWORDS(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function))

// In a docstring, the interpreter takes the first line, up to the "--" line, as the signature
// shown by `inspect`, and what follows as `__doc__`. The null entry ends the table.
PyMethodDef collection_methods[] = {
    {"get", TARVEX_KEYWORDS(collection_get), FAST_WITH_KEYWORDS,
     "get($self, key)\n--\n\nPoint lookup; `KeyError` on a missing key or a missing collection."},
    {"put", TARVEX_KEYWORDS(collection_put), WITH_KEYWORDS,
     "put($self, key, doc)\n--\n\nUpsert. Assignment overwrites, exactly as it does for a `dict`."},
    {"put_many", TARVEX_KEYWORDS(collection_put_many), WITH_KEYWORDS,
     "put_many($self, items)\n--\n\nUpserts many documents in one commit.\n\n"
     "Everything is encoded before the transaction opens, so a bad key or\n"
     "document raises without having written anything."},
    {"delete", TARVEX_KEYWORDS(collection_delete), WITH_KEYWORDS,
     "delete($self, key)\n--\n\nDelete; `KeyError` on a missing key."},
    {"contains", TARVEX_KEYWORDS(collection_contains), FAST_WITH_KEYWORDS, "contains($self, key)\n--\n\n"},
    {"len", collection_len, METH_NOARGS, "len($self)\n--\n\n"},
    {"iter_", TARVEX_KEYWORDS(collection_iter), WITH_KEYWORDS,
     "iter_($self, mode, reverse)\n--\n\nWhole-collection iteration; `mode` selects keys, values, or items."},
    {"range_", TARVEX_KEYWORDS(collection_range), WITH_KEYWORDS,
     "range_($self, start, stop, mode)\n--\n\n"
     "Half-open `[start, stop)` scan; either bound may be `None` for unbounded."},
    {"prefix_", TARVEX_KEYWORDS(collection_prefix), WITH_KEYWORDS,
     "prefix_($self, p, mode)\n--\n\n"
     "Every key sharing a prefix: a `str`/`bytes` text prefix, or a tuple of\nleading components."},
    {"first", collection_first, METH_NOARGS,
     "first($self)\n--\n\nThe smallest entry, or `None` when the collection is empty or absent."},
    {"last", collection_last, METH_NOARGS,
     "last($self)\n--\n\nThe largest entry, or `None` when the collection is empty or absent."},
    {nullptr, nullptr, 0, nullptr},
};

// --- Database.

const Database& database_of(PyObject* self) { return Instance<Database>::of(self); }

PyObject* database_names(PyObject* self, PyObject*) {
  return entry([&] { return database_of(self).names(); });
}

PyObject* database_has(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<bool> {
    auto [name] = VORN_TRY(arguments<1>("has", args, kwargs, {"name"}));
    return database_of(self).has(VORN_TRY(extract_text(name, "name")));
  });
}

PyObject* database_drop(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<void> {
    auto [name] = VORN_TRY(arguments<1>("drop", args, kwargs, {"name"}));
    return database_of(self).drop(VORN_TRY(extract_text(name, "name")));
  });
}

PyObject* database_collection(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyResult<PyRef> {
    auto [name] = VORN_TRY(arguments<1>("collection", args, kwargs, {"name"}));
    // The collection is obtained as a C++ value first and then moved into its Python object, so a
    // refused name creates no object.
    Collection collection = VORN_TRY(database_of(self).collection(VORN_TRY(extract_text(name, "name"))));
    return new_instance<Collection>(collection_type_object(), std::move(collection));
  });
}

PyObject* database_close(PyObject* self, PyObject*) {
  return entry([&] { return database_of(self).close(); });
}

PyMethodDef database_methods[] = {
    {"names", database_names, METH_NOARGS, "names($self)\n--\n\n"},
    {"has", TARVEX_KEYWORDS(database_has), WITH_KEYWORDS, "has($self, name)\n--\n\n"},
    {"drop", TARVEX_KEYWORDS(database_drop), WITH_KEYWORDS,
     "drop($self, name)\n--\n\nDrops a collection in its own write transaction; `KeyError` if absent."},
    {"collection", TARVEX_KEYWORDS(database_collection), WITH_KEYWORDS, "collection($self, name)\n--\n\n"},
    {"close", database_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// --- CollectionIter.

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // A failure also returns null, but with its exception set, which is how the interpreter tells
    // it from the end.
    PyResult<PyRef> item = Instance<CollectionIter>::of(self).next();
    // A null item with no error set ends the iteration.
    return item.is_ok() ? item.take_value().release() : nullptr;
  });
}

// --- Class creation.

PyTypeObject* create_type(const char* name, PyType_Spec& spec) {
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // internal_failure is given only the name of the type, so the Python exception that holds the
    // cause is printed first.
    PyErr_Print();
    vorn::internal_failure(std::string("failed to create type object for ") + name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Immutable: Python code cannot set or replace attributes of the classes. Py_TPFLAGS_BASETYPE is
// left out, so they cannot be subclassed either.
constexpr unsigned TYPE_FLAGS = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;

PyTypeObject* type_object(PyOnceCell& cell, const char* name, PyType_Spec& spec) {
  PyObject* type = cell.get_or_init([&] { return reinterpret_cast<PyObject*>(create_type(name, spec)); });
  return reinterpret_cast<PyTypeObject*>(type);
}

PyType_Slot database_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Database>)},
    {Py_tp_methods, database_methods},
    {0, nullptr},
};
PyType_Spec database_spec = {"builtins.Database", sizeof(Instance<Database>), 0, TYPE_FLAGS, database_slots};

PyType_Slot collection_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Collection>)},
    {Py_tp_methods, collection_methods},
    {0, nullptr},
};
PyType_Spec collection_spec = {"builtins.Collection", sizeof(Instance<Collection>), 0, TYPE_FLAGS,
                               collection_slots};

PyType_Slot collection_iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("A streaming iterator over a read snapshot that it owns outright.")},
    {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<CollectionIter>)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};
PyType_Spec collection_iter_spec = {"builtins.CollectionIter", sizeof(Instance<CollectionIter>), 0, TYPE_FLAGS,
                                    collection_iter_slots};

// --- open.

// The operating system reads a path up to its first NUL, so 'a\x00b' would open the
// file 'a': refused as Python's own open() refuses it, for a `str` and a `bytes` path.
PyResult<void> refuse_embedded_nul(PyObject* fspath) {
  bool nul = false;
  if (PyUnicode_Check(fspath)) {
    // Gives the index of the first NUL, -1 when there is none, and -2 on an error: 'a\x00b' gives
    // 1 and is refused, 'ab' gives -1 and passes.
    const Py_ssize_t found = PyUnicode_FindChar(fspath, 0, 0, PyUnicode_GetLength(fspath), 1);
    if (found == -2) return py_failure();
    nul = found >= 0;
  } else if (PyBytes_Check(fspath)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // The size must be asked for: with a null size pointer this call would itself raise on a NUL
    // inside the bytes. The search then covers the whole size rather than stopping at a
    // terminator.
    if (PyBytes_AsStringAndSize(fspath, &bytes, &size) < 0) return py_failure();
    nul = std::memchr(bytes, 0, static_cast<size_t>(size)) != nullptr;
  }
  if (!nul) return vorn::ok();
  raise(PyExc_ValueError, "embedded null byte");
  note_argument("path");
  return py_failure();
}

PyResult<PyRef> open_database(PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> NAMES = {"path", "durable"};
  std::array<PyObject*, 2> given{};
  // With 0 required parameters, an argument that was not given stays null in `given`, which is
  // tested below for each of the two.
  VORN_TRY(bind_arguments("open", args, kwargs, NAMES, 0, given));
  auto [path, durable_object] = given;
  std::optional<std::string> path_text;
  if (path != nullptr && path != Py_None) {
    // Accepts a `str`, a `bytes` or an object with `__fspath__`, such as pathlib.Path, and gives a
    // `str` or `bytes`; anything else is a TypeError.
    PyRef fspath(PyOS_FSPath(path));
    if (!fspath) {
      note_argument("path");
      return py_failure();
    }
    VORN_TRY(refuse_embedded_nul(fspath.get()));
    // Held as a string of its own, because `fspath` is released at the end of this block, before
    // the store is opened.
    path_text = VORN_TRY(extract_text(fspath.get(), "path"));
  }
  // Only a missing `durable` means true; an explicit None goes to extract_bool like any other
  // value. This is settled before the store is opened, so a bad value touches no file.
  const bool durable = durable_object == nullptr ? true : VORN_TRY(extract_bool(durable_object, "durable"));
  std::shared_ptr<Store> store =
      VORN_TRY(raised(path_text ? Store::open_file(*path_text, durable) : Store::open_memory(durable)));
  return new_instance<Database>(database_type_object(), std::move(store));
}

PyObject* open_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&] { return open_database(args, kwargs); });
}

// The function object made in add_classes keeps a pointer to this definition, not a copy, so it
// must last as long as the process.
PyMethodDef open_definition = {"open", TARVEX_KEYWORDS(open_entry), WITH_KEYWORDS,
                               "open(path=None, durable=True)\n--\n\n"};

}  // namespace

PyTypeObject* database_type_object() {
  // Each accessor needs a static cell of its own: the cell keeps the first type made in it, so a
  // shared one would hand the same class to all three.
  static PyOnceCell cell;
  return type_object(cell, "Database", database_spec);
}

PyTypeObject* collection_type_object() {
  static PyOnceCell cell;
  return type_object(cell, "Collection", collection_spec);
}

PyTypeObject* collection_iter_type_object() {
  static PyOnceCell cell;
  return type_object(cell, "CollectionIter", collection_iter_spec);
}

PyResult<void> add_classes(PyObject* module) {
  VORN_TRY(add_name(module, "Database", reinterpret_cast<PyObject*>(database_type_object())));
  VORN_TRY(add_name(module, "Collection", reinterpret_cast<PyObject*>(collection_type_object())));
  VORN_TRY(add_name(module, "CollectionIter", reinterpret_cast<PyObject*>(collection_iter_type_object())));
  // Passed on as the function's module name, which gives `open` its `__module__`.
  PyRef module_name(PyModule_GetNameObject(module));
  if (!module_name) return py_failure();
  PyRef open(PyCFunction_NewEx(&open_definition, module, module_name.get()));
  if (!open) return py_failure();
  return add_name(module, "open", open.get());
}

}  // namespace tarvex
