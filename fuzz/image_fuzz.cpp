// Fuzzes everything that reads a database file: a small valid image, built once at start,
// is patched with the fuzzer's bytes, opened through the in-memory backend, and then read,
// written, committed and closed. A damaged image may fail with an error value or the
// engine's internal failure; a crash, hang, leak or sanitizer report is a finding.
//
// Input: one byte choosing the base image (even: closed cleanly, so open loads the saved
// allocator state; odd: left open after its last commit, so open repairs), then patches,
// each a 3-byte little-endian offset, a length byte (1 + its value modulo 32) and that
// many bytes written over the image. Most of an image is free pages of zeros, so an
// offset counts only the bytes of its 512-byte blocks that hold something (taken modulo
// their total): patches land on the header, the trees and the allocator state.
//
// `image_fuzz --write-seeds DIR` writes the seed corpus and exits.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/db.h"
#include "tests/support/fake_backend.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PAGE_SIZE = 512;
constexpr size_t MAX_PATCH = 32;
// Enough to see every entry of the base images; a damaged length cannot make a step
// run for long.
constexpr size_t MAX_ENTRIES = 4096;

EngineOptions fuzz_options() {
  EngineOptions options;
  options.page_size = PAGE_SIZE;
  options.region_size = uint64_t{PAGE_SIZE} * 64;
  options.cache_budget = uint64_t{1} << 20;
  return options;
}

template <class R>
auto must(R result, const char* what) {
  if (result.is_err()) {
    std::fprintf(stderr, "image_fuzz: building the base image failed at %s\n", what);
    std::abort();
  }
  if constexpr (!std::is_void_v<typename R::value_type>) return result.take_value();
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Key `i` of a table, and a value whose length varies with it (some span several pages).
Bytes key_of(int i) { return text_bytes("key-" + std::to_string(i)); }
Bytes value_of(int i, size_t length) {
  Bytes value(length);
  for (size_t j = 0; j < length; ++j) value[j] = static_cast<uint8_t>(i * 7 + j);
  return value;
}

void put(WriteTxn& txn, const std::string& table_name, int from, int to, size_t length) {
  Table table = must(txn.open_table(table_name), "open_table");
  for (int i = from; i < to; ++i) {
    std::optional<ValueGuard> old = must(table.insert(key_of(i), value_of(i, length + i % 5)), "insert");
    if (old) old->release();
  }
  table.close();
}

void remove(WriteTxn& txn, const std::string& table_name, int from, int to) {
  Table table = must(txn.open_table(table_name), "open_table");
  for (int i = from; i < to; ++i) {
    std::optional<ValueGuard> removed = must(table.remove(key_of(i)), "remove");
    if (removed) removed->release();
  }
  table.close();
}

// Several tables over a few commits, one of them deferred; with `close` the engine is
// closed (the final commit saves the allocator state), otherwise the image is what the
// disk holds while it is still open.
Bytes base_image(bool close) {
  test_support::FakeBackend disk;
  std::shared_ptr<Engine> engine = must(Engine::open(disk.share(), true, fuzz_options()), "open");
  {
    std::unique_ptr<WriteTxn> txn = must(engine->begin_write(), "begin");
    put(*txn, "small", 0, 40, 8);
    put(*txn, "wide", 0, 12, 300);
    put(*txn, "big", 0, 2, 1500);
    must(txn->commit(), "commit");
  }
  {
    std::unique_ptr<WriteTxn> txn = must(engine->begin_write(), "begin");
    put(*txn, "small", 40, 120, 8);
    remove(*txn, "wide", 3, 6);
    put(*txn, "empty", 0, 0, 0);
    txn->set_durability(Durability::Deferred);
    must(txn->commit(), "commit");
  }
  {
    std::unique_ptr<WriteTxn> txn = must(engine->begin_write(), "begin");
    remove(*txn, "small", 0, 30);
    put(*txn, "late", 0, 20, 40);
    must(txn->delete_table("big"), "delete_table");
    must(txn->commit(), "commit");
  }
  if (close) engine.reset();
  return disk.contents();
}

// A base image and the starts of its blocks that are not all zeros.
struct BaseImage {
  Bytes bytes;
  std::vector<uint64_t> live_blocks;

  explicit BaseImage(Bytes image) : bytes(std::move(image)) {
    for (uint64_t start = 0; start < bytes.size(); start += PAGE_SIZE) {
      const auto begin = bytes.begin() + static_cast<ptrdiff_t>(start);
      const auto end = bytes.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(start + PAGE_SIZE, bytes.size()));
      if (std::any_of(begin, end, [](uint8_t byte) { return byte != 0; })) live_blocks.push_back(start);
    }
  }

  // The image offset of the `n`-th byte of the live blocks, counted round.
  uint64_t live_offset(uint64_t n) const {
    n %= live_blocks.size() * PAGE_SIZE;
    return live_blocks[n / PAGE_SIZE] + n % PAGE_SIZE;
  }
};

const BaseImage& image(bool closed) {
  static const BaseImage clean(base_image(true));
  static const BaseImage open(base_image(false));
  return closed ? clean : open;
}

