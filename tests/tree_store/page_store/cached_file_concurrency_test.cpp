#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tree_store/page_store/cached_file.h"
#include "tests/support/fake_backend.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using test_support::FakeBackend;

constexpr uint64_t PAGE = 512;
constexpr uint64_t BASE_PAGES = 64;    // committed before the threads start; never written
constexpr uint64_t WRITER_PAGES = 320;  // written by the writer, in batches, after the base pages
constexpr uint64_t BATCH = 16;         // more than half the budget, so batches write out early
constexpr uint64_t BUDGET_PAGES = 24;
constexpr int READERS = 4;
constexpr int READS_PER_READER = 3000;

// Every word of page `page` at `version` says which page and version it is.
std::vector<uint8_t> stamp(uint64_t page, uint64_t version) {
  std::vector<uint8_t> bytes(PAGE);
  for (uint64_t word = 0; word < PAGE / 8; ++word) {
    const uint64_t value = page << 32 | version << 16 | word;
    std::memcpy(bytes.data() + word * 8, &value, 8);
  }
  return bytes;
}

bool holds(std::span<const uint8_t> bytes, uint64_t page, uint64_t version) {
  const std::vector<uint8_t> expected = stamp(page, version);
  return bytes.size() == expected.size() && std::memcmp(bytes.data(), expected.data(), PAGE) == 0;
}

// The base pages stamped at version 0, then room for every page the writer adds.
std::vector<uint8_t> base_image() {
  std::vector<uint8_t> bytes((BASE_PAGES + WRITER_PAGES) * PAGE);
  for (uint64_t page = 0; page < BASE_PAGES; ++page) {
    const std::vector<uint8_t> stamped = stamp(page, 0);
    std::copy(stamped.begin(), stamped.end(), bytes.begin() + static_cast<std::ptrdiff_t>(page * PAGE));
  }
  return bytes;
}

// One read of a random committed page below `end`, by visit or by read and with either
// hint: true when it found the page's bytes, of version 0 below the base pages and of
// `written` above. Committed pages are never buffered, so either hint must find them.
bool reads_back(CachedFile& file, std::mt19937_64& random, uint64_t end, uint64_t written) {
  const uint64_t page = random() % end;
  const CacheHint hint = random() % 4 == 0 ? CacheHint::MayBeDirty : CacheHint::KnownClean;
  const uint64_t version = page < BASE_PAGES ? 0 : written;
  if (random() % 2 == 0) {
    // A visit reads the bytes where the cache holds them, with no reference of its own.
    auto visited = file.visit(page * PAGE, PAGE, hint, nullptr, [&](const SharedPageBuffer& buffer, uint64_t) {
      return holds(buffer.bytes(), page, version);
    });
    return visited.is_ok() && visited.value();
  }
  auto read = file.read(page * PAGE, PAGE, hint);
  return read.is_ok() && holds(read.value().bytes(), page, version);
}

// Starts READERS threads, each making READS_PER_READER reads_back() of the pages below
// `committed_end` as it finds it, with `written` the version above the base pages; a
// wrong read sets `failed`. Returns once every reader has begun, only so that the writer
// overlaps them: correctness does not depend on it.
std::vector<std::thread> start_readers(CachedFile& file, uint64_t seed, const std::atomic<uint64_t>& committed_end,
                                       uint64_t written, std::atomic<bool>& failed) {
  // Outlives every use: the readers touch it first thing, and this waits for all of them.
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < READERS; ++reader) {
    readers.emplace_back([&file, &committed_end, &failed, &started, seed, written, reader] {
      std::mt19937_64 random(seed + reader);
      started.fetch_add(1);
      for (int i = 0; i < READS_PER_READER; ++i) {
        if (!reads_back(file, random, committed_end.load(std::memory_order_acquire), written)) failed = true;
      }
    });
  }
  while (started.load() < READERS) std::this_thread::yield();
  return readers;
}

struct SharedCache {
  SharedCache()
      : backend(base_image()), file(std::make_unique<CachedFile>(backend.share(), PAGE, BUDGET_PAGES * PAGE)) {}
  FakeBackend backend;
  std::unique_ptr<CachedFile> file;
};

