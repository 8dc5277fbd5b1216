#include "engine/tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/internal_failure.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_backend.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr uint64_t PAGE = 4096;
constexpr uint64_t FILE_PAGES = 64;
const std::string EARLIER = "Previous I/O error occurred. Please close and re-open the database.";
const std::string CLOSED = "Database has been closed";
const IoError DEVICE_ERROR = IoError::from_os(EIO);

uint64_t at(uint64_t page) { return page * PAGE; }

// Page i of a new backend is filled with the byte i + 1.
std::vector<uint8_t> original_image(uint64_t pages) {
  std::vector<uint8_t> bytes(pages * PAGE);
  for (uint64_t page = 0; page < pages; ++page)
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at(page)), PAGE, static_cast<uint8_t>(page + 1));
  return bytes;
}

struct Cache {
  explicit Cache(uint64_t budget_pages, uint64_t file_pages = FILE_PAGES)
      : backend(original_image(file_pages)),
        file(std::make_unique<CachedFile>(backend.share(), PAGE, budget_pages * PAGE)) {}
  FakeBackend backend;
  std::unique_ptr<CachedFile> file;
};

// The offsets of the writes that reached the backend, oldest first.
std::vector<uint64_t> written_offsets(const FakeBackend& backend) {
  std::vector<uint64_t> offsets;
  for (const FakeCall& call : backend.calls())
    if (call.op == FakeOp::Write && !call.failed) offsets.push_back(call.offset);
  return offsets;
}

// The stored bytes in [offset, offset + length), or nothing if that runs past the end.
std::vector<uint8_t> stored(const FakeBackend& backend, uint64_t offset, uint64_t length) {
  const std::vector<uint8_t> bytes = backend.contents();
  if (offset > bytes.size() || length > bytes.size() - offset) return {};
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

template <class T>
std::string error_text(Result<T, EngineError> result) {
  return result.is_err() ? result.error().display() : "ok";
}

std::string io_failure_text() { return "I/O error: " + DEVICE_ERROR.display(); }

// Takes a new page for writing, fills it with `fill` and gives it back.
void write_page(CachedFile& file, uint64_t page, uint8_t fill) {
  WritablePage writable = file.writable_page(at(page), PAGE, true).unwrap();
  std::fill(writable.memory_mut().begin(), writable.memory_mut().end(), fill);
  writable.release();
}

uint8_t first_byte(CachedFile& file, uint64_t page, CacheHint hint) {
  return file.read(at(page), PAGE, hint).unwrap().bytes()[0];
}

TEST(EarlyWriteOut, NinthNewPageWritesExactlyTheFirstTaken) {
  Cache cache(16);
  for (uint64_t page = 0; page < 8; ++page) write_page(*cache.file, page, 0xA0);
  EXPECT_EQ(cache.backend.counts().writes, 0u);
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);

  write_page(*cache.file, 8, 0xA0);
  EXPECT_EQ(written_offsets(cache.backend), std::vector<uint64_t>{at(0)});
  EXPECT_EQ(stored(cache.backend, at(0), PAGE), std::vector<uint8_t>(PAGE, 0xA0));
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);
  // Written out and dropped: the next read of it goes to the backend.
  const uint64_t reads = cache.backend.counts().reads;
  EXPECT_EQ(first_byte(*cache.file, 0, CacheHint::MayBeDirty), 0xA0);
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
}

TEST(EarlyWriteOut, NothingIsWrittenWhileEveryPageIsHeld) {
  Cache cache(16);
  std::vector<WritablePage> held;
  for (uint64_t page = 0; page < 10; ++page) held.push_back(cache.file->writable_page(at(page), PAGE, true).unwrap());
  EXPECT_EQ(cache.backend.counts().writes, 0u);
  EXPECT_EQ(cache.file->write_bytes(), 10 * PAGE);
  for (auto& page : held) page.release();
}

TEST(EarlyWriteOut, PagesHeldForWritingAreSkipped) {
  Cache cache(16);
  WritablePage held = cache.file->writable_page(at(0), PAGE, true).unwrap();
  for (uint64_t page = 1; page < 9; ++page) write_page(*cache.file, page, 0xA1);
  EXPECT_EQ(written_offsets(cache.backend), std::vector<uint64_t>{at(1)});
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);
  held.release();
}

// A cache whose backend failed once, or that was closed after that.
enum class Broken { Failed, Closed };

struct BrokenCache : Cache {
  explicit BrokenCache(Broken how) : Cache(16) {
    static_cast<void>(file->read(at(1), PAGE, CacheHint::KnownClean).unwrap());
    write_page(*file, 2, 0xB2);
    backend.fail_nth(FakeOp::Sync, 1, DEVICE_ERROR);
    EXPECT_EQ(error_text(file->flush()), io_failure_text());
    write_page(*file, 3, 0xB3);
    if (how == Broken::Closed) file->close().unwrap();
  }
};

// Calls that need a working backend: every kind but close.
uint64_t backend_calls(const FakeBackend& backend) {
  const FakeCounts counts = backend.counts();
  return counts.reads + counts.writes + counts.sizes + counts.set_sizes + counts.reserves + counts.syncs;
}

