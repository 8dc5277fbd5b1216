// Crashes a fixed workload at every write, sync and resize in turn and reopens every
// image the crash could leave, then reads every page of the commit the store reopened
// at. The store must reopen at its last durable commit or at the synced commit in
// flight, holding every byte of it; when the primary commit is incomplete only a commit
// without two-phase commit may fall back, and only to a complete secondary. Beside the
// crash images: the order in which commits reach the disk, checked at every sync;
// images with damaged commit slots; and, on a sample, the engine's open carried on
// after the reopening, crashed again, and closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/internal_failure.h"
#include "engine/tree_store/page_store/header.h"
#include "engine/tree_store/page_store/layout.h"
#include "engine/tree_store/page_store/page_manager.h"
#include "tests/support/fake_backend.h"
#include "tests/support/page_store_harness.h"
#include "tests/support/simulated_disk.h"
#include "tests/support/test_seed.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_SWEEP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_SWEEP_SANITIZED 1
#endif
#endif

namespace vorn {
namespace {

using namespace test_support;

#ifdef VORN_SWEEP_SANITIZED
// Under the sanitizer every image costs many times more: a seeded sample of the crash
// points, and of the quiet images damaged, is swept.
constexpr uint64_t CRASH_POINT_STRIDE = 6;
constexpr uint64_t QUIET_IMAGE_STRIDE = 4;
#else
constexpr uint64_t CRASH_POINT_STRIDE = 1;
constexpr uint64_t QUIET_IMAGE_STRIDE = 1;
#endif
// Picks the sampled images; VORN_TEST_SEED replaces it.
const uint64_t SWEEP_SEED = test_support::test_seeds({20240611}).front();
// Small enough that the 320-byte header write can tear between its slots.
constexpr uint64_t SWEEP_SECTOR_SIZE = 64;
// One image in this many is carried on through engine open after its reopening.
constexpr uint64_t CONTINUE_ONE_IN = 64;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// --- Page contents: every page write carries its own stamp in every word, so that a
// page that missed its write, kept an older version or tore keeps no word of it.

uint64_t stamp_word(uint64_t stamp, uint64_t index) {
  return (stamp * 0x9E3779B97F4A7C15ull) ^ (index * 0xD1B54A32D192ED03ull) ^ (index << 40);
}

void stamp_page(std::span<uint8_t> bytes, uint64_t stamp) {
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = stamp_word(stamp, i / 8);
    std::memcpy(bytes.data() + i, &word, 8);
  }
}

bool holds_stamp(std::span<const uint8_t> bytes, uint64_t stamp) {
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word != stamp_word(stamp, i / 8)) return false;
  }
  return true;
}

// --- What the workload committed.

enum class CommitKind : uint8_t { Synced, TwoPhase, Deferred };

struct LivePage {
  PageNumber page;
  uint64_t stamp;
};

struct CommitRecord {
  CommitSnapshot snapshot;
  CommitKind kind;
  // Every page the commit's trees would reach, with the stamp of its last write.
  std::vector<LivePage> live;
};

std::string describe(const CommitSnapshot& snapshot) {
  return "commit " + std::to_string(snapshot.transaction_id.raw) +
         (snapshot.data_root.has_value() ? "" : " without roots");
}

CommitSnapshot snapshot_of(const CommitSlot& slot) {
  return CommitSnapshot{slot.transaction_id, slot.data_root, slot.system_root};
}

// Every commit the workload started, and which of them a crash image may reopen at.
struct Journal {
  std::vector<CommitRecord> commits;
  // The last synced commit that returned, the one before it (the secondary slot's
  // commit once it returned), and the synced commit running.
  CommitSnapshot durable;
  CommitSnapshot superseded;
  std::optional<CommitSnapshot> in_flight;

  const CommitRecord* find(const CommitSnapshot& snapshot) const {
    for (const CommitRecord& record : commits)
      if (record.snapshot == snapshot) return &record;
    return nullptr;
  }

  std::string allowed_text() const {
    return "durable " + describe(durable) + (in_flight.has_value() ? ", in flight " + describe(*in_flight) : "");
  }
};

// A commit a reopened store may stand at.
using Allowed = std::vector<CommitSnapshot>;

bool allows(const Allowed& allowed, const CommitSnapshot& snapshot) {
  return std::find(allowed.begin(), allowed.end(), snapshot) != allowed.end();
}

// --- The workload.

// What ends each transaction: S a synced commit, T a two-phase commit, D a deferred
// commit, R a rollback. Every commit kind follows every other, two-phase commits come
// two in a row, deferred commits are followed by two-phase and by synced commits that
// trim, and rollbacks follow deferred commits and are followed by more work. It ends
// with a synced commit.
constexpr std::string_view SCHEDULE = "SSTTDTSDDSTSDRDSDDTRSTTDSSDDSRTDDSTSS";

// Runs against `pages` until the first error, which the crash causes. Pages are
// reused as the engine reuses them: a page a commit stopped using is freed only inside
// a later synced transaction once that commit is no newer than the durable one; a
// deferred transaction frees, with free_if_deferred, only the last page an earlier
// deferred commit since the last synced commit allocated. Allocations of one to four
// pages, and larger ones that make the file grow, in a deferred transaction followed by
// another that frees them again, so that the next synced commit trims.
class Workload {
 public:
  Workload(PageManager& pages, Journal& journal, uint64_t large_pages, std::function<void()> on_synced)
      : pages_(pages), journal_(journal), large_pages_(large_pages), on_synced_(std::move(on_synced)) {}

  Result<void, EngineError> run() {
    journal_.commits.push_back(CommitRecord{CommitSnapshot{}, CommitKind::TwoPhase, {}});
    const CommitSnapshot opened{TransactionId(1), std::nullopt, std::nullopt};
    journal_.commits.push_back(CommitRecord{opened, CommitKind::TwoPhase, {}});
    journal_.in_flight = opened;
    VORN_CHECK_EQ(VORN_TRY(finish_open(pages_)).raw, opened.transaction_id.raw);
    synced(opened);
    uint64_t id = opened.transaction_id.raw;
    for (size_t step = 0; step < SCHEDULE.size(); ++step) {
      if (SCHEDULE[step] != 'R') ++id;
      VORN_TRY(transaction(step, id));
    }
    return ok();
  }

