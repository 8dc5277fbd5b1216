#include "module/documents.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/db.h"
#include "module/bson_adapter.h"
#include "module/error.h"
#include "module/field_name_cache.h"
#include "module/once_cell.h"
#include "module/py_text.h"
#include "module/stack_room.h"

namespace tarvex {

namespace {

constexpr int64_t INT32_LOW = std::numeric_limits<int32_t>::min();
constexpr int64_t INT32_HIGH = std::numeric_limits<int32_t>::max();

// The place of a value, for messages only: made into text only when a failure needs it.
struct Path {
  enum class Kind : uint8_t { Top, Field, Item };
  const Path* parent;
  Kind kind;
  std::string_view field;
  uint64_t index;

  std::string text() const {
    switch (kind) {
      case Kind::Top:
        return "$";
      case Kind::Field:
        return parent->text() + "." + std::string(field);
      case Kind::Item:
        return parent->text() + "[" + std::to_string(index) + "]";
    }
    return "$";
  }
};

// Room kept on the stack below the deepest level, for the work done there: a value's
// conversion, which may run Python code (a `__str__`, a time zone), or a dict's growth.
constexpr size_t STACK_RESERVE = 64 * 1024;

// Whether a document or array may open inside one `depth` levels deep (the top level's
// depth is 0): the codecs recurse once per level, so a deeper one is refused before it
// is entered, as is one for which the thread's stack has no room left.
bool nesting_allowed(size_t depth) { return depth < MAX_DOCUMENT_DEPTH && stack_has_room(STACK_RESERVE); }

// The refusal when nesting_allowed() is false; `what` names the document.
vorn::Err<PyFailure> nesting_refused(size_t depth, const char* what) {
  if (depth >= MAX_DOCUMENT_DEPTH) {
    return raise(PyExc_RecursionError,
                 std::string(what) + " nested more than " + std::to_string(MAX_DOCUMENT_DEPTH) + " levels deep");
  }
  return raise(PyExc_RecursionError, std::string(what) + " nested too deeply for the stack left on this thread");
}

// The interpreter's own `datetime.datetime` and `datetime.timezone.utc`, found once in
// the module's C implementation and kept. Both are static objects, whose attributes no
// Python code can change, so what is found here stays what it is; the names
// `datetime.datetime` and `datetime.timezone` are the module's to reassign (as
// freezegun and monkeypatching do), and are read afresh where their owner's choice is
// what counts. A failure to find them (only a broken or tampered interpreter has one)
// raises its exception, and the next use tries again.
struct BuiltinDatetime {
  PyTypeObject* datetime_class;
  PyObject* utc;
  // Made from them and as immutable: 1970-01-01 00:00 in UTC, and the same without a zone.
  PyObject* epoch;
  PyObject* naive_epoch;
  // The class's own `tzinfo` descriptor and `__reduce_ex__`, and `timedelta`'s
  // descriptors of its `days`, `seconds` and `microseconds`.
  PyObject* tzinfo;
  PyObject* reduce;
  PyObject* delta_fields;
};

constexpr std::array<const char*, 3> DELTA_FIELDS = {"days", "seconds", "microseconds"};

// The attribute `name` of `owner`, which must be a descriptor.
PyObject* descriptor_of(PyObject* owner, const char* name) {
  PyRef found(PyObject_GetAttrString(owner, name));
  if (found && PyType_GetSlot(Py_TYPE(found.get()), Py_tp_descr_get) == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "the built-in %s is not a descriptor", name);
    return nullptr;
  }
  return found.release();
}

PyObject* find_builtin_datetime() {
  PyRef module(PyImport_ImportModule("_datetime"));
  if (!module) return nullptr;
  PyRef found(PyObject_GetAttrString(module.get(), "datetime"));
  if (!found) return nullptr;
  if (!PyType_Check(found.get()) ||
      (PyType_GetFlags(reinterpret_cast<PyTypeObject*>(found.get())) & Py_TPFLAGS_HEAPTYPE) != 0 ||
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(found.get()), Py_nb_subtract) == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "_datetime.datetime is not the interpreter's datetime class");
    return nullptr;
  }
  // Its UTC, from its own methods: an aware value's zone is a `timezone`, and that static
  // type's `utc` is the singleton.
  PyRef sample(PyObject_CallMethod(found.get(), "fromisoformat", "s", "1970-01-01T00:00:00+00:00"));
  PyRef zone(sample ? PyObject_GetAttrString(sample.get(), "tzinfo") : nullptr);
  PyRef utc(zone ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(zone.get())), "utc") : nullptr);
  if (!utc) return nullptr;
  PyRef epoch(PyObject_CallFunction(found.get(), "iiiiiiiO", 1970, 1, 1, 0, 0, 0, 0, utc.get()));
  PyRef naive_epoch(epoch ? PyObject_CallFunction(found.get(), "iii", 1970, 1, 1) : nullptr);
  PyRef resolution(naive_epoch ? PyObject_GetAttrString(found.get(), "resolution") : nullptr);
  PyRef tzinfo(resolution ? descriptor_of(found.get(), "tzinfo") : nullptr);
  PyRef reduce(tzinfo ? PyObject_GetAttrString(found.get(), "__reduce_ex__") : nullptr);
  PyRef delta_fields(reduce ? PyTuple_New(DELTA_FIELDS.size()) : nullptr);
  if (!delta_fields) return nullptr;
  for (size_t i = 0; i < DELTA_FIELDS.size(); ++i) {
    PyObject* field = descriptor_of(reinterpret_cast<PyObject*>(Py_TYPE(resolution.get())), DELTA_FIELDS[i]);
    if (field == nullptr) return nullptr;
    PyTuple_SetItem(delta_fields.get(), static_cast<Py_ssize_t>(i), field);
  }
  return PyTuple_Pack(7, found.get(), utc.get(), epoch.get(), naive_epoch.get(), tzinfo.get(), reduce.get(),
                      delta_fields.get());
}