class BrokenCacheGate : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenCacheGate, OperationsThatNeedTheBackendFailWithoutCallingIt) {
  const std::string expected = GetParam() == Broken::Closed ? CLOSED : EARLIER;
  struct Case {
    const char* name;
    std::function<std::string(CachedFile&)> run;
  };
  const Case cases[] = {
      {"read miss", [](CachedFile& f) { return error_text(f.read(at(10), PAGE, CacheHint::KnownClean)); }},
      {"dirty read miss", [](CachedFile& f) { return error_text(f.read(at(10), PAGE, CacheHint::MayBeDirty)); }},
      {"flush", [](CachedFile& f) { return error_text(f.flush()); }},
      {"write out", [](CachedFile& f) { return error_text(f.write_out_buffer()); }},
      {"resize", [](CachedFile& f) { return error_text(f.resize(at(80))); }},
      {"hold", [](CachedFile& f) { return error_text(f.hold_buffer()); }},
      {"raw file length", [](CachedFile& f) { return error_text(f.raw_file_len()); }},
      {"bypassing read", [](CachedFile& f) { return error_text(f.read_bypassing_cache(0, 320)); }},
      {"uncached read miss", [](CachedFile& f) {
         SharedPageBuffer scratch;
         return error_text(f.read_uncached(at(10), PAGE, CacheHint::MayBeDirty, scratch));
       }},
      {"new page from backend", [](CachedFile& f) { return error_text(f.writable_page(at(11), PAGE, false)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokenCache cache(GetParam());
    const uint64_t calls = backend_calls(cache.backend);
    const uint64_t write_bytes = cache.file->write_bytes();
    EXPECT_EQ(c.run(*cache.file), expected);
    EXPECT_EQ(backend_calls(cache.backend), calls);
    EXPECT_EQ(cache.file->write_bytes(), write_bytes);
  }
}

TEST_P(BrokenCacheGate, CachedPagesAreStillServed) {
  BrokenCache cache(GetParam());
  EXPECT_EQ(first_byte(*cache.file, 1, CacheHint::KnownClean), 2);
  EXPECT_EQ(first_byte(*cache.file, 2, CacheHint::MayBeDirty), 0xB2);
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::MayBeDirty), 0xB3);
  SharedPageBuffer scratch;
  EXPECT_EQ(cache.file->read_uncached(at(1), PAGE, CacheHint::KnownClean, scratch).unwrap().bytes()[0], 2);
  EXPECT_EQ(cache.file->read_uncached(at(3), PAGE, CacheHint::MayBeDirty, scratch).unwrap().bytes()[0], 0xB3);
  WritablePage buffered = cache.file->writable_page(at(3), PAGE, false).unwrap();
  EXPECT_EQ(buffered.memory()[0], 0xB3);
  buffered.release();
  // Overwriting a new page while no write-out is due needs no backend either.
  write_page(*cache.file, 12, 0xBC);
  EXPECT_EQ(first_byte(*cache.file, 12, CacheHint::MayBeDirty), 0xBC);
  cache.file->discard_buffered_write(at(12));
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
}

INSTANTIATE_TEST_SUITE_P(States, BrokenCacheGate, ::testing::Values(Broken::Failed, Broken::Closed));

TEST(CacheFailure, EachFailedBackendCallReportsIoFailureAndFailsTheCache) {
  struct Case {
    const char* name;
    FakeOp op;
    std::function<std::string(CachedFile&)> run;
  };
  const Case cases[] = {
      {"read", FakeOp::Read, [](CachedFile& f) { return error_text(f.read(at(4), PAGE, CacheHint::KnownClean)); }},
      {"uncached read", FakeOp::Read, [](CachedFile& f) {
         SharedPageBuffer scratch;
         return error_text(f.read_uncached(at(4), PAGE, CacheHint::KnownClean, scratch));
       }},
      {"size", FakeOp::Size, [](CachedFile& f) { return error_text(f.raw_file_len()); }},
      {"set size", FakeOp::SetSize, [](CachedFile& f) { return error_text(f.resize(at(100))); }},
      {"reserve", FakeOp::Reserve, [](CachedFile& f) {
         write_page(f, 4, 1);
         return error_text(f.hold_buffer());
       }},
      {"sync", FakeOp::Sync, [](CachedFile& f) { return error_text(f.flush()); }},
      {"write", FakeOp::Write, [](CachedFile& f) {
         write_page(f, 4, 1);
         return error_text(f.write_out_buffer());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(16);
    cache.backend.fail_nth(c.op, 1, DEVICE_ERROR);
    EXPECT_EQ(c.run(*cache.file), io_failure_text());
    EXPECT_TRUE(cache.file->io_failed());
    EXPECT_FALSE(cache.file->closed());
    EXPECT_EQ(error_text(cache.file->raw_file_len()), EARLIER);
  }
}

TEST(CacheFailure, FailedWriteOutKeepsEveryPageBuffered) {
  Cache cache(16);
  for (uint64_t page = 0; page < 3; ++page) write_page(*cache.file, page, static_cast<uint8_t>(0xC0 + page));
  cache.backend.fail_nth(FakeOp::Write, 2, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->write_out_buffer()), io_failure_text());
  EXPECT_EQ(cache.file->write_bytes(), 3 * PAGE);
  for (uint64_t page = 0; page < 3; ++page)
    EXPECT_EQ(first_byte(*cache.file, page, CacheHint::MayBeDirty), 0xC0 + page);
}

TEST(CacheFailure, FailedEarlyWriteOutPutsThePageBackAndHandsNothingOut) {
  Cache cache(16);
  for (uint64_t page = 0; page < 8; ++page) write_page(*cache.file, page, 0xD0);
  cache.backend.fail_nth(FakeOp::Write, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->writable_page(at(8), PAGE, true)), io_failure_text());
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);
  // The page chosen for writing out is buffered again, bytes and all.
  EXPECT_EQ(first_byte(*cache.file, 0, CacheHint::MayBeDirty), 0xD0);
  // The new page was not added, so taking it again still needs a write-out.
  EXPECT_EQ(error_text(cache.file->writable_page(at(8), PAGE, true)), EARLIER);
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);
  WritablePage buffered = cache.file->writable_page(at(0), PAGE, false).unwrap();
  EXPECT_EQ(buffered.memory()[0], 0xD0);
  buffered.release();
  EXPECT_EQ(cache.file->write_bytes(), 8 * PAGE);
}

TEST(CacheFailure, FailedReadOfANewWritablePageChargesNothing) {
  Cache cache(16);
  cache.backend.fail_nth(FakeOp::Read, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->writable_page(at(3), PAGE, false)), io_failure_text());
  EXPECT_EQ(cache.file->write_bytes(), 0u);
  // Not left behind in the write buffer: a dirty read goes on to the (failed) backend.
  EXPECT_EQ(error_text(cache.file->read(at(3), PAGE, CacheHint::MayBeDirty)), EARLIER);
}

// A page buffer the system has no memory for fails only the call that asked for it: the
// cache is not failed, nothing stays charged, and later pages are taken, read and written
// out as before.
TEST(CacheMemory, APageBeyondTheMemoryLeftFailsOnlyItsOwnCall) {
  constexpr uint64_t UNMAPPABLE = uint64_t{1} << 50;
  struct Case {
    const char* name;
    std::function<std::string(CachedFile&)> run;
  };
  const Case cases[] = {
      {"new writable page", [](CachedFile& f) { return error_text(f.writable_page(at(4), UNMAPPABLE, true)); }},
      {"read", [](CachedFile& f) { return error_text(f.read(at(4), UNMAPPABLE, CacheHint::KnownClean)); }},
      {"uncached read", [](CachedFile& f) {
         SharedPageBuffer scratch;
         return error_text(f.read_uncached(at(4), UNMAPPABLE, CacheHint::KnownClean, scratch));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(16);
    EXPECT_EQ(c.run(*cache.file), EngineError::out_of_memory(UNMAPPABLE).display());
    EXPECT_FALSE(cache.file->io_failed());
    EXPECT_EQ(cache.file->write_bytes(), 0u);
    write_page(*cache.file, 4, 0xE4);
    EXPECT_EQ(first_byte(*cache.file, 4, CacheHint::MayBeDirty), 0xE4);
    EXPECT_EQ(first_byte(*cache.file, 5, CacheHint::KnownClean), 6);
    ASSERT_TRUE(cache.file->write_out_buffer().is_ok());
    EXPECT_EQ(stored(cache.backend, at(4), 1), std::vector<uint8_t>{0xE4});
  }
}

TEST(CacheHints, KnownCleanReadSkipsTheWriteBuffer) {
  Cache cache(16);
  WritablePage page = cache.file->writable_page(at(4), PAGE, false).unwrap();
  EXPECT_EQ(page.memory()[0], 5);
  page.memory_mut()[0] = 0x99;
  page.release();
  EXPECT_EQ(first_byte(*cache.file, 4, CacheHint::MayBeDirty), 0x99);
  EXPECT_EQ(first_byte(*cache.file, 4, CacheHint::KnownClean), 5);
}

TEST(CacheConsistency, CachedBufferOfAnotherLengthIsAnInternalFailure) {
  const std::string expected = "cache inconsistency 8192 != 4096 for offset 16384";
  struct Case {
    const char* name;
    std::function<void(CachedFile&)> prepare;
    std::function<void(CachedFile&)> act;
  };
  auto cache_clean = [](CachedFile& f) { static_cast<void>(f.read(at(4), PAGE, CacheHint::KnownClean).unwrap()); };
  auto buffer_dirty = [](CachedFile& f) { write_page(f, 4, 7); };
  const Case cases[] = {
      {"read-cache hit", cache_clean, [](CachedFile& f) { static_cast<void>(f.read(at(4), 2 * PAGE, CacheHint::KnownClean)); }},
      {"write-buffer hit", buffer_dirty, [](CachedFile& f) { static_cast<void>(f.read(at(4), 2 * PAGE, CacheHint::MayBeDirty)); }},
      {"clean copy taken for writing", cache_clean, [](CachedFile& f) { static_cast<void>(f.writable_page(at(4), 2 * PAGE, true)); }},
      {"buffered page taken again", buffer_dirty, [](CachedFile& f) { static_cast<void>(f.writable_page(at(4), 2 * PAGE, true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache(16);
    c.prepare(*cache.file);
    EXPECT_EQ(failure_text([&] { c.act(*cache.file); }), expected);
  }
}

TEST(WritablePages, NewPageStartsFromItsReadCacheCopy) {
  Cache cache(16);
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::KnownClean), 7);
  const uint64_t reads = cache.backend.counts().reads;
  WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(page.memory()[0], 7);
  EXPECT_EQ(cache.backend.counts().reads, reads);
  EXPECT_EQ(cache.file->read_bytes(), 0u);
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
  page.release();
}

TEST(WritablePages, NewPageStartsFromZerosOrFromTheBackend) {
  Cache cache(16);
  WritablePage overwritten = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(overwritten.memory()[0], 0);
  WritablePage read = cache.file->writable_page(at(7), PAGE, false).unwrap();
  EXPECT_EQ(read.memory()[0], 8);
  overwritten.release();
  read.release();
}

TEST(WritablePages, BufferedPageComesBackWithoutChargingAgain) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x66);
  WritablePage again = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(again.memory()[0], 0x66);
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
  again.release();
  again.release();
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::MayBeDirty), 0x66);
}