  // Whether the failure came before the transaction reached its commit, so that it is
  // to be rolled back.
  bool failed_in_transaction() const { return in_transaction_; }

  // Synced commits that cut the file, and growths of the file.
  uint64_t cuts() const { return cuts_; }
  uint64_t growths() const { return growths_; }

 private:
  static CommitSnapshot snapshot_for(uint64_t id) {
    return CommitSnapshot{TransactionId(id), fake_root(id), fake_root(id + 1000)};
  }

  uint64_t file_length() { return pages_.lock_state()->header.layout().len(); }

  Result<void, EngineError> transaction(size_t step, uint64_t id) {
    const char ending = SCHEDULE[step];
    const bool grows = (ending == 'D' && step + 1 < SCHEDULE.size() && SCHEDULE[step + 1] == 'D') || step % 7 == 6;
    in_transaction_ = true;
    if (ending == 'S' || ending == 'T') free_retired();
    if (ending == 'D') free_deferred_tail();
    const uint64_t length = file_length();
    const int allocations = ending == 'R' ? 1 + static_cast<int>(rng_() % 2) : 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < allocations; ++i) {
      uint64_t pages = 1 + rng_() % 3;
      if (i == 0 && grows) pages = large_pages_;
      WritablePage page = VORN_TRY(pages_.allocate(pages * pages_.page_size_of()));
      own_.push_back(LivePage{page.page_number(), ++stamps_});
      stamp_page(page.memory_mut(), stamps_);
      page.release();
    }
    if (file_length() > length) ++growths_;
    if (ending == 'R') {
      in_transaction_ = false;
      pages_.discard_uncommitted_pages();
      own_.clear();
      return ok();
    }
    retire(1 + rng_() % 2, id);
    if (own_.size() >= 2 && rng_() % 2 == 0) {
      WritablePage page = VORN_TRY(pages_.write_page(own_.front().page));
      own_.front().stamp = ++stamps_;
      stamp_page(page.memory_mut(), stamps_);
      page.release();
      VORN_CHECK(pages_.free_if_own(own_.back().page, tracker_), "a page of this transaction");
      own_.pop_back();
    }
    in_transaction_ = false;
    return end_transaction(step, id);
  }

  // Frees every page that a commit no newer than the durable one stopped using.
  void free_retired() {
    const uint64_t durable = journal_.durable.transaction_id.raw;
    std::vector<std::pair<PageNumber, uint64_t>> kept;
    for (const auto& [page, stopped_at] : retired_) {
      if (stopped_at <= durable) {
        pages_.free(page, tracker_);
      } else {
        kept.emplace_back(page, stopped_at);
      }
    }
    retired_ = std::move(kept);
  }

  // Frees the last page that a deferred commit since the last synced one allocated.
  void free_deferred_tail() {
    if (deferred_pages_.empty()) return;
    const auto last = std::max_element(deferred_pages_.begin(), deferred_pages_.end(), [](PageNumber a, PageNumber b) {
      return std::pair(a.region, uint64_t{a.page_index} << a.page_order) <
             std::pair(b.region, uint64_t{b.page_index} << b.page_order);
    });
    const PageNumber page = *last;
    deferred_pages_.erase(last);
    live_.erase(page);
    VORN_CHECK(pages_.free_if_deferred(page, tracker_), "a page of a deferred commit");
  }

  // Stops using up to `count` committed pages, as a copy-on-write tree does when it
  // replaces them; they stay allocated until free_retired().
  void retire(uint64_t count, uint64_t id) {
    for (uint64_t i = 0; i < count && !live_.empty(); ++i) {
      std::vector<PageNumber> candidates;
      for (const auto& [page, stamp] : live_) candidates.push_back(page);
      std::sort(candidates.begin(), candidates.end(), [](PageNumber a, PageNumber b) {
        return a.to_packed() < b.to_packed();
      });
      const PageNumber page = candidates[rng_() % candidates.size()];
      live_.erase(page);
      std::erase(deferred_pages_, page);
      retired_.emplace_back(page, id);
    }
  }

  Result<void, EngineError> end_transaction(size_t step, uint64_t id) {
    const char ending = SCHEDULE[step];
    for (const LivePage& page : own_) live_[page.page] = page.stamp;
    const CommitSnapshot next = snapshot_for(id);
    CommitRecord record{next, CommitKind::Deferred, {}};
    for (const auto& [page, stamp] : live_) record.live.push_back(LivePage{page, stamp});
    if (ending == 'D') {
      journal_.commits.push_back(std::move(record));
      VORN_TRY(pages_.deferred_commit(next.data_root, next.system_root, next.transaction_id));
      for (const LivePage& page : own_) deferred_pages_.push_back(page.page);
    } else {
      const bool two_phase = ending == 'T';
      const TrimMode trims[] = {TrimMode::Partial, TrimMode::Full, TrimMode::Off};
      record.kind = two_phase ? CommitKind::TwoPhase : CommitKind::Synced;
      journal_.commits.push_back(std::move(record));
      journal_.in_flight = next;
      const uint64_t length = file_length();
      VORN_TRY(pages_.commit(next.data_root, next.system_root, next.transaction_id, two_phase, trims[synced_ % 3]));
      ++synced_;
      if (file_length() < length) ++cuts_;
      deferred_pages_.clear();
      synced(next);
    }
    own_.clear();
    return ok();
  }

  void synced(const CommitSnapshot& commit) {
    journal_.superseded = journal_.durable;
    journal_.durable = commit;
    journal_.in_flight.reset();
    if (on_synced_) on_synced_();
  }

  PageManager& pages_;
  Journal& journal_;
  uint64_t large_pages_;
  std::function<void()> on_synced_;
  std::mt19937_64 rng_{SWEEP_SEED};
  PageTracker tracker_;
  uint64_t stamps_ = 0;
  std::unordered_map<PageNumber, uint64_t, PageNumberHash> live_;
  std::vector<LivePage> own_;
  std::vector<PageNumber> deferred_pages_;
  std::vector<std::pair<PageNumber, uint64_t>> retired_;
  uint64_t synced_ = 0;
  uint64_t cuts_ = 0;
  uint64_t growths_ = 0;
  bool in_transaction_ = false;
};