PyResult<BuiltinDatetime> builtin_datetime() {
  static PyOnceCell cell;
  PyObject* found = cell.get_or_init(find_builtin_datetime);
  if (found == nullptr) return py_failure();
  return BuiltinDatetime{reinterpret_cast<PyTypeObject*>(PyTuple_GetItem(found, 0)),
                         PyTuple_GetItem(found, 1),
                         PyTuple_GetItem(found, 2),
                         PyTuple_GetItem(found, 3),
                         PyTuple_GetItem(found, 4),
                         PyTuple_GetItem(found, 5),
                         PyTuple_GetItem(found, 6)};
}

// `datetime.timezone.utc` as the module names it now.
PyResult<PyRef> utc_timezone(PyObject* datetime_module) {
  PyRef timezone(PyObject_GetAttrString(datetime_module, "timezone"));
  if (!timezone) return py_failure();
  PyRef utc(PyObject_GetAttrString(timezone.get(), "utc"));
  if (!utc) return py_failure();
  return utc;
}

// What the built-in `descriptor` reads of `value`, as its class stores it: a subclass's
// property of the same name has no say.
PyResult<PyRef> builtin_field(PyObject* descriptor, PyObject* value) {
  auto get = reinterpret_cast<descrgetfunc>(PyType_GetSlot(Py_TYPE(descriptor), Py_tp_descr_get));
  PyRef read(get(descriptor, value, reinterpret_cast<PyObject*>(Py_TYPE(value))));
  if (!read) return py_failure();
  return read;
}

// A datetime of the built-in class with the value's own fields and fold, in `zone`. Made
// from the state the built-in class pickles (the fields and fold as bytes), which its
// constructor takes back as they are, so a subclass's properties, `replace` or
// constructor have no say in it.
PyResult<PyRef> builtin_copy(PyObject* value, PyObject* zone, const BuiltinDatetime& builtin) {
  // The protocol from which the state holds the fold.
  static constexpr long FOLD_PROTOCOL = 4;
  PyRef protocol(PyLong_FromLong(FOLD_PROTOCOL));
  PyRef reduced(protocol ? PyObject_CallFunctionObjArgs(builtin.reduce, value, protocol.get(), nullptr) : nullptr);
  if (!reduced) return py_failure();
  // (class, (state,)) or (class, (state, zone)).
  PyObject* arguments = PyTuple_GetItem(reduced.get(), 1);
  PyObject* state = arguments ? PyTuple_GetItem(arguments, 0) : nullptr;
  if (state == nullptr) return py_failure();
  PyRef copy(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(builtin.datetime_class), state, zone, nullptr));
  if (!copy) return py_failure();
  return copy;
}

