/*
 * An in-memory store for driving the page cache from several threads. Each Backend operation first
 * passes through injected, which counts it and may turn it into an error before any byte is
 * touched, and then works on the bytes under a reader-writer lock. Tests set up and inspect the
 * bytes with store and stored, which skip the counting, the log and the failures.
 */
#pragma once

// A byte vector behind the Backend interface that counts its calls, logs the offsets it
// writes and fails a chosen call once, for the page-cache tests and benchmarks. Writes
// past the end grow the store, so a test need not size it first; reads past the end fail.

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/tree_store/page_store/backend.h"

namespace vorn::test {

class CacheTestBackend : public Backend {
 public:
  // The values index the counter arrays, so they must run from zero without gaps, with COUNT last
  // as the array size.
  enum class Op : uint8_t { Size, Read, SetSize, Sync, Write, Close, COUNT };

  explicit CacheTestBackend(uint64_t length = 0) : bytes_(length) {
    // -1 means no failure is due; zero would fail the very next call.
    for (auto& countdown : fail_countdown_) countdown.store(-1);
  }

  // The call of `op` after `successes` more successful ones fails, once.
  void fail_once(Op op, int64_t successes = 0) { fail_countdown_[index(op)].store(successes); }
  // Includes calls that were made to fail.
  uint64_t calls(Op op) const { return calls_[index(op)].load(); }
  std::vector<uint64_t> written_offsets() const {
    std::lock_guard<std::mutex> lock(log_mutex_);
    return written_;
  }
  std::vector<uint8_t> stored(uint64_t offset, uint64_t length) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // A range past the end gives an empty vector, not a shortened one.
    if (offset + length > bytes_.size()) return {};
    return std::vector<uint8_t>(bytes_.begin() + offset, bytes_.begin() + offset + length);
  }
  void store(uint64_t offset, const std::vector<uint8_t>& data) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
    std::memcpy(bytes_.data() + offset, data.data(), data.size());
  }

  std::string debug_string() const override { return "CacheTestBackend"; }

  Result<uint64_t, IoError> size() const override {
    if (auto failure = injected(Op::Size)) return Err{*failure};
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return uint64_t{bytes_.size()};
  }
  Result<void, IoError> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
    if (auto failure = injected(Op::Read)) return Err{*failure};
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // The offset is tested first so that the subtraction cannot wrap. With 1024 bytes stored, a
    // read of 100 at 1000 fails because only 24 are left.
    if (offset > bytes_.size() || bytes_.size() - offset < buffer.size())
      return Err{IoError::with_message(IoErrorKind::InvalidInput, "Index out-of-range.")};
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    return ok();
  }
  Result<void, IoError> set_size(uint64_t length) override {
    if (auto failure = injected(Op::SetSize)) return Err{*failure};
    std::unique_lock<std::shared_mutex> lock(mutex_);
    bytes_.resize(length);
    return ok();
  }
  // Writes reach the vector at once, so there is nothing to flush.
  Result<void, IoError> sync() override {
    if (auto failure = injected(Op::Sync)) return Err{*failure};
    return ok();
  }
  Result<void, IoError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    if (auto failure = injected(Op::Write)) return Err{*failure};
    {
      // Released before the log lock is taken, so the two are never held together. Racing writes
      // may therefore be logged in another order than they were applied.
      std::unique_lock<std::shared_mutex> lock(mutex_);
      if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size());
      if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
    }
    std::lock_guard<std::mutex> lock(log_mutex_);
    written_.push_back(offset);
    return ok();
  }
  Result<void, IoError> close() override {
    if (auto failure = injected(Op::Close)) return Err{*failure};
    return ok();
  }

 private:
  static size_t index(Op op) { return static_cast<size_t>(op); }

  // Counts the call and says whether it is the one chosen to fail.
  std::optional<IoError> injected(Op op) const {
    calls_[index(op)].fetch_add(1);
    auto& countdown = fail_countdown_[index(op)];
    int64_t left = countdown.load();
    // With a countdown of 2, two calls take it to 1 and 0 and succeed, the third takes it to -1
    // and fails with EIO, and later calls skip the loop. A lost exchange reloads left and tries
    // again, so racing calls each take their own number and just one fails.
    while (left >= 0) {
      if (countdown.compare_exchange_weak(left, left - 1)) {
        if (left == 0) return IoError::from_os(EIO);
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Mutable, like the counters, because const calls such as read_at must lock and count.
  mutable std::shared_mutex mutex_;
  std::vector<uint8_t> bytes_;
  mutable std::mutex log_mutex_;
  // Offsets of successful writes only, guarded by log_mutex_.
  std::vector<uint64_t> written_;
  mutable std::atomic<uint64_t> calls_[static_cast<size_t>(Op::COUNT)]{};
  mutable std::atomic<int64_t> fail_countdown_[static_cast<size_t>(Op::COUNT)];
};

}  // namespace vorn::test