struct SweepConfig {
  const char* name;
  StoreOptions options;
  uint64_t large_pages;
};

const SweepConfig CONFIGS[] = {
    {"page size 4096", StoreOptions{4096, std::nullopt, uint64_t{1} << 30}, 64},
    {"page size 1024, regions of 8 pages, small cache", StoreOptions{1024, 8 * 1024, 48 * 1024}, 8},
};

std::string config_label(size_t config) { return config == 0 ? "Page4096" : "Page1024SmallRegions"; }

// A freshly created store: the sweep starts after the file's creation.
std::vector<uint8_t> created_store(const StoreOptions& options) {
  FakeBackend disk;
  VORN_CHECK(open_store(disk.share(), options) != nullptr, "a created store");
  return disk.contents();
}

struct RunCounts {
  uint64_t cuts = 0;
  uint64_t growths = 0;
};

// Runs the workload on `disk` as the engine would: a failed transaction is rolled
// back, a failed commit is not, and the page manager is closed at the end.
RunCounts run_workload(SimulatedDisk& disk, const SweepConfig& config, Journal& journal,
                       std::function<void()> on_synced = {}) {
  std::shared_ptr<PageManager> pages = open_store(disk.share(), config.options);
  if (pages == nullptr) return {};
  Workload workload(*pages, journal, config.large_pages, std::move(on_synced));
  if (workload.run().is_err() && workload.failed_in_transaction()) pages->discard_uncommitted_pages();
  (void)pages->close();
  return RunCounts{workload.cuts(), workload.growths()};
}

// --- Reading a reopened store.

// Why the store does not hold every page of `record` as committed, if it does not.
std::optional<std::string> missing_page(PageManager& pages, const CommitRecord& record) {
  for (const LivePage& live : record.live) {
    Result<PageRef, EngineError> read = pages.read_page(live.page, CacheHint::MayBeDirty);
    const std::string which = "page " + live.page.debug_string() + " of " + describe(record.snapshot);
    if (read.is_err()) return which + " cannot be read: " + read.error().display();
    if (!holds_stamp(read.value().memory(), live.stamp)) return which + " holds other bytes";
  }
  return std::nullopt;
}

struct Finding {
  const CommitRecord* commit = nullptr;
  bool fell_back = false;
  std::optional<std::string> problem;
};

// The commit a reopened store stands at: the primary when it is complete, else, by the
// repair rule, the secondary when the two-phase flag is clear and it is complete.
Finding inspect(PageManager& pages, const Journal& journal, const Allowed& allowed) {
  const FileHeader header = pages.lock_state()->header;
  auto not_allowed = [&](const CommitSnapshot& found, const std::string& how) -> std::string {
    if (found.transaction_id < journal.durable.transaction_id)
      return how + describe(found) + ", older than the synced " + describe(journal.durable) + " that had returned";
    return how + describe(found) + "; " + journal.allowed_text();
  };
  const CommitRecord* primary = journal.find(snapshot_of(header.primary()));
  if (primary == nullptr)
    return Finding{nullptr, false, "the primary slot names " + describe(snapshot_of(header.primary())) +
                                       ", which the workload never made"};
  const std::optional<std::string> primary_gap = missing_page(pages, *primary);
  if (!primary_gap.has_value()) {
    if (!allows(allowed, primary->snapshot)) return Finding{primary, false, not_allowed(primary->snapshot, "reopened at ")};
    return Finding{primary, false, std::nullopt};
  }
  if (header.two_phase_commit)
    return Finding{primary, false, "the primary is incomplete with the two-phase flag set (" + *primary_gap + ")"};
  const CommitRecord* secondary = journal.find(snapshot_of(header.secondary()));
  if (secondary == nullptr)
    return Finding{primary, false, "the primary is incomplete (" + *primary_gap + ") and the secondary slot names " +
                                       describe(snapshot_of(header.secondary()))};
  if (const std::optional<std::string> gap = missing_page(pages, *secondary))
    return Finding{primary, false, "both commits are incomplete (" + *primary_gap + "; " + *gap + ")"};
  if (!allows(allowed, secondary->snapshot))
    return Finding{secondary, true, not_allowed(secondary->snapshot, "fell back to ")};
  return Finding{secondary, true, std::nullopt};
}

struct Opened {
  std::shared_ptr<PageManager> pages;
  std::string error;
};

Opened open_image(std::unique_ptr<Backend> backend, const StoreOptions& options) {
  Result<std::shared_ptr<PageManager>, OpenError> opened =
      PageManager::open(std::move(backend), true, options.page_size, options.region_size, options.cache_budget);
  if (opened.is_err()) return Opened{nullptr, opened.error().display()};
  return Opened{opened.take_value(), ""};
}

// Opens `image` and inspects it; a problem, or the commit found. The image is the
// store's while it is open and comes back as the open left it, so that one buffer
// serves every image of a loop.
Finding reopen_and_inspect(std::vector<uint8_t>& image, const StoreOptions& options, const Journal& journal,
                           const Allowed& allowed) {
  auto store = std::make_unique<FakeBackend>(std::move(image));
  const std::unique_ptr<FakeBackend> handle = store->share();
  Finding finding;
  try {
    Opened opened = open_image(std::move(store), options);
    finding = opened.pages == nullptr ? Finding{nullptr, false, "open failed: " + opened.error}
                                      : inspect(*opened.pages, journal, allowed);
  } catch (const InternalFailure& failure) {
    finding = Finding{nullptr, false, std::string("internal failure: ") + failure.what()};
  }
  image = handle->take_contents();
  return finding;
}

