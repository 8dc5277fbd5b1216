#include "module/database.h"

#include <vector>

namespace tarvex {

namespace {

constexpr const char* EMPTY_NAME = "collection name must be non-empty";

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
  if (name.empty()) return raise(PyExc_ValueError, EMPTY_NAME);
  WriteFrame frame = VORN_TRY(raised(begin_write_txn(VORN_TRY(raised(store_->db())), store_->durable())));
  auto deleted = frame.txn().delete_table(name);
  if (deleted.is_err()) return table_error_to_py(deleted.take_error()).raise();
  // Nothing to drop: the transaction goes uncommitted.
  if (!deleted.value()) return raise(PyExc_KeyError, name);
  return raised(frame.commit());
}

PyResult<Collection> Database::collection(std::string name) const {
  VORN_TRY(raised(store_->owner().check()));
  if (name.empty()) return raise(PyExc_ValueError, EMPTY_NAME);
  return Collection(std::move(name), store_);
}

}  // namespace tarvex
