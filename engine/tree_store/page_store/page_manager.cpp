#include "engine/tree_store/page_store/page_manager.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <utility>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"

namespace vorn {

namespace {

// Regions are at most 4 GiB unless the page size caps them lower.
constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;
// A new database starts with at least this many usable bytes.
constexpr uint64_t MIN_USABLE_BYTES = uint64_t{1} << 20;
EngineError invalid_data() { return EngineError::io_failure(IoError::of_kind(IoErrorKind::InvalidData)); }

// What fitting `allocators` to `layout` allocates, made beside them, so that a want of
// memory (OutOfMemory) leaves them as they are and the state mutex held around them
// unpoisoned.
Result<RegionAllocators::PreparedFit, EngineError> prepare_fit(RegionAllocators& allocators,
                                                               const FileLayout& layout) {
  if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
  return out_of_memory_as_error(
      [&]() -> Result<RegionAllocators::PreparedFit, EngineError> { return allocators.prepare_fit(layout); });
}

uint64_t checked_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  VORN_CHECK(!__builtin_mul_overflow(a, b, &product), "attempt to multiply with overflow");
  return product;
}

// Writes `header` into the header page through the write buffer; the caller flushes.
Result<void, EngineError> write_header_page(CachedFile& storage, const FileHeader& header, bool with_magic) {
  WritablePage page = VORN_TRY(storage.writable_page(0, DB_HEADER_SIZE, true));
  const std::array<uint8_t, DB_HEADER_SIZE> bytes = header.to_bytes(with_magic);
  std::span<uint8_t> memory = page.memory_mut();
  VORN_CHECK_EQ(memory.size(), bytes.size());
  std::copy(bytes.begin(), bytes.end(), memory.begin());
  page.release();
  return ok();
}

// The layout a new database starts with: a megabyte (ten pages at least) and room for
// the stored region map.
FileLayout initial_layout(uint32_t page_size, uint64_t region_size) {
  const uint64_t map_bytes = RegionMap::create(1).to_bytes().size();
  const uint64_t desired = std::max<uint64_t>(uint64_t{10} * page_size, MIN_USABLE_BYTES) +
                           page_size * ((map_bytes + page_size - 1) / page_size);
  const auto capacity = static_cast<uint32_t>(region_size / page_size);
  return FileLayout::from_usable_bytes(desired, capacity, 0, page_size);
}

// Lays out an empty store, or one that holds what an unfinished layout left: the header
// is flushed first without the magic and then with it, so a crash in between leaves a
// store that no open takes for a database, and that the next open lays out anew.
Result<void, EngineError> initialize(CachedFile& storage, const FileLayout& layout) {
  const uint64_t length = VORN_TRY(storage.raw_file_len());
  if (layout.len() > length) VORN_TRY(storage.resize(layout.len()));
  const FileHeader header = FileHeader::create(layout);
  VORN_TRY(write_header_page(storage, header, false));
  VORN_TRY(storage.flush());
  VORN_TRY(write_header_page(storage, header, true));
  return storage.flush();
}

// Bytes read at a time while a store is checked for zeros.
constexpr uint64_t SCAN_CHUNK = uint64_t{1} << 16;

// Whether the `length` bytes of the store are what a crash inside initialize() to
// `layout`, before the magic was durable, can leave: the layout's length (the growth
// kept) or the header's alone (the growth lost, the header's write kept), each byte of
// the header either zero or the fresh header's (a torn write keeps some of them), every
// byte past it zero. Such a store holds nothing but what that layout writes, so laying
// it out again loses nothing; a store with any other byte, the magic included, or of
// any other length is no unfinished layout of ours.
Result<bool, EngineError> holds_unfinished_layout(CachedFile& storage, uint64_t length, const FileLayout& layout) {
  if (length != layout.len() && length != DB_HEADER_SIZE) return false;
  const std::array<uint8_t, DB_HEADER_SIZE> fresh = FileHeader::create(layout).to_bytes(false);
  const std::vector<uint8_t> header = VORN_TRY(storage.read_bypassing_cache(0, DB_HEADER_SIZE));
  for (size_t i = 0; i < DB_HEADER_SIZE; ++i)
    if (header[i] != 0 && header[i] != fresh[i]) return false;
  for (uint64_t offset = DB_HEADER_SIZE; offset < length; offset += SCAN_CHUNK) {
    const std::vector<uint8_t> chunk =
        VORN_TRY(storage.read_bypassing_cache(offset, std::min(SCAN_CHUNK, length - offset)));
    if (std::any_of(chunk.begin(), chunk.end(), [](uint8_t byte) { return byte != 0; })) return false;
  }
  return true;
}

// The header of a store that needs recovery, with the layout rebuilt from the file's
// `length` and the primary slot chosen again, written and flushed; the store is cut to
// that layout. Everything that can refuse the store is decided before it is touched.
Result<FileHeader, EngineError> recover_header(CachedFile& storage, const FileHeader& header,
                                               const RepairInfo& repair_info, uint64_t length) {
  const uint32_t page_size = header.page_size();
  std::optional<FileLayout> rebuilt;
  if (length >= page_size)
    rebuilt = FileLayout::from_file_length(length, header.region_header_pages(), header.region_max_data_pages(),
                                           page_size);
  if (!rebuilt.has_value() || rebuilt->num_regions() == 0)
    return Err{EngineError::corrupt("File of " + std::to_string(length) + " bytes holds no region")};
  VORN_CHECK(!repair_info.invalid_magic_number, "assertion failed: !repair_info.invalid_magic_number");
  FileHeader recovered = header;
  recovered.store_layout(*rebuilt);
  VORN_TRY(recovered.choose_primary(repair_info));
  // Bytes past the rebuilt layout (a partial page, a tail too short for a page) belong
  // to no page; cut them so that store and layout agree.
  if (length != rebuilt->len()) VORN_TRY(storage.resize(rebuilt->len()));
  VORN_TRY(write_header_page(storage, recovered, true));
  VORN_TRY(storage.flush());
  return recovered;
}

}  // namespace