// Failing images, collected so that one run reports all of them.
class Failures {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }

  void report(const std::string& what) const {
    if (lines_.empty()) return;
    std::string text = std::to_string(lines_.size()) + " failing " + what + ":\n";
    for (size_t i = 0; i < lines_.size() && i < 60; ++i) text += "  " + lines_[i] + "\n";
    if (lines_.size() > 60) text += "  ...\n";
    ADD_FAILURE() << text;
  }

 private:
  std::vector<std::string> lines_;
};

// --- Carrying on after a reopening, as engine open does.

std::vector<PageNumber> pages_of(const CommitRecord& record) {
  std::vector<PageNumber> pages;
  for (const LivePage& live : record.live) pages.push_back(live.page);
  return pages;
}

// The repair of engine open: back to the complete secondary when the primary fell
// short, every page of the commit marked in use, and its two-phase commit. Returns the
// commit it makes.
Result<CommitRecord, EngineError> recover(PageManager& pages, const CommitRecord& found, bool fell_back) {
  if (fell_back) {
    pages.swap_primary_slot();
    pages.storage().drop_read_cache();
  }
  const std::vector<PageNumber> live = pages_of(found);
  const TransactionId id = VORN_TRY(finish_open(pages, live));
  return CommitRecord{CommitSnapshot{id, found.snapshot.data_root, found.snapshot.system_root}, CommitKind::TwoPhase,
                      found.live};
}

// From a crash image whose reopening found `found`: recovers, commits one more page,
// closes and reopens at that commit; then crashes the open and the recovery at each of
// their operations, and the open of one image of each such crash inside its own header
// rewrite, and reopens every image: recovery must reach the same commit however often
// it is cut short. Counts the images it reopens in `images`.
void carry_on(const std::vector<uint8_t>& image, const SweepConfig& config, const Journal& journal,
              const Finding& found, const std::string& where, Failures& failures, uint64_t& images) {
  const StoreOptions& options = config.options;
  Journal local = journal;
  uint64_t recovered_at = 0;
  CommitSnapshot recovered_commit;
  try {
    SimulatedDisk disk(image, SWEEP_SECTOR_SIZE);
    Opened opened = open_image(disk.share(), options);
    if (opened.pages == nullptr) return failures.add(where + ": carrying on, open failed: " + opened.error);
    PageManager& pages = *opened.pages;
    Result<CommitRecord, EngineError> recovered = recover(pages, *found.commit, found.fell_back);
    if (recovered.is_err()) return failures.add(where + ": recovery failed: " + recovered.error().display());
    recovered_at = disk.operations();
    recovered_commit = recovered.value().snapshot;
    local.commits.push_back(recovered.value());
    WritablePage page = pages.allocate(options.page_size).unwrap();
    CommitRecord next = recovered.value();
    const uint64_t stamp = mix(recovered_at ^ found.commit->snapshot.transaction_id.raw) | 1;
    stamp_page(page.memory_mut(), stamp);
    next.live.push_back(LivePage{page.page_number(), stamp});
    page.release();
    const TransactionId id = recovered.value().snapshot.transaction_id.next();
    next.snapshot = CommitSnapshot{id, fake_root(id.raw + 5000), fake_root(id.raw + 6000)};
    next.kind = CommitKind::Synced;
    local.commits.push_back(next);
    if (Result<void, EngineError> done = pages.commit(next.snapshot.data_root, next.snapshot.system_root, id, false,
                                                      TrimMode::Partial);
        done.is_err())
      return failures.add(where + ": the commit after recovery failed: " + done.error().display());
    if (Result<void, EngineError> closed = pages.close(); closed.is_err())
      return failures.add(where + ": close after recovery failed: " + closed.error().display());
    ++images;
    std::vector<uint8_t> closed = disk.contents();
    const Finding last = reopen_and_inspect(closed, options, local, Allowed{next.snapshot});
    if (last.problem.has_value()) failures.add(where + ", closed after recovery: " + *last.problem);
  } catch (const InternalFailure& failure) {
    return failures.add(where + ": internal failure carrying on: " + failure.what());
  }

  const Allowed recovery_allowed{found.commit->snapshot, recovered_commit};
  const CrashImagePlan plan{1, 1, mix(recovered_at), 0};
  std::vector<uint8_t> crashed;
  std::vector<uint8_t> twice;
  for (uint64_t point = 1; point <= recovered_at; ++point) {
    SimulatedDisk disk(image, SWEEP_SECTOR_SIZE);
    disk.crash_at_operation(point);
    try {
      Opened opened = open_image(disk.share(), options);
      if (opened.pages != nullptr) (void)recover(*opened.pages, *found.commit, found.fell_back);
    } catch (const InternalFailure& failure) {
      failures.add(where + ": internal failure in recovery crashed at operation " + std::to_string(point) + ": " +
                   failure.what());
      continue;
    }
    const std::vector<CrashSelection> selections = disk.crash_selections(plan);
    // One of the images, seeded, is reopened again with that open crashed in its turn.
    const size_t crashed_again = mix(point ^ recovered_at) % selections.size();
    for (size_t index = 0; index < selections.size(); ++index) {
      const CrashSelection& selection = selections[index];
      const std::string there = where + ", recovery crashed at operation " + std::to_string(point) + ", " + selection.name;
      disk.build_image(selection, crashed);
      ++images;
      const Finding again = reopen_and_inspect(crashed, options, local, recovery_allowed);
      if (again.problem.has_value()) {
        failures.add(there + ": " + *again.problem);
        continue;
      }
      if (index != crashed_again) continue;
      // The open of that image crashed inside its own header rewrite.
      disk.build_image(selection, crashed);
      FakeBackend measure(crashed);
      if (open_image(measure.share(), options).pages == nullptr) continue;
      const FakeCounts rewrites = measure.counts();
      const uint64_t operations =
          rewrites.of(FakeOp::Write) + rewrites.of(FakeOp::Sync) + rewrites.of(FakeOp::SetSize);
      for (uint64_t rewrite = 1; rewrite <= operations; ++rewrite) {
        SimulatedDisk second(crashed, SWEEP_SECTOR_SIZE);
        second.crash_at_operation(rewrite);
        try {
          (void)open_image(second.share(), options);
        } catch (const InternalFailure& failure) {
          failures.add(there + ": internal failure in the reopening crashed at " + std::to_string(rewrite) + ": " +
                       failure.what());
          continue;
        }
        for (const CrashSelection& inner : second.crash_selections(plan)) {
          second.build_image(inner, twice);
          ++images;
          const Finding third = reopen_and_inspect(twice, options, local, recovery_allowed);
          if (third.problem.has_value())
            failures.add(there + ", its reopening crashed at operation " + std::to_string(rewrite) + ", " + inner.name +
                         ": " + *third.problem);
        }
      }
    }
  }
}

