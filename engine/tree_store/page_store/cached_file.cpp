#include "engine/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

constexpr const char* INSERT_NEW_TEXT = "assertion failed: self.cache.insert(key, Some(value)).is_none()";

void check_page_aligned(uint64_t offset, uint64_t page_size) {
  if (page_size == 0) internal_failure("attempt to calculate the remainder with a divisor of zero");
  VORN_CHECK_EQ(offset % page_size, uint64_t{0});
}

}  // namespace

void CachedFile::cache_inconsistency(uint64_t length, uint64_t cached, uint64_t offset) {
  internal_failure("cache inconsistency " + std::to_string(length) + " != " + std::to_string(cached) +
                   " for offset " + std::to_string(offset));
}

CachedFile::CachedFile(std::unique_ptr<Backend> backend, uint64_t page_size, uint64_t cache_budget)
    : backend_(std::move(backend)),
      write_buffer_(std::make_shared<WriteBuffer>()),
      page_size_(page_size),
      cache_budget_(cache_budget) {}

CachedFile::Stripe::WriteGuard CachedFile::write_stripe(size_t index) {
  return lock_or_fail(read_cache_[index].lock);
}

Result<void, EngineError> CachedFile::gate() const {
  if (!io_failed_.load(std::memory_order_acquire)) return ok();
  if (closed_.load(std::memory_order_acquire)) return Err{EngineError::closed()};
  return Err{EngineError::earlier_io_failure()};
}

EngineError CachedFile::backend_failed(IoError error) {
  EngineError failure = EngineError::io_failure(std::move(error));
  bool claimed = false;
  if (failure_claimed_.compare_exchange_strong(claimed, true, std::memory_order_acq_rel)) {
    first_failure_ = failure.display();
    failure_recorded_.store(true, std::memory_order_release);
  }
  io_failed_.store(true, std::memory_order_release);
  return failure;
}

std::optional<std::string> CachedFile::first_failure() const {
  if (!failure_recorded_.load(std::memory_order_acquire)) return std::nullopt;
  return first_failure_;
}

template <class Call>
auto CachedFile::call_backend(Call&& call) -> BackendResult<Call> {
  VORN_TRY(gate());
  auto result = call(*backend_);
  if (result.is_err()) {
    // The backend found no memory for the call and changed nothing (see Backend): no
    // failure of the storage.
    if (result.error().kind() == IoErrorKind::OutOfMemory) return Err{EngineError::out_of_memory(std::nullopt)};
    return Err{backend_failed(result.take_error())};
  }
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return ok();
  } else {
    return result.take_value();
  }
}

template <class Call>
auto CachedFile::change_backend(Call&& call) -> BackendResult<Call> {
  return call_backend([&](Backend& backend) {
    // Before the call: a write or resize that fails may still have changed the file.
    unsynced_ = true;
    return call(backend);
  });
}

Result<uint64_t, EngineError> CachedFile::raw_file_len() {
  return call_backend([](Backend& backend) { return backend.size(); });
}

Result<std::vector<uint8_t>, EngineError> CachedFile::read_bypassing_cache(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  VORN_TRY(call_backend([&](Backend& backend) {
    bytes.resize(length);
    return backend.read_at(offset, bytes);
  }));
  return bytes;
}

Result<SharedPageBuffer, EngineError> CachedFile::read_from_backend(uint64_t offset, uint64_t length) {
  // Served as a cache hit would be, also once the cache failed: the backend lacks it.
  if (SharedPageBuffer held = held_page(offset, length)) return held;
  // read_at() fills the whole buffer or fails, and a failed read's buffer goes unseen:
  // clearing it first would only be overwritten. Taken past the gate and outside the
  // backend call, as read_uncached() takes its buffer.
  VORN_TRY(gate());
  SharedPageBuffer buffer = VORN_TRY(SharedPageBuffer::uninitialized(length));
  VORN_TRY(call_backend([&](Backend& backend) { return backend.read_at(offset, buffer.bytes_mut()); }));
  return buffer;
}

SharedPageBuffer CachedFile::held_page(uint64_t offset, uint64_t length) {
  // Nothing held is the common case, and then no lock is taken. Acquire: a reader that
  // sees the held pages written out and let go also sees the writes.
  if (held_bytes_.load(std::memory_order_acquire) == 0) return SharedPageBuffer();
  auto held = lock_or_fail(held_);
  const auto found = held->find(offset);
  if (found == held->end()) return SharedPageBuffer();
  check_cached_length(found->second, length, offset);
  return found->second;
}