// After subtracting the epoch from `aware` (of the built-in class) failed: a zone whose
// `utcoffset()` gives None leaves the value naive, as Python counts it, and the
// subtraction refuses it with TypeError; a naive value's wall-clock time is UTC, so
// then a copy in UTC. Asked only once the subtraction has failed, so that an aware value
// pays nothing for it, and of the built-in class's own method, so that a subclass's
// `utcoffset` has no say. Any other failure is left as it was (a zone whose
// `utcoffset()` raises or gives what is no offset is then asked twice).
PyResult<PyRef> naive_in_utc(PyObject* aware, const BuiltinDatetime& builtin) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return py_failure();
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef refusal[] = {PyRef(type), PyRef(value), PyRef(traceback)};
  PyRef offset(PyObject_CallMethod(aware, "utcoffset", nullptr));
  if (offset.get() != Py_None) {
    // The subtraction's own failure stands, whatever asking again raised.
    PyErr_Clear();
    PyErr_Restore(refusal[0].release(), refusal[1].release(), refusal[2].release());
    return py_failure();
  }
  return builtin_copy(aware, builtin.utc, builtin);
}

// `value - epoch` by the built-in class's own subtraction, whatever a subclass defines:
// the difference of the fields, less that of the zones' `utcoffset()`. Null, with the
// exception set, when it fails.
PyRef builtin_difference(PyObject* value, PyObject* epoch, const BuiltinDatetime& builtin) {
  auto subtract = reinterpret_cast<binaryfunc>(PyType_GetSlot(builtin.datetime_class, Py_nb_subtract));
  return PyRef(subtract(value, epoch));
}

// The whole microseconds of a difference of two datetimes, from its own fields (far
// inside 64 bits: years 1 to 9999 span some 3.7 million days).
PyResult<int64_t> microseconds_of(PyObject* delta, const BuiltinDatetime& builtin) {
  constexpr std::array<int64_t, DELTA_FIELDS.size()> UNITS = {86'400'000'000, 1'000'000, 1};
  int64_t total = 0;
  for (size_t i = 0; i < UNITS.size(); ++i) {
    PyObject* descriptor = PyTuple_GetItem(builtin.delta_fields, static_cast<Py_ssize_t>(i));
    const PyRef field = VORN_TRY(builtin_field(descriptor, delta));
    const long long count = PyLong_AsLongLong(field.get());
    if (count == -1 && PyErr_Occurred()) return py_failure();
    total += count * UNITS[i];
  }
  return total;
}

// The whole microseconds since 1970, exact (a float timestamp far from 1970 holds no
// exact microsecond, and would round a tie either way): the instant the value's fields
// and its zone's `utcoffset()` give, worked out by the built-in class alone, since a
// subclass's `__sub__`, `timestamp()` or `astimezone()` would store whatever they
// return. A zone's `utcoffset()` is handed the value itself, so a subclass's value is
// subtracted as it is only when it has no zone or the built-in `timezone` (a fixed
// offset, which looks at nothing of the value); a zone of any other class gets a copy of
// the built-in class, in which no method of the subclass can run.
PyResult<int64_t> datetime_micros(PyObject* value, const BuiltinDatetime& builtin) {
  const PyRef zone = VORN_TRY(builtin_field(builtin.tzinfo, value));
  PyRef difference;
  if (zone.get() == Py_None) {
    difference = builtin_difference(value, builtin.naive_epoch, builtin);
  } else if (Py_IS_TYPE(zone.get(), Py_TYPE(builtin.utc))) {
    difference = builtin_difference(value, builtin.epoch, builtin);
  } else {
    PyRef aware = Py_IS_TYPE(value, builtin.datetime_class) ? PyRef::borrowed(value)
                                                            : VORN_TRY(builtin_copy(value, zone.get(), builtin));
    difference = builtin_difference(aware.get(), builtin.epoch, builtin);
    if (!difference) {
      aware = VORN_TRY(naive_in_utc(aware.get(), builtin));
      difference = builtin_difference(aware.get(), builtin.epoch, builtin);
    }
  }
  if (!difference) return py_failure();
  return microseconds_of(difference.get(), builtin);
}

PyResult<void> value_to_bson(PyObject* value, BsonWriter& writer, std::string_view name, const Path& path);

// How often encoding has run Python code that could change a dict being walked: a `str`
// subclass's `__str__`, a datetime's methods and time zone, a dict subclass's iteration
// and key lookups, the import behind the datetime test. Only touched with the
// interpreter lock held. A walk that finds it where it was at the start knows that its
// dict is as it found it, and skips checking that.
uint64_t python_calls = 0;

constexpr const char* SIZE_CHANGED = "dictionary changed size during iteration";
constexpr const char* KEYS_CHANGED = "dictionary keys changed during iteration";

// A dict that Python code run by the walk (a `__str__`, a time zone, a subclass's
// `__iter__`) changed, or whose iteration disagrees with what it holds: the caller's
// doing, told as CPython tells it for a dict changed while iterated, with the dict's path.
vorn::Err<PyFailure> dict_changed(const char* what, const Path& path) {
  return raise(PyExc_RuntimeError, std::string(what) + " at " + path.text());
}

// The field name of a key: its own text (not `str()`), which the view borrows. A name
// is a stored text like any other, so a lone surrogate in it is refused as in a value.
PyResult<std::string_view> field_name(PyObject* key, const Path& path) {
  if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, "non-string field name at " + path.text());
  return stored_utf8(key);
}