PageManagerState PageManagerState::create(FileHeader header) {
  RegionAllocators allocators = RegionAllocators::create(header.layout());
  return PageManagerState{std::move(header), std::move(allocators)};
}

Result<std::shared_ptr<PageManager>, OpenError> PageManager::open(std::unique_ptr<Backend> backend,
                                                                  bool allow_initialize, uint32_t page_size,
                                                                  std::optional<uint64_t> region_size,
                                                                  uint64_t cache_budget) {
  VORN_CHECK(std::has_single_bit(page_size) && page_size >= DB_HEADER_SIZE,
             "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  const uint64_t region_bytes =
      std::min(uint64_t{page_size} << MAX_PAGE_ORDER, region_size.value_or(DEFAULT_REGION_SIZE));
  VORN_CHECK(std::has_single_bit(region_bytes), "assertion failed: region_size.is_power_of_two()");
  VORN_CHECK(region_bytes >= page_size, "assertion failed: region_size >= page_size");

  auto storage = std::make_unique<CachedFile>(std::move(backend), page_size, cache_budget);
  const uint64_t found = VORN_TRY(storage->raw_file_len());
  const FileLayout initial = initial_layout(page_size, region_bytes);
  // An empty store, or one whose first layout a crash cut short, holds nothing to keep.
  const bool create =
      allow_initialize && (found == 0 || VORN_TRY(holds_unfinished_layout(*storage, found, initial)));
  Result<OpenedStore, OpenError> opened = open_store(*storage, found, create, page_size, initial);
  if (opened.is_err()) {
    // A new store that failed part way (a disk too full for its header, ext4 keeping
    // what a refused call got) goes back to empty, and the next open lays it out.
    if (create) static_cast<void>(storage->restore_length(0));
    return Err{opened.take_error()};
  }
  OpenedStore& store = opened.value();
  return std::shared_ptr<PageManager>(new PageManager(std::move(storage), std::move(store.header),
                                                      store.needs_recovery, store.slot_checksum_failed, create));
}

Result<PageManager::OpenedStore, OpenError> PageManager::open_store(CachedFile& storage, uint64_t length, bool create,
                                                                    uint32_t page_size, const FileLayout& initial) {
  if (create) {
    VORN_TRY(initialize(storage, initial));
    length = VORN_TRY(storage.raw_file_len());
  } else if (length < FILE_MAGIC.size()) {
    return Err{invalid_data()};
  } else {
    const std::vector<uint8_t> magic = VORN_TRY(storage.read_bypassing_cache(0, FILE_MAGIC.size()));
    if (!std::equal(magic.begin(), magic.end(), FILE_MAGIC.begin(), FILE_MAGIC.end()))
      return Err{invalid_data()};
  }

  const std::vector<uint8_t> header_bytes = VORN_TRY(storage.read_bypassing_cache(0, DB_HEADER_SIZE));
  auto [header, repair_info] = VORN_TRY(FileHeader::from_bytes(header_bytes));
  VORN_CHECK_EQ(header.page_size(), page_size);
  std::array<bool, 2> slot_checksum_failed{};
  slot_checksum_failed[header.primary_slot()] = repair_info.primary_corrupted;
  slot_checksum_failed[header.primary_slot() ^ 1] = repair_info.secondary_corrupted;
  const FileLayout layout = header.layout();
  // A crash may keep the header of a grown layout and lose the growth itself; only a
  // store closed cleanly must be as long as its layout.
  // A clean store shorter than its layout has been cut by something else: refuse it.
  if (!header.recovery_required && length < layout.len()) {
    return Err{EngineError::corrupt("File of " + std::to_string(length) + " bytes is shorter than its layout of " +
                                    std::to_string(layout.len()) + " bytes")};
  }

  // A damaged primary slot is never used silently, even in a store closed cleanly.
  const bool needs_recovery =
      header.recovery_required || length != layout.len() || repair_info.primary_corrupted;
  if (needs_recovery) header = VORN_TRY(recover_header(storage, header, repair_info, length));
  return OpenedStore{std::move(header), needs_recovery, slot_checksum_failed};
}

PageManager::PageManager(std::unique_ptr<CachedFile> storage, FileHeader header, bool needs_recovery,
                         std::array<bool, 2> slot_checksum_failed, bool created)
    : storage_(std::move(storage)),
      state_(LockRank::PageManagerState, PageManagerState::create(header)),
      region_size_(uint64_t{header.page_size()} *
                   (uint64_t{header.region_header_pages()} + header.region_max_data_pages())),
      region_header_size_(uint64_t{header.page_size()} * header.region_header_pages()),
      page_size_(header.page_size()),
      region_max_data_pages_(header.region_max_data_pages()),
      layout_summary_(summarize(header.layout())),
      needs_recovery_(needs_recovery),
      slot_checksum_failed_(slot_checksum_failed),
      created_(created) {}

PageManager::~PageManager() = default;

uint64_t PageManager::summarize(const FileLayout& layout) {
  const uint32_t trailing = layout.trailing_region().has_value() ? layout.trailing_region()->num_pages() : 0;
  return (uint64_t{layout.num_full_regions()} << 32) | trailing;
}

void PageManager::publish_layout(const FileLayout& layout) {
  layout_summary_.store(summarize(layout), std::memory_order_release);
}

std::optional<ByteRange> PageManager::range_in_layout(PageNumber page) const {
  const uint64_t summary = layout_summary_.load(std::memory_order_acquire);
  const auto full_regions = static_cast<uint32_t>(summary >> 32);
  const auto trailing_pages = static_cast<uint32_t>(summary);
  uint64_t region_pages = 0;
  if (page.region < full_regions) {
    region_pages = region_max_data_pages_;
  } else if (page.region == full_regions) {
    region_pages = trailing_pages;
  }
  if (!page.has_valid_order() || ((uint64_t{page.page_index} + 1) << page.page_order) > region_pages)
    return std::nullopt;
  return page_byte_range(page, page_size_, region_size_, region_header_size_);
}

EngineError PageManager::outside_layout(PageNumber page) {
  return EngineError::corrupt("Page " + page.debug_string() + " lies outside the database file");
}

ByteRange PageManager::range_of(PageNumber page) const {
  const std::optional<ByteRange> range = page_byte_range(page, page_size_, region_size_, region_header_size_);
  VORN_CHECK(range.has_value(), "assertion failed: page.page_order <= MAX_PAGE_ORDER");
  return *range;
}

const CommitSlot& PageManager::latest_slot(const FileHeader& header) const {
  return use_secondary_slot_.load(std::memory_order_relaxed) ? header.secondary() : header.primary();
}

Poisonable<PageManagerState>::Guard PageManager::lock_state() { return lock_or_fail(state_); }

// Both check the page against the layout without building a Result on the way: they
// run at every level of every descent.
Result<PageRef, EngineError> PageManager::read_page(PageNumber page, CacheHint hint, const PageCheck* check) {
  const std::optional<ByteRange> range = range_in_layout(page);
  if (!range.has_value()) [[unlikely]]
    return Err{outside_layout(page)};
  SharedPageBuffer buffer = VORN_TRY(storage_->read(range->offset, range->length, hint, check));
  return PageRef(page, range->offset, std::move(buffer));
}

Result<PageRef, EngineError> PageManager::read_page_uncached(PageNumber page, CacheHint hint,
                                                            SharedPageBuffer& scratch) {
  const std::optional<ByteRange> range = range_in_layout(page);
  if (!range.has_value()) [[unlikely]]
    return Err{outside_layout(page)};
  SharedPageBuffer buffer = VORN_TRY(storage_->read_uncached(range->offset, range->length, hint, scratch));
  return PageRef(page, range->offset, std::move(buffer));
}

Result<WritablePage, EngineError> PageManager::write_page(PageNumber page) {
  const std::optional<ByteRange> range = range_in_layout(page);
  if (!range.has_value()) [[unlikely]]
    return Err{outside_layout(page)};
  WritablePage writable = VORN_TRY(storage_->writable_page(range->offset, range->length, false));
  writable.tag(page);
  return writable;
}

Result<void, EngineError> PageManager::read_or_take_page(PageNumber page, TakeIf take_if,
                                                         std::optional<PageRef>& read,
                                                         std::optional<WritablePage>& taken, const PageCheck* check) {
  const std::optional<ByteRange> range = range_in_layout(page);
  if (!range.has_value()) [[unlikely]]
    return Err{outside_layout(page)};
  SharedPageBuffer shared;
  VORN_TRY(storage_->read_or_take(range->offset, range->length, take_if, shared, taken, check));
  if (taken.has_value())
    taken->tag(page);
  else
    read.emplace(page, range->offset, std::move(shared));
  return ok();
}

Result<WritablePage, EngineError> PageManager::allocate(uint64_t bytes) {
  const uint64_t pages = bytes == 0 ? 1 : (bytes - 1) / page_size_ + 1;
  const auto order = static_cast<uint8_t>(std::bit_width(pages - 1));
  auto state = lock_or_fail(state_);
  std::optional<PageNumber> page;
  {
    // Nothing allocated since the last commit, deferred commit or rollback: the first
    // page of a transaction, whose pages the allocator keeps together. The set is held
    // from that question to the insert, so one hold serves both; a growth, which calls
    // the backend, runs after it is let go.
    auto uncommitted = lock_or_fail(uncommitted_pages_);
    // Room in the set first: a page the allocators handed out must be recorded.
    if (!uncommitted->reserve(1)) return Err{EngineError::out_of_memory(std::nullopt)};
    page = state->allocators.allocate_page_or_grow(order, uncommitted->empty());
    if (page.has_value()) uncommitted->insert(*page);
  }
  if (!page.has_value()) {
    Result<void, EngineError> grown = grow(*state, order);
    if (grown.is_err() && !grown.error().out_of_memory()) return Err{grown.take_error()};
    auto uncommitted = lock_or_fail(uncommitted_pages_);
    if (!uncommitted->reserve(1)) return Err{EngineError::out_of_memory(std::nullopt)};
    // A store in memory that cannot grow for want of memory still serves a hole, where
    // the growth was only preferred to the holes of a short store mostly in use.
    page = state->allocators.allocate_page(order);
    if (!page.has_value()) {
      if (grown.is_err()) return Err{grown.take_error()};
      internal_failure(NONE_UNWRAP_TEXT);
    }
    uncommitted->insert(*page);
  }
  const ByteRange range = range_of(*page);
  WritablePage writable = VORN_TRY(storage_->writable_page(range.offset, range.length, true));
  writable.tag(*page);
  return writable;
}

Result<void, EngineError> PageManager::grow(PageManagerState& state, uint8_t order) {
  const FileLayout layout = state.header.layout();
  const uint64_t page_size = page_size_;
  const uint64_t wanted = page_size << order;
  const uint64_t full_pages = state.header.region_max_data_pages();
  const uint64_t full_regions = state.header.num_full_regions();
  const uint64_t trailing_pages = state.header.trailing_region_data_pages();
  const uint64_t region_bytes = checked_product(full_pages, page_size);
  uint64_t desired = 0;
  if (full_regions > 0 && trailing_pages > 0) {
    // The trailing region becomes full; one more full region comes with it when
    // completing the trailing one adds no more than twice the wanted bytes.
    const bool completing_suffices = 2 * wanted < page_size * (full_pages - trailing_pages);
    desired = checked_product(region_bytes, full_regions + (completing_suffices ? 1 : 2));
  } else if (full_regions > 0) {
    desired = checked_product(region_bytes, full_regions + 1);
  } else {
    // A single region doubles, or grows by twice the wanted bytes if that is more.
    const uint64_t current = trailing_pages * page_size;
    desired = std::max(checked_product(current, 2), current + 2 * wanted);
  }
  const FileLayout grown = FileLayout::from_usable_bytes(desired, state.header.region_max_data_pages(),
                                                         state.header.region_header_pages(), page_size_);
  VORN_CHECK(grown.len() >= layout.len(), "assertion failed: new_layout.len() >= layout.len()");
  RegionAllocators::PreparedFit fit = VORN_TRY(prepare_fit(state.allocators, grown));
  const bool reaches_backend = !storage_->io_failed();
  const Result<void, EngineError> resized = storage_->resize(grown.len());
  // A store in memory with no memory for the growth is as it was, and so is the cache:
  // the write that needed the room fails and rolls back, and the next one may grow.
  if (resized.is_err() && resized.error().out_of_memory())
    return Err{EngineError::out_of_memory(grown.len() - layout.len())};
  if (resized.is_err()) {
    // What the refused call added part way goes again, so that the store keeps the
    // length of its layout; the error reported is the growth's. A cache that had failed
    // before refused the call without making it.
    if (reaches_backend) static_cast<void>(storage_->restore_length(layout.len()));
    needs_recovery_.store(true, std::memory_order_release);
    return resized;
  }
  // The header page is not written here: the next commit writes the grown layout, and a
  // crash before it leaves a store longer than its layout, which open recovers.
  state.allocators.install_fit(std::move(fit));
  state.header.store_layout(grown);
  publish_layout(grown);
  return ok();
}

void PageManager::release_page(PageManagerState& state, PageNumber page, const ByteRange& range) {
  state.allocators.free_page(page);
  // A freed page is never written out, and never served from the cache again.
  storage_->forget_cached_page(range.offset, range.length);
  storage_->discard_buffered_write(range.offset);
}

void PageManager::free_inner(PageNumber page, PageTracker& tracker) {
  tracker.remove(page);
  // Before the state mutex is taken: a page that is not ours fails without poisoning it.
  const ByteRange range = range_of(page);
  auto state = lock_or_fail(state_);
  release_page(*state, page, range);
}

void PageManager::free(PageNumber page, PageTracker& tracker) {
  lock_or_fail(uncommitted_pages_)->erase(page);
  // Both sets hold only allocated pages.
  lock_or_fail(non_durable_pages_)->erase(page);
  free_inner(page, tracker);
}

void PageManager::free_all(std::span<const PageNumber> pages, PageTracker& tracker) {
  if (pages.empty()) return;
  {
    auto uncommitted = lock_or_fail(uncommitted_pages_);
    for (const PageNumber& page : pages) uncommitted->erase(page);
  }
  {
    auto non_durable = lock_or_fail(non_durable_pages_);
    for (const PageNumber& page : pages) non_durable->erase(page);
  }
  for (const PageNumber& page : pages) tracker.remove(page);
  auto state = lock_or_fail(state_);
  storage_->forget_freed_pages(pages.size(), [&](size_t i) {
    state->allocators.free_page(pages[i]);
    return range_of(pages[i]);
  });
}

bool PageManager::free_if_in(Poisonable<ReservedPageSet>& set, PageNumber page, PageTracker& tracker) {
  if (lock_or_fail(set)->erase(page) == 0) return false;
  free_inner(page, tracker);
  return true;
}

bool PageManager::free_if_own(PageNumber page, PageTracker& tracker) {
  return free_if_in(uncommitted_pages_, page, tracker);
}

bool PageManager::free_if_deferred(PageNumber page, PageTracker& tracker) {
  return free_if_in(non_durable_pages_, page, tracker);
}

bool PageManager::uncommitted(PageNumber page) { return lock_or_fail(uncommitted_pages_)->contains(page); }

std::vector<bool> PageManager::uncommitted_among(std::span<const PageNumber> pages) {
  std::vector<bool> found(pages.size());
  auto uncommitted = lock_or_fail(uncommitted_pages_);
  for (size_t i = 0; i < pages.size(); ++i) found[i] = uncommitted->contains(pages[i]);
  return found;
}

bool PageManager::is_deferred_page(PageNumber page) {
  return lock_or_fail(non_durable_pages_)->contains(page);
}

std::vector<bool> PageManager::deferred_among(std::span<const PageNumber> pages) {
  std::vector<bool> found(pages.size());
  auto non_durable = lock_or_fail(non_durable_pages_);
  for (size_t i = 0; i < pages.size(); ++i) found[i] = non_durable->contains(pages[i]);
  return found;
}

bool PageManager::reserve_deferred_room(size_t count) { return lock_or_fail(non_durable_pages_)->reserve(count); }

void PageManager::take_back(std::span<const PageNumber> pages, std::span<const PageNumber> deferred) {
  {
    auto state = lock_or_fail(state_);
    for (const PageNumber& page : pages) state->allocators.mark_used(page);
  }
  auto non_durable = lock_or_fail(non_durable_pages_);
  for (const PageNumber& page : deferred) non_durable->insert(page);
}

std::optional<TreeRoot> PageManager::data_root() {
  auto state = lock_or_fail(state_);
  return latest_slot(state->header).data_root;
}

std::optional<TreeRoot> PageManager::system_root() {
  auto state = lock_or_fail(state_);
  return latest_slot(state->header).system_root;
}

Result<TransactionId, EngineError> PageManager::durable_transaction_id() {
  auto state = VORN_TRY(state_.lock());
  return state->header.primary().transaction_id;
}

Result<TransactionId, EngineError> PageManager::latest_transaction_id() {
  const CommitSnapshot latest = VORN_TRY(latest_commit());
  return latest.transaction_id;
}

Result<CommitSnapshot, EngineError> PageManager::latest_commit() const {
  auto state = VORN_TRY(state_.lock());
  const CommitSlot& slot = latest_slot(state->header);
  return CommitSnapshot{slot.transaction_id, slot.data_root, slot.system_root};
}

Result<void, EngineError> PageManager::write_header(const FileHeader& header) {
  return write_header_page(*storage_, header, true);
}

Result<void, EngineError> PageManager::flush_header(const FileHeader& header) {
  VORN_TRY(write_header(header));
  Result<void, EngineError> flushed = storage_->flush();
  if (flushed.is_ok()) {
    note_durable_header(header);
    return ok();
  }
  // The flush wrote the header last, but it may have reached the file all the same (a
  // sync that failed after the write), or torn: the durable one goes back over it, so
  // that the failed call leaves the file naming the commit before it. When that fails
  // too the file is left as it is, and the next open recovers whatever it holds.
  const bool header_sent = storage_->header_unsynced();
  const bool put_back = durable_header_.has_value() && storage_->put_back_header(*durable_header_).is_ok();
  // Either slot of the header left in the file may be chosen at the next open: a sound
  // secondary newer than the primary is taken for a commit whose flip did not reach it.
  const TransactionId newest = std::max(header.primary().transaction_id, header.secondary().transaction_id);
  const bool sent_may_stay = header_sent && !put_back && (!durable_primary_.has_value() || newest > *durable_primary_);
  if (sent_may_stay || durable_secondary_may_be_chosen_) commit_in_doubt_.store(true, std::memory_order_release);
  return flushed;
}

void PageManager::note_durable_header(const FileHeader& header) {
  durable_header_ = header.to_bytes(true);
  durable_primary_ = header.primary().transaction_id;
  durable_secondary_may_be_chosen_ =
      !header.two_phase_commit && header.secondary().transaction_id > header.primary().transaction_id;
}

std::optional<FileHeader> PageManager::deferred_durable_header() const {
  VORN_CHECK(has_pending_deferred_commit(), "assertion failed: a deferred commit is pending");
  auto state = state_.lock();
  if (state.is_err()) return std::nullopt;
  FileHeader header = state.value()->header;
  // The in-memory secondary slot holds the latest deferred commit. recovery_required
  // stays set: the allocator state stored in the file is older than this commit.
  header.swap_primary_slot();
  header.two_phase_commit = false;
  header.recovery_required = true;
  return header;
}

Result<void, EngineError> PageManager::make_deferred_durable(const FileHeader& header) {
  VORN_CHECK(has_pending_deferred_commit(), "assertion failed: a deferred commit is pending");
  // The pages of the deferred commits that went out before a failed sync may never
  // reach the device, and a later sync would not say so: the held pages are all this
  // could write again, and the rest are gone from memory.
  if (storage_->sync_failed()) return Err{EngineError::earlier_io_failure()};
  // From here the store is to be reopened: the close that follows leaves the header as
  // this wrote it.
  needs_recovery_.store(true, std::memory_order_release);
  const std::array<uint8_t, DB_HEADER_SIZE> bytes = header.to_bytes(true);
  VORN_TRY(storage_->write_held_with_header(bytes));
  note_durable_header(header);
  // The failure of the final commit may have poisoned the state mutex. The file is what
  // counts then: nothing after the close that follows reads the header in memory.
  if (auto state = state_.lock(); state.is_ok()) state.value()->header = header;
  use_secondary_slot_.store(false, std::memory_order_relaxed);
  return ok();
}

bool PageManager::trim(PageManagerState& state, TrimMode mode) {
  if (mode == TrimMode::Off) return false;
  const FileLayout layout = state.header.layout();
  const uint32_t last = layout.num_regions() - 1;
  const std::vector<BuddyAllocator>& allocators = state.allocators.buddy_allocators();
  VORN_CHECK(last < allocators.size(), "assertion failed: region < self.num_regions()");
  const uint32_t free_at_end = allocators[last].free_pages_at_end();
  const uint32_t pages = allocators[last].len();
  const bool multi = layout.num_regions() >= 2;
  if (free_at_end == 0) return false;
  const bool whole_region = multi && free_at_end == pages;
  uint32_t cut = 0;
  if (mode == TrimMode::Partial) {
    // Nothing while less than half the region is free at its end.
    if (free_at_end >= pages / 2) cut = whole_region ? pages : free_at_end / 2;
  } else {
    // At least one page of the only region stays.
    cut = whole_region ? pages : std::min(free_at_end, pages - 1);
  }
  if (cut == 0) return false;

  const RegionLayout& full = layout.full_region_layout();
  auto shortened = [&](uint32_t full_regions, uint32_t remaining) {
    std::optional<RegionLayout> trailing;
    if (remaining > 0) trailing = RegionLayout::create(remaining, full.header_pages(), full.page_size());
    return FileLayout(full, full_regions, trailing);
  };
  const FileLayout trimmed =
      layout.trailing_region().has_value()
          ? [&] {
              const uint32_t trailing = layout.trailing_region()->num_pages();
              VORN_CHECK(cut <= trailing, "assertion failed: pages <= trailing.num_pages");
              return shortened(layout.num_full_regions(), trailing - cut);
            }()
          : shortened(layout.num_full_regions() - 1, full.num_pages() - cut);
  // Without memory for the fit nothing is trimmed: the pages stay free at the end, for
  // the next trim.
  Result<RegionAllocators::PreparedFit, EngineError> fit = prepare_fit(state.allocators, trimmed);
  if (fit.is_err()) return false;
  state.allocators.install_fit(fit.take_value());
  VORN_CHECK(trimmed.len() <= layout.len(), "assertion failed: new_layout.len() <= layout.len()");
  state.header.store_layout(trimmed);
  publish_layout(trimmed);
  return true;
}

Result<void, EngineError> PageManager::commit(std::optional<TreeRoot> data_root,
                                              std::optional<TreeRoot> system_root, TransactionId id,
                                              bool two_phase, TrimMode trim_mode) {
  VORN_CHECK(!needs_recovery(), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
  VORN_TRY(storage_->reserve_flush());
  bool trimmed = false;
  std::optional<FileHeader> copy;
  {
    auto state = lock_or_fail(state_);
    trimmed = trim(*state, trim_mode);
    copy = state->header;
  }
  // From here on the state mutex is free, so readers keep seeing the previous commit
  // while the header is written and flushed.
  FileHeader& header = *copy;
  const TransactionId expected = header.secondary().transaction_id;
  header.secondary().transaction_id = id;
  header.secondary().data_root = data_root;
  header.secondary().system_root = system_root;

  const Result<void, EngineError> written = [&]() -> Result<void, EngineError> {
    // Two-phase: the new slot and every page are durable before the primary bit flips,
    // so the primary slot is always complete. Otherwise the header is written once,
    // with the flipped bit: nothing is flushed in between that could show the other.
    if (two_phase) VORN_TRY(flush_header(header));
    header.swap_primary_slot();
    header.two_phase_commit = two_phase;
    return flush_header(header);
  }();
  if (written.is_err()) {
    needs_recovery_.store(true, std::memory_order_release);
    return written;
  }

  // The commit is durable now. The file is cut only after that, and a failed cut still
  // installs the commit, so that readers here see what the disk holds; the store is
  // left longer than its layout, which the next open recovers.
  Result<void, EngineError> cut = ok();
  if (trimmed) cut = storage_->resize(header.layout().len());
  if (cut.is_err()) needs_recovery_.store(true, std::memory_order_release);

  auto state = lock_or_fail(state_);
  auto uncommitted = lock_or_fail(uncommitted_pages_);
  auto non_durable = lock_or_fail(non_durable_pages_);
  uncommitted->clear();
  non_durable->clear();
  VORN_CHECK_EQ(state->header.secondary().transaction_id.raw, expected.raw);
  state->header = std::move(header);
  use_secondary_slot_.store(false, std::memory_order_relaxed);
  return cut;
}

Result<void, EngineError> PageManager::deferred_commit(std::optional<TreeRoot> data_root,
                                                       std::optional<TreeRoot> system_root, TransactionId id) {
  VORN_CHECK(!needs_recovery(), "assertion failed: !self.needs_recovery.load(Ordering::Acquire)");
  {
    auto uncommitted = lock_or_fail(uncommitted_pages_);
    auto non_durable = lock_or_fail(non_durable_pages_);
    // A want of memory for the move, or for the hold, fails the deferred commit before
    // anything changed.
    if (!non_durable->reserve(uncommitted->size())) return Err{EngineError::out_of_memory(std::nullopt)};
    // Held, not written: nothing of a deferred commit need reach the file before the
    // next flush, and a page freed before then never does. Any other failure here (of
    // the write-out of too many held pages) has failed the cache, which refuses every
    // later write.
    Result<void, EngineError> held = storage_->hold_buffer();
    if (held.is_err() && held.error().out_of_memory()) return held;
    for (const PageNumber& page : *uncommitted) non_durable->insert(page);
    uncommitted->clear();
    VORN_TRY(held);
  }
  auto state = lock_or_fail(state_);
  CommitSlot& slot = state->header.secondary();
  slot.transaction_id = id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  use_secondary_slot_.store(true, std::memory_order_relaxed);
  return ok();
}

void PageManager::discard_uncommitted_pages() {
  // After a failed growth or commit the store is to be reopened; the caller already has
  // the I/O error, and rolling back would only touch a failed cache.
  if (needs_recovery()) return;
  auto state = lock_or_fail(state_);
  auto uncommitted = lock_or_fail(uncommitted_pages_);
  for (const PageNumber& page : *uncommitted) release_page(*state, page, range_of(page));
  uncommitted->clear();
}

Result<void, EngineError> PageManager::close() {
  if (!needs_recovery() && std::uncaught_exceptions() == 0) {
    auto state = VORN_TRY(state_.lock());
    // When this flush fails the header keeps recovery_required, and the next open
    // recovers; the close goes on.
    if (storage_->flush().is_ok()) {
      state->header.recovery_required = false;
      VORN_TRY(flush_header(state->header));
    }
  }
  return storage_->close();
}

Result<void, EngineError> PageManager::abandon_new_store() {
  VORN_CHECK(created_, "assertion failed: only a store this open laid out is abandoned");
  return storage_->restore_length(0);
}

void PageManager::start_repair() {
  auto state = lock_or_fail(state_);
  state->allocators = RegionAllocators::create(state->header.layout());
}

void PageManager::mark_in_use(PageNumber page) { lock_or_fail(state_)->allocators.mark_used(page); }

void PageManager::swap_primary_slot() { lock_or_fail(state_)->header.swap_primary_slot(); }

uint8_t PageManager::primary_slot() { return lock_or_fail(state_)->header.primary_slot(); }

bool PageManager::slot_checksum_failed(uint8_t slot) const {
  VORN_CHECK(slot < 2, "assertion failed: slot < 2");
  return slot_checksum_failed_[slot];
}

bool PageManager::last_commit_two_phase() { return lock_or_fail(state_)->header.two_phase_commit; }

Result<void, EngineError> PageManager::finish_repair() {
  auto state = lock_or_fail(state_);
  state->header.recovery_required = false;
  const Result<void, EngineError> flushed = flush_header(state->header);
  needs_recovery_.store(false, std::memory_order_release);
  return flushed;
}

Result<void, EngineError> PageManager::mark_open_for_writing() {
  auto state = lock_or_fail(state_);
  VORN_CHECK(!state->header.recovery_required, "assertion failed: !state.header.recovery_required");
  state->header.recovery_required = true;
  // The writers start from the same cursor whether open loaded the allocators or
  // repaired them and committed the repair.
  state->allocators.reset_cursor();
  return flush_header(state->header);
}

Result<void, EngineError> PageManager::install_allocator_state(RegionMap region_map,
                                                               std::vector<BuddyAllocator> buddy_allocators) {
  {
    auto state = lock_or_fail(state_);
    RegionAllocators allocators = VORN_TRY(
        RegionAllocators::from_stored(std::move(region_map), std::move(buddy_allocators), state->header.layout()));
    state->allocators = std::move(allocators);
    state->header.recovery_required = false;
  }
  needs_recovery_.store(false, std::memory_order_release);
  return ok();
}

}  // namespace vorn