void CachedFile::forget_held_page(uint64_t offset) {
  if (held_bytes() == 0) return;
  auto held = lock_or_fail(held_);
  const auto found = held->find(offset);
  if (found == held->end()) return;
  held_bytes_.fetch_sub(found->second.size(), std::memory_order_relaxed);
  held->erase(found);
}

SharedPageBuffer CachedFile::buffered_page(uint64_t offset, uint64_t length, CacheHint hint) {
  if (hint != CacheHint::MayBeDirty) return SharedPageBuffer();
  auto buffered = write_buffer_->lock();
  const SharedPageBuffer* page = buffered->get(offset);
  if (page == nullptr) return SharedPageBuffer();
  VORN_CHECK(static_cast<bool>(*page), NONE_UNWRAP_TEXT);
  check_cached_length(*page, length, offset);
  return *page;
}

Result<SharedPageBuffer, EngineError> CachedFile::read(uint64_t offset, uint64_t length, CacheHint hint,
                                                 const PageCheck* check) {
  if (SharedPageBuffer page = buffered_page(offset, length, hint)) return page;
  return read_clean(offset, length, check);
}

Result<SharedPageBuffer, EngineError> CachedFile::read_clean(uint64_t offset, uint64_t length,
                                                             const PageCheck* check) {
  SharedPageBuffer unchecked;
  {
    const ReadCacheLookup clean(*this, offset, length);
    if (clean.serves(check)) [[likely]]
      return *clean.page();
    if (clean.page() != nullptr) unchecked = *clean.page();
  }
  if (unchecked) {
    // Brought in by an unchecked read (verification, which checks for itself, or a read
    // of the running transaction's pages). Checked outside the lock, on this reader's
    // own reference: the bytes of a shared buffer do not change.
    VORN_TRY(check_cached(offset, unchecked, *check));
    return unchecked;
  }
  return read_missed(offset, length, check);
}

SharedPageBuffer CachedFile::cached(uint64_t offset, uint64_t length, CacheHint hint) {
  if (SharedPageBuffer page = buffered_page(offset, length, hint)) return page;
  const ReadCacheLookup clean(*this, offset, length);
  if (clean.page() == nullptr) return SharedPageBuffer();
  return *clean.page();
}

Result<SharedPageBuffer, EngineError> CachedFile::read_uncached(uint64_t offset, uint64_t length, CacheHint hint,
                                                                SharedPageBuffer& scratch) {
  if (SharedPageBuffer page = cached(offset, length, hint)) return page;
  if (SharedPageBuffer held = held_page(offset, length)) return held;
  // The buffer, new or reused, is overwritten whole by the read, so it is not cleared
  // first: a page's worth of fresh memory per page read is what this read exists to avoid.
  // Taken past the gate, so that a failed cache costs no memory, and outside the backend
  // call, so that a want of memory does not fail the cache.
  VORN_TRY(gate());
  if (!scratch.unique() || scratch.size() != length) scratch = VORN_TRY(SharedPageBuffer::uninitialized(length));
  VORN_TRY(call_backend([&](Backend& backend) { return backend.read_at(offset, scratch.bytes_mut()); }));
  return scratch;
}

bool CachedFile::read_ahead(uint64_t offset, std::span<uint8_t> bytes) {
  return gate().is_ok() && backend_->read_at(offset, bytes).is_ok();
}

Result<void, EngineError> CachedFile::check_cached(uint64_t offset, const SharedPageBuffer& page,
                                                   const PageCheck& check) {
  Result<void, EngineError> checked = check.run(page.bytes());
  if (checked.is_ok()) {
    page.mark_checked();
    return ok();
  }
  auto stripe = lock_or_fail(stripe_of(offset));
  const SharedPageBuffer* cached = stripe->get(offset);
  if (cached != nullptr && cached->same_buffer(page)) {
    static_cast<void>(stripe->remove(offset));
    read_bytes_.fetch_sub(page.size(), std::memory_order_relaxed);
  }
  return checked;
}