// --- The crash sweep, split into ranges of crash points.

struct SweepSlice {
  size_t config;
  uint64_t slice;
  uint64_t slices;

  friend void PrintTo(const SweepSlice& slice, std::ostream* out) {
    *out << CONFIGS[slice.config].name << ", part " << slice.slice + 1 << " of " << slice.slices;
  }
};

class CrashSweep : public testing::TestWithParam<SweepSlice> {};

TEST_P(CrashSweep, EveryCrashImageReopensAtAWholeDurableOrInFlightCommit) {
  const SweepSlice& slice = GetParam();
  const SweepConfig& config = CONFIGS[slice.config];
  const auto started = std::chrono::steady_clock::now();
  const std::vector<uint8_t> created = created_store(config.options);

  uint64_t operations = 0;
  RunCounts complete_counts;
  {
    SimulatedDisk disk(created, SWEEP_SECTOR_SIZE);
    Journal journal;
    complete_counts = run_workload(disk, config, journal);
    ASSERT_FALSE(journal.in_flight.has_value());
    ASSERT_EQ(journal.durable, journal.commits.back().snapshot) << "the workload ends with a synced commit";
    operations = disk.operations();
  }
  const uint64_t first = 1 + slice.slice * operations / slice.slices;
  const uint64_t last = (slice.slice + 1) * operations / slice.slices;
  const uint64_t offset = SWEEP_SEED % CRASH_POINT_STRIDE;

  Failures failures;
  uint64_t images_after = 0;
  uint64_t crash_points = 0, images = 0, fallbacks = 0, torn_headers = 0, sampled = 0;
  std::vector<uint8_t> image;
  for (uint64_t crash_point = first; crash_point <= last; ++crash_point) {
    if (crash_point % CRASH_POINT_STRIDE != offset) continue;
    ++crash_points;
    const std::string at = "crash at operation " + std::to_string(crash_point);
    SimulatedDisk disk(created, SWEEP_SECTOR_SIZE);
    disk.crash_at_operation(crash_point);
    Journal journal;
    try {
      run_workload(disk, config, journal);
    } catch (const InternalFailure& failure) {
      failures.add(at + ": internal failure while crashing: " + failure.what());
      continue;
    }
    if (!disk.crashed()) {
      failures.add(at + ": the workload ended without reaching it");
      continue;
    }
    Allowed allowed{journal.durable};
    if (journal.in_flight.has_value()) allowed.push_back(*journal.in_flight);
    const std::vector<PendingOp> pending = disk.pending();
    const CrashImagePlan plan{4, 4, crash_point, 0};
    for (const CrashSelection& selection : disk.crash_selections(plan)) {
      ++images;
      if (selection.torn.has_value() && pending[*selection.torn].offset == 0) ++torn_headers;
      const std::string where = at + ", " + selection.name;
      disk.build_image(selection, image);
      const Finding found = reopen_and_inspect(image, config.options, journal, allowed);
      if (found.problem.has_value()) {
        failures.add(where + ": " + *found.problem);
        continue;
      }
      if (found.fell_back) ++fallbacks;
      if (mix(SWEEP_SEED ^ (crash_point << 8) ^ images) % CONTINUE_ONE_IN == 0) {
        ++sampled;
        disk.build_image(selection, image);
        carry_on(image, config, journal, found, where, failures, images_after);
      }
    }
  }
  failures.report("crash images");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << config.name << ", crash points " << first << " to " << last << " of " << operations << ": "
            << crash_points << " crash points swept" << (CRASH_POINT_STRIDE > 1 ? " (a sample of one in " +
                                                                                      std::to_string(CRASH_POINT_STRIDE) + ")"
                                                                                : std::string())
            << ", " << images << " images, " << fallbacks << " fallbacks taken, " << torn_headers
            << " torn header images, " << sampled << " images carried on through recovery (" << images_after
            << " images after it); the workload grew the file " << complete_counts.growths << " times and cut it "
            << complete_counts.cuts << " times; " << seconds << " s\n";
}

std::vector<SweepSlice> sweep_slices() {
  std::vector<SweepSlice> slices;
  for (size_t config = 0; config < std::size(CONFIGS); ++config)
    for (uint64_t slice = 0; slice < 2; ++slice) slices.push_back(SweepSlice{config, slice, 2});
  return slices;
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CrashSweep, testing::ValuesIn(sweep_slices()),
                         [](const testing::TestParamInfo<SweepSlice>& info) {
                           return config_label(info.param.config) + "Part" + std::to_string(info.param.slice + 1) +
                                  "Of" + std::to_string(info.param.slices);
                         });

// --- The order of writes, checked at every sync of the workload.

struct SyncCounts {
  uint64_t syncs = 0;
  uint64_t two_phase_flips = 0;
  uint64_t cuts = 0;
};

