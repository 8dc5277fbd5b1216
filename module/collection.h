#pragma once

// A named collection of one database: the engine table of that name, mapping encoded
// keys to BSON documents. Writes encode every argument before a transaction exists and
// run one write transaction each; reads run in a read snapshot of the latest commit,
// which the engine keeps for the next reads until a writer begins, and let go of it
// before they return. A collection that does not exist reads as empty.
//
// The Python class over it (its methods, argument parsing and documentation texts)
// is in classes.cpp.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/db.h"
#include "module/py_ref.h"
#include "module/py_result.h"
#include "module/store.h"

namespace tarvex {

// What a returned entry becomes: the key, the document, or a (key, document) tuple. A
// caller may pass any value from 0 to 255; every value other than KEYS and VALUES gives
// items.
using ScanMode = uint8_t;
inline constexpr ScanMode KEYS = 0;
inline constexpr ScanMode VALUES = 1;
inline constexpr ScanMode ITEMS = 2;

// One stored entry as the caller receives it; the bytes are read in place.
PyResult<PyRef> entry_to_py(ScanMode mode, std::span<const uint8_t> key, std::span<const uint8_t> document);

class Collection {
 public:
  Collection(std::string name, std::shared_ptr<Store> store) : name_(std::move(name)), store_(std::move(store)) {}

  // The collection's table in a read snapshot of the latest commit (shared with the
  // other reads until a writer begins: Store::latest_table), or null when the snapshot
  // has no table of that name. The snapshot stays registered while the view is held.
  PyResult<std::shared_ptr<const vorn::TableView>> open_for_read() const;

  // KeyError with repr(key) when the collection or the key is absent. A key too long to
  // be stored (vorn::MAX_PART_LENGTH) is absent from every collection: it is not encoded,
  // and its KeyError carries the key itself, whose repr would be as long as its encoding.
  PyResult<PyRef> get(PyObject* key) const;
  // False, too, for a key too long to be stored.
  PyResult<bool> contains(PyObject* key) const;
  PyResult<uint64_t> len() const;
  // The entry with the smallest (`last`: largest) key, or None.
  PyResult<PyRef> first() const { return edge(false); }
  PyResult<PyRef> last() const { return edge(true); }

  PyResult<void> put(PyObject* key, PyObject* doc) const;
  PyResult<void> put_many(PyObject* items) const;
  // KeyError as for get when the collection or the key is absent; a missing key commits
  // nothing.
  PyResult<void> remove(PyObject* key) const;

  // False in a child of fork(): the object must then be left as it is (owning_process.h).
  bool in_owning_process() const { return store_->owner().is_current(); }

 private:
  PyResult<PyRef> edge(bool highest) const;

  std::string name_;
  std::shared_ptr<Store> store_;
};

}  // namespace tarvex