// The keys a walk has given, in order, each held (so that none is freed, nor its address
// reused, and the texts of names stay valid) until the walk has been checked. Room for
// the keys of a usual document without an allocation.
class WalkedKeys {
 public:
  WalkedKeys() = default;
  WalkedKeys(const WalkedKeys&) = delete;
  WalkedKeys& operator=(const WalkedKeys&) = delete;
  ~WalkedKeys() {
    for (size_t i = 0; i < size_; ++i) Py_DECREF(at(i));
  }

  void push(PyObject* key) {
    if (size_ >= INLINE) spilled_.push_back(key);
    else inline_[size_] = key;
    Py_INCREF(key);
    ++size_;
  }
  size_t size() const { return size_; }
  PyObject* at(size_t i) const { return i < INLINE ? inline_[i] : spilled_[i - INLINE]; }

 private:
  static constexpr size_t INLINE = 16;
  std::array<PyObject*, INLINE> inline_;
  std::vector<PyObject*> spilled_;
  size_t size_ = 0;
};

// Two fields of one name would be stored, and only the last would read back: keys that
// the dict tells apart but that have one text (a `str` subclass with a hash of its own),
// or a key that a subclass's `__iter__` gives twice.
PyResult<void> distinct_names(const WalkedKeys& keys, const Path& path) {
  std::unordered_set<std::string_view> names;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view name = VORN_TRY(field_name(keys.at(i), path));
    if (!names.insert(name).second)
      return raise(PyExc_ValueError, "duplicate field name at " + Path{&path, Path::Kind::Field, name, 0}.text());
  }
  return vorn::ok();
}

PyResult<void> field_to_bson(PyObject* key, PyObject* value, BsonWriter& writer, const Path& path) {
  const std::string_view name = VORN_TRY(field_name(key, path));
  return value_to_bson(value, writer, name, Path{&path, Path::Kind::Field, name, 0});
}