TEST(WritablePages, DroppedPageGivesItsBytesBack) {
  Cache cache(16);
  {
    WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
    page.memory_mut()[0] = 0x61;
  }
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::MayBeDirty), 0x61);
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(stored(cache.backend, at(6), 1), std::vector<uint8_t>{0x61});
}

TEST(WritablePages, PageDroppedByUnwindingStaysBufferedForTheRollback) {
  Cache cache(16);
  EXPECT_THROW(
      {
        WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
        page.memory_mut()[0] = 0x62;
        internal_failure("boom");
      },
      InternalFailure);
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::MayBeDirty), 0x62);
  cache.file->discard_buffered_write(at(6));
  EXPECT_EQ(cache.file->write_bytes(), 0u);
}

TEST(WritablePages, PageTakenForWritingCannotBeReadTakenDiscardedOrWrittenOut) {
  const std::string none = "called `Option::unwrap()` on a `None` value";
  Cache cache(16);
  WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(cache.file->read(at(6), PAGE, CacheHint::MayBeDirty)); }), none);
  // A failed holder of the write buffer's lock poisons it; start afresh for each misuse.
  Cache second(16);
  WritablePage held = second.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(second.file->writable_page(at(6), PAGE, true)); }), none);
  Cache third(16);
  WritablePage kept = third.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(failure_text([&] { third.file->discard_buffered_write(at(6)); }), "assertion failed: value.is_some()");
  Cache fourth(16);
  WritablePage live = fourth.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(fourth.file->write_out_buffer()); }), none);
}

TEST(WritablePages, PoisonedWriteBufferFailsLaterUsers) {
  Cache cache(16);
  auto dropped = std::make_unique<WritablePage>(cache.file->writable_page(at(5), PAGE, true).unwrap());
  WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_THROW(static_cast<void>(cache.file->read(at(6), PAGE, CacheHint::MayBeDirty)), InternalFailure);
  EXPECT_EQ(failure_text([&] { page.release(); }), "called `Result::unwrap()` on an `Err` value");
  EXPECT_NO_THROW(dropped.reset());
  EXPECT_EQ(failure_text([&] { static_cast<void>(cache.file->write_out_buffer()); }),
            "called `Result::unwrap()` on an `Err` value");
}

TEST(WritablePages, SharedBytesCannotBeWritten) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x10);
  SharedPageBuffer reader = cache.file->read(at(6), PAGE, CacheHint::MayBeDirty).unwrap();
  WritablePage page = cache.file->writable_page(at(6), PAGE, false).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(page.memory_mut()); }),
            "called `Option::unwrap()` on a `None` value");
  reader.reset();
  page.memory_mut()[0] = 0x11;
  page.release();
}

TEST(WritablePages, OffsetOffThePageGridIsAnInternalFailure) {
  Cache cache(16);
  EXPECT_THROW(static_cast<void>(cache.file->writable_page(PAGE + 512, PAGE, true)), InternalFailure);
  EXPECT_THROW(cache.file->discard_buffered_write(PAGE + 512), InternalFailure);
}

bool first_byte_odd(std::span<const uint8_t> bytes) { return !bytes.empty() && bytes[0] % 2 == 1; }

// What read_or_take left: the page taken for writing, or its shared bytes.
struct BufferOrTaken {
  SharedPageBuffer shared;
  std::optional<WritablePage> taken;
};

Result<BufferOrTaken, EngineError> read_or_take(CachedFile& file, uint64_t offset, uint64_t length) {
  BufferOrTaken found;
  VORN_TRY(file.read_or_take(offset, length, first_byte_odd, found.shared, found.taken));
  return found;
}

TEST(ReadOrTake, BufferedPageThatQualifiesIsTakenWithoutChargingAgain) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x31);
  const uint64_t reads = cache.backend.counts().reads;
  BufferOrTaken found = read_or_take(*cache.file, at(6), PAGE).unwrap();
  ASSERT_TRUE(found.taken.has_value());
  EXPECT_FALSE(static_cast<bool>(found.shared));
  EXPECT_EQ(found.taken->offset(), at(6));
  EXPECT_EQ(found.taken->memory()[0], 0x31);
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
  EXPECT_EQ(cache.backend.counts().reads, reads);
  // Out for writing exactly as a writable_page() hands it out: nobody may read it.
  Cache other(16);
  write_page(*other.file, 6, 0x31);
  BufferOrTaken held = read_or_take(*other.file, at(6), PAGE).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(other.file->read(at(6), PAGE, CacheHint::MayBeDirty)); }),
            "called `Option::unwrap()` on a `None` value");
  found.taken->memory_mut()[0] = 0x33;
  found.taken->release();
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::MayBeDirty), 0x33);
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(stored(cache.backend, at(6), 1), std::vector<uint8_t>{0x33});
}

TEST(ReadOrTake, PagesThatDoNotQualifyComeBackAsReadsGiveThem) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x30);
  EXPECT_EQ(first_byte(*cache.file, 8, CacheHint::KnownClean), 9);
  struct Case {
    uint64_t page;
    uint8_t first;
  };
  // Buffered but refused by the test, clean in the read cache (odd, yet never taken),
  // and missing from both caches.
  for (const Case& c : {Case{6, 0x30}, Case{8, 9}, Case{10, 11}}) {
    SCOPED_TRACE(c.page);
    BufferOrTaken found = read_or_take(*cache.file, at(c.page), PAGE).unwrap();
    EXPECT_FALSE(found.taken.has_value());
    ASSERT_TRUE(static_cast<bool>(found.shared));
    EXPECT_EQ(found.shared.bytes()[0], c.first);
  }
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
  EXPECT_EQ(cache.file->read_bytes(), 2 * PAGE);
  // Still buffered, not taken: it can be taken for writing.
  WritablePage page = cache.file->writable_page(at(6), PAGE, false).unwrap();
  page.release();
}

TEST(ReadOrTake, MisuseFailsAsAReadDoes) {
  {
    Cache cache(16);
    WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
    EXPECT_EQ(failure_text([&] { static_cast<void>(read_or_take(*cache.file, at(6), PAGE)); }),
              "called `Option::unwrap()` on a `None` value");
  }
  Cache cache(16);
  write_page(*cache.file, 6, 0x31);
  EXPECT_EQ(failure_text([&] { static_cast<void>(read_or_take(*cache.file, at(6), 2 * PAGE)); }),
            "cache inconsistency 8192 != 4096 for offset 24576");
  Cache failed(16);
  failed.backend.fail_nth(FakeOp::Read, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(read_or_take(*failed.file, at(7), PAGE)), io_failure_text());
}

TEST(WriteOut, EmptiesTheWriteBufferIntoTheReadCache) {
  Cache cache(16);
  for (uint64_t page = 0; page < 3; ++page) write_page(*cache.file, page, static_cast<uint8_t>(0xE0 + page));
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(cache.file->write_bytes(), 0u);
  EXPECT_EQ(cache.file->read_bytes(), 3 * PAGE);
  EXPECT_EQ(cache.backend.counts().writes, 3u);
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page = 0; page < 3; ++page) {
    EXPECT_EQ(stored(cache.backend, at(page), 1), std::vector<uint8_t>{static_cast<uint8_t>(0xE0 + page)});
    EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0xE0 + page);
  }
  EXPECT_EQ(cache.backend.counts().reads, reads);
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 3u);
}

