#pragma once

// The methods of a Database object: listing, testing and dropping collections, handing
// out Collection objects, and closing. A collection exists when the catalog holds a
// normal table of its name; `collection` creates nothing.

#include <Python.h>

#include <memory>
#include <string>

#include "module/collection.h"
#include "module/py_ref.h"
#include "module/py_result.h"
#include "module/store.h"

namespace tarvex {

class Database {
 public:
  explicit Database(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // A new list of the collection names, ascending by their UTF-8 bytes.
  PyResult<PyRef> names() const;
  PyResult<bool> has(const std::string& name) const;
  // Drops the collection in its own write transaction; KeyError with the name when it
  // does not exist (nothing is committed then). The empty name as for collection().
  PyResult<void> drop(const std::string& name) const;
  // ValueError for the empty name, noted as the argument 'name'; touches no storage.
  PyResult<Collection> collection(std::string name) const;
  PyResult<void> close() const { return raised(store_->close()); }

  // False in a child of fork(): the object must then be left as it is (owning_process.h).
  bool in_owning_process() const { return store_->owner().is_current(); }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tarvex