// An exact dict: the storage walk, which is its iteration order. Python code run by a
// conversion may change the dict. The walk stops as CPython's dict iterator does, at a
// changed size or at one entry more than the size; and, once Python code has run, the
// dict must hold at the end exactly the keys walked, in their order, which a change that
// keeps the size (entries skipped or met twice while the dict was rebuilt) does not.
PyResult<void> exact_dict_to_document(PyObject* dict, BsonWriter& writer, const Path& path) {
  const Py_ssize_t size = PyDict_Size(dict);
  const uint64_t calls_before = python_calls;
  WalkedKeys walked;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // Exact `str` keys that the dict tells apart have distinct texts; others may not.
  bool exact_keys = true;
  while (true) {
    if (PyDict_Size(dict) != size) return dict_changed(SIZE_CHANGED, path);
    if (!PyDict_Next(dict, &position, &key, &value)) break;
    if (walked.size() == static_cast<size_t>(size)) return dict_changed(KEYS_CHANGED, path);
    walked.push(key);
    // Held: the conversion may drop the dict's reference.
    const PyRef held_value = PyRef::borrowed(value);
    exact_keys = exact_keys && PyUnicode_CheckExact(key);
    VORN_TRY(field_to_bson(key, held_value.get(), writer, path));
  }
  if (python_calls != calls_before) {
    // Runs no Python code, so the dict stays as it is found here; its size is the one it
    // had, so a walk that met fewer entries differs within it.
    position = 0;
    for (size_t i = 0; PyDict_Next(dict, &position, &key, &value); ++i) {
      if (i >= walked.size() || walked.at(i) != key) return dict_changed(KEYS_CHANGED, path);
    }
  }
  if (!exact_keys) return distinct_names(walked, path);
  return vorn::ok();
}

// The keys walked, as many as the dict holds, must all still be in it: with no name
// given twice (checked next), it then holds exactly those. A lookup runs no Python code
// but a key's own hash or equality.
PyResult<void> walked_keys_held(PyObject* dict, const WalkedKeys& walked, const Path& path) {
  for (size_t i = 0; i < walked.size(); ++i) {
    const int held = PyDict_Contains(dict, walked.at(i));
    if (held < 0) return py_failure();
    if (held == 0) return dict_changed(KEYS_CHANGED, path);
  }
  return vorn::ok();
}

// A dict subclass: its own iteration order (an OrderedDict's may differ from its
// storage), each key's stored value. The keys its `__iter__` gives must be the ones it
// holds, each once: one it does not hold, more or fewer than its size, a size that
// changes, or a name given twice end the walk, so that no field is lost or stored twice,
// and an endless `__iter__` ends at once. An `__iter__` may walk a copy of the keys,
// which a change made meanwhile that keeps the size leaves as it was: the keys the dict
// holds at the end tell, as for an exact dict. The subclass's own code always runs, so
// they are always asked; a lookup per field costs little beside that code.
PyResult<void> dict_subclass_to_document(PyObject* dict, BsonWriter& writer, const Path& path) {
  ++python_calls;
  const Py_ssize_t size = PyDict_Size(dict);
  PyRef keys(PyObject_GetIter(dict));
  if (!keys) return py_failure();
  WalkedKeys walked;
  while (PyRef key{PyIter_Next(keys.get())}) {
    if (PyDict_Size(dict) != size) return dict_changed(SIZE_CHANGED, path);
    if (walked.size() == static_cast<size_t>(size)) return dict_changed(KEYS_CHANGED, path);
    // A key of no name fails as such, before its lookup runs its code.
    VORN_TRY(field_name(key.get(), path));
    PyObject* stored = PyDict_GetItemWithError(dict, key.get());
    if (stored == nullptr) {
      if (PyErr_Occurred()) return py_failure();
      return dict_changed(KEYS_CHANGED, path);
    }
    const PyRef value = PyRef::borrowed(stored);
    walked.push(key.get());
    VORN_TRY(field_to_bson(key.get(), value.get(), writer, path));
  }
  if (PyErr_Occurred()) return py_failure();
  if (walked.size() != static_cast<size_t>(size) || PyDict_Size(dict) != size)
    return dict_changed(SIZE_CHANGED, path);
  VORN_TRY(walked_keys_held(dict, walked, path));
  return distinct_names(walked, path);
}

PyResult<void> dict_to_document(PyObject* dict, BsonWriter& writer, const Path& path) {
  return PyDict_CheckExact(dict) ? exact_dict_to_document(dict, writer, path)
                                 : dict_subclass_to_document(dict, writer, path);
}