// In offset order, but for the page at offset 0 (the header), which goes last: a
// write-out that fails part way never leaves a new header over pages it did not write.
TEST(WriteOut, ReachesTheBackendInOffsetOrderWithTheHeaderLast) {
  Cache cache(32);
  const std::vector<uint64_t> taken = {9, 3, 4, 0, 5, 12, 1, 30, 2};
  for (uint64_t page : taken) write_page(*cache.file, page, static_cast<uint8_t>(0x40 + page));
  cache.file->write_out_buffer().unwrap();
  std::vector<uint64_t> expected;
  for (uint64_t page : taken)
    if (page != 0) expected.push_back(at(page));
  std::sort(expected.begin(), expected.end());
  expected.push_back(0);
  EXPECT_EQ(written_offsets(cache.backend), expected);
  for (uint64_t page : taken)
    EXPECT_EQ(stored(cache.backend, at(page), PAGE), std::vector<uint8_t>(PAGE, static_cast<uint8_t>(0x40 + page)));
}

// Each write-out writes the pages buffered since the one before, and only those, also
// when it has fewer of them or none.
TEST(WriteOut, EachWriteOutWritesOnlyThePagesBufferedSinceTheLast) {
  Cache cache(32);
  const std::vector<std::vector<uint64_t>> rounds = {{7, 2, 3, 4, 11}, {5, 1}, {}, {2}};
  std::vector<uint64_t> expected;
  for (size_t round = 0; round < rounds.size(); ++round) {
    const auto fill = static_cast<uint8_t>(0x10 * (round + 1));
    for (uint64_t page : rounds[round]) write_page(*cache.file, page, static_cast<uint8_t>(fill + page));
    cache.file->write_out_buffer().unwrap();
    std::vector<uint64_t> offsets;
    for (uint64_t page : rounds[round]) offsets.push_back(at(page));
    std::sort(offsets.begin(), offsets.end());
    expected.insert(expected.end(), offsets.begin(), offsets.end());
    EXPECT_EQ(written_offsets(cache.backend), expected) << "round " << round;
    for (uint64_t page : rounds[round])
      EXPECT_EQ(stored(cache.backend, at(page), PAGE), std::vector<uint8_t>(PAGE, static_cast<uint8_t>(fill + page)));
  }
}

TEST(WriteOut, GatheredWriteOfABackendWithoutItsOwnIsOneWritePerPiece) {
  FakeBackend backend(std::vector<uint8_t>(64, 0));
  const std::vector<uint8_t> first(5, 0xA1), empty, second(7, 0xB2), third(3, 0xC3);
  const std::vector<std::span<const uint8_t>> pieces = {first, empty, second, third};
  backend.write_gathered_at(10, pieces).unwrap();
  std::vector<uint8_t> expected(64, 0);
  std::fill_n(expected.begin() + 10, 5, 0xA1);
  std::fill_n(expected.begin() + 15, 7, 0xB2);
  std::fill_n(expected.begin() + 22, 3, 0xC3);
  EXPECT_EQ(backend.contents(), expected);
  EXPECT_EQ(written_offsets(backend), (std::vector<uint64_t>{10, 15, 15, 22}));

  // The first piece that fails ends the write; the ones after it are not tried.
  backend.take_calls();
  backend.fail_nth(FakeOp::Write, 2, DEVICE_ERROR);
  EXPECT_TRUE(backend.write_gathered_at(40, pieces).is_err());
  EXPECT_EQ(backend.take_calls().size(), 2u);
  EXPECT_EQ(stored(backend, 40, 5), std::vector<uint8_t>(5, 0xA1));
}

TEST(WriteOut, PagesBeyondTheBudgetAreWrittenButNotKept) {
  Cache cache(2);
  std::vector<WritablePage> held;
  for (uint64_t page = 0; page < 3; ++page) held.push_back(cache.file->writable_page(at(page), PAGE, true).unwrap());
  for (auto& page : held) page.release();
  cache.file->flush().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 3u);
  EXPECT_EQ(cache.backend.counts().syncs, 1u);
  EXPECT_EQ(cache.file->write_bytes(), 0u);
  EXPECT_EQ(cache.file->read_bytes(), 2 * PAGE);
  // Pages 0 to 2 sit in stripes of their own, so the one miss evicts only itself.
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page = 0; page < 3; ++page) EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0);
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
}

// A flush syncs only when a write or resize reached the backend since the last sync:
// otherwise there is nothing for the sync to make durable. Each step runs, then a flush.
TEST(Flush, SyncsOnlyWhatReachedTheBackendSinceTheLastSync) {
  Cache cache(2);
  struct Step {
    const char* name;
    std::function<void()> run;
    bool syncs;
  };
  const Step steps[] = {
      // A new cache knows nothing of what was written before it.
      {"first flush", [] {}, true},
      {"nothing since", [] {}, false},
      {"a buffered page", [&] { write_page(*cache.file, 3, 0x33); }, true},
      {"a page taken and dropped again", [&] {
         write_page(*cache.file, 4, 0x44);
         cache.file->discard_buffered_write(at(4));
       }, false},
      // The third page lifts the buffer above half the budget, which writes the first
      // out early; the flush itself then has nothing of those left to write.
      {"a page written out early", [&] {
         for (uint64_t page = 5; page < 8; ++page) write_page(*cache.file, page, 0x55);
         for (uint64_t page = 6; page < 8; ++page) cache.file->discard_buffered_write(at(page));
       }, true},
      {"a resize", [&] { cache.file->resize(at(FILE_PAGES + 1)).unwrap(); }, true},
      {"held pages", [&] {
         write_page(*cache.file, 9, 0x99);
         cache.file->hold_buffer().unwrap();
       }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    const uint64_t before = cache.backend.counts().syncs;
    cache.file->flush().unwrap();
    EXPECT_EQ(cache.backend.counts().syncs - before, step.syncs ? 1u : 0u);
  }
}

// The held pages of a deferred commit reach no backend until the next write-out, are
// served to every read meanwhile (also once evicted from the read cache), and that
// write-out writes them with the pages buffered since, in offset order, and only once.
TEST(HeldPages, ReachTheBackendOnlyWithTheNextWriteOutAndAreServedUntilThen) {
  Cache cache(64);
  const std::vector<uint64_t> held = {5, 2, 9};
  for (uint64_t page : held) write_page(*cache.file, page, static_cast<uint8_t>(0x50 + page));
  cache.file->hold_buffer().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 0u);
  EXPECT_EQ(cache.file->write_bytes(), 0u);
  EXPECT_EQ(cache.file->held_bytes(), 3 * PAGE);
  EXPECT_EQ(cache.file->read_bytes(), 3 * PAGE);
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page : held) EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0x50 + page);
  cache.file->drop_read_cache();
  for (uint64_t page : held) {
    EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0x50 + page);
    SharedPageBuffer scratch;
    EXPECT_EQ(cache.file->read_uncached(at(page), PAGE, CacheHint::KnownClean, scratch).unwrap().bytes()[0],
              0x50 + page);
  }
  EXPECT_EQ(cache.backend.counts().reads, reads);
  EXPECT_EQ(stored(cache.backend, at(5), 1), std::vector<uint8_t>{6});

  const std::vector<uint64_t> buffered = {3, 1};
  for (uint64_t page : buffered) write_page(*cache.file, page, static_cast<uint8_t>(0x50 + page));
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(written_offsets(cache.backend), (std::vector<uint64_t>{at(1), at(2), at(3), at(5), at(9)}));
  for (uint64_t page : {1, 2, 3, 5, 9})
    EXPECT_EQ(stored(cache.backend, at(page), PAGE), std::vector<uint8_t>(PAGE, static_cast<uint8_t>(0x50 + page)));
  EXPECT_EQ(cache.file->held_bytes(), 0u);
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 5u);
}