Result<SharedPageBuffer, EngineError> CachedFile::read_missed(uint64_t offset, uint64_t length,
                                                        const PageCheck* check) {
  // No lock is held while reading, so two readers may both miss here; the second insert
  // then replaces the first and the counter is corrected. The replacing copy keeps its
  // own mark: a copy read without a check is checked by the next reader that asks.
  SharedPageBuffer buffer = VORN_TRY(read_from_backend(offset, length));
  if (check != nullptr) {
    // A page that fails is never cached: it would be served as good.
    VORN_TRY(check->run(buffer.bytes()));
    buffer.mark_checked();
  }
  const uint64_t before = read_bytes_.fetch_add(length, std::memory_order_relaxed);
  auto stripe = lock_or_fail(stripe_of(offset));
  // Without memory for the entry the page is handed out uncached.
  if (!stripe->reserve_one()) {
    read_bytes_.fetch_sub(length, std::memory_order_relaxed);
    return buffer;
  }
  if (auto replaced = stripe->insert(offset, buffer))
    read_bytes_.fetch_sub(replaced->size(), std::memory_order_relaxed);
  // Only this stripe gives way, and only about as much as was added: a reader must not
  // pay for the whole cache. The page just inserted may go too; the caller keeps it.
  if (length != 0 && before + length + write_bytes() + held_bytes() > cache_budget_) {
    uint64_t evicted = 0;
    while (evicted < length) {
      auto victim = stripe->evict_one();
      if (!victim) break;
      evicted += victim->second.size();
    }
    read_bytes_.fetch_sub(evicted, std::memory_order_relaxed);
  }
  return buffer;
}

Result<void, EngineError> CachedFile::read_or_take(uint64_t offset, uint64_t length, TakeIf take_if,
                                                   SharedPageBuffer& shared, std::optional<WritablePage>& taken,
                                                   const PageCheck* check) {
  {
    auto buffered = write_buffer_->lock();
    if (SharedPageBuffer* slot = buffered->get_mut(offset)) {
      VORN_CHECK(static_cast<bool>(*slot), NONE_UNWRAP_TEXT);
      check_cached_length(*slot, length, offset);
      // Taken as writable_page() takes a buffered page: the entry stays, empty while the
      // page is out, and nothing is charged again.
      if (take_if(slot->bytes()))
        taken.emplace(WritablePage(write_buffer_, std::move(*slot), offset));
      else
        shared = *slot;
      return ok();
    }
  }
  shared = VORN_TRY(read(offset, length, CacheHint::KnownClean, check));
  return ok();
}

Result<WritablePage, EngineError> CachedFile::writable_page(uint64_t offset, uint64_t length, bool overwrite) {
  check_page_aligned(offset, page_size_);
  // A held page belongs to a commit, which no write may change: the allocator hands a
  // page out again only once it was freed, which let it go. Checked before the write
  // buffer is locked, so that the misuse leaves it unpoisoned.
  VORN_CHECK(!held_page(offset, length), "assertion failed: a held page of a deferred commit is not taken for writing");
  auto guard = write_buffer_->lock();
  WriteBuffer::Cache& buffered = *guard;

  // A page already buffered has no clean copy: that left the read cache when the page
  // entered the buffer, and only the write transaction, which looks in the buffer first,
  // reads a buffered page. So the read cache's lock is not taken for it.
  if (SharedPageBuffer* slot = buffered.get_mut(offset)) {
    VORN_CHECK(static_cast<bool>(*slot), NONE_UNWRAP_TEXT);
    check_cached_length(*slot, length, offset);
    // Charged when it entered the buffer.
    return WritablePage(write_buffer_, std::move(*slot), offset);
  }
  // Room for the new entry comes first, so that a want of memory changes nothing.
  if (!buffered.reserve_one()) return Err{EngineError::out_of_memory(std::nullopt)};

  // A clean copy must leave the read cache before the page changes; its bytes are the
  // page's current contents, so they serve as the starting point.
  std::optional<SharedPageBuffer> clean_copy;
  {
    auto stripe = lock_or_fail(stripe_of(offset));
    if (const SharedPageBuffer* cached = stripe->get(offset)) {
      check_cached_length(*cached, length, offset);
      clean_copy = stripe->remove(offset);
      read_bytes_.fetch_sub(length, std::memory_order_relaxed);
    }
  }

  // From here on every exit keeps write_bytes equal to what the write buffer holds: the
  // new page is charged now and uncharged again on every failure below.
  VORN_TRY(charge_for_write(buffered, length));
  SharedPageBuffer bytes;
  if (clean_copy) {
    bytes = std::move(*clean_copy);
  } else if (overwrite) {
    auto zeroed = SharedPageBuffer::zeroed(length);
    if (zeroed.is_err()) {
      write_bytes_.fetch_sub(length, std::memory_order_relaxed);
      return Err{zeroed.take_error()};
    }
    bytes = zeroed.take_value();
  } else {
    auto read = read_from_backend(offset, length);
    if (read.is_err()) {
      write_bytes_.fetch_sub(length, std::memory_order_relaxed);
      return Err{read.take_error()};
    }
    bytes = read.take_value();
  }
  VORN_CHECK(!buffered.insert(offset, SharedPageBuffer()).has_value(), INSERT_NEW_TEXT);
  // Taken at once: the entry is marked accessed and left empty while the page is out.
  static_cast<void>(buffered.get_mut(offset));
  return WritablePage(write_buffer_, std::move(bytes), offset);
}

