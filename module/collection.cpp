#include "module/collection.h"

#include <utility>
#include <vector>

#include "module/arguments.h"
#include "module/documents.h"
#include "module/gil.h"
#include "module/keys.h"
#include "module/py_text.h"

namespace tarvex {

namespace {

// The text of repr(key), the one argument of the KeyError that reports it missing.
PyResult<std::string> key_text(PyObject* key) {
  PyRef shown(PyObject_Repr(key));
  if (!shown) return py_failure();
  std::string buffer;
  return std::string(VORN_TRY(lenient_utf8(shown.get(), buffer)));
}

vorn::Err<PyFailure> key_error(const std::string& text) { return raise(PyExc_KeyError, text); }

// The KeyError of a key too long to be stored. Its repr would be as long as its encoding
// (gigabytes, however little memory the key holds), so the error carries the key itself,
// whose text is that repr when it is shown.
vorn::Err<PyFailure> too_long_key_error(PyObject* key) {
  PyRef error(PyObject_CallFunctionObjArgs(PyExc_KeyError, key, nullptr));
  if (error) PyErr_SetObject(PyExc_KeyError, error.get());
  return py_failure();
}

// Whether repr(key) is the interpreter's own for every part: then it runs no code of the
// key's and cannot fail (but for want of memory).
bool has_builtin_repr(PyObject* key) {
  const auto builtin = [](PyObject* part) {
    return PyUnicode_CheckExact(part) || PyLong_CheckExact(part) || PyBytes_CheckExact(part);
  };
  if (!PyTuple_CheckExact(key)) return builtin(key);
  const Py_ssize_t size = PyTuple_Size(key);
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!builtin(PyTuple_GetItem(key, i))) return false;
  }
  return true;
}

// A guard handed back by an insert or remove goes at once: a remove's guard is what
// takes the entry out of its leaf, and commit needs every written page unshared. Whether
// there was one. Touches no Python object.
vorn::Result<bool, vorn::EngineError> release_replaced(
    vorn::Result<std::optional<vorn::ValueGuard>, vorn::EngineError> result) {
  std::optional<vorn::ValueGuard> guard = VORN_TRY(std::move(result));
  if (!guard) return false;
  guard->release();
  return true;
}

using EncodedPair = std::pair<std::vector<uint8_t>, BsonBytes>;

// The encoded pairs of put_many's `items`, in order. Every element is taken, as a strong
// reference, before the first is encoded; other threads and the signal handlers run now
// and then until the last is, and nothing they do to `items` (clearing it, replacing its
// items) reaches a pair still to be read. Each pair is let go of once encoded.
PyResult<std::vector<EncodedPair>> encode_pairs(PyObject* items) {
  GilYield yield;
  std::vector<PyRef> pairs = VORN_TRY(extract_pairs(items, "items", yield));
  std::vector<EncodedPair> encoded;
  encoded.reserve(pairs.size());
  for (PyRef& pair : pairs) {
    // Strong references: encoding runs Python code, which could empty the tuple's owner.
    PyRef key = PyRef::borrowed(PyTuple_GetItem(pair.get(), 0));
    PyRef doc = PyRef::borrowed(PyTuple_GetItem(pair.get(), 1));
    std::vector<uint8_t> key_bytes = VORN_TRY(storable_encoded_key(key.get()));
    const EncodedPair& done = encoded.emplace_back(std::move(key_bytes), VORN_TRY(encode_document(doc.get())));
    pair = PyRef();
    VORN_TRY(yield.after(done.first.size() + done.second.bytes().size()));
  }
  return encoded;
}

// How put_many's inserts ended.
enum class Inserted { All, Interrupted };

// Inserts every pair, in order, into table `name` of `txn`. Touches only the engine and
// bytes of our own, so it runs with the interpreter lock released (`released`); it stops
// early when Ctrl-C is caught meanwhile. A failure or a stop leaves the transaction to
// be rolled back.
Pending<Inserted> insert_pairs(vorn::WriteTxn& txn, const std::string& name, const std::vector<EncodedPair>& pairs,
                               InterruptWatch& watch, GilRelease& released) {
  vorn::Table table = VORN_TRY(txn.open_table(name));
  for (const auto& [key_bytes, document] : pairs) {
    VORN_TRY(release_replaced(table.insert(key_bytes, document.bytes())));
    if (watch.interrupted_after(key_bytes.size() + document.bytes().size(), released)) return Inserted::Interrupted;
  }
  table.close();
  return Inserted::All;
}

}  // namespace

PyResult<PyRef> entry_to_py(ScanMode mode, std::span<const uint8_t> key, std::span<const uint8_t> document) {
  if (mode == KEYS) return decode_key(key);
  if (mode == VALUES) return decode_document(document);
  PyRef key_object = VORN_TRY(decode_key(key));
  PyRef document_object = VORN_TRY(decode_document(document));
  PyRef item(PyTuple_New(2));
  if (!item) vorn::internal_failure("could not create an entry tuple");
  PyTuple_SetItem(item.get(), 0, key_object.release());
  PyTuple_SetItem(item.get(), 1, document_object.release());
  return item;
}

PyResult<std::shared_ptr<const vorn::TableView>> Collection::open_for_read() const {
  return raised(store_->latest_table(name_));
}

