// What the engine needs on a disk that fills up: a growth takes no room until its pages
// are written, a deferred commit reserves the room of its pages before it returns, and a
// first open that finds no room leaves the store as it found it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/db.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/fake_backend.h"

namespace vorn {
namespace {

using namespace test_support;

const std::string NO_SPACE_TEXT = "I/O error: " + IoError::from_os(ENOSPC).display();
// A value that takes a page of its own, as a document of 4 KB does.
const std::string VALUE(4000, 'v');

std::string key_of(int i) { return "k" + std::to_string(100000 + i); }

// Single puts of VALUE under new keys into table "t", one transaction each with
// `durability`, until one fails or `limit` were made.
struct Puts {
  int acknowledged = 0;
  std::optional<std::string> failure;
};

Puts put_until_refused(Engine& engine, Durability durability, int limit) {
  Puts puts;
  while (puts.acknowledged < limit) {
    Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine.begin_write();
    if (begun.is_err()) {
      puts.failure = begun.error().display();
      return puts;
    }
    std::unique_ptr<WriteTxn> txn = begun.take_value();
    txn->set_durability(durability);
    {
      Table table = expect_ok(txn->open_table("t"));
      put_all(table, {{key_of(puts.acknowledged), VALUE}});
      table.close();
    }
    if (Result<void, CommitFailure> committed = txn->commit(); committed.is_err()) {
      puts.failure = committed.error().display();
      return puts;
    }
    ++puts.acknowledged;
  }
  return puts;
}

// The keys of table "t" after reopening what `disk` holds.
std::optional<TableContents> reopened_table(const FakeBackend& disk) {
  std::unique_ptr<FakeBackend> copy = disk.snapshot();
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(std::move(copy), true);
  EXPECT_TRUE(opened.is_ok()) << opened.error().display();
  if (opened.is_err()) return std::nullopt;
  return committed_contents(*opened.value(), "t");
}

TableContents first_puts(int count) {
  TableContents entries;
  for (int i = 0; i < count; ++i) entries.emplace(key_of(i), VALUE);
  return entries;
}

// A disk with 2 MiB left after the open: the file grows from 1 to 4 MiB meanwhile, and
// durable puts go on until the disk itself is full, not until a growth finds no room for
// the file's new half.
TEST(DiskSpace, DurablePutsGoOnUntilTheDiskIsFull) {
  constexpr uint64_t ROOM = uint64_t{2} << 20;
  // The commit that fails needs a few pages more than are left: fewer than 16.
  constexpr uint64_t LEFT_AT_MOST = 16 * FAKE_BLOCK_SIZE;
  FakeBackend disk;
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  const uint64_t limit = disk.allocated_bytes() + ROOM;
  disk.limit_space(limit);

  const Puts puts = put_until_refused(*engine, Durability::Synced, 10000);
  EXPECT_EQ(puts.failure, std::optional<std::string>(NO_SPACE_TEXT));
  EXPECT_GE(disk.allocated_bytes(), limit - LEFT_AT_MOST);
  EXPECT_GT(disk.contents().size(), uint64_t{2} << 20);
  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  engine.reset();
  EXPECT_EQ(outcome->lost_deferred_commits(), std::nullopt);
  EXPECT_EQ(reopened_table(disk), first_puts(puts.acknowledged));
}

// A deferred commit holds its pages unwritten until close: the one whose pages find no
// room fails then and there with ENOSPC, not close() long after the put returned. The
// commits deferred before it are lost with the session, and close() says so.
TEST(DiskSpace, ADeferredPutWhosePagesFindNoRoomFailsWithNoSpace) {
  constexpr uint64_t ROOM = uint64_t{256} << 10;
  FakeBackend disk;
  std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
  commit_put(*engine, "t", first_puts(1));
  disk.limit_space(disk.allocated_bytes() + ROOM);

  // Far more than fit: each takes a page of its own.
  const int attempted = static_cast<int>(4 * ROOM / FAKE_BLOCK_SIZE);
  const Puts puts = put_until_refused(*engine, Durability::Deferred, attempted);
  EXPECT_EQ(puts.failure, std::optional<std::string>(NO_SPACE_TEXT));
  EXPECT_GT(puts.acknowledged, 0);
  EXPECT_LT(static_cast<uint64_t>(puts.acknowledged), ROOM / FAKE_BLOCK_SIZE);

  const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
  engine.reset();
  const std::optional<TableContents> reopened = reopened_table(disk);
  if (outcome->lost_deferred_commits().has_value()) {
    EXPECT_EQ(outcome->lost_deferred_commits(), std::optional<std::string>(NO_SPACE_TEXT));
    EXPECT_EQ(reopened, first_puts(1));
  } else {
    EXPECT_EQ(reopened, first_puts(1 + puts.acknowledged));
  }
}

// Deferred puts that all returned, then the disk fills (another program takes the room)
// or a file-size limit stops the file where it is: close keeps every one of them. The
// final commit needs room of its own and fails; the latest deferred commit, whose room
// its puts reserved, is made durable without it, and the next open repairs.
TEST(DiskSpace, EveryAcknowledgedDeferredPutSurvivesADiskThatFillsBeforeClose) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> fill;
  };
  const Case cases[] = {
      {"the disk fills", [](FakeBackend& disk) { disk.limit_space(disk.allocated_bytes()); }},
      {"a file-size limit",
       [](FakeBackend& disk) { disk.fail_from_nth(FakeOp::SetSize, 1, IoError::from_os(EFBIG)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend disk;
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
    commit_put(*engine, "t", first_puts(1));
    // Until the file has just grown: the new part past the last put's page has no
    // blocks, and the final commit's pages land there.
    const uint64_t length = disk.contents().size();
    int acknowledged = 1;
    while (disk.contents().size() == length) {
      commit_put(*engine, "t", {{key_of(acknowledged), VALUE}}, Durability::Deferred);
      ++acknowledged;
    }
    c.fill(disk);
    const std::shared_ptr<CloseOutcome> outcome = engine->close_outcome();
    engine.reset();
    EXPECT_EQ(outcome->lost_deferred_commits(), std::nullopt);
    disk.clear_faults();
    disk.limit_space(UINT64_MAX);
    const std::optional<TableContents> reopened = reopened_table(disk);
    ASSERT_TRUE(reopened.has_value());
    EXPECT_TRUE(*reopened == first_puts(acknowledged))
        << reopened->size() << " of " << acknowledged << " acknowledged puts reopened";
  }
}

// A first open that fails for want of room leaves the store empty, as it found it,
// whichever step found the disk full: the header's first write, a growth that the disk
// refused part way, or the sync of the first commit after the layout (where a disk that
// allocates late reports it). With room given back, the next open lays it out as new.
TEST(DiskSpace, AFirstOpenThatFindsNoRoomLeavesTheStoreEmptyForTheNextOpen) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> fill;
  };
  const Case cases[] = {
      {"no room for the header", [](FakeBackend& disk) { disk.limit_space(0); }},
      {"a growth refused part way",
       [](FakeBackend& disk) { disk.fail_nth_part_way(FakeOp::SetSize, 1, IoError::from_os(ENOSPC)); }},
      // Two syncs lay the store out; the third is the first commit's.
      {"the first commit's sync", [](FakeBackend& disk) { disk.fail_nth(FakeOp::Sync, 3, IoError::from_os(ENOSPC)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend disk;
    c.fill(disk);
    Result<std::shared_ptr<Engine>, OpenError> refused = Engine::open(disk.share(), true);
    ASSERT_TRUE(refused.is_err());
    EXPECT_EQ(refused.error().display(), NO_SPACE_TEXT);
    EXPECT_EQ(disk.contents().size(), 0u);
    EXPECT_EQ(disk.allocated_bytes(), 0u);

    disk.clear_faults();
    disk.limit_space(UINT64_MAX);
    {
      std::shared_ptr<Engine> engine = expect_ok(Engine::open(disk.share(), true));
      commit_put(*engine, "t", first_puts(2));
    }
    EXPECT_EQ(reopened_table(disk), first_puts(2));
  }
}

}  // namespace
}  // namespace vorn