Result<void, EngineError> CachedFile::charge_for_write(WriteBuffer::Cache& buffered, uint64_t length) {
  uint64_t charged = write_bytes_.fetch_add(length, std::memory_order_relaxed) + length;
  const uint64_t half = cache_budget_ / 2;
  if (charged > half) {
    auto freed = write_out_early(buffered, charged - half);
    if (freed.is_err()) {
      write_bytes_.fetch_sub(length, std::memory_order_relaxed);
      return Err{freed.take_error()};
    }
    charged -= freed.value();
  }
  const uint64_t in_memory = read_bytes() + charged + held_bytes();
  if (in_memory > cache_budget_) evict_for_write(in_memory - cache_budget_);
  return ok();
}

Result<uint64_t, EngineError> CachedFile::write_out_early(WriteBuffer::Cache& buffered, uint64_t excess) {
  uint64_t freed = 0;
  while (freed < excess) {
    // Pages held by a live WritablePage are skipped: they go back at once, and a full
    // round over them ends the write-out, so the buffer may stay above half the budget.
    const size_t entries = buffered.size();
    size_t visited = 0;
    std::optional<std::pair<uint64_t, SharedPageBuffer>> victim;
    while (visited < entries) {
      auto next = buffered.evict_one();
      if (!next) break;
      if (!next->second) {
        buffered.put_back(next->first, SharedPageBuffer());
        ++visited;
        continue;
      }
      victim = std::move(next);
      break;
    }
    if (!victim) break;

    const uint64_t offset = victim->first;
    SharedPageBuffer& buffer = victim->second;
    auto written = change_backend([&](Backend& backend) { return backend.write_at(offset, buffer.bytes()); });
    if (written.is_err()) {
      VORN_CHECK(!buffered.put_back(offset, std::move(buffer)).has_value(), INSERT_NEW_TEXT);
      return Err{written.take_error()};
    }
    // Written and dropped: the page is now neither buffered nor cached.
    write_bytes_.fetch_sub(buffer.size(), std::memory_order_relaxed);
    freed += buffer.size();
  }
  return freed;
}

void CachedFile::evict_for_write(uint64_t excess) {
  // The cursor moves one stripe per call, so the writer does not wear out one stripe.
  const size_t start = eviction_cursor_.fetch_add(1, std::memory_order_relaxed) % READ_CACHE_STRIPES;
  uint64_t evicted = 0;
  for (size_t i = 0; i < READ_CACHE_STRIPES && evicted < excess; ++i) {
    auto stripe = write_stripe((start + i) % READ_CACHE_STRIPES);
    while (evicted < excess) {
      auto victim = stripe->evict_one();
      if (!victim) break;
      read_bytes_.fetch_sub(victim->second.size(), std::memory_order_relaxed);
      evicted += victim->second.size();
    }
  }
}

void CachedFile::forget_cached_page(uint64_t offset, uint64_t length) {
  forget_held_page(offset);
  auto stripe = lock_or_fail(stripe_of(offset));
  const SharedPageBuffer* cached = stripe->get(offset);
  if (cached == nullptr) return;
  VORN_CHECK_EQ(cached->size(), length);
  static_cast<void>(stripe->remove(offset));
  read_bytes_.fetch_sub(length, std::memory_order_relaxed);
}

void CachedFile::discard_buffered_write(uint64_t offset) {
  // Checked before the lock is taken, so that a misaligned offset leaves it unpoisoned.
  check_page_aligned(offset, page_size_);
  auto guard = write_buffer_->lock();
  discard_from(*guard, offset);
}