// A held page that is freed goes unwritten; its offset may then be taken for writing
// again, while a page still held may not: it belongs to a commit.
TEST(HeldPages, FreedOneIsDroppedUnwrittenAndOnlyThenTakenAgain) {
  const std::string refused = "assertion failed: a held page of a deferred commit is not taken for writing";
  for (const bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "from its bytes");
    Cache cache(64);
    write_page(*cache.file, 4, 0x44);
    write_page(*cache.file, 6, 0x66);
    cache.file->hold_buffer().unwrap();
    EXPECT_EQ(failure_text([&] { static_cast<void>(cache.file->writable_page(at(6), PAGE, overwrite)); }), refused);
    cache.file->forget_cached_page(at(4), PAGE);
    EXPECT_EQ(cache.file->held_bytes(), PAGE);
    EXPECT_EQ(first_byte(*cache.file, 4, CacheHint::KnownClean), 5);
    cache.file->forget_cached_page(at(4), PAGE);
    WritablePage again = cache.file->writable_page(at(4), PAGE, overwrite).unwrap();
    EXPECT_EQ(again.memory()[0], overwrite ? 0 : 5);
    std::fill(again.memory_mut().begin(), again.memory_mut().end(), uint8_t{0x99});
    again.release();
    cache.file->write_out_buffer().unwrap();
    EXPECT_EQ(written_offsets(cache.backend), (std::vector<uint64_t>{at(4), at(6)}));
    EXPECT_EQ(stored(cache.backend, at(4), PAGE), std::vector<uint8_t>(PAGE, 0x99));
    EXPECT_EQ(stored(cache.backend, at(6), PAGE), std::vector<uint8_t>(PAGE, 0x66));
  }
}

// Held pages count against the budget: once they pass a quarter of it, the hold writes
// every one of them out, and they are served from the read cache as written pages.
TEST(HeldPages, PassingAQuarterOfTheBudgetWritesThemAllOut) {
  Cache cache(16);
  for (uint64_t page : {7, 3, 5}) write_page(*cache.file, page, static_cast<uint8_t>(0x30 + page));
  cache.file->hold_buffer().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 0u);
  EXPECT_EQ(cache.file->held_bytes(), 3 * PAGE);
  for (uint64_t page : {1, 2}) write_page(*cache.file, page, static_cast<uint8_t>(0x30 + page));
  cache.file->hold_buffer().unwrap();
  EXPECT_EQ(written_offsets(cache.backend), (std::vector<uint64_t>{at(1), at(2), at(3), at(5), at(7)}));
  EXPECT_EQ(cache.file->held_bytes(), 0u);
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page : {1, 2, 3, 5, 7}) EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0x30 + page);
  EXPECT_EQ(cache.backend.counts().reads, reads);
}

// A failed write-out keeps the held pages held, and a read still finds them after the
// cache failed, as it finds a cached page.
TEST(HeldPages, FailedWriteOutKeepsThemHeldAndServed) {
  Cache cache(64);
  for (uint64_t page : {2, 3, 8}) write_page(*cache.file, page, static_cast<uint8_t>(0x20 + page));
  cache.file->hold_buffer().unwrap();
  cache.backend.fail_nth(FakeOp::Write, 2, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->write_out_buffer()), io_failure_text());
  EXPECT_EQ(cache.file->held_bytes(), 3 * PAGE);
  cache.file->drop_read_cache();
  for (uint64_t page : {2, 3, 8}) EXPECT_EQ(first_byte(*cache.file, page, CacheHint::KnownClean), 0x20 + page);
  EXPECT_EQ(error_text(cache.file->read(at(4), PAGE, CacheHint::KnownClean)), EARLIER);
}

// The (offset, length) of every reservation since the last take_calls().
std::vector<std::pair<uint64_t, uint64_t>> reservations(FakeBackend& backend) {
  std::vector<std::pair<uint64_t, uint64_t>> reserved;
  for (const FakeCall& call : backend.take_calls())
    if (call.op == FakeOp::Reserve) reserved.emplace_back(call.offset, call.length);
  return reserved;
}

// A hold reserves the room of its pages before its commit is acknowledged: in one call
// from how far the store has its room to the end of its last page, and not at all when
// every page lies below that. A cut lowers the mark to the new end. Over a store of 64
// pages that hold their room, grown to 128 that do not.
TEST(HeldPages, AHoldReservesFromWhereTheStoreHasRoomToItsLastPage) {
  Cache cache(64);
  cache.file->resize(at(128)).unwrap();
  struct Step {
    const char* name;
    std::vector<uint64_t> pages;
    // Run before the pages are written.
    std::function<void()> before;
    std::vector<std::pair<uint64_t, uint64_t>> reserved;
    uint64_t allocated_pages;
  };
  const Step steps[] = {
      {"the first hold", {5, 2}, [] {}, {{0, at(6)}}, 64},
      {"below the mark", {3, 1}, [] {}, {}, 64},
      {"past the mark", {70, 4}, [] {}, {{at(6), at(71) - at(6)}}, 71},
      {"after a cut and a growth", {50}, [&] {
         cache.file->write_out_buffer().unwrap();
         cache.file->resize(at(40)).unwrap();
         cache.file->resize(at(128)).unwrap();
       }, {{at(40), at(51) - at(40)}}, 51},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    (void)cache.backend.take_calls();
    for (uint64_t page : step.pages) write_page(*cache.file, page, 0x77);
    cache.file->hold_buffer().unwrap();
    EXPECT_EQ(reservations(cache.backend), step.reserved);
    EXPECT_EQ(cache.backend.allocated_bytes(), at(step.allocated_pages));
  }
}

// A reservation the disk refuses fails the hold, and the cache with it, before anything
// is held: the pages stay in the write buffer, and no room was taken.
TEST(HeldPages, AReservationTheDiskRefusesFailsTheHoldAndHoldsNothing) {
  Cache cache(64);
  cache.file->resize(at(128)).unwrap();
  cache.backend.limit_space(at(66));
  for (uint64_t page : {70, 3}) write_page(*cache.file, page, 0x70);
  EXPECT_EQ(error_text(cache.file->hold_buffer()), "I/O error: " + IoError::from_os(ENOSPC).display());
  EXPECT_TRUE(cache.file->io_failed());
  EXPECT_EQ(cache.file->held_bytes(), 0u);
  EXPECT_EQ(cache.file->write_bytes(), 2 * PAGE);
  EXPECT_EQ(cache.backend.allocated_bytes(), at(64));
  EXPECT_EQ(cache.backend.counts().writes, 0u);
}

// A growth that the backend refuses part way leaves the store longer than it was:
// restore_length() cuts it back though the cache failed, and the first failure it
// reports stays the growth's. Once the cache is closed it calls nothing.
TEST(CacheFailure, RestoreLengthCutsBackWhatARefusedGrowthAdded) {
  Cache cache(16);
  cache.backend.fail_nth_part_way(FakeOp::SetSize, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->resize(at(128))), io_failure_text());
  EXPECT_EQ(cache.backend.contents().size(), at(96));
  EXPECT_EQ(error_text(cache.file->restore_length(at(FILE_PAGES))), "ok");
  EXPECT_EQ(cache.backend.contents().size(), at(FILE_PAGES));
  EXPECT_EQ(cache.file->first_failure(), std::optional<std::string>(io_failure_text()));
  EXPECT_EQ(error_text(cache.file->raw_file_len()), EARLIER);

  cache.file->close().unwrap();
  const uint64_t set_sizes = cache.backend.counts().set_sizes;
  EXPECT_EQ(error_text(cache.file->restore_length(0)), CLOSED);
  EXPECT_EQ(cache.backend.counts().set_sizes, set_sizes);
}

