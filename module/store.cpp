#include "module/store.h"

#include <algorithm>

#include "module/gil.h"

namespace tarvex {

namespace {

constexpr const char* DATABASE_CLOSED = "database is closed";

Pending<std::shared_ptr<Store>> open_engine(std::unique_ptr<vorn::Backend> backend, bool durable) {
  auto opened = vorn::Engine::open(std::move(backend), true, vorn::EngineOptions{});
  if (opened.is_err()) return vorn::Err{open_error_to_py(opened.take_error())};
  return std::make_shared<Store>(opened.take_value(), durable);
}

}  // namespace

Pending<void> WriteFrame::commit() {
  std::unique_ptr<vorn::WriteTxn> txn = std::move(txn_);
  vorn::Result<void, vorn::CommitFailure> committed = [&] {
    GilRelease released;
    return txn->commit();
  }();
  txn.reset();
  if (committed.is_err()) return vorn::Err{commit_error_to_py(committed.take_error())};
  return vorn::ok();
}

Pending<std::shared_ptr<Store>> Store::open_file(const std::string& path, bool durable) {
  auto backend = vorn::FileBackend::open_path(path);
  if (backend.is_err()) return vorn::Err{open_error_to_py(backend.take_error())};
  return open_engine(backend.take_value(), durable);
}

Pending<std::shared_ptr<Store>> Store::open_memory(bool durable) {
  return open_engine(std::make_unique<vorn::InMemoryBackend>(), durable);
}

Pending<std::shared_ptr<vorn::Engine>> Store::db() {
  VORN_TRY(owner_.check());
  auto guard = db_.lock();
  if (guard.is_err()) vorn::internal_failure("db poisoned: poisoned lock: another task failed inside");
  const std::shared_ptr<vorn::Engine>& engine = *guard.value();
  if (!engine) return vorn::Err{PendingError::error(DATABASE_CLOSED)};
  return engine;
}

Pending<vorn::ReadTxn> Store::begin_read() {
  std::shared_ptr<vorn::Engine> engine = VORN_TRY(db());
  auto begun = engine->begin_read();
  if (begun.is_err()) return vorn::Err{begin_error_to_py(begun.take_error())};
  return begun.take_value();
}

Pending<WriteFrame> Store::begin_write() { return begin_write_txn(VORN_TRY(db()), durable_); }

Pending<WriteFrame> begin_write_txn(std::shared_ptr<vorn::Engine> engine, bool durable) {
  auto begun = [&] {
    GilRelease released;
    auto txn = engine->begin_write();
    if (txn.is_ok() && !durable) txn.value()->set_durability(vorn::Durability::Deferred);
    return txn;
  }();
  if (begun.is_err()) return vorn::Err{begin_error_to_py(begun.take_error())};
  return WriteFrame(std::move(engine), begun.take_value());
}

Pending<std::vector<std::string>> Store::collection_names() {
  std::vector<std::string> names;
  {
    vorn::ReadTxn txn = VORN_TRY(begin_read());
    auto listed = txn.list_tables();
    if (listed.is_err()) return vorn::Err{engine_error_to_py(listed.take_error())};
    names = listed.take_value();
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

Pending<void> Store::close() {
  VORN_TRY(owner_.check());
  auto guard = db_.lock();
  if (guard.is_err()) vorn::internal_failure("db poisoned: poisoned lock: another task failed inside");
  std::shared_ptr<vorn::Engine> taken = std::move(*guard.value());
  taken.reset();
  return vorn::ok();
}

}  // namespace tarvex
