#include "module/store.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "module/gil.h"

namespace tarvex {

namespace {

constexpr const char* DATABASE_CLOSED = "database is closed";
constexpr const char* DB_POISONED = "db poisoned: poisoned lock: another task failed inside";
constexpr const char* LOST_WRITES = "close failed, writes made with durable=False since the last durable commit are lost: ";
constexpr const char* WRITES_IN_DOUBT =
    "close failed, writes made with durable=False since the last durable commit may be lost (a flush failed; the file "
    "may reopen with or without them): ";
constexpr const char* OWN_WRITE = "a write is already running on this thread; a write begun inside it would wait for itself";

// The stores made in this process, as weak references; touched only under the
// interpreter lock.
std::vector<std::weak_ptr<Store>>& store_list() {
  static std::vector<std::weak_ptr<Store>> stores;
  return stores;
}

Pending<std::shared_ptr<Store>> open_engine(std::unique_ptr<vorn::Backend> backend, bool durable) {
  auto store = std::make_shared<Store>(VORN_TRY(vorn::Engine::open(std::move(backend), true, vorn::EngineOptions{})),
                                       durable);
  std::vector<std::weak_ptr<Store>>& stores = store_list();
  std::erase_if(stores, [](const std::weak_ptr<Store>& stored) { return stored.expired(); });
  stores.push_back(store);
  return store;
}

// The engines whose write frames this thread holds (more than one only when a write
// runs inside another, on two databases).
std::vector<const vorn::Engine*>& held_writes() {
  thread_local std::vector<const vorn::Engine*> held;
  return held;
}

}  // namespace

WriteFrame::WriteFrame(std::shared_ptr<vorn::Engine> engine, std::unique_ptr<vorn::WriteTxn> txn)
    : engine_(std::move(engine)), txn_(std::move(txn)), marked_(engine_.get()) {
  held_writes().push_back(marked_);
}

WriteFrame::WriteFrame(WriteFrame&& other) noexcept
    : engine_(std::move(other.engine_)), txn_(std::move(other.txn_)), marked_(std::exchange(other.marked_, nullptr)) {}

WriteFrame::~WriteFrame() {
  txn_.reset();
  engine_.reset();
  if (marked_ == nullptr) return;
  std::vector<const vorn::Engine*>& held = held_writes();
  const auto mark = std::find(held.rbegin(), held.rend(), marked_);
  if (mark != held.rend()) held.erase(std::next(mark).base());
}

bool WriteFrame::held_on_this_thread(const vorn::Engine* engine) {
  const std::vector<const vorn::Engine*>& held = held_writes();
  return std::find(held.begin(), held.end(), engine) != held.end();
}

Pending<void> WriteFrame::commit() {
  std::unique_ptr<vorn::WriteTxn> txn = std::move(txn_);
  vorn::Result<void, vorn::CommitFailure> committed = [&] {
    GilRelease released;
    return txn->commit();
  }();
  txn.reset();
  VORN_TRY(std::move(committed));
  return vorn::ok();
}

Pending<std::shared_ptr<Store>> Store::open_file(const std::string& path, bool durable) {
  return open_engine(VORN_TRY(vorn::FileBackend::open_path(path)), durable);
}

Pending<std::shared_ptr<Store>> Store::open_memory(bool durable) {
  return open_engine(std::make_unique<vorn::InMemoryBackend>(), durable);
}

Pending<std::shared_ptr<vorn::Engine>> Store::db() {
  VORN_TRY(owner_.check());
  auto guard = db_.lock();
  if (guard.is_err()) vorn::internal_failure(DB_POISONED);
  const std::shared_ptr<vorn::Engine>& engine = *guard.value();
  if (!engine) return vorn::Err{PendingError(DATABASE_CLOSED)};
  return engine;
}

Pending<std::shared_ptr<const vorn::ReadTxn>> Store::latest_read() {
  std::shared_ptr<vorn::Engine> engine = VORN_TRY(db());
  return VORN_TRY(engine->latest_read());
}

Pending<std::shared_ptr<const vorn::TableView>> Store::latest_table(std::string_view name) {
  std::shared_ptr<vorn::Engine> engine = VORN_TRY(db());
  return VORN_TRY(engine->latest_table(name));
}

Pending<WriteFrame> Store::begin_write() { return begin_write_txn(VORN_TRY(db()), durable_); }

Pending<WriteFrame> begin_write_txn(std::shared_ptr<vorn::Engine> engine, bool durable) {
  if (WriteFrame::held_on_this_thread(engine.get())) return vorn::Err{PendingError(OWN_WRITE)};
  auto begun = [&] {
    GilRelease released;
    auto txn = engine->begin_write();
    if (txn.is_ok() && !durable) txn.value()->set_durability(vorn::Durability::Deferred);
    return txn;
  }();
  std::unique_ptr<vorn::WriteTxn> txn = VORN_TRY(std::move(begun));
  return WriteFrame(std::move(engine), std::move(txn));
}

Pending<std::vector<std::string>> Store::collection_names() {
  std::vector<std::string> names;
  {
    const std::shared_ptr<const vorn::ReadTxn> txn = VORN_TRY(latest_read());
    names = VORN_TRY(txn->list_tables());
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<vorn::Engine> Store::take_engine() {
  auto guard = db_.lock();
  if (guard.is_err()) vorn::internal_failure(DB_POISONED);
  return std::move(*guard.value());
}

Pending<void> Store::close_outcome() const {
  std::optional<std::string> lost = closing_->lost_deferred_commits();
  if (lost) return vorn::Err{PendingError((closing_->loss_in_doubt() ? WRITES_IN_DOUBT : LOST_WRITES) + *lost)};
  return vorn::ok();
}

Pending<void> Store::write_out_deferred() {
  // This thread's own write holds the writer slot, and the engine closes after it.
  if (WriteFrame::held_on_this_thread(engine_identity_)) return vorn::ok();
  std::shared_ptr<vorn::Engine> engine;
  {
    auto guard = db_.lock();
    if (guard.is_err()) vorn::internal_failure(DB_POISONED);
    engine = *guard.value();
  }
  if (!engine) return vorn::ok();
  vorn::Result<void, vorn::EngineError> written = [&] {
    GilRelease released;
    return engine->write_out_deferred();
  }();
  // Any other failure fails the cache, and the close that follows names what it cost.
  if (written.is_err() && written.error().out_of_memory()) return vorn::Err{PendingError(written.error())};
  return vorn::ok();
}

Pending<void> Store::close() {
  VORN_TRY(owner_.check());
  VORN_TRY(write_out_deferred());
  const bool closed_here = take_engine() != nullptr;
  // This thread's own write holds the engine, which closes when that write ends: a wait
  // here would never end.
  if (WriteFrame::held_on_this_thread(engine_identity_)) return vorn::ok();
  // The engine is still held only by write calls of other threads, which let go of it
  // once they have taken the interpreter lock back: the wait must not hold it, nor the
  // store's mutex, which every call takes with the interpreter lock held. A second
  // close waits the same, so that none returns before the file is unlocked.
  if (!closing_->ended()) {
    GilRelease released;
    closing_->wait();
  }
  if (!closed_here) return vorn::ok();
  return close_outcome();
}

std::vector<std::shared_ptr<Store>> Store::live() {
  std::vector<std::shared_ptr<Store>> stores;
  for (const std::weak_ptr<Store>& stored : store_list()) {
    if (std::shared_ptr<Store> store = stored.lock()) stores.push_back(std::move(store));
  }
  return stores;
}

Store::~Store() {
  // Unwinding from an internal failure, the engine goes with the mutex, skipping its
  // final commit; a poisoned mutex is left to do the same.
  if (db_.lock().is_err()) return;
  if (!take_engine()) return;
  Pending<void> outcome = close_outcome();
  if (outcome.is_ok()) return;
  try {
    (void)outcome.error().raise();
  } catch (const vorn::InternalFailure&) {
    // The Error class could not be made: the loss goes unreported, as a failed flush at
    // exit would.
  }
}

}  // namespace tarvex