void CachedFile::discard_from(WriteBuffer::Cache& buffered, uint64_t offset) {
  check_page_aligned(offset, page_size_);
  const SharedPageBuffer* slot = buffered.get(offset);
  if (slot == nullptr) return;
  VORN_CHECK(static_cast<bool>(*slot), "assertion failed: value.is_some()");
  auto removed = buffered.remove(offset);
  write_bytes_.fetch_sub(removed->size(), std::memory_order_relaxed);
}

Result<void, EngineError> CachedFile::write_out_buffer() {
  auto guard = write_buffer_->lock();
  WriteBuffer::Cache& buffered = *guard;
  const uint64_t total = VORN_TRY(write_buffered_runs(buffered));
  keep_written_pages(buffered, total);
  write_bytes_.store(0, std::memory_order_relaxed);
  return ok();
}

Result<void, EngineError> CachedFile::hold_buffer() {
  auto guard = write_buffer_->lock();
  WriteBuffer::Cache& buffered = *guard;
  {
    // Room for the buffered pages among the held ones before anything changes: a want of
    // memory fails the hold with the cache sound.
    auto held = lock_or_fail(held_);
    if (!held->reserve(buffered.size())) return Err{EngineError::out_of_memory(std::nullopt)};
  }
  VORN_TRY(reserve_buffered(buffered));
  uint64_t total = 0;
  {
    auto held = lock_or_fail(held_);
    buffered.for_each([&](uint64_t offset, const SharedPageBuffer& buffer) {
      VORN_CHECK(static_cast<bool>(buffer), NONE_UNWRAP_TEXT);
      total += buffer.size();
      // writable_page() refuses a held offset, so each page is new here.
      VORN_CHECK(held->emplace(offset, buffer).second, INSERT_NEW_TEXT);
      return true;
    });
  }
  held_bytes_.fetch_add(total, std::memory_order_relaxed);
  keep_written_pages(buffered, total);
  write_bytes_.store(0, std::memory_order_relaxed);
  if (held_bytes() <= cache_budget_ / 4) return ok();
  // The buffer is empty now: only the held pages are written, and the lists of so many
  // are given back afterwards rather than kept. Without memory for the lists nothing is
  // written, and the pages stay held for the next write-out: the hold stands.
  Result<uint64_t, EngineError> written = write_buffered_runs(buffered);
  write_out_pages_ = {};
  write_out_run_ = {};
  if (written.is_err() && !written.error().out_of_memory()) return Err{written.take_error()};
  return ok();
}

Result<void, EngineError> CachedFile::reserve_flush() {
  auto guard = write_buffer_->lock();
  WriteBuffer::Cache& buffered = *guard;
  if (!buffered.reserve_one()) return Err{EngineError::out_of_memory(std::nullopt)};
  const size_t pages = buffered.size() + 1 + lock_or_fail(held_)->size();
  VORN_TRY(reserve_list(write_out_pages_, pages));
  return reserve_list(write_out_run_, pages);
}

Result<void, EngineError> CachedFile::reserve_buffered(WriteBuffer::Cache& buffered) {
  uint64_t end = 0;
  buffered.for_each([&](uint64_t offset, const SharedPageBuffer& buffer) {
    VORN_CHECK(static_cast<bool>(buffer), NONE_UNWRAP_TEXT);
    end = std::max(end, offset + buffer.size());
    return true;
  });
  if (end <= reserved_end_) return ok();
  // Not a change of the file: its length and bytes stay, and a reservation need not be
  // durable, so the next flush syncs nothing for it.
  VORN_TRY(call_backend([&](Backend& backend) { return backend.reserve(reserved_end_, end - reserved_end_); }));
  reserved_end_ = end;
  return ok();
}