// A page read from the backend lands in memory that earlier pages used and left
// uncleared: every byte of it must still be the stored one.
TEST(ReadCache, MissIntoReusedMemoryHoldsExactlyTheStoredBytes) {
  Cache cache(64);
  {
    std::vector<SharedPageBuffer> used;
    for (int i = 0; i < 16; ++i) {
      used.push_back(SharedPageBuffer::zeroed(PAGE).unwrap());
      std::fill(used.back().bytes_mut().begin(), used.back().bytes_mut().end(), uint8_t{0xEE});
    }
  }
  const std::vector<uint8_t> image = original_image(FILE_PAGES);
  auto expected = [&](uint64_t page) {
    const auto first = image.begin() + static_cast<std::ptrdiff_t>(at(page));
    return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(PAGE));
  };
  for (uint64_t page = 0; page < 6; ++page) {
    const SharedPageBuffer read = cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap();
    EXPECT_EQ(std::vector<uint8_t>(read.bytes().begin(), read.bytes().end()), expected(page)) << "page " << page;
  }
  for (uint64_t page = 6; page < 12; ++page) {
    WritablePage taken = cache.file->writable_page(at(page), PAGE, false).unwrap();
    EXPECT_EQ(std::vector<uint8_t>(taken.memory().begin(), taken.memory().end()), expected(page)) << "page " << page;
    taken.release();
  }
  SharedPageBuffer scratch;
  const SharedPageBuffer uncached = cache.file->read_uncached(at(20), PAGE, CacheHint::KnownClean, scratch).unwrap();
  EXPECT_EQ(std::vector<uint8_t>(uncached.bytes().begin(), uncached.bytes().end()), expected(20));
}

TEST(WriteBufferDiscard, DropsBufferedBytesUnwrittenAndIgnoresOtherOffsets) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x70);
  cache.file->discard_buffered_write(at(9));
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
  cache.file->discard_buffered_write(at(6));
  EXPECT_EQ(cache.file->write_bytes(), 0u);
  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(cache.backend.counts().writes, 0u);
  EXPECT_EQ(first_byte(*cache.file, 6, CacheHint::MayBeDirty), 7);
}

TEST(ReadCache, MissOverBudgetEvictsOnlyFromItsOwnStripe) {
  const uint64_t stripe_mate = READ_CACHE_STRIPES;  // page 131 shares page 0's stripe
  Cache cache(4, stripe_mate + 1);
  for (uint64_t page : {0, 1, 2, 3}) static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.file->read_bytes(), 4 * PAGE);
  static_cast<void>(cache.file->read(at(stripe_mate), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.file->read_bytes(), 4 * PAGE);
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page : {1, 2, 3, 131}) static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads);
  static_cast<void>(cache.file->read(at(0), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
}

TEST(ReadCache, NewWritablePageOverBudgetEvictsCleanPages) {
  Cache cache(16);
  for (uint64_t page = 0; page < 16; ++page)
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.file->read_bytes(), 16 * PAGE);
  write_page(*cache.file, 20, 1);
  EXPECT_EQ(cache.file->read_bytes(), 15 * PAGE);
  EXPECT_EQ(cache.file->write_bytes(), PAGE);
}

TEST(ReadCache, ForgetDropsACachedPageOfTheSameLength) {
  Cache cache(16);
  static_cast<void>(cache.file->read(at(5), PAGE, CacheHint::KnownClean).unwrap());
  cache.file->forget_cached_page(at(5), PAGE);
  cache.file->forget_cached_page(at(5), PAGE);
  EXPECT_EQ(cache.file->read_bytes(), 0u);
  const uint64_t reads = cache.backend.counts().reads;
  static_cast<void>(cache.file->read(at(5), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
  EXPECT_THROW(cache.file->forget_cached_page(at(5), 2 * PAGE), InternalFailure);
}

// Forgetting freed pages drops each from the read cache and the write buffer, in the
// order given, as forget_cached_page() and discard_buffered_write() one by one would,
// and leaves every other page where it was.
TEST(ReadCache, ForgettingFreedPagesDropsThemFromBothCaches) {
  Cache cache(32);
  for (uint64_t page = 0; page < 4; ++page)
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  for (uint64_t page = 10; page < 14; ++page) write_page(*cache.file, page, static_cast<uint8_t>(0x90 + page));
  const std::vector<uint64_t> freed = {12, 1, 3, 10, 20};
  std::vector<uint64_t> asked;
  cache.file->forget_freed_pages(freed.size(), [&](size_t i) {
    asked.push_back(freed[i]);
    return ByteRange{at(freed[i]), PAGE};
  });
  EXPECT_EQ(asked, freed);
  EXPECT_EQ(cache.file->read_bytes(), 2 * PAGE);
  EXPECT_EQ(cache.file->write_bytes(), 2 * PAGE);

  cache.file->write_out_buffer().unwrap();
  EXPECT_EQ(written_offsets(cache.backend), (std::vector<uint64_t>{at(11), at(13)}));
  const uint64_t reads = cache.backend.counts().reads;
  for (const uint64_t page : {uint64_t{0}, uint64_t{2}, uint64_t{11}, uint64_t{13}})
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads);
  EXPECT_EQ(first_byte(*cache.file, 1, CacheHint::KnownClean), 2);
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
  EXPECT_THROW(cache.file->forget_freed_pages(1, [](size_t) { return ByteRange{at(0), 2 * PAGE}; }), InternalFailure);
}

TEST(ReadCache, DropEmptiesTheReadCache) {
  Cache cache(16);
  for (uint64_t page = 0; page < 4; ++page)
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  cache.file->drop_read_cache();
  EXPECT_EQ(cache.file->read_bytes(), 0u);
}

// A cut drops exactly the pages that reach past the new end, one it splits included; a
// growth drops none. The pages kept are served without a backend read.
TEST(ReadCache, ResizeDropsOnlyThePagesPastTheNewEnd) {
  Cache cache(16);
  for (uint64_t page = 0; page < 4; ++page)
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  cache.file->resize(at(2) + 1).unwrap();
  EXPECT_EQ(cache.file->read_bytes(), 2 * PAGE);
  EXPECT_EQ(cache.file->raw_file_len().unwrap(), at(2) + 1);
  cache.file->resize(at(100)).unwrap();
  EXPECT_EQ(cache.file->read_bytes(), 2 * PAGE);
  EXPECT_EQ(cache.file->raw_file_len().unwrap(), at(100));
  const uint64_t reads = cache.backend.counts().reads;
  for (uint64_t page = 0; page < 2; ++page)
    static_cast<void>(cache.file->read(at(page), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads);
  static_cast<void>(cache.file->read(at(2), PAGE, CacheHint::KnownClean).unwrap());
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
}

// A miss is read into the caller's scratch buffer, the same one again for the next
// miss once the caller let the page go, and nothing is cached: a later read() goes to
// the backend. A page the caller still holds keeps its bytes; the next miss takes a new
// buffer.
TEST(UncachedReads, MissFillsTheScratchBufferAndCachesNothing) {
  Cache cache(16);
  SharedPageBuffer scratch;
  SharedPageBuffer page = cache.file->read_uncached(at(3), PAGE, CacheHint::MayBeDirty, scratch).unwrap();
  EXPECT_EQ(page.bytes()[0], 4);
  EXPECT_TRUE(page.same_buffer(scratch));
  const uint8_t* const reused = scratch.bytes().data();
  page.reset();
  page = cache.file->read_uncached(at(5), PAGE, CacheHint::KnownClean, scratch).unwrap();
  EXPECT_EQ(page.bytes()[0], 6);
  EXPECT_EQ(scratch.bytes().data(), reused);
  EXPECT_TRUE(std::all_of(page.bytes().begin(), page.bytes().end(), [](uint8_t b) { return b == 6; }));

  const SharedPageBuffer held = page;
  page = cache.file->read_uncached(at(7), PAGE, CacheHint::KnownClean, scratch).unwrap();
  EXPECT_EQ(page.bytes()[0], 8);
  EXPECT_FALSE(page.same_buffer(held));
  EXPECT_TRUE(std::all_of(held.bytes().begin(), held.bytes().end(), [](uint8_t b) { return b == 6; }));

  EXPECT_EQ(cache.file->read_bytes(), 0u);
  EXPECT_EQ(cache.backend.counts().reads, 3u);
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::KnownClean), 4);
  EXPECT_EQ(cache.backend.counts().reads, 4u);
}