PyResult<void> list_to_array(PyObject* list, BsonWriter& writer, const Path& path) {
  // A list that grows while it is converted gives only the items it had at the start;
  // one that shrinks gives what is left.
  const Py_ssize_t first_size = PyList_Size(list);
  char buffer[24];
  for (Py_ssize_t i = 0; i < first_size && i < PyList_Size(list); ++i) {
    const PyRef item = PyRef::borrowed(PyList_GetItem(list, i));
    if (!item) return py_failure();
    const auto index = static_cast<uint64_t>(i);
    VORN_TRY(value_to_bson(item.get(), writer, BsonWriter::index_name(index, buffer),
                           Path{&path, Path::Kind::Item, {}, index}));
  }
  return vorn::ok();
}

// An int as int32 when it fits, else as int64.
PyResult<void> int_to_bson(PyObject* value, BsonWriter& writer, std::string_view name, const Path& path) {
  const long long number = PyLong_AsLongLong(value);
  if (number == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return raise(PyExc_ValueError, "int out of 64-bit range at " + path.text());
  }
  if (number >= INT32_LOW && number <= INT32_HIGH) {
    writer.append_int32(name, static_cast<int32_t>(number));
  } else {
    writer.append_int64(name, number);
  }
  return vorn::ok();
}

// A dict as a nested document or a list as an array, one level deeper.
PyResult<void> nested_to_bson(PyObject* value, BsonWriter& writer, std::string_view name, const Path& path,
                              bool is_array) {
  if (!nesting_allowed(writer.depth())) [[unlikely]]
    return nesting_refused(writer.depth(), "document");
  BsonWriter nested(writer, name, is_array);
  VORN_TRY(is_array ? list_to_array(value, nested, path) : dict_to_document(value, nested, path));
  nested.end();
  return vorn::ok();
}

PyResult<void> value_to_bson(PyObject* value, BsonWriter& writer, std::string_view name, const Path& path) {
  if (value == Py_None) {
    writer.append_null(name);
    return vorn::ok();
  }
  if (Py_IS_TYPE(value, &PyBool_Type)) {
    writer.append_bool(name, value == Py_True);
    return vorn::ok();
  }
  if (PyLong_Check(value)) return int_to_bson(value, writer, name, path);
  if (PyFloat_Check(value)) {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) return py_failure();
    writer.append_double(name, number);
    return vorn::ok();
  }
  if (PyUnicode_Check(value)) {
    if (!PyUnicode_CheckExact(value)) ++python_calls;
    const PyRef text = VORN_TRY(str_of(value));
    writer.append_utf8(name, VORN_TRY(stored_utf8(text.get())));
    return vorn::ok();
  }
  if (PyBytes_Check(value)) {
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &bytes, &size) < 0) return py_failure();
    writer.append_binary(name, {reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size)});
    return vorn::ok();
  }
  // No class is both a dict or a list and a datetime (their layouts conflict), so testing
  // them first changes no result, and a nested value needs no datetime lookup.
  if (PyDict_Check(value)) return nested_to_bson(value, writer, name, path, false);
  if (PyList_Check(value)) return nested_to_bson(value, writer, name, path, true);
  ++python_calls;
  const BuiltinDatetime builtin = VORN_TRY(builtin_datetime());
  if (PyType_IsSubtype(Py_TYPE(value), builtin.datetime_class)) {
    writer.append_datetime(name, microseconds_to_millis(VORN_TRY(datetime_micros(value, builtin))));
    return vorn::ok();
  }
  const std::string type = VORN_TRY(type_name(value));
  return raise(PyExc_TypeError, "unsupported type " + type + " at " + path.text());
}

PyResult<PyRef> bson_to_value(const BsonReader& reader);

PyResult<bool> next_element(BsonReader& reader) {
  return raised(reader.next());
}

PyResult<PyRef> read_document(std::span<const uint8_t> document, const BsonReader* enclosing) {
  PyRef dict(PyDict_New());
  if (!dict) return py_failure();
  BsonReader reader(document, false, enclosing);
  while (VORN_TRY(next_element(reader))) {
    const PyRef value = VORN_TRY(bson_to_value(reader));
    const PyRef key = VORN_TRY(field_name_object(reader.name()));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return py_failure();
  }
  return dict;
}