// The writer's transaction for one batch: every page is taken new and filled (a few held
// at once), then taken again, checked and changed, and the batch is written out. Early
// write-outs drop some pages from memory between the two passes, so the second pass
// reads them back from the backend: a lost write shows up as a wrong version.
void write_batch(CachedFile& file, uint64_t first, std::atomic<bool>& failed) {
  std::vector<WritablePage> held;
  for (uint64_t page = first; page < first + BATCH; ++page) {
    WritablePage writable = file.writable_page(page * PAGE, PAGE, true).unwrap();
    const std::vector<uint8_t> bytes = stamp(page, 1);
    std::memcpy(writable.memory_mut().data(), bytes.data(), PAGE);
    held.push_back(std::move(writable));
    if (held.size() == 4) {
      for (auto& h : held) h.release();
      held.clear();
    }
  }
  for (auto& h : held) h.release();
  for (uint64_t page = first; page < first + BATCH; ++page) {
    SharedPageBuffer seen = file.read(page * PAGE, PAGE, CacheHint::MayBeDirty).unwrap();
    if (!holds(seen.bytes(), page, 1)) failed = true;
    seen.reset();
    WritablePage writable = file.writable_page(page * PAGE, PAGE, false).unwrap();
    if (!holds(writable.memory(), page, 1)) failed = true;
    const std::vector<uint8_t> bytes = stamp(page, 2);
    std::memcpy(writable.memory_mut().data(), bytes.data(), PAGE);
    writable.release();
  }
  file.write_out_buffer().unwrap();
}

// Runs `read(reader)` on READERS threads while another thread, as the writer may, keeps
// emptying the read cache until they are done.
template <class Read>
void read_while_dropping(CachedFile& file, Read&& read) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int reader = 0; reader < READERS; ++reader) readers.emplace_back([&read, reader] { read(reader); });
  std::thread dropper([&] {
    while (!done.load(std::memory_order_acquire)) file.drop_read_cache();
  });
  for (auto& reader : readers) reader.join();
  done = true;
  dropper.join();
}

TEST(CachedFileConcurrency, ReadersHitAndMissWhileTheWriterTakesAndReturnsPages) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  SharedCache setup;
  CachedFile& file = *setup.file;
  // Pages below this are committed: readers may read them; the writer never takes them again.
  std::atomic<uint64_t> committed_end{BASE_PAGES};
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers = start_readers(file, seed, committed_end, 2, failed);
  for (uint64_t first = BASE_PAGES; first < BASE_PAGES + WRITER_PAGES; first += BATCH) {
    write_batch(file, first, failed);
    committed_end.store(first + BATCH, std::memory_order_release);
  }
  for (auto& reader : readers) reader.join();

  EXPECT_FALSE(failed.load());
  file.flush().unwrap();
  EXPECT_EQ(file.write_bytes(), 0u);
  const std::vector<uint8_t> stored = setup.backend.contents();
  ASSERT_EQ(stored.size(), (BASE_PAGES + WRITER_PAGES) * PAGE);
  for (uint64_t page = 0; page < BASE_PAGES + WRITER_PAGES; ++page) {
    const uint64_t version = page < BASE_PAGES ? 0 : 2;
    const auto first = stored.begin() + static_cast<std::ptrdiff_t>(page * PAGE);
    EXPECT_EQ(std::vector<uint8_t>(first, first + PAGE), stamp(page, version)) << "page " << page;
    EXPECT_TRUE(holds(file.read(page * PAGE, PAGE, CacheHint::KnownClean).unwrap().bytes(), page, version));
  }
  file.drop_read_cache();
  EXPECT_EQ(file.read_bytes(), 0u);
}

// A deferred commit's pages are held unwritten: readers that miss while another thread
// empties the read cache must find them held, and once the writer writes them out (the
// held pages passing a quarter of the budget, or a write-out of its own), on the
// backend; at no point may a reader see a page's old bytes.
TEST(CachedFileConcurrency, ReadersFindHeldPagesWhileTheWriterHoldsAndWritesThemOut) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  constexpr uint64_t HELD_BATCH = 4;
  SharedCache setup;
  CachedFile& file = *setup.file;
  std::atomic<uint64_t> committed_end{BASE_PAGES};
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers = start_readers(file, seed, committed_end, 1, failed);
  std::thread dropper([&] {
    while (!done.load(std::memory_order_acquire)) file.drop_read_cache();
  });
  uint64_t batches = 0;
  for (uint64_t first = BASE_PAGES; first < BASE_PAGES + WRITER_PAGES; first += HELD_BATCH) {
    for (uint64_t page = first; page < first + HELD_BATCH; ++page) {
      WritablePage writable = file.writable_page(page * PAGE, PAGE, true).unwrap();
      const std::vector<uint8_t> bytes = stamp(page, 1);
      std::memcpy(writable.memory_mut().data(), bytes.data(), PAGE);
      writable.release();
    }
    file.hold_buffer().unwrap();
    committed_end.store(first + HELD_BATCH, std::memory_order_release);
    if (++batches % 5 == 0) file.write_out_buffer().unwrap();
  }
  for (auto& reader : readers) reader.join();
  done = true;
  dropper.join();

  EXPECT_FALSE(failed.load());
  file.flush().unwrap();
  EXPECT_EQ(file.held_bytes(), 0u);
  const std::vector<uint8_t> stored = setup.backend.contents();
  for (uint64_t page = 0; page < BASE_PAGES + WRITER_PAGES; ++page) {
    const auto first = stored.begin() + static_cast<std::ptrdiff_t>(page * PAGE);
    EXPECT_EQ(std::vector<uint8_t>(first, first + PAGE), stamp(page, page < BASE_PAGES ? 0 : 1)) << "page " << page;
  }
}