// What the durable bytes must already hold at a sync: every page of a two-phase commit
// before a header naming it primary can land, and a file no shorter than the durable
// header's layout however the pending operations land.
void check_sync(std::span<const uint8_t> durable, std::span<const PendingOp> pending, const Journal& journal,
                const StoreOptions& options, Failures& failures, SyncCounts& counts) {
  ++counts.syncs;
  const std::string at = "sync " + std::to_string(counts.syncs);
  if (durable.size() < DB_HEADER_SIZE) return failures.add(at + ": the durable file holds no header");
  auto parsed = FileHeader::from_bytes(durable.first(DB_HEADER_SIZE));
  if (parsed.is_err()) return failures.add(at + ": the durable header does not parse: " + parsed.error().display());
  const FileHeader& header = parsed.value().first;
  const uint64_t layout_length = header.layout().len();
  if (durable.size() < layout_length)
    failures.add(at + ": the durable file of " + std::to_string(durable.size()) + " bytes is shorter than the layout of " +
                 std::to_string(layout_length) + " bytes its durable header names");
  const uint64_t region_size =
      uint64_t{header.page_size()} * (uint64_t{header.region_header_pages()} + header.region_max_data_pages());
  const uint64_t region_header_size = uint64_t{header.page_size()} * header.region_header_pages();
  for (const PendingOp& op : pending) {
    if (op.kind == PendingOp::Kind::Resize) {
      if (op.offset < durable.size()) ++counts.cuts;
      if (op.offset < layout_length)
        failures.add(at + ": a cut to " + std::to_string(op.offset) +
                     " bytes may land before the header naming the shorter layout; the durable header's layout needs " +
                     std::to_string(layout_length));
      continue;
    }
    if (op.offset != 0 || op.bytes.size() < DB_HEADER_SIZE) continue;
    auto written = FileHeader::from_bytes(std::span<const uint8_t>(op.bytes).first(DB_HEADER_SIZE));
    if (written.is_err()) {
      failures.add(at + ": a pending header does not parse: " + written.error().display());
      continue;
    }
    const FileHeader& next = written.value().first;
    const CommitRecord* named = journal.find(snapshot_of(next.primary()));
    if (named == nullptr || !journal.in_flight.has_value() || named->snapshot != *journal.in_flight) continue;
    if (next.two_phase_commit != (named->kind == CommitKind::TwoPhase))
      failures.add(at + ": a pending header names " + describe(named->snapshot) + " primary with the two-phase flag " +
                   (next.two_phase_commit ? "set" : "clear"));
    if (named->kind != CommitKind::TwoPhase) continue;
    ++counts.two_phase_flips;
    for (const LivePage& live : named->live) {
      const std::optional<ByteRange> range =
          page_byte_range(live.page, options.page_size, region_size, region_header_size);
      const bool held = range.has_value() && range->offset + range->length <= durable.size() &&
                        holds_stamp(durable.subspan(range->offset, range->length), live.stamp);
      if (!held) {
        failures.add(at + ": a pending header names two-phase " + describe(named->snapshot) + " primary while its page " +
                     live.page.debug_string() + " is not durable");
        break;
      }
    }
  }
}

class CrashSweepWriteOrder : public testing::TestWithParam<size_t> {};

TEST_P(CrashSweepWriteOrder, PagesPrecedeTheFlipAndCutsFollowTheHeader) {
  const SweepConfig& config = CONFIGS[GetParam()];
  SimulatedDisk disk(created_store(config.options), SWEEP_SECTOR_SIZE);
  Journal journal;
  Failures failures;
  SyncCounts counts;
  disk.set_sync_observer([&](std::span<const uint8_t> durable, std::span<const PendingOp> pending) {
    check_sync(durable, pending, journal, config.options, failures, counts);
  });
  try {
    run_workload(disk, config, journal);
  } catch (const InternalFailure& failure) {
    failures.add(std::string("internal failure: ") + failure.what());
  }
  disk.set_sync_observer({});
  EXPECT_FALSE(journal.in_flight.has_value());
  EXPECT_GT(counts.two_phase_flips, 0u);
  EXPECT_GT(counts.cuts, 0u);
  failures.report("syncs");
  std::cout << config.name << ": " << counts.syncs << " syncs checked, " << counts.two_phase_flips
            << " two-phase flips, " << counts.cuts << " cuts\n";
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CrashSweepWriteOrder, testing::Values(size_t{0}, size_t{1}),
                         [](const testing::TestParamInfo<size_t>& info) { return config_label(info.param); });

// --- Damaged commit slots.

constexpr size_t SLOT_OFFSETS[2] = {64, 192};
constexpr size_t FLAGS_OFFSET = 9;

struct SlotField {
  const char* name;
  size_t first;
  size_t end;
};

// Every field of a slot but the version byte.
const SlotField CHECKED_FIELDS[] = {
    {"root flags", 1, 3},   {"padding after the flags", 3, 8}, {"data root", 8, 40},   {"system root", 40, 72},
    {"padding", 72, 104}, {"transaction id", 104, 112},     {"checksum", 112, 128},
};

std::string version_error(uint8_t version) {
  if (version == 1 || version == 2) return OpenError::needs_upgrade(version).display();
  return OpenError(EngineError::corrupt("Expected file format version <= 3, found " + std::to_string(version))).display();
}

enum class Outcome : uint8_t { KeepPrimary, FallBack, BothCorrupt, TwoPhaseCorrupt, VersionError };

struct Damage {
  std::string name;
  std::function<void(std::vector<uint8_t>&, size_t primary, size_t secondary)> apply;
  Outcome outcome;
  uint8_t version = 0;
};

// A quiet image: what the disk holds right after a synced commit returned, or after the
// close, with the commits its two slots hold.
struct QuietImage {
  std::string name;
  std::vector<uint8_t> bytes;
  CommitSnapshot primary;
  CommitSnapshot secondary;
};