PyResult<PyRef> Collection::get(PyObject* key) const {
  const LookupKey encoded = VORN_TRY(lookup_key(key));
  if (encoded.too_long()) {
    // Stored under no key; the database is asked all the same, so that it fails as for
    // any key when it cannot answer.
    VORN_TRY(open_for_read());
    return too_long_key_error(key);
  }
  const std::span<const uint8_t> bytes = encoded.bytes();
  // The KeyError's text is needed only on a miss, and is then taken once the snapshot is
  // let go. But the repr of a key with a part of a subclass runs the key's own code,
  // which may fail: that key's is taken first, before any snapshot, as a failure of it
  // must show on a hit too.
  std::optional<std::string> text;
  if (!has_builtin_repr(key)) text = VORN_TRY(key_text(key));
  {
    const std::shared_ptr<const vorn::TableView> view = VORN_TRY(open_for_read());
    if (view) {
      std::optional<vorn::ValueGuard> found = VORN_TRY(raised(view->get(bytes)));
      if (found) {
        PyResult<PyRef> document = decode_document(found->bytes());
        found->release();
        return document;
      }
    }
  }
  if (!text) text = VORN_TRY(key_text(key));
  return key_error(*text);
}

PyResult<bool> Collection::contains(PyObject* key) const {
  const LookupKey encoded = VORN_TRY(lookup_key(key));
  const std::span<const uint8_t> bytes = encoded.bytes();
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(open_for_read());
  if (!view || encoded.too_long()) return false;
  std::optional<vorn::ValueGuard> found = VORN_TRY(raised(view->get(bytes)));
  if (!found) return false;
  found->release();
  return true;
}

PyResult<uint64_t> Collection::len() const {
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(open_for_read());
  return view ? view->len() : 0;
}

PyResult<PyRef> Collection::edge(bool highest) const {
  const std::shared_ptr<const vorn::TableView> view = VORN_TRY(open_for_read());
  if (!view) return PyRef::borrowed(Py_None);
  std::optional<vorn::EntryGuards> entry = VORN_TRY(raised(highest ? view->last() : view->first()));
  if (!entry) return PyRef::borrowed(Py_None);
  PyResult<PyRef> item = entry_to_py(ITEMS, entry->key.bytes(), entry->value.bytes());
  entry->value.release();
  entry->key.release();
  return item;
}

PyResult<void> Collection::put(PyObject* key, PyObject* doc) const {
  // A key too long to be stored is refused before it is copied, and so before the
  // document is encoded.
  const std::vector<uint8_t> key_bytes = VORN_TRY(storable_encoded_key(key));
  const BsonBytes document = VORN_TRY(encode_document(doc));
  VORN_TRY(raised(store_->write([&](vorn::WriteTxn& txn) -> Pending<bool> {
    vorn::Table table = VORN_TRY(txn.open_table(name_));
    VORN_TRY(release_replaced(table.insert(key_bytes, document.bytes())));
    table.close();
    return true;
  })));
  return vorn::ok();
}

PyResult<void> Collection::put_many(PyObject* items) const {
  std::vector<EncodedPair> encoded = VORN_TRY(encode_pairs(items));
  if (encoded.empty()) return vorn::ok();
  InterruptWatch watch;
  for (;;) {
    Inserted inserted = Inserted::All;
    // The frame holds its own engine handle, so a close on another thread meanwhile
    // leaves the engine open until the frame goes, with the interpreter lock held again.
    VORN_TRY(raised(store_->write([&](vorn::WriteTxn& txn) -> Pending<bool> {
      GilRelease released;
      inserted = VORN_TRY(insert_pairs(txn, name_, encoded, watch, released));
      if (inserted == Inserted::Interrupted) return false;
      // Their bytes are in the pages now; a batch of many takes a while to let go of,
      // and that needs no interpreter lock. An interrupted batch keeps them, to be
      // written again.
      std::vector<EncodedPair>().swap(encoded);
      return true;
    })));
    if (inserted == Inserted::All) return vorn::ok();
    // Stopped by Ctrl-C and rolled back: the handler runs now, outside the transaction.
    // One that raises ends the call with nothing stored; one that returns asked to go on,
    // and the batch is written again.
    InterruptWatch::rearm();
    if (PyErr_CheckSignals() < 0) return py_failure();
  }
}

PyResult<void> Collection::remove(PyObject* key) const {
  const LookupKey encoded = VORN_TRY(lookup_key(key));
  // As for get: the KeyError's text is taken only for a missing key, once the
  // transaction is gone, unless the key's own code makes it; that runs first, before
  // the transaction, since a failure of it must show when the key exists too. A key too
  // long to be stored exists nowhere and has no text taken.
  std::optional<std::string> text;
  if (!encoded.too_long() && !has_builtin_repr(key)) text = VORN_TRY(key_text(key));
  // The write transaction answers whether the collection exists: a delete needs no
  // snapshot of its own, and a missing collection is not created. A missing key or
  // collection commits nothing.
  const bool existed = VORN_TRY(raised(store_->write([&](vorn::WriteTxn& txn) -> Pending<bool> {
    std::optional<vorn::Table> table = VORN_TRY(txn.open_existing_table(name_));
    if (!table) return false;
    bool removed = false;
    if (!encoded.too_long()) removed = VORN_TRY(release_replaced(table->remove(encoded.bytes())));
    table->close();
    return removed;
  })));
  if (existed) return vorn::ok();
  if (encoded.too_long()) return too_long_key_error(key);
  if (!text) text = VORN_TRY(key_text(key));
  return key_error(*text);
}

}  // namespace tarvex