Result<uint64_t, EngineError> CachedFile::write_buffered_runs(WriteBuffer::Cache& buffered) {
  // In offset order, with the pages that adjoin in the file handed over as one gathered
  // write: the file sees a few long sequential writes rather than a call per page in the
  // map's order. Nothing is synced here, so the order of the writes promises nothing.
  // A held page is never buffered as well (writable_page() refuses it), so no offset
  // comes twice.
  auto& pages = write_out_pages_;
  auto& run = write_out_run_;
  pages.clear();
  uint64_t total = 0;
  size_t held_pages = 0;
  {
    // Let go during the writes: only this writer changes the held pages, so their bytes
    // stay put, and a reader that misses meanwhile still finds them held.
    auto held = lock_or_fail(held_);
    held_pages = held->size();
    VORN_TRY(reserve_list(pages, buffered.size() + held_pages));
    for (const auto& [offset, buffer] : *held) pages.emplace_back(offset, buffer.bytes());
  }
  buffered.for_each([&](uint64_t offset, const SharedPageBuffer& buffer) {
    VORN_CHECK(static_cast<bool>(buffer), NONE_UNWRAP_TEXT);
    pages.emplace_back(offset, buffer.bytes());
    total += buffer.size();
    return true;
  });
  std::sort(pages.begin(), pages.end(),
            [](const auto& left, const auto& right) { return left.first < right.first; });
  VORN_TRY(reserve_list(run, pages.size()));
  // The header page goes last, once every other page is out: a write-out that fails part
  // way never leaves a new header naming pages that did not reach the file.
  const size_t header = !pages.empty() && pages.front().first == 0 ? 1 : 0;
  size_t next = header;
  while (next < pages.size()) {
    const uint64_t start = pages[next].first;
    uint64_t end = start;
    run.clear();
    while (next < pages.size() && pages[next].first == end) {
      run.push_back(pages[next].second);
      end += pages[next].second.size();
      ++next;
    }
    VORN_TRY(change_backend([&](Backend& backend) { return backend.write_gathered_at(start, run); }));
  }
  if (header != 0) {
    run.assign(1, pages.front().second);
    header_unsynced_ = true;
    VORN_TRY(change_backend([&](Backend& backend) { return backend.write_gathered_at(0, run); }));
  }
  if (held_pages != 0) {
    // Written: a read that misses finds them on the backend from here on.
    auto held = lock_or_fail(held_);
    held->clear();
    held_bytes_.store(0, std::memory_order_release);
  }
  return total;
}

void CachedFile::keep_written_pages(WriteBuffer::Cache& buffered, uint64_t total) {
  auto& pages = write_out_pages_;
  auto& run = write_out_run_;
  // The written pages are clean now: keep them as read-cache hits, without copying,
  // while the budget allows; the first that does not fit ends the move. When all of
  // them fit, they are charged at once (`total`), and the move does not read each
  // buffer's length again: by now that is a cache miss per page.
  // The spans point into the buffers that move on below. A large transaction's lists
  // are given back rather than kept.
  constexpr size_t KEPT_ENTRIES = 256;
  if (pages.capacity() > KEPT_ENTRIES) {
    pages = {};
    run = {};
  } else {
    pages.clear();
    run.clear();
  }
  const uint64_t held = read_bytes_.fetch_add(total, std::memory_order_relaxed);
  const bool all_fit = held + total <= cache_budget_;
  if (!all_fit) read_bytes_.fetch_sub(total, std::memory_order_relaxed);
  bool fits = true;
  buffered.drain([&](uint64_t offset, SharedPageBuffer&& buffer) {
    if (!fits) return;
    if (!all_fit) {
      const uint64_t length = buffer.size();
      const uint64_t before = read_bytes_.fetch_add(length, std::memory_order_relaxed);
      if (before + length > cache_budget_) {
        read_bytes_.fetch_sub(length, std::memory_order_relaxed);
        fits = false;
        return;
      }
    }
    // What this process wrote needs no check when it is read back.
    buffer.mark_checked();
    auto stripe = lock_or_fail(stripe_of(offset));
    // Written already, a page without memory for its entry is only not cached.
    if (!stripe->reserve_one()) {
      read_bytes_.fetch_sub(buffer.size(), std::memory_order_relaxed);
      return;
    }
    if (auto replaced = stripe->insert(offset, std::move(buffer)))
      read_bytes_.fetch_sub(replaced->size(), std::memory_order_relaxed);
  });
}

Result<void, EngineError> CachedFile::flush() {
  VORN_TRY(write_out_buffer());
  // With nothing to sync, a failed cache still says so.
  if (!unsynced_) return gate();
  VORN_TRY(sync_backend());
  return ok();
}

Result<void, EngineError> CachedFile::sync_backend() {
  Result<void, EngineError> synced = call_backend([&](Backend& backend) {
    Result<void, IoError> result = backend.sync();
    if (result.is_err()) sync_failed_.store(true, std::memory_order_release);
    return result;
  });
  if (synced.is_err()) return synced;
  unsynced_ = false;
  header_unsynced_ = false;
  return ok();
}