// Cached pages come back as read() gives them, without a backend read, and the scratch
// buffer is left alone; KnownClean skips the write buffer as read() does.
TEST(UncachedReads, CachedPagesComeFromTheCaches) {
  Cache cache(16);
  static_cast<void>(cache.file->read(at(2), PAGE, CacheHint::KnownClean).unwrap());
  write_page(*cache.file, 6, 0x77);
  const uint64_t reads = cache.backend.counts().reads;
  SharedPageBuffer scratch;
  const SharedPageBuffer clean = cache.file->read_uncached(at(2), PAGE, CacheHint::KnownClean, scratch).unwrap();
  EXPECT_EQ(clean.bytes()[0], 3);
  const SharedPageBuffer dirty = cache.file->read_uncached(at(6), PAGE, CacheHint::MayBeDirty, scratch).unwrap();
  EXPECT_EQ(dirty.bytes()[0], 0x77);
  EXPECT_FALSE(static_cast<bool>(scratch));
  EXPECT_EQ(cache.backend.counts().reads, reads);
  EXPECT_EQ(cache.file->read_uncached(at(6), PAGE, CacheHint::KnownClean, scratch).unwrap().bytes()[0], 7);
  EXPECT_EQ(cache.backend.counts().reads, reads + 1);
}

// A read ahead fills the bytes from the backend and caches nothing; a failed one says
// only false, and leaves the cache healthy for the reads that follow; a failed cache
// reads nothing ahead.
TEST(ReadAhead, FillsFromTheBackendAndAFailureIsNotRemembered) {
  Cache cache(16);
  std::vector<uint8_t> bytes(3 * PAGE);
  ASSERT_TRUE(cache.file->read_ahead(at(2), bytes));
  for (uint64_t page = 0; page < 3; ++page) EXPECT_EQ(bytes[page * PAGE], page + 3);
  EXPECT_EQ(cache.file->read_bytes(), 0u);
  EXPECT_EQ(cache.backend.counts().reads, 1u);

  cache.backend.fail_nth(FakeOp::Read, 1, DEVICE_ERROR);
  EXPECT_FALSE(cache.file->read_ahead(at(2), bytes));
  EXPECT_FALSE(cache.file->io_failed());
  EXPECT_FALSE(cache.file->read_ahead(at(FILE_PAGES - 1), bytes));
  EXPECT_FALSE(cache.file->io_failed());
  EXPECT_EQ(first_byte(*cache.file, 2, CacheHint::KnownClean), 3);

  cache.backend.fail_nth(FakeOp::Sync, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->flush()), io_failure_text());
  const uint64_t reads = cache.backend.counts().reads;
  EXPECT_FALSE(cache.file->read_ahead(at(2), bytes));
  EXPECT_EQ(cache.backend.counts().reads, reads);
}

// cached() finds what the caches hold, as read() would give it, and never reads.
TEST(ReadAhead, CachedLooksOnlyInTheCaches) {
  Cache cache(16);
  static_cast<void>(cache.file->read(at(2), PAGE, CacheHint::KnownClean).unwrap());
  write_page(*cache.file, 6, 0x77);
  EXPECT_EQ(cache.file->cached(at(2), PAGE, CacheHint::KnownClean).bytes()[0], 3);
  EXPECT_EQ(cache.file->cached(at(6), PAGE, CacheHint::MayBeDirty).bytes()[0], 0x77);
  EXPECT_FALSE(static_cast<bool>(cache.file->cached(at(6), PAGE, CacheHint::KnownClean)));
  EXPECT_FALSE(static_cast<bool>(cache.file->cached(at(7), PAGE, CacheHint::MayBeDirty)));
  EXPECT_EQ(cache.backend.counts().reads, 1u);
}

TEST(ReadCache, BypassingReadLeavesTheCachesAlone) {
  Cache cache(16);
  EXPECT_EQ(cache.file->read_bypassing_cache(at(2), 9).unwrap(), std::vector<uint8_t>(9, 3));
  EXPECT_EQ(cache.file->read_bytes(), 0u);
}

// --- Checked reads.

// A page check that counts its runs and passes every page whose first byte is not
// `damaged`.
struct Probe {
  uint8_t damaged = 0;
  mutable int runs = 0;

  PageCheck check() const {
    return PageCheck{
        [](const PageCheck& check, std::span<const uint8_t> bytes) -> Result<void, EngineError> {
          const Probe& probe = *static_cast<const Probe*>(check.context);
          ++probe.runs;
          if (!bytes.empty() && bytes[0] == probe.damaged) return Err{EngineError::corrupt("checksum mismatch")};
          return ok();
        },
        this, PageNumber{}, Checksum{}};
  }
};

Result<SharedPageBuffer, EngineError> checked_read(CachedFile& file, uint64_t page, const Probe& probe,
                                                   CacheHint hint = CacheHint::KnownClean) {
  const PageCheck check = probe.check();
  return file.read(at(page), PAGE, hint, &check);
}

// read_or_take() with the probe's check; a page is taken only when `take`.
Result<void, EngineError> checked_read_or_take(CachedFile& file, uint64_t page, const Probe& probe, bool take,
                                               SharedPageBuffer& shared, std::optional<WritablePage>& taken) {
  const PageCheck check = probe.check();
  const TakeIf take_if = take ? TakeIf([](std::span<const uint8_t>) { return true; })
                              : TakeIf([](std::span<const uint8_t>) { return false; });
  return file.read_or_take(at(page), PAGE, take_if, shared, taken, &check);
}

TEST(CheckedReads, PageFromTheBackendIsCheckedOnceAndItsHitsAreFree) {
  Cache cache(16);
  const Probe probe;
  EXPECT_EQ(checked_read(*cache.file, 3, probe).unwrap().bytes()[0], 4);
  EXPECT_EQ(checked_read(*cache.file, 3, probe).unwrap().bytes()[0], 4);
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::KnownClean), 4);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(cache.backend.counts().reads, 1u);
}

TEST(CheckedReads, PageThatFailsIsNotCachedAndTheNextReadChecksItAnew) {
  Cache cache(16);
  Probe probe{.damaged = 4};
  EXPECT_EQ(error_text(checked_read(*cache.file, 3, probe)), "DB corrupted: checksum mismatch");
  EXPECT_EQ(cache.file->read_bytes(), 0u);
  EXPECT_EQ(error_text(checked_read(*cache.file, 3, probe)), "DB corrupted: checksum mismatch");
  EXPECT_EQ(cache.backend.counts().reads, 2u);
  EXPECT_EQ(probe.runs, 2);
  // Nothing is wrong with the cache itself: other pages, and the same page once it
  // passes, are read as ever.
  EXPECT_EQ(checked_read(*cache.file, 5, probe).unwrap().bytes()[0], 6);
  probe.damaged = 0;
  EXPECT_EQ(checked_read(*cache.file, 3, probe).unwrap().bytes()[0], 4);
  EXPECT_FALSE(cache.file->io_failed());
}

TEST(CheckedReads, PageAnUncheckedReadBroughtInIsCheckedByTheFirstCheckedRead) {
  Cache cache(16);
  const Probe probe;
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::KnownClean), 4);
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(checked_read(*cache.file, 3, probe).unwrap().bytes()[0], 4);
  EXPECT_EQ(checked_read(*cache.file, 3, probe).unwrap().bytes()[0], 4);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(cache.backend.counts().reads, 1u);
}

TEST(CheckedReads, UncheckedCopyThatFailsLeavesTheCache) {
  Cache cache(16);
  const Probe probe{.damaged = 4};
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::KnownClean), 4);
  EXPECT_EQ(error_text(checked_read(*cache.file, 3, probe)), "DB corrupted: checksum mismatch");
  EXPECT_EQ(cache.file->read_bytes(), 0u);
  // Gone from the cache, so the next read of any kind goes to the backend again.
  EXPECT_EQ(first_byte(*cache.file, 3, CacheHint::KnownClean), 4);
  EXPECT_EQ(cache.backend.counts().reads, 2u);
  EXPECT_EQ(cache.file->read_bytes(), PAGE);
}

