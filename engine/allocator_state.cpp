#include "engine/allocator_state.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/allocation_faults.h"
#include "engine/base/internal_failure.h"
#include "engine/base/little_endian.h"
#include "engine/base/required.h"
#include "engine/system_tables.h"
#include "engine/tree_store/btree/verify_subtree.h"
#include "engine/tree_store/btree_base/allocator_state_key.h"
#include "engine/tree_store/btree_iters/key_bound.h"
#include "engine/tree_store/btree_iters/tree_range.h"
#include "engine/tree_store/page_store/buddy_allocator.h"
#include "engine/tree_store/page_store/region.h"
#include "engine/tree_store/typed_tree_changes.h"

namespace vorn {

namespace {

constexpr uint8_t HIGHEST_KEY_TAG = 5;

// What a stored state decodes to, or why it cannot be used.
struct DecodedState {
  std::optional<std::string> refusal;
  std::vector<BuddyAllocator> buddy_allocators;
  std::optional<RegionMap> region_map;
};

DecodedState refused(std::string reason) { return DecodedState{std::move(reason), {}, std::nullopt}; }

uint32_t region_count(const PageManagerState& state) { return state.header.layout().num_regions(); }

// Adds a record of a key the tree does not hold yet.
Result<void, EngineError> insert_new(WritableTree& tree, const AllocatorStateKey& key, std::span<const uint8_t> value) {
  const std::optional<ValueGuard> replaced = VORN_TRY(insert_allocator_state(tree, key, value));
  VORN_CHECK(!replaced.has_value(), "assertion failed: tree.insert(key, value)?.is_none()");
  return ok();
}

// The length of the record reserved under `key`, which must be there.
Result<uint64_t, EngineError> reserved_length(const WritableTree& tree, const AllocatorStateKey& key) {
  ValueGuard reserved = required(VORN_TRY(get_allocator_state(tree, key)));
  const uint64_t length = reserved.byte_len();
  // The overwrite that follows needs the leaf to itself.
  reserved.release();
  return length;
}

// Writes `bytes` over the record under `key` when it has room for them.
Result<bool, EngineError> fill_record(WritableTree& tree, const AllocatorStateKey& key,
                                      std::span<const uint8_t> bytes) {
  if (VORN_TRY(reserved_length(tree, key)) < bytes.size()) return false;
  VORN_TRY(overwrite_allocator_state(tree, key, bytes));
  return true;
}

// Removes the entries one at a time from the back, so that each removal is the cheap
// one at the right edge.
Result<void, EngineError> empty_tree(WritableTree& tree) {
  while (true) {
    std::optional<EntryGuards> last = VORN_TRY(tree.last());
    if (!last.has_value()) return ok();
    // Our own key, written by the reservation.
    const AllocatorStateKey key = AllocatorStateKey::from_bytes(last->key.bytes());
    last->key.release();
    last->value.release();
    last.reset();
    ValueGuard removed = required(VORN_TRY(remove_allocator_state(tree, key)));
    removed.release();
  }
}

// Takes one entry of a stored state, met in stored order, into `decoded` (the id into
// `stored_id`); why the state is refused when the entry is not what a save writes there.
std::optional<std::string> take_entry(DecodedState& decoded, std::optional<TransactionId>& stored_id,
                                      std::span<const uint8_t> key_bytes, std::span<const uint8_t> value) {
  if (stored_id.has_value()) return "an entry follows the transaction id";
  const AllocatorStateKey key = AllocatorStateKey::from_bytes(key_bytes);
  switch (key.kind()) {
    case AllocatorStateKey::Kind::Obsolete:
      if (!decoded.buddy_allocators.empty() || decoded.region_map.has_value())
        return "an obsolete entry is out of order";
      return std::nullopt;
    case AllocatorStateKey::Kind::RegionAllocator: {
      if (decoded.region_map.has_value()) return "a region entry follows the region map";
      if (key.region() != decoded.buddy_allocators.size()) {
        return "region " + std::to_string(key.region()) + " stands where region " +
               std::to_string(decoded.buddy_allocators.size()) + " belongs";
      }
      Result<BuddyAllocator, EngineError> allocator = BuddyAllocator::from_bytes(value);
      if (allocator.is_err()) return "region " + std::to_string(key.region()) + ": " + allocator.error().display();
      decoded.buddy_allocators.push_back(allocator.take_value());
      return std::nullopt;
    }
    case AllocatorStateKey::Kind::RegionMap: {
      if (decoded.region_map.has_value()) return "the region map is stored twice";
      Result<RegionMap, EngineError> map = RegionMap::from_bytes(value);
      if (map.is_err()) return "region map: " + map.error().display();
      decoded.region_map = map.take_value();
      return std::nullopt;
    }
    case AllocatorStateKey::Kind::StateTransactionId:
      if (value.size() != sizeof(uint64_t)) return "the transaction id is not 8 bytes";
      stored_id = TransactionId(load_le<uint64_t>(value.data()));
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the whole tree in stored order, accepting exactly what a save writes: obsolete
// keys first (older files may hold them), then the regions 0, 1, 2, ... without a gap,
// the region map, the id. The scan runs end to end without a key comparison, so a key
// the tree's order would choke on is refused here rather than met in a search.
Result<DecodedState, EngineError> decode_stored_state(PageManager& mem, const TreeView& tree) {
  const std::optional<TreeRoot>& root = tree.tree_root();
  if (!root.has_value()) return refused("the table is empty");
  if (!VORN_TRY(verify_subtree(mem, tree.shape(), root->root, root->checksum, tree.hint()))) {
    return refused("the table does not match its checksum");
  }

  DecodedState decoded;
  std::optional<TransactionId> stored_id;
  TreeRange range = VORN_TRY(tree.range(KeyBound::unbounded(), KeyBound::unbounded()));
  while (true) {
    const std::optional<RangeEntry> entry = VORN_TRY(range.next());
    if (!entry.has_value()) break;
    const std::span<const uint8_t> key_bytes = entry->key_bytes();
    if (key_bytes.size() != AllocatorStateKey::SERIALIZED_SIZE || key_bytes[0] > HIGHEST_KEY_TAG) {
      return refused("a key is not an allocator-state key");
    }
    if (std::optional<std::string> refusal = take_entry(decoded, stored_id, key_bytes, entry->value_bytes()))
      return refused(std::move(*refusal));
  }
  if (!stored_id.has_value()) return refused("no transaction id is stored");
  if (decoded.buddy_allocators.empty()) return refused("no region allocator is stored");
  if (!decoded.region_map.has_value()) return refused("no region map is stored");

  // A state left by an earlier commit describes pages that later commits have reused.
  if (*stored_id != VORN_TRY(mem.latest_transaction_id())) return refused("the state belongs to another commit");
  return decoded;
}

// Regions of the layout that the state does not describe, or pages of its last region
// beyond the allocator's, might hold pages in use: fitting would hand them out as free.
// A trim at close makes the layout smaller than the state, never larger.
std::optional<std::string> layout_refusal(const DecodedState& decoded, const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  if (decoded.buddy_allocators.size() < regions) {
    return "the state covers " + std::to_string(decoded.buddy_allocators.size()) + " of " +
           std::to_string(regions) + " regions";
  }
  const uint32_t last = regions - 1;
  if (layout.region_layout(last).num_pages() > decoded.buddy_allocators[last].len()) {
    return "the state covers fewer pages of region " + std::to_string(last) + " than the layout";
  }
  return std::nullopt;
}

// try_save_allocator_state() with the state mutex held.
Result<bool, EngineError> fill_allocator_records(const PageManagerState& state, WritableTree& tree,
                                                 uint32_t num_regions) {
  if (region_count(state) != num_regions) return false;
  const RegionAllocators& allocators = state.allocators;
  VORN_CHECK_EQ(allocators.buddy_allocators().size(), uint64_t{num_regions});
  for (uint32_t region = 0; region < num_regions; ++region) {
    const std::vector<uint8_t> stored = allocators.buddy_allocators()[region].to_bytes();
    if (!VORN_TRY(fill_record(tree, AllocatorStateKey::region_allocator(region), stored))) return false;
  }
  const std::vector<uint8_t> map = allocators.region_map().to_bytes();
  return fill_record(tree, AllocatorStateKey::region_map(), map);
}

}  // namespace

Result<uint32_t, EngineError> reserve_allocator_state(PageManager& mem, WritableTree& tree,
                                                      TransactionId transaction) {
  VORN_CHECK(!tree.tree_root().has_value(), "assertion failed: tree.is_empty()");
  uint32_t num_regions = 0;
  std::vector<uint32_t> allocator_lengths;
  uint64_t map_length = 0;
  {
    auto state = mem.lock_state();
    // The lists of lengths are the only memory taken under the state mutex here; a want
    // of it fails the save with the mutex unpoisoned.
    if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
    VORN_TRY(out_of_memory_as_error([&]() -> Result<void, EngineError> {
      num_regions = region_count(*state);
      allocator_lengths = state->allocators.serialized_allocator_lengths();
      // The map's stored form: its tracker count, a length per tracker, the trackers.
      const std::vector<uint32_t> tracker_lengths = state->allocators.region_map().bitmap_lengths();
      map_length = sizeof(uint32_t) * (1 + uint64_t{tracker_lengths.size()});
      for (const uint32_t length : tracker_lengths) map_length += length;
      return ok();
    }));
  }
  VORN_CHECK_EQ(allocator_lengths.size(), uint64_t{num_regions});

  // Inserting may allocate, and so grow the file: the fill finds out whether these
  // lengths still fit.
  std::vector<uint8_t> zeros;
  for (uint32_t region = 0; region < num_regions; ++region) {
    zeros.assign(allocator_lengths[region], 0);
    VORN_TRY(insert_new(tree, AllocatorStateKey::region_allocator(region), zeros));
  }
  zeros.assign(map_length, 0);
  VORN_TRY(insert_new(tree, AllocatorStateKey::region_map(), zeros));
  std::array<uint8_t, sizeof(uint64_t)> id{};
  store_le<uint64_t>(id.data(), transaction.raw);
  VORN_TRY(insert_new(tree, AllocatorStateKey::state_transaction_id(), id));
  return num_regions;
}

Result<bool, EngineError> try_save_allocator_state(PageManager& mem, WritableTree& tree, uint32_t num_regions) {
  // Nothing below allocates or frees pages, so the allocators stay as they are written.
  auto state = mem.lock_state();
  // The stored forms and the overwrites take memory with the state mutex held: a want of
  // it fails the save (the records may be part written) with the mutex unpoisoned.
  if (allocation_faults::refuse()) return Err{EngineError::out_of_memory(std::nullopt)};
  return out_of_memory_as_error([&] { return fill_allocator_records(*state, tree, num_regions); });
}

Result<void, EngineError> save_allocator_state(PageManager& mem, WritableTree& tree, TransactionId transaction,
                                               const std::function<Result<void, EngineError>()>& after_reserve) {
  while (true) {
    const uint32_t num_regions = VORN_TRY(reserve_allocator_state(mem, tree, transaction));
    VORN_TRY(after_reserve());
    if (VORN_TRY(try_save_allocator_state(mem, tree, num_regions))) return ok();
    VORN_TRY(empty_tree(tree));
  }
}

Result<void, EngineError> write_allocator_state(TableCatalog& system_catalog, TransactionId transaction,
                                                const SharedFreedPages& system_freed_pages) {
  VORN_CHECK(system_catalog.pending_table_updates().empty(), "assertion failed: self.pending_table_updates.is_empty()");
  WritableTree& catalog = system_catalog.tree();
  const std::string_view name = ALLOCATOR_STATE.name;
  const std::span<const uint8_t> name_key(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  // The commit removed the table before calling here.
  VORN_CHECK(!VORN_TRY(catalog.get(name_key)).has_value(), "assertion failed: self.tree.get(&name)?.is_none()");
  // The catalog entry, and the pages it needs, exist before the allocators are measured;
  // the finished record below has the same length and is written in place.
  const TableRecord empty = TableRecord::for_system_table(ALLOCATOR_STATE, TableKind::Normal, std::nullopt, 0);
  const std::optional<ValueGuard> replaced = VORN_TRY(insert_table_record(catalog, name, empty));
  VORN_CHECK(!replaced.has_value(), "assertion failed: self.tree.get(&name)?.is_none()");

  WritableTree tree(ALLOCATOR_STATE.shape, std::nullopt, system_catalog.mem(), system_catalog.transaction_guard(),
                    system_catalog.freed_pages(), system_catalog.allocated_pages());
  // Counts on across the attempts, so that the chunks of this commit never repeat.
  uint64_t chunk_counter = 0;
  VORN_TRY(save_allocator_state(*system_catalog.mem(), tree, transaction, [&]() -> Result<void, EngineError> {
    return system_catalog.store_system_freed_pages(SYSTEM_PAGES_UNREACHABLE, system_freed_pages, transaction,
                                                   chunk_counter, nullptr);
  }));

  const std::optional<TreeRoot> root = VORN_TRY(tree.resolve_pending_checksums());
  const uint64_t length = root.has_value() ? root->length : 0;
  return overwrite_table_record(catalog, name,
                                TableRecord::for_system_table(ALLOCATOR_STATE, TableKind::Normal, root, length));
}

Result<bool, EngineError> is_valid_allocator_state(PageManager& mem, const TreeView& tree) {
  DecodedState decoded = VORN_TRY(decode_stored_state(mem, tree));
  if (decoded.refusal.has_value()) return false;
  const FileLayout layout = mem.lock_state()->header.layout();
  if (layout_refusal(decoded, layout).has_value()) return false;
  // Assembling them answers exactly what the load's install would.
  return RegionAllocators::from_stored(std::move(*decoded.region_map), std::move(decoded.buddy_allocators), layout)
      .is_ok();
}

Result<AllocatorStateLoad, EngineError> load_allocator_state(PageManager& mem, const TreeView& tree) {
  DecodedState decoded = VORN_TRY(decode_stored_state(mem, tree));
  if (decoded.refusal.has_value()) return AllocatorStateLoad{std::move(decoded.refusal)};
  if (std::optional<std::string> refusal = layout_refusal(decoded, mem.lock_state()->header.layout())) {
    return AllocatorStateLoad{std::move(refusal)};
  }
  Result<void, EngineError> installed =
      mem.install_allocator_state(std::move(*decoded.region_map), std::move(decoded.buddy_allocators));
  if (installed.is_err()) {
    // Corrupt: the allocators cannot belong to this file, and nothing was installed.
    if (installed.error().kind() != EngineError::Kind::Corrupt) return Err{installed.take_error()};
    return AllocatorStateLoad{installed.error().display()};
  }
  return AllocatorStateLoad{};
}

}  // namespace vorn