PyResult<PyRef> read_array(std::span<const uint8_t> array, const BsonReader* enclosing) {
  PyRef list(PyList_New(0));
  if (!list) return py_failure();
  BsonReader reader(array, true, enclosing);
  while (VORN_TRY(next_element(reader))) {
    const PyRef value = VORN_TRY(bson_to_value(reader));
    if (PyList_Append(list.get(), value.get()) < 0) return py_failure();
  }
  return list;
}

// The UTC date and time of an instant, in the proleptic Gregorian calendar that
// `datetime` counts in.
struct CivilTime {
  int64_t year;
  int64_t month;
  int64_t day;
  int64_t hour;
  int64_t minute;
  int64_t second;
  int64_t microsecond;
};

CivilTime civil_time(int64_t milliseconds) {
  constexpr int64_t MILLIS_PER_DAY = 86400000;
  int64_t days = milliseconds / MILLIS_PER_DAY;
  int64_t in_day = milliseconds % MILLIS_PER_DAY;
  if (in_day < 0) {
    in_day += MILLIS_PER_DAY;
    days -= 1;
  }
  // Days from 0000-03-01, counted in 400-year eras of 146097 days: with March first,
  // the leap day ends the year.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  return CivilTime{year_of_era + era * 400 + (month <= 2 ? 1 : 0),
                   month,
                   day_of_year - (153 * month_from_march + 2) / 5 + 1,
                   in_day / 3600000,
                   in_day / 60000 % 60,
                   in_day / 1000 % 60,
                   in_day % 1000 * 1000};
}

// `datetime_class(*fields, utc)`: the object fromtimestamp and replace give below, made in
// one call.
PyResult<PyRef> datetime_of_fields(PyObject* datetime_class, const CivilTime& time, PyObject* utc) {
  const int64_t fields[] = {time.year, time.month, time.day, time.hour, time.minute, time.second, time.microsecond};
  PyRef arguments(PyTuple_New(8));
  if (!arguments) return py_failure();
  for (size_t i = 0; i < std::size(fields); ++i) {
    PyObject* field = PyLong_FromLongLong(fields[i]);
    if (field == nullptr) return py_failure();
    PyTuple_SetItem(arguments.get(), static_cast<Py_ssize_t>(i), field);
  }
  Py_INCREF(utc);
  PyTuple_SetItem(arguments.get(), 7, utc);
  PyObject* made = PyObject_Call(datetime_class, arguments.get(), nullptr);
  if (made == nullptr) return py_failure();
  return PyRef(made);
}

// Whole seconds through `fromtimestamp` and the milliseconds set as they are: a float of
// the milliseconds over 1000 cannot hold every millisecond of the later centuries, and
// would read them back microseconds off.
//
// When the module names the interpreter's own class and UTC, and the instant lies in the
// class's range, the object is made from its fields at once: the class's own
// fromtimestamp and replace (which no one can change on it) would give that very
// object, through four more calls that parse their arguments. A class or a time zone put
// in the module's place, or an instant the class cannot hold (only a foreign file has
// one), goes through the calls themselves, which give the stored instant in the zone the
// module names.
PyResult<PyRef> datetime_from_millis(int64_t milliseconds) {
  int64_t seconds = milliseconds / 1000;
  int64_t remainder = milliseconds % 1000;
  if (remainder < 0) {
    remainder += 1000;
    seconds -= 1;
  }
  const BuiltinDatetime builtin = VORN_TRY(builtin_datetime());
  PyRef module(PyImport_ImportModule("datetime"));
  if (!module) return py_failure();
  const PyRef utc = VORN_TRY(utc_timezone(module.get()));
  PyRef datetime(PyObject_GetAttrString(module.get(), "datetime"));
  if (!datetime) return py_failure();
  if (datetime.get() == reinterpret_cast<PyObject*>(builtin.datetime_class) && utc.get() == builtin.utc &&
      milliseconds >= MIN_DATETIME_MILLIS && milliseconds <= MAX_DATETIME_MILLIS)
    return datetime_of_fields(datetime.get(), civil_time(milliseconds), utc.get());
  PyRef whole(PyObject_CallMethod(datetime.get(), "fromtimestamp", "LO", static_cast<long long>(seconds), utc.get()));
  if (!whole) return py_failure();
  if (remainder == 0) return whole;
  PyRef replace(PyObject_GetAttrString(whole.get(), "replace"));
  PyRef arguments(PyTuple_New(0));
  PyRef keywords(Py_BuildValue("{s:L}", "microsecond", static_cast<long long>(remainder * 1000)));
  if (!replace || !arguments || !keywords) return py_failure();
  PyRef value(PyObject_Call(replace.get(), arguments.get(), keywords.get()));
  if (!value) return py_failure();
  return value;
}