// The chosen base image with the input's patches (the format is at the top), in a new
// in-memory store.
std::unique_ptr<Backend> patched(const uint8_t* data, size_t size) {
  const BaseImage& base = image(size == 0 || data[0] % 2 == 0);
  auto backend = std::make_unique<InMemoryBackend>();
  if (backend->set_size(base.bytes.size()).is_err() || backend->write_at(0, base.bytes).is_err()) std::abort();
  for (size_t at = 1; at + 4 <= size;) {
    const uint64_t offset = base.live_offset(data[at] | uint64_t{data[at + 1]} << 8 | uint64_t{data[at + 2]} << 16);
    const size_t length = std::min({size_t{1} + data[at + 3] % MAX_PATCH, size - (at + 4),
                                    static_cast<size_t>(base.bytes.size() - offset)});
    at += 4;
    if (backend->write_at(offset, std::span<const uint8_t>(data + at, length)).is_err()) std::abort();
    at += length;
  }
  return backend;
}

// Reads one table both ways and looks up what the forward scan saw.
Result<void, EngineError> read_table(const TableView& view) {
  std::vector<Bytes> keys;
  {
    TreeRange range = VORN_TRY(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
    while (keys.size() < MAX_ENTRIES) {
      std::optional<RangeEntry> entry = VORN_TRY(range.next());
      if (!entry) break;
      const std::span<const uint8_t> key = entry->key_bytes();
      keys.emplace_back(key.begin(), key.end());
    }
  }
  {
    TreeRange range = VORN_TRY(view.range(KeyBound::unbounded(), KeyBound::unbounded()));
    for (size_t seen = 0; seen < MAX_ENTRIES; ++seen) {
      if (!VORN_TRY(range.next_back())) break;
    }
  }
  for (const Bytes& key : keys) VORN_TRY(view.get(key));
  VORN_TRY(view.get(key_of(-1)));
  VORN_TRY(view.first());
  VORN_TRY(view.last());
  return ok();
}

Result<std::vector<std::string>, EngineError> read_all(Engine& engine) {
  Result<ReadTxn, BeginError> begun = engine.begin_read();
  if (begun.is_err()) return Err{begun.error().engine_error()};
  const ReadTxn reader = begun.take_value();
  std::vector<std::string> names = VORN_TRY(reader.list_tables());
  for (const std::string& name : names) {
    Result<TableView, TableError> view = reader.open_table(name);
    if (view.is_ok()) VORN_TRY(read_table(view.value()));
  }
  return names;
}

// One write transaction: an insert and a removal in every table, a new table, a commit.
void write_all(Engine& engine, const std::vector<std::string>& names) {
  Result<std::unique_ptr<WriteTxn>, BeginError> begun = engine.begin_write();
  if (begun.is_err()) return;
  std::unique_ptr<WriteTxn> txn = begun.take_value();
  std::vector<std::string> targets = names;
  targets.push_back("fuzz-new");
  for (const std::string& name : targets) {
    if (name.empty()) continue;
    Result<Table, TableError> opened = txn->open_table(name);
    if (opened.is_err()) continue;
    Table table = opened.take_value();
    Result<std::optional<ValueGuard>, EngineError> inserted = table.insert(key_of(1000), value_of(1, 700));
    if (inserted.is_ok() && inserted.value()) inserted.value()->release();
    Result<std::optional<ValueGuard>, EngineError> removed = table.remove(key_of(50));
    if (removed.is_ok() && removed.value()) removed.value()->release();
    table.close();
  }
  static_cast<void>(txn->commit());
}

void run_one(const uint8_t* data, size_t size) {
  Result<std::shared_ptr<Engine>, OpenError> opened = Engine::open(patched(data, size), false, fuzz_options());
  if (opened.is_err()) return;
  std::shared_ptr<Engine> engine = opened.take_value();
  Result<std::vector<std::string>, EngineError> names = read_all(*engine);
  if (names.is_err()) return;
  write_all(*engine, names.value());
  static_cast<void>(read_all(*engine));
}

void write_seed(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
}

// Each base image untouched, and patches every 16 bytes of the header page and at the
// start of every other live block, in each image.
void write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (uint8_t choice : {0, 1}) {
    write_seed(dir, "image-" + std::to_string(choice), {choice});
    const uint64_t live_bytes = image(choice == 0).live_blocks.size() * PAGE_SIZE;
    for (uint64_t offset = 0; offset < live_bytes; offset += offset < PAGE_SIZE ? 16 : PAGE_SIZE) {
      Bytes seed = {choice, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                    static_cast<uint8_t>(offset >> 16), 3, 0xFF, 0x00, 0x7F, 0x80};
      write_seed(dir, "patch-" + std::to_string(choice) + "-" + std::to_string(offset), seed);
    }
  }
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::string((*argv)[i]) == "--write-seeds") {
      vorn::write_seeds((*argv)[i + 1]);
      std::exit(0);
    }
  }
  // Built before the first input, so that no input pays for it.
  vorn::image(true);
  vorn::image(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    vorn::run_one(data, size);
  } catch (const vorn::InternalFailure&) {
    // The engine's own answer to a broken invariant: an allowed end for a damaged image.
  }
  return 0;
}
