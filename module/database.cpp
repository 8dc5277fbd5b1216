#include "module/database.h"

#include <vector>

#include "module/arguments.h"

namespace tarvex {

namespace {

// The empty name is a fault of the argument itself, noted as a name of the wrong type is.
vorn::Err<PyFailure> empty_name() {
  raise(PyExc_ValueError, "collection name must be non-empty");
  note_argument("name");
  return py_failure();
}

}  // namespace

PyResult<PyRef> Database::names() const {
  const std::vector<std::string> names = VORN_TRY(raised(store_->collection_names()));
  PyRef list(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return py_failure();
  for (size_t i = 0; i < names.size(); ++i) {
    PyObject* text = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
    if (text == nullptr) return py_failure();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

PyResult<bool> Database::has(const std::string& name) const {
  const std::vector<std::string> names = VORN_TRY(raised(store_->collection_names()));
  for (const std::string& listed : names) {
    if (listed == name) return true;
  }
  return false;
}

PyResult<void> Database::drop(const std::string& name) const {
  if (name.empty()) return empty_name();
  // Nothing to drop: the transaction goes uncommitted, and the KeyError is made once it
  // has gone.
  const bool dropped = VORN_TRY(
      raised(store_->write([&](vorn::WriteTxn& txn) -> Pending<bool> { return VORN_TRY(txn.delete_table(name)); })));
  if (!dropped) return raise(PyExc_KeyError, name);
  return vorn::ok();
}

PyResult<Collection> Database::collection(std::string name) const {
  VORN_TRY(raised(store_->owner().check()));
  if (name.empty()) return empty_name();
  return Collection(std::move(name), store_);
}

}  // namespace tarvex