PyResult<PyRef> new_object(PyObject* object) {
  if (object == nullptr) return py_failure();
  return PyRef(object);
}

// A new `bytes` of a stored value. A large one usually lands in a block the allocator
// has just mapped: asked for huge pages first, the copy into it faults once per 2 MiB
// rather than once per 4 KiB. Memory it reuses is touched already and stays as it is.
PyResult<PyRef> bytes_object(std::span<const uint8_t> bytes) {
  const auto size = static_cast<Py_ssize_t>(bytes.size());
  if (bytes.size() < vorn::HUGE_PAGE_SIZE)
    return new_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), size));
  PyRef object = VORN_TRY(new_object(PyBytes_FromStringAndSize(nullptr, size)));
  char* target = PyBytes_AsString(object.get());
  if (target == nullptr) return py_failure();
  vorn::advise_huge_pages(target, bytes.size());
  std::memcpy(target, bytes.data(), bytes.size());
  return object;
}

PyResult<PyRef> bson_to_value(const BsonReader& reader) {
  switch (reader.type()) {
    case BSON_TYPE_DOUBLE:
      return new_object(PyFloat_FromDouble(reader.as_double()));
    case BSON_TYPE_UTF8: {
      const std::string_view text = reader.as_utf8();
      return new_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      if (!nesting_allowed(reader.depth())) [[unlikely]]
        return nesting_refused(reader.depth(), "stored document");
      return reader.type() == BSON_TYPE_ARRAY ? read_array(reader.as_nested(), &reader)
                                              : read_document(reader.as_nested(), &reader);
    case BSON_TYPE_BINARY:
      return bytes_object(reader.as_binary());
    case BSON_TYPE_BOOL:
      return PyRef::borrowed(reader.as_bool() ? Py_True : Py_False);
    case BSON_TYPE_NULL:
      return PyRef::borrowed(Py_None);
    case BSON_TYPE_INT32:
      return new_object(PyLong_FromLong(reader.as_int32()));
    case BSON_TYPE_INT64:
      return new_object(PyLong_FromLongLong(reader.as_int64()));
    case BSON_TYPE_DATE_TIME:
      return datetime_from_millis(reader.as_datetime());
    default:
      return PendingError("unexpected BSON element " + reader.debug_text() + " in stored document").raise();
  }
}

}  // namespace

PyResult<BsonBytes> encode_document(PyObject* object) {
  if (!PyDict_Check(object)) {
    auto name = type_name(object);
    if (name.is_err()) PyErr_Clear();
    return raise(PyExc_TypeError,
                 "document must be a mapping, got " + (name.is_ok() ? name.take_value() : std::string()));
  }
  BsonWriter writer;
  VORN_TRY(dict_to_document(object, writer, Path{nullptr, Path::Kind::Top, {}, 0}));
  return raised(writer.finish());
}

PyResult<PyRef> decode_document(std::span<const uint8_t> bytes) {
  VORN_TRY(raised(check_document(bytes)));
  return document_to_dict(bytes);
}

PyResult<PyRef> document_to_dict(std::span<const uint8_t> document) { return read_document(document, nullptr); }

int64_t microseconds_to_millis(int64_t microseconds) {
  // Far past the readable end, where the clamp lands anyway; adding the half could overflow.
  if (microseconds > std::numeric_limits<int64_t>::max() - 500) return MAX_DATETIME_MILLIS;
  // floor((microseconds + 500) / 1000). C++ division truncates toward zero, which is one
  // too late for a negative quotient with a remainder.
  const int64_t shifted = microseconds + 500;
  int64_t milliseconds = shifted / 1000;
  if (shifted % 1000 < 0) milliseconds -= 1;
  return std::clamp(milliseconds, MIN_DATETIME_MILLIS, MAX_DATETIME_MILLIS);
}

}  // namespace tarvex