std::optional<std::string> check_damaged(const std::vector<uint8_t>& image, const StoreOptions& options,
                                         const Journal& journal, const QuietImage& quiet, Outcome outcome,
                                         uint8_t version) {
  try {
    Opened opened = open_image(std::make_unique<FakeBackend>(image), options);
    auto expect_error = [&](const std::string& text) -> std::optional<std::string> {
      if (opened.pages != nullptr) return "opened, where it should fail with \"" + text + "\"";
      if (opened.error.find(text) == std::string::npos)
        return "failed with \"" + opened.error + "\", not with \"" + text + "\"";
      return std::nullopt;
    };
    switch (outcome) {
      case Outcome::BothCorrupt: return expect_error("Both commit slots are corrupted");
      case Outcome::TwoPhaseCorrupt: return expect_error("Primary is corrupted despite 2-phase commit");
      case Outcome::VersionError: return expect_error(version_error(version));
      case Outcome::KeepPrimary:
      case Outcome::FallBack: break;
    }
    if (opened.pages == nullptr) return "open failed: " + opened.error;
    const CommitSnapshot expected = outcome == Outcome::KeepPrimary ? quiet.primary : quiet.secondary;
    const CommitSnapshot found = snapshot_of(opened.pages->lock_state()->header.primary());
    if (found != expected) return "reopened at " + describe(found) + ", not at " + describe(expected);
    const CommitRecord* record = journal.find(expected);
    if (record == nullptr) return "no record of " + describe(expected);
    return missing_page(*opened.pages, *record);
  } catch (const InternalFailure& failure) {
    return std::string("internal failure: ") + failure.what();
  }
}

// What a changed flags byte did, which no checksum covers; InternalFailure is refused.
std::string flags_outcome(const std::vector<uint8_t>& image, const StoreOptions& options, const Journal& journal,
                          const QuietImage& quiet, Failures& failures, const std::string& where) {
  try {
    Opened opened = open_image(std::make_unique<FakeBackend>(image), options);
    if (opened.pages == nullptr) return "refused: " + opened.error;
    const CommitSnapshot found = snapshot_of(opened.pages->lock_state()->header.primary());
    const std::string at = found == quiet.primary     ? "the primary"
                           : found == quiet.secondary ? "the secondary"
                                                      : "another commit";
    const CommitRecord* record = journal.find(found);
    const bool whole = record != nullptr && !missing_page(*opened.pages, *record).has_value();
    return "opened at " + at + (whole ? ", whole" : ", incomplete");
  } catch (const InternalFailure& failure) {
    failures.add(where + ": internal failure: " + failure.what());
    return "internal failure";
  }
}

std::vector<Damage> damages_for(bool two_phase) {
  std::vector<Damage> damages;
  const Outcome primary_outcome = two_phase ? Outcome::TwoPhaseCorrupt : Outcome::FallBack;
  auto flip = [](size_t offset, uint8_t mask, bool in_primary) {
    return [=](std::vector<uint8_t>& image, size_t primary, size_t secondary) {
      image[(in_primary ? primary : secondary) + offset] ^= mask;
    };
  };
  for (const SlotField& field : CHECKED_FIELDS) {
    const std::string name = field.name;
    damages.push_back(Damage{"primary " + name + " low bit", flip(field.first, 0x01, true), primary_outcome});
    damages.push_back(Damage{"primary " + name + " high bit", flip(field.end - 1, 0x80, true), primary_outcome});
    damages.push_back(Damage{"secondary " + name + " low bit", flip(field.first, 0x01, false), Outcome::KeepPrimary});
    damages.push_back(Damage{"secondary " + name + " high bit", flip(field.end - 1, 0x80, false), Outcome::KeepPrimary});
  }
  damages.push_back(Damage{"both slots' transaction ids",
                           [](std::vector<uint8_t>& image, size_t primary, size_t secondary) {
                             image[primary + 104] ^= 0x01;
                             image[secondary + 111] ^= 0x80;
                           },
                           two_phase ? Outcome::TwoPhaseCorrupt : Outcome::BothCorrupt});
  for (const bool in_primary : {true, false}) {
    const std::string role = in_primary ? "primary" : "secondary";
    damages.push_back(Damage{role + " version 2", flip(0, 0x01, in_primary), Outcome::VersionError, 2});
    damages.push_back(Damage{role + " version 131", flip(0, 0x80, in_primary), Outcome::VersionError, 131});
    damages.push_back(Damage{role + " zeroed",
                             [in_primary](std::vector<uint8_t>& image, size_t primary, size_t secondary) {
                               std::fill_n(image.begin() + static_cast<ptrdiff_t>(in_primary ? primary : secondary),
                                           CommitSlot::SERIALIZED_SIZE, 0);
                             },
                             Outcome::VersionError, 0});
  }
  return damages;
}

class CrashSweepDamagedHeaders : public testing::TestWithParam<size_t> {};