// Readers that miss on the same pages at once both insert; the second insert replaces
// the first. Whatever the interleaving, the byte count must come back to zero once the
// cache is emptied, even with the writer emptying it meanwhile.
TEST(CachedFileConcurrency, RacingMissesOnOnePageKeepTheByteCountExact) {
  SharedCache setup;
  CachedFile& file = *setup.file;
  std::atomic<bool> failed{false};
  read_while_dropping(file, [&](int) {
    for (int round = 0; round < 200; ++round)
      for (uint64_t page = 0; page < 8; ++page) {
        auto read = file.read(page * PAGE, PAGE, CacheHint::KnownClean);
        if (read.is_err() || !holds(read.value().bytes(), page, 0)) failed = true;
      }
  });
  EXPECT_FALSE(failed.load());
  EXPECT_LE(file.read_bytes(), 8 * PAGE);
  file.drop_read_cache();
  EXPECT_EQ(file.read_bytes(), 0u);
}

// Visits read a page's bytes under the stripe's shared lock and keep no reference: an
// eviction racing them must wait for the visit, never free the bytes under it.
TEST(CachedFileConcurrency, VisitsSeeWholePagesWhileTheCacheIsEmptied) {
  SharedCache setup;
  CachedFile& file = *setup.file;
  std::atomic<bool> failed{false};
  read_while_dropping(file, [&](int reader) {
    for (int round = 0; round < 200; ++round)
      for (uint64_t page = 0; page < 8; ++page) {
        const uint64_t at = (page + static_cast<uint64_t>(reader)) % 8;
        auto visited = file.visit(at * PAGE, PAGE, CacheHint::KnownClean, nullptr,
                                  [&](const SharedPageBuffer& buffer, uint64_t offset) {
                                    return offset == at * PAGE && holds(buffer.bytes(), at, 0);
                                  });
        if (visited.is_err() || !visited.value()) failed = true;
      }
  });
  EXPECT_FALSE(failed.load());
  file.drop_read_cache();
  EXPECT_EQ(file.read_bytes(), 0u);
}

// Readers that check and readers that do not race on the same pages, while the writer
// empties the cache: a page one reader brought in unchecked, or inserted over another's
// checked copy, must still be checked before a checking reader gets it. The check here
// refuses every fifth base page, whatever its bytes.
TEST(CachedFileConcurrency, CheckingReadersNeverGetAPageThatFailsWhoeverBroughtItIn) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  SharedCache setup;
  CachedFile& file = *setup.file;
  const auto refused = [](uint64_t page) { return page % 5 == 0; };
  const PageCheck::Verify verify = [](const PageCheck&, std::span<const uint8_t> bytes) -> Result<void, EngineError> {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data(), 8);
    if ((word >> 32) % 5 == 0) return Err{EngineError::corrupt("checksum mismatch")};
    return ok();
  };
  std::atomic<bool> failed{false};
  read_while_dropping(file, [&](int reader) {
    std::mt19937_64 random(seed + reader);
    const PageCheck check{verify, nullptr, PageNumber{}, Checksum{}};
    for (int i = 0; i < READS_PER_READER; ++i) {
      const uint64_t page = random() % 16;
      // Odd readers check every read, even ones every other.
      const bool checking = reader % 2 == 1 || random() % 2 == 0;
      auto read = file.read(page * PAGE, PAGE, CacheHint::KnownClean, checking ? &check : nullptr);
      if (checking && refused(page)) {
        if (read.is_ok() || read.error().kind() != EngineError::Kind::Corrupt) failed = true;
      } else if (read.is_err() || !holds(read.value().bytes(), page, 0)) {
        failed = true;
      }
    }
  });
  EXPECT_FALSE(failed.load());
  file.drop_read_cache();
  EXPECT_EQ(file.read_bytes(), 0u);
}

}  // namespace
}  // namespace vorn