Result<void, EngineError> CachedFile::put_back_header(std::span<const uint8_t> header) {
  if (closed()) return Err{EngineError::closed()};
  {
    auto guard = write_buffer_->lock();
    discard_from(*guard, 0);
  }
  forget_cached_page(0, header.size());
  return write_header_and_sync(header);
}

Result<void, EngineError> CachedFile::write_held_with_header(std::span<const uint8_t> header) {
  if (closed()) return Err{EngineError::closed()};
  // Written one by one with the held pages' mutex held, in no particular order: this
  // runs when memory may be short, and a list of them would need some.
  auto held = lock_or_fail(held_);
  for (const auto& [offset, buffer] : *held) {
    unsynced_ = true;
    Result<void, IoError> written = backend_->write_at(offset, buffer.bytes());
    if (written.is_err()) return Err{backend_failed(written.take_error())};
  }
  VORN_TRY(write_header_and_sync(header));
  held->clear();
  held_bytes_.store(0, std::memory_order_release);
  return ok();
}

Result<void, EngineError> CachedFile::write_header_and_sync(std::span<const uint8_t> header) {
  unsynced_ = true;
  header_unsynced_ = true;
  Result<void, IoError> written = backend_->write_at(0, header);
  if (written.is_err()) return Err{backend_failed(written.take_error())};
  Result<void, IoError> synced = backend_->sync();
  if (synced.is_err()) {
    sync_failed_.store(true, std::memory_order_release);
    return Err{backend_failed(synced.take_error())};
  }
  unsynced_ = false;
  header_unsynced_ = false;
  return ok();
}

Result<void, EngineError> CachedFile::resize(uint64_t length) {
  forget_cached_past(length);
  // Lowered first: a cut that fails may still have given blocks back.
  reserved_end_ = std::min(reserved_end_, length);
  return change_backend([&](Backend& backend) { return backend.set_size(length); });
}

Result<void, EngineError> CachedFile::restore_length(uint64_t length) {
  if (closed()) return Err{EngineError::closed()};
  forget_cached_past(length);
  reserved_end_ = std::min(reserved_end_, length);
  unsynced_ = true;
  Result<void, IoError> cut = backend_->set_size(length);
  if (cut.is_err()) return Err{backend_failed(cut.take_error())};
  return ok();
}

void CachedFile::forget_cached_past(uint64_t length) {
  std::vector<uint64_t> past;
  for (size_t i = 0; i < READ_CACHE_STRIPES; ++i) {
    auto stripe = write_stripe(i);
    past.clear();
    bool listed = true;
    stripe->for_each([&](uint64_t offset, const SharedPageBuffer& buffer) {
      if (offset + buffer.size() <= length) return true;
      if (past.size() == past.capacity() && allocation_faults::refuse()) {
        listed = false;
      } else {
        try {
          past.push_back(offset);
        } catch (const std::bad_alloc&) {
          listed = false;
        }
      }
      return listed;
    });
    if (!listed) {
      // Without memory for the list the whole stripe goes: a page that is not cached is
      // read again, while one left past the end would be served stale.
      while (auto victim = stripe->evict_one())
        read_bytes_.fetch_sub(victim->second.size(), std::memory_order_relaxed);
      continue;
    }
    for (const uint64_t offset : past) {
      if (auto removed = stripe->remove(offset)) read_bytes_.fetch_sub(removed->size(), std::memory_order_relaxed);
    }
  }
}

void CachedFile::drop_read_cache() {
  for (size_t i = 0; i < READ_CACHE_STRIPES; ++i) {
    auto stripe = write_stripe(i);
    while (auto victim = stripe->evict_one())
      read_bytes_.fetch_sub(victim->second.size(), std::memory_order_relaxed);
  }
}

Result<void, EngineError> CachedFile::close() {
  // Closed first: the gate reads io_failed and then closed, so it never reports an
  // earlier failure for a cache that is being closed.
  closed_.store(true, std::memory_order_release);
  io_failed_.store(true, std::memory_order_release);
  auto closed = backend_->close();
  if (closed.is_err()) return Err{EngineError::io_failure(closed.take_error())};
  return ok();
}

}  // namespace vorn