TEST_P(CrashSweepDamagedHeaders, QuietImagesWithDamagedSlotsOpenAsTheSlotsAllow) {
  const SweepConfig& config = CONFIGS[GetParam()];
  const auto started = std::chrono::steady_clock::now();
  SimulatedDisk disk(created_store(config.options), SWEEP_SECTOR_SIZE);
  Journal journal;
  std::vector<QuietImage> quiet;
  uint64_t synced = 0;
  run_workload(disk, config, journal, [&] {
    if (synced++ % QUIET_IMAGE_STRIDE != SWEEP_SEED % QUIET_IMAGE_STRIDE) return;
    quiet.push_back(QuietImage{"after synced " + describe(journal.durable), disk.contents(), journal.durable,
                               journal.superseded});
  });
  ASSERT_FALSE(journal.in_flight.has_value());
  quiet.push_back(QuietImage{"closed", disk.contents(), journal.durable, journal.superseded});

  Failures failures;
  uint64_t damaged = 0;
  std::map<std::string, uint64_t> flag_outcomes;
  for (const QuietImage& point : quiet) {
    const uint8_t flags = point.bytes[FLAGS_OFFSET];
    const bool two_phase = (flags & 4) != 0;
    const size_t primary = SLOT_OFFSETS[flags & 1];
    const size_t secondary = SLOT_OFFSETS[(flags & 1) ^ 1];
    const std::string phase = two_phase ? " (two-phase)" : "";
    std::vector<uint8_t> image;
    for (const Damage& damage : damages_for(two_phase)) {
      image = point.bytes;
      damage.apply(image, primary, secondary);
      ++damaged;
      if (const auto problem = check_damaged(image, config.options, journal, point, damage.outcome, damage.version))
        failures.add(point.name + phase + ", " + damage.name + ": " + *problem);
    }
    for (int bit = 0; bit < 8; ++bit) {
      image = point.bytes;
      image[FLAGS_OFFSET] ^= static_cast<uint8_t>(1 << bit);
      ++damaged;
      const std::string where = point.name + phase + ", flags bit " + std::to_string(bit);
      ++flag_outcomes["flags bit " + std::to_string(bit) + (two_phase ? " after two-phase, " : ", ") +
                      flags_outcome(image, config.options, journal, point, failures, where)];
    }
  }
  failures.report("damaged-header images");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << config.name << ": " << quiet.size() << " quiet images"
            << (QUIET_IMAGE_STRIDE > 1 ? " (the closed store and one in " + std::to_string(QUIET_IMAGE_STRIDE) +
                                             " of the synced commits)"
                                       : std::string())
            << ", " << damaged << " damaged-header images, " << seconds << " s\n";
  for (const auto& [what, count] : flag_outcomes) std::cout << "  " << what << ": " << count << "\n";
}

INSTANTIATE_TEST_SUITE_P(PageSizes, CrashSweepDamagedHeaders, testing::Values(size_t{0}, size_t{1}),
                         [](const testing::TestParamInfo<size_t>& info) { return config_label(info.param); });

// --- Which bytes of a slot its checksum covers, by what parsing and open do.

struct SlotByteCase {
  SlotField field;
  bool version;

  friend void PrintTo(const SlotByteCase& test, std::ostream* out) {
    *out << test.field.name << ", bytes " << test.field.first << " to " << test.field.end - 1;
  }
};

class CrashSweepSlotBytes : public testing::TestWithParam<SlotByteCase> {
 protected:
  // A store closed cleanly after a synced commit without two-phase commit, so that a
  // damaged primary falls back to the secondary.
  static void SetUpTestSuite() {
    FakeBackend disk;
    std::shared_ptr<PageManager> pages = open_store(disk.share());
    ASSERT_NE(pages, nullptr);
    ASSERT_TRUE(finish_open(*pages).is_ok());
    ASSERT_TRUE(pages->commit(fake_root(2), fake_root(1002), TransactionId(2), false, TrimMode::Off).is_ok());
    ASSERT_TRUE(pages->close().is_ok());
    store_ = new std::vector<uint8_t>(disk.contents());
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  static std::vector<uint8_t>* store_;
};

std::vector<uint8_t>* CrashSweepSlotBytes::store_ = nullptr;

TEST_P(CrashSweepSlotBytes, EveryByteButTheVersionIsCheckedByTheChecksum) {
  const SlotByteCase& test = GetParam();
  ASSERT_NE(store_, nullptr);
  const uint8_t flags = (*store_)[FLAGS_OFFSET];
  ASSERT_EQ(flags & 4, 0) << "the last commit used no two-phase commit";
  Failures failures;
  for (const bool in_primary : {true, false}) {
    const size_t slot = SLOT_OFFSETS[in_primary ? (flags & 1) : ((flags & 1) ^ 1)];
    for (size_t byte = test.field.first; byte < test.field.end; ++byte) {
      for (const uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        std::vector<uint8_t> image = *store_;
        image[slot + byte] ^= mask;
        const std::string where =
            std::string(in_primary ? "primary" : "secondary") + " byte " + std::to_string(byte) + " ^ " + std::to_string(mask);
        auto parsed = FileHeader::from_bytes(std::span<const uint8_t>(image).first(DB_HEADER_SIZE));
        Opened opened = open_image(std::make_unique<FakeBackend>(image), StoreOptions{});
        if (test.version) {
          const std::string text = version_error(image[slot + byte]);
          if (parsed.is_ok() || parsed.error().display() != text)
            failures.add(where + ": parsing did not fail with \"" + text + "\"");
          if (opened.pages != nullptr || opened.error != text) failures.add(where + ": open did not fail with \"" + text + "\"");
          continue;
        }
        if (parsed.is_err()) {
          failures.add(where + ": parsing failed: " + parsed.error().display());
          continue;
        }
        const RepairInfo& info = parsed.value().second;
        if ((in_primary ? info.primary_corrupted : info.secondary_corrupted) != true ||
            (in_primary ? info.secondary_corrupted : info.primary_corrupted) != false)
          failures.add(where + ": not reported damaged");
        if (opened.pages == nullptr) {
          failures.add(where + ": open failed: " + opened.error);
          continue;
        }
        const uint64_t reopened_at = opened.pages->lock_state()->header.primary().transaction_id.raw;
        const uint64_t expected = in_primary ? 1 : 2;
        if (reopened_at != expected)
          failures.add(where + ": reopened at commit " + std::to_string(reopened_at) + ", not at " + std::to_string(expected));
      }
    }
  }
  failures.report("slot bytes");
}

std::vector<SlotByteCase> slot_byte_cases() {
  std::vector<SlotByteCase> cases{SlotByteCase{SlotField{"version", 0, 1}, true}};
  for (const SlotField& field : CHECKED_FIELDS) cases.push_back(SlotByteCase{field, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fields, CrashSweepSlotBytes, testing::ValuesIn(slot_byte_cases()),
                         [](const testing::TestParamInfo<SlotByteCase>& info) {
                           std::string name;
                           for (const char c : std::string_view(info.param.field.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace
}  // namespace vorn