TEST(CheckedReads, PagesOfTheWriteBufferAndPagesWrittenOutAreNotChecked) {
  Cache cache(16);
  // Every page would fail: the check must not run at all.
  const Probe probe{.damaged = 0x77};
  write_page(*cache.file, 6, 0x77);
  EXPECT_EQ(checked_read(*cache.file, 6, probe, CacheHint::MayBeDirty).unwrap().bytes()[0], 0x77);
  SharedPageBuffer shared;
  std::optional<WritablePage> taken;
  ASSERT_TRUE(checked_read_or_take(*cache.file, 6, probe, false, shared, taken).is_ok());
  EXPECT_EQ(shared.bytes()[0], 0x77);
  shared.reset();
  // What this process wrote is read back as written.
  ASSERT_TRUE(cache.file->write_out_buffer().is_ok());
  EXPECT_EQ(checked_read(*cache.file, 6, probe).unwrap().bytes()[0], 0x77);
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(cache.backend.counts().reads, 0u);
}

TEST(CheckedReads, ReadOrTakeChecksAPageItReadsFromTheBackend) {
  Cache cache(16);
  const Probe probe{.damaged = 4};
  SharedPageBuffer shared;
  std::optional<WritablePage> taken;
  EXPECT_EQ(error_text(checked_read_or_take(*cache.file, 3, probe, true, shared, taken)),
            "DB corrupted: checksum mismatch");
  EXPECT_FALSE(static_cast<bool>(shared));
  EXPECT_FALSE(taken.has_value());
  EXPECT_EQ(probe.runs, 1);
}

// --- Visits: reads for a reader that keeps nothing of the page.

// What a visit saw: the page's first byte and offset, and whether nobody but a cache
// held the buffer meanwhile (the visit itself took no reference).
struct Visited {
  uint8_t first = 0;
  uint64_t offset = 0;
  bool no_reference = false;
};

Result<Visited, EngineError> visit_page(CachedFile& file, uint64_t page, CacheHint hint, const Probe* probe) {
  std::optional<PageCheck> check;
  if (probe != nullptr) check = probe->check();
  return file.visit(at(page), PAGE, hint, check ? &*check : nullptr,
                    [](const SharedPageBuffer& buffer, uint64_t offset) {
                      return Visited{buffer.bytes()[0], offset, buffer.unique()};
                    });
}

struct VisitCase {
  const char* name;
  // How page 3 (first byte 4) is cached before the visit.
  enum class Before : uint8_t { Nothing, UncheckedRead, CheckedRead } before;
  bool checked;
  uint8_t damaged;
  // "ok" or the error; for "ok", whether the visit took no reference.
  const char* expected;
  bool no_reference;
  // The probe's runs and the backend's reads over the whole case, and the bytes the
  // read cache holds at its end.
  int runs;
  uint64_t reads;
  uint64_t cached_bytes;
};

const VisitCase VISIT_CASES[] = {
    {"UncheckedHit", VisitCase::Before::UncheckedRead, false, 0, "ok", true, 0, 1, PAGE},
    {"CheckedHit", VisitCase::Before::CheckedRead, true, 0, "ok", true, 1, 1, PAGE},
    {"UncheckedCopyIsCheckedFirst", VisitCase::Before::UncheckedRead, true, 0, "ok", false, 1, 1, PAGE},
    {"UncheckedCopyThatFailsLeaves", VisitCase::Before::UncheckedRead, true, 4, "DB corrupted: checksum mismatch", false,
     1, 1, 0},
    {"MissIsReadCheckedAndCached", VisitCase::Before::Nothing, true, 0, "ok", false, 1, 1, PAGE},
    {"MissThatFailsIsNotCached", VisitCase::Before::Nothing, true, 4, "DB corrupted: checksum mismatch", false, 1, 1,
     0},
};

class Visits : public ::testing::TestWithParam<VisitCase> {};

TEST_P(Visits, SeeWhatAReadWouldAndReferenceOnlyWhatTheCacheCannotHold) {
  const VisitCase& c = GetParam();
  Cache cache(16);
  const Probe probe{.damaged = c.damaged};
  const Probe passing;
  if (c.before == VisitCase::Before::UncheckedRead) static_cast<void>(first_byte(*cache.file, 3, CacheHint::KnownClean));
  if (c.before == VisitCase::Before::CheckedRead) static_cast<void>(checked_read(*cache.file, 3, probe).unwrap());
  Result<Visited, EngineError> visited =
      visit_page(*cache.file, 3, CacheHint::KnownClean, c.checked ? &probe : nullptr);
  EXPECT_EQ(error_text(visited), c.expected);
  if (visited.is_ok()) {
    EXPECT_EQ(visited.value().first, 4);
    EXPECT_EQ(visited.value().offset, at(3));
    EXPECT_EQ(visited.value().no_reference, c.no_reference);
  }
  EXPECT_EQ(probe.runs, c.runs);
  EXPECT_EQ(cache.backend.counts().reads, c.reads);
  EXPECT_EQ(cache.file->read_bytes(), c.cached_bytes);
  // A page the visit left cached serves the next visit of the same kind as a plain hit.
  if (c.cached_bytes != 0) {
    Result<Visited, EngineError> again =
        visit_page(*cache.file, 3, CacheHint::KnownClean, c.checked ? &passing : nullptr);
    EXPECT_TRUE(again.is_ok() && again.value().no_reference);
    EXPECT_EQ(passing.runs, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, Visits, ::testing::ValuesIn(VISIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Visits, WriteBufferPagesAreVisitedUncheckedWithMayBeDirtyOnly) {
  Cache cache(16);
  const Probe probe{.damaged = 0x77};
  write_page(*cache.file, 6, 0x77);
  Result<Visited, EngineError> dirty = visit_page(*cache.file, 6, CacheHint::MayBeDirty, &probe);
  ASSERT_TRUE(dirty.is_ok());
  EXPECT_EQ(dirty.value().first, 0x77);
  EXPECT_EQ(probe.runs, 0);
  // A clean visit goes past the write buffer, to the stored page.
  Result<Visited, EngineError> clean = visit_page(*cache.file, 6, CacheHint::KnownClean, nullptr);
  ASSERT_TRUE(clean.is_ok());
  EXPECT_EQ(clean.value().first, 7);
}

TEST(Visits, PageTakenForWritingIsAnInternalFailure) {
  Cache cache(16);
  WritablePage page = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(failure_text([&] { static_cast<void>(visit_page(*cache.file, 6, CacheHint::MayBeDirty, nullptr)); }),
            NONE_UNWRAP_TEXT);
}

TEST(Visits, FailingVisitOfAWriteBufferPageDoesNotPoisonTheWriteBuffer) {
  Cache cache(16);
  write_page(*cache.file, 6, 0x77);
  const std::string failure = failure_text([&] {
    static_cast<void>(cache.file->visit(at(6), PAGE, CacheHint::MayBeDirty, nullptr,
                                        [](const SharedPageBuffer&, uint64_t) -> int {
                                          internal_failure("damaged page");
                                        }));
  });
  EXPECT_EQ(failure, "damaged page");
  WritablePage again = cache.file->writable_page(at(6), PAGE, true).unwrap();
  EXPECT_EQ(again.memory()[0], 0x77);
  again.release();
}

TEST(CacheClose, BackendCloseErrorIsIoFailureAndTheCacheIsClosedAnyway) {
  Cache cache(16);
  cache.backend.fail_nth(FakeOp::Close, 1, DEVICE_ERROR);
  EXPECT_EQ(error_text(cache.file->close()), io_failure_text());
  EXPECT_TRUE(cache.file->closed());
  EXPECT_TRUE(cache.file->io_failed());
  EXPECT_EQ(error_text(cache.file->raw_file_len()), CLOSED);
}

}  // namespace
}  // namespace vorn
