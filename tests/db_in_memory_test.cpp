#include "engine/db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tree_store/page_store/in_memory_backend.h"
#include "tests/support/address_space.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/page_accounting.h"

namespace vorn {
namespace {

using namespace test_support;

constexpr uint64_t MIB = uint64_t{1} << 20;
const TableContents EARLIER{{"a", "1"}, {"z", "26"}};

// A failed check of the child: its text on stderr, its number as the exit status.
int failed(int step, const std::string& text) {
  std::fprintf(stderr, "step %d: %s\n", step, text.c_str());
  return step;
}

// One write transaction inserting `value` at `key` in table "t": its error, if any, and
// rolled back then.
std::optional<EngineError> try_insert(Engine& engine, std::string_view key, std::span<const uint8_t> value) {
  std::unique_ptr<WriteTxn> txn = expect_ok(engine.begin_write());
  std::optional<EngineError> refused;
  {
    Table table = expect_ok(txn->open_table("t"));
    auto inserted = table.insert(bytes(key), value);
    if (inserted.is_err()) refused = inserted.take_error();
    table.close();
  }
  if (!refused.has_value()) expect_ok(txn->commit());
  return refused;
}

// In the child: a database in memory opened under an address-space limit, so that its
// store has room to grow only as far as the limit allows (opened without it, the store
// would map a gigabyte of address space at once and never meet the limit). After a
// commit, a value whose page the store cannot grow for is refused as a want of memory:
// nothing is marked failed, nothing was allocated or freed, and the store is as long as
// before. Then, still under the limit, a delete and a small insert commit; with the
// limit lifted, the large value too; close ends and names no loss. 0 when every step
// behaved.
int run_growth_out_of_memory() {
  // Made before the limit, as a caller's value is. Its page is 16 MiB, and the single
  // region grows by twice that for it: the room left serves the open, the small commits
  // and the page, not the growth.
  const std::vector<uint8_t> large(8 * MIB, 'm');
  if (!limit_address_space(address_space_in_use() + 20 * MIB)) return failed(1, "setrlimit");
  std::shared_ptr<CloseOutcome> outcome;
  {
    std::shared_ptr<Engine> engine = expect_ok(Engine::open(std::make_unique<InMemoryBackend>(), true));
    outcome = engine->close_outcome();
    commit_put(*engine, "t", EARLIER);
    const std::shared_ptr<PageManager>& mem = engine->page_manager();
    const Order0Set free_before = free_order0_pages(*mem);
    const uint64_t length_before = expect_ok(mem->storage().raw_file_len());

    const std::optional<EngineError> refused = try_insert(*engine, "m", large);
    if (!refused.has_value()) return failed(2, "the large insert succeeded");
    if (!refused->out_of_memory()) return failed(3, refused->display());
    if (refused->unallocated_length() != 32 * MIB) return failed(4, "not the growth failed: " + refused->display());
    if (mem->needs_recovery() || mem->storage().io_failed() || engine->tracker()->writes_refused())
      return failed(5, "the failure was taken for a storage failure");
    if (!account_pages(mem).problems.empty()) return failed(6, "the pages do not add up");
    if (free_order0_pages(*mem) != free_before) return failed(7, "the free pages changed");
    if (expect_ok(mem->storage().raw_file_len()) != length_before) return failed(8, "the store's length changed");
    if (expect_ok(read_all(*engine))["t"] != EARLIER) return failed(9, "the earlier commit is not read back");

    {
      std::unique_ptr<WriteTxn> txn = expect_ok(engine->begin_write());
      {
        Table table = expect_ok(txn->open_table("t"));
        if (!expect_ok(table.remove(bytes("z"))).has_value()) return failed(10, "\"z\" was not there");
        put_all(table, {{"after", "2"}});
        table.close();
      }
      expect_ok(txn->commit());
    }
    if (!lift_address_space_limit()) return failed(11, "setrlimit");
    if (const std::optional<EngineError> again = try_insert(*engine, "m", large)) return failed(12, again->display());
    const TableContents expected{{"a", "1"}, {"after", "2"}, {"m", std::string(large.begin(), large.end())}};
    if (expect_ok(read_all(*engine))["t"] != expected) return failed(13, "the later commits are not read back");
    if (!account_pages(mem).problems.empty()) return failed(14, "the pages do not add up after the growth");
  }
  if (!outcome->ended()) return failed(15, "close did not end");
  if (auto lost = outcome->lost_deferred_commits()) return failed(16, "close reported a loss: " + *lost);
  return 0;
}

// A database in memory whose store cannot grow for want of memory fails that write with
// OutOfMemory and goes on, as a file database does when a page buffer finds no memory:
// the cache is not failed, writes are not refused, the store and its allocators are as
// they were, later writes and deletes commit, and close names no loss.
TEST(InMemoryOutOfMemory, AGrowthRefusedForMemoryFailsThatWriteAloneAndTheEngineGoesOn) {
#ifdef VORN_TEST_ADDRESS_SANITIZER
  // Its shadow memory takes terabytes of address space: no limit leaves it room.
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  EXPECT_EQ(in_child(run_growth_out_of_memory), 0);
}

}  // namespace
}  // namespace vorn
