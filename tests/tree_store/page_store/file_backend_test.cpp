#include "engine/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engine/error.h"
#include "tests/support/in_child.h"
#include "tests/support/test_seed.h"

namespace vorn {
namespace {

using test_support::in_child;

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "file_backend_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp: " << errno;
    dir_ = pattern;
    path_ = (std::filesystem::path(dir_) / "db").string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::unique_ptr<FileBackend> open_backend() {
    auto opened = FileBackend::open_path(path_);
    if (opened.is_err()) {
      ADD_FAILURE() << opened.error().display();
      return nullptr;
    }
    return opened.take_value();
  }

  std::string dir_;
  std::string path_;
};

std::vector<uint8_t> pattern_bytes(size_t length, uint8_t start) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(start + i);
  return bytes;
}

// `count` pieces of random bytes, one in `empty_one_in` of them empty, the others 1 to
// `max_length` bytes long, and their concatenation.
struct RandomPieces {
  RandomPieces(std::mt19937& random, size_t count, unsigned empty_one_in, size_t max_length) : storage(count) {
    for (std::vector<uint8_t>& piece : storage) {
      piece.resize(random() % empty_one_in == 0 ? 0 : 1 + random() % max_length);
      for (uint8_t& byte : piece) byte = static_cast<uint8_t>(random());
      pieces.emplace_back(piece);
      concatenation.insert(concatenation.end(), piece.begin(), piece.end());
    }
  }
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<const uint8_t>> pieces;
  std::vector<uint8_t> concatenation;
};

// The file is exactly `expected`, in length and bytes.
void expect_holds(Backend& backend, const std::vector<uint8_t>& expected) {
  ASSERT_EQ(backend.size().unwrap(), expected.size());
  std::vector<uint8_t> read(expected.size());
  ASSERT_TRUE(backend.read_at(0, read).is_ok());
  EXPECT_EQ(read, expected);
}

TEST_F(FileBackendTest, SecondOpenerIsRefusedWhileFirstKeepsWorking) {
  auto first = open_backend();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->lock_supported());

  auto second = FileBackend::open_path(path_);
  ASSERT_TRUE(second.is_err());
  EXPECT_EQ(second.error().kind(), OpenError::Kind::LockHeld);
  EXPECT_EQ(second.error().display(), "Database already open. Cannot acquire lock.");

  const std::vector<uint8_t> written = pattern_bytes(64, 7);
  ASSERT_TRUE(first->set_size(64).is_ok());
  ASSERT_TRUE(first->write_at(0, written).is_ok());
  std::vector<uint8_t> read(64);
  ASSERT_TRUE(first->read_at(0, read).is_ok());
  EXPECT_EQ(read, written);
  EXPECT_TRUE(first->sync().is_ok());
}

TEST_F(FileBackendTest, LockIsFreeAgainAfterCloseAndDestruction) {
  {
    auto first = open_backend();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->close().is_ok());
  }
  auto next = open_backend();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->lock_supported());
}

// A holder that goes without close() (a crash of the process, in effect) must not keep
// the file locked.
TEST_F(FileBackendTest, DestructionAloneReleasesTheLock) {
  { ASSERT_NE(open_backend(), nullptr); }
  EXPECT_NE(open_backend(), nullptr);
}

TEST_F(FileBackendTest, RefusedOpenClosesTheDescriptorItWasGiven) {
  auto holder = open_backend();
  ASSERT_NE(holder, nullptr);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  auto refused = FileBackend::create(fd);
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().kind(), OpenError::Kind::LockHeld);
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileBackendTest, LockErrorOtherThanHeldFailsWithTheOsError) {
  auto failed = FileBackend::create(-1);
  ASSERT_TRUE(failed.is_err());
  ASSERT_EQ(failed.error().kind(), OpenError::Kind::Engine);
  const EngineError& engine = failed.error().engine_error();
  ASSERT_EQ(engine.kind(), EngineError::Kind::IoFailure);
  EXPECT_EQ(engine.io_error().os_code(), EBADF);
}

struct LockFailureCase {
  int code;
  FileBackend::LockFailure outcome;
};

void PrintTo(const LockFailureCase& failure, std::ostream* out) { *out << "errno " << failure.code; }

class LockFailureClassification : public ::testing::TestWithParam<LockFailureCase> {};

TEST_P(LockFailureClassification, TakesEachErrnoAsDecided) {
  EXPECT_EQ(FileBackend::classify_lock_failure(GetParam().code), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    FileBackend, LockFailureClassification,
    ::testing::Values(LockFailureCase{EWOULDBLOCK, FileBackend::LockFailure::Held},
                      LockFailureCase{ENOSYS, FileBackend::LockFailure::Unsupported},
                      LockFailureCase{EOPNOTSUPP, FileBackend::LockFailure::Unsupported},
                      LockFailureCase{ENOTSUP, FileBackend::LockFailure::Unsupported},
                      LockFailureCase{ENOLCK, FileBackend::LockFailure::Error},
                      LockFailureCase{EBADF, FileBackend::LockFailure::Error},
                      LockFailureCase{EIO, FileBackend::LockFailure::Error}));

TEST_F(FileBackendTest, MissingDirectoryFailsWithTheOsErrorText) {
  auto failed = FileBackend::open_path(dir_ + "/missing/db");
  ASSERT_TRUE(failed.is_err());
  ASSERT_EQ(failed.error().kind(), OpenError::Kind::Engine);
  EXPECT_EQ(failed.error().engine_error().io_error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(failed.error().display(), "I/O error: No such file or directory (os error 2)");
}

// Open meets this when a file begins with the magic but is shorter than the header.
TEST_F(FileBackendTest, ReadPastTheEndFailsPromptlyWithUnexpectedEof) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(100, 1)).is_ok());

  std::vector<uint8_t> header(320);
  auto short_read = backend->read_at(0, header);
  ASSERT_TRUE(short_read.is_err());
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);

  auto beyond = backend->read_at(4096, std::span<uint8_t>(header).first(1));
  ASSERT_TRUE(beyond.is_err());
  EXPECT_EQ(beyond.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST_F(FileBackendTest, SetSizeGrowsWithZerosAndTruncates) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->size().unwrap(), 0u);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(10, 1)).is_ok());
  ASSERT_TRUE(backend->set_size(5).is_ok());
  ASSERT_TRUE(backend->set_size(4096).is_ok());
  EXPECT_EQ(backend->size().unwrap(), 4096u);

  std::vector<uint8_t> bytes(4096);
  ASSERT_TRUE(backend->read_at(0, bytes).is_ok());
  std::vector<uint8_t> expected(4096, 0);
  for (uint8_t i = 0; i < 5; ++i) expected[i] = static_cast<uint8_t>(1 + i);
  EXPECT_EQ(bytes, expected);

  ASSERT_TRUE(backend->set_size(0).is_ok());
  EXPECT_EQ(backend->size().unwrap(), 0u);
}

// Bytes of the blocks the file at `path` holds on its disk.
uint64_t allocated_bytes(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(info.st_blocks) * 512;
}

// Growth takes no room on the disk, so a file that doubles does not need its new half
// free at once; a reservation takes the room of its range, inside the file, without
// changing its length or its bytes.
TEST_F(FileBackendTest, GrowthTakesNoRoomAndAReservationTakesItsRange) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(100, 1)).is_ok());
  constexpr uint64_t GROWN = 4 << 20;
  ASSERT_TRUE(backend->set_size(GROWN).is_ok());
  EXPECT_EQ(backend->size().unwrap(), GROWN);
  EXPECT_LT(allocated_bytes(path_), uint64_t{1} << 20);

  constexpr uint64_t RESERVED_AT = 1 << 20;
  constexpr uint64_t RESERVED = 2 << 20;
  ASSERT_TRUE(backend->reserve(RESERVED_AT, RESERVED).is_ok());
  EXPECT_EQ(backend->size().unwrap(), GROWN);
  std::vector<uint8_t> head(100);
  ASSERT_TRUE(backend->read_at(0, head).is_ok());
  EXPECT_EQ(head, pattern_bytes(100, 1));
  std::vector<uint8_t> reserved(RESERVED, 0xFF);
  ASSERT_TRUE(backend->read_at(RESERVED_AT, reserved).is_ok());
  EXPECT_EQ(reserved, std::vector<uint8_t>(RESERVED, 0));

  const int probe = ::open((std::filesystem::path(dir_) / "probe").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(probe, 0);
  const bool reserves = ::fallocate(probe, 0, 0, 4096) == 0;
  ::close(probe);
  if (!reserves) GTEST_SKIP() << "the file system of " << dir_ << " cannot reserve blocks";
  EXPECT_GE(allocated_bytes(path_), RESERVED);
  EXPECT_LT(allocated_bytes(path_), RESERVED + (uint64_t{1} << 20));
}

TEST_F(FileBackendTest, ReopeningKeepsTheContents) {
  const std::vector<uint8_t> written = pattern_bytes(300, 9);
  {
    auto backend = open_backend();
    ASSERT_NE(backend, nullptr);
    ASSERT_TRUE(backend->write_at(0, written).is_ok());
    ASSERT_TRUE(backend->sync().is_ok());
    ASSERT_TRUE(backend->close().is_ok());
  }
  auto reopened = open_backend();
  ASSERT_NE(reopened, nullptr);
  expect_holds(*reopened, written);
}

TEST_F(FileBackendTest, WritesAtScatteredOffsetsReadBack) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);

  constexpr size_t LENGTH = 1 << 20;
  std::vector<uint8_t> model(LENGTH, 0);
  ASSERT_TRUE(backend->set_size(LENGTH).is_ok());
  for (int round = 0; round < 64; ++round) {
    const size_t offset = random() % LENGTH;
    const size_t length = random() % (LENGTH - offset + 1);
    std::vector<uint8_t> bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    ASSERT_TRUE(backend->write_at(offset, bytes).is_ok());
    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  std::vector<uint8_t> read(LENGTH);
  ASSERT_TRUE(backend->read_at(0, read).is_ok());
  EXPECT_EQ(read, model);
}

TEST_F(FileBackendTest, OffsetsBeyondTheFileRangeFailWithoutTouchingTheFile) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(16, 3)).is_ok());

  std::vector<uint8_t> buffer(8);
  for (uint64_t offset : {UINT64_MAX, UINT64_MAX - 3, uint64_t{INT64_MAX} - 3, uint64_t{INT64_MAX} + 1}) {
    SCOPED_TRACE("offset=" + std::to_string(offset));
    auto read = backend->read_at(offset, buffer);
    ASSERT_TRUE(read.is_err());
    EXPECT_EQ(read.error().kind(), IoErrorKind::InvalidInput);
    auto write = backend->write_at(offset, buffer);
    ASSERT_TRUE(write.is_err());
    EXPECT_EQ(write.error().kind(), IoErrorKind::InvalidInput);
  }
  EXPECT_TRUE(backend->set_size(UINT64_MAX).is_err());
  EXPECT_EQ(backend->size().unwrap(), 16u);
}

// More pieces than one pwritev() takes, empty ones among them, land like one write of
// their concatenation, growing the file as write_at() does.
TEST_F(FileBackendTest, GatheredWriteLandsLikeOneWriteOfTheConcatenation) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(64, 9)).is_ok());

  const RandomPieces written(random, 2500, 4, 300);
  constexpr uint64_t OFFSET = 40;
  ASSERT_TRUE(backend->write_gathered_at(OFFSET, written.pieces).is_ok());

  std::vector<uint8_t> expected = pattern_bytes(64, 9);
  expected.resize(OFFSET + written.concatenation.size());
  std::copy(written.concatenation.begin(), written.concatenation.end(), expected.begin() + OFFSET);
  expect_holds(*backend, expected);
}

// Gathered writes of a few pieces, around the count a call's list holds without the
// heap, land like one write of their concatenation.
TEST_F(FileBackendTest, GatheredWritesOfFewPiecesLandLikeTheirConcatenation) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  std::vector<uint8_t> expected;
  for (const size_t count : {size_t{1}, size_t{2}, size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
    SCOPED_TRACE("pieces=" + std::to_string(count));
    const RandomPieces written(random, count, 5, 200);
    const std::vector<uint8_t>& concatenation = written.concatenation;
    const uint64_t offset = random() % 100;
    ASSERT_TRUE(backend->write_gathered_at(offset, written.pieces).is_ok());
    // Nothing to write grows nothing.
    if (!concatenation.empty()) {
      if (expected.size() < offset + concatenation.size()) expected.resize(offset + concatenation.size());
      std::copy(concatenation.begin(), concatenation.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    expect_holds(*backend, expected);
    if (HasFatalFailure()) return;
  }
}

// Long pieces (a large value's page) go in calls of their own, the short ones around
// them in calls of their own again: the file holds the concatenation all the same, from
// an offset that is not a page's.
TEST_F(FileBackendTest, GatheredWriteOfLongPiecesAmongShortOnesLandsLikeTheirConcatenation) {
  const uint64_t seed = test_support::test_seed();
  SCOPED_TRACE("seed=" + std::to_string(seed));
  std::mt19937 random(seed);
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  std::vector<std::vector<uint8_t>> storage;
  for (const size_t length : {size_t{4096}, size_t{5} << 20, size_t{3}, size_t{4096}, (size_t{2} << 20) + 1,
                              size_t{65537}, size_t{0}, size_t{100}}) {
    std::vector<uint8_t> piece(length);
    for (uint8_t& byte : piece) byte = static_cast<uint8_t>(random());
    storage.push_back(std::move(piece));
  }
  std::vector<std::span<const uint8_t>> pieces(storage.begin(), storage.end());
  constexpr uint64_t OFFSET = 777;
  ASSERT_TRUE(backend->write_gathered_at(OFFSET, pieces).is_ok());

  std::vector<uint8_t> expected(OFFSET);
  for (const std::vector<uint8_t>& piece : storage) expected.insert(expected.end(), piece.begin(), piece.end());
  expect_holds(*backend, expected);
}

TEST_F(FileBackendTest, GatheredWriteBeyondTheFileRangeFailsWithoutTouchingTheFile) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(backend->write_at(0, pattern_bytes(16, 3)).is_ok());
  const std::vector<uint8_t> bytes(8, 0x55);
  const std::vector<std::span<const uint8_t>> pieces = {bytes, bytes};
  for (uint64_t offset : {UINT64_MAX, uint64_t{INT64_MAX} - 3, uint64_t{INT64_MAX} - 15, uint64_t{INT64_MAX} + 1}) {
    SCOPED_TRACE("offset=" + std::to_string(offset));
    auto write = backend->write_gathered_at(offset, pieces);
    ASSERT_TRUE(write.is_err());
    EXPECT_EQ(write.error().kind(), IoErrorKind::InvalidInput);
  }
  expect_holds(*backend, pattern_bytes(16, 3));
}

bool open_is_refused_as_held(const std::string& path) {
  auto opened = FileBackend::open_path(path);
  return opened.is_err() && opened.error().kind() == OpenError::Kind::LockHeld;
}

// The child's copy of the descriptor is gone as fork() returns: the child can neither
// write the parent's file nor, by closing or unlocking, touch the parent's lock or a
// descriptor the child opened since under the same number.
TEST_F(FileBackendTest, AChildOfForkNeitherUsesNorUnlocksTheInheritedDescriptor) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  const std::vector<uint8_t> written = pattern_bytes(64, 5);
  ASSERT_TRUE(backend->write_at(0, written).is_ok());
  const std::string other = dir_ + "/other";

  const int status = in_child([&]() -> int {
    std::vector<uint8_t> read(64);
    if (backend->read_at(0, read).is_ok()) return 1;
    if (backend->write_at(0, pattern_bytes(64, 9)).is_ok()) return 2;
    if (backend->set_size(0).is_ok() || backend->sync().is_ok()) return 3;
    if (!open_is_refused_as_held(path_)) return 4;
    // Most likely the number the inherited copy had.
    const int reused = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (reused < 0) return 5;
    if (backend->close().is_err()) return 6;
    backend.reset();
    if (::fcntl(reused, F_GETFD) == -1 || ::write(reused, "ok", 2) != 2) return 7;
    if (!open_is_refused_as_held(path_)) return 8;
    return 0;
  });
  EXPECT_EQ(status, 0);

  expect_holds(*backend, written);
  EXPECT_TRUE(open_is_refused_as_held(path_));
  ASSERT_TRUE(backend->write_at(64, written).is_ok());
  EXPECT_TRUE(backend->sync().is_ok());
}

// A holder that goes without close() (in effect, a parent that dies) leaves the file
// free even while a child it forked lives on.
TEST_F(FileBackendTest, AChildOfForkDoesNotKeepTheLockOfAParentThatWentAway) {
  auto backend = open_backend();
  ASSERT_NE(backend, nullptr);
  int go[2];
  int ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(go[1]);
    ::close(ready[0]);
    char byte = 'r';
    const bool told = ::write(ready[1], &byte, 1) == 1;
    // Lives until the parent is done with its test.
    const bool released = ::read(go[0], &byte, 1) == 1;
    ::_exit(told && released ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ::close(ready[1]);
  char byte = 0;
  const bool child_running = ::read(ready[0], &byte, 1) == 1;
  backend.reset();
  auto next = FileBackend::open_path(path_);
  const char release = 'g';
  const bool told = ::write(go[1], &release, 1) == 1;
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(child_running && told);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(next.is_ok()) << next.error().display();
  EXPECT_TRUE(next.value()->lock_supported());
}

// Makes every later fallocate() of this process fail with `code`, as a full disk or a
// file system that cannot reserve makes it fail, and every later pwrite() with
// `pwrite_code` unless it is 0 (a disk too full for any new block). The filter stays
// for the life of the process, so only a child of fork() calls this; a later call's
// `code` takes the place of an earlier one, while a pwrite() failure stays. The process
// makes only native system calls, so the call's number alone picks it out. False when
// the kernel takes no filter.
bool fail_fallocate_with(int code, int pwrite_code = 0) {
  const uint32_t pwrite_action =
      pwrite_code == 0 ? SECCOMP_RET_ALLOW
                       : SECCOMP_RET_ERRNO | (static_cast<uint32_t>(pwrite_code) & SECCOMP_RET_DATA);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(code) & SECCOMP_RET_DATA)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, pwrite_action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With fallocate() failing: a growth still succeeds, since it calls none; a reservation
// refused for want of space fails with ENOSPC and leaves the file's length; one that the
// file system cannot make takes the blocks by writing zeros where it reads them, which
// changes no byte, and fails with ENOSPC when those writes find no room; a kernel
// without the call reserves nothing. A few bytes written before lie in the range, with
// holes around them: their neighbours get their blocks all the same.
//
// Each case reserves three parts of the grown file: the first with fallocate() failing
// as the case has it, then, with fallocate() failing with EDQUOT instead (so that EDQUOT
// shows it was asked), the second with the same backend and the third with a new one.
// A backend told once that its file system cannot reserve asks no more; a new backend
// of the file asks again.
TEST_F(FileBackendTest, AReservationRefusedForSpaceFailsAndAGrowthNeedsNone) {
  struct Case {
    int code;
    int pwrite_code;
    // What each reservation gave ("reserved", or the error's text), then the size the
    // three left.
    std::string outcome;
    // How many of the parts, from the first on, then hold their blocks.
    uint64_t parts_taken;
  };
  constexpr uint64_t RESERVED_FROM = 4096;
  constexpr uint64_t PART = 1 << 20;
  constexpr uint64_t GROWN = RESERVED_FROM + 3 * PART;
  const std::string no_space = IoError::from_os(ENOSPC).display();
  const std::string asked = IoError::from_os(EDQUOT).display();
  const std::string grown = std::to_string(GROWN) + " bytes";
  const Case cases[] = {
      {ENOSPC, 0, no_space + ", " + asked + ", " + asked + ", " + grown, 0},
      {EOPNOTSUPP, 0, "reserved, reserved, " + asked + ", " + grown, 2},
      {ENOSYS, 0, "reserved, " + asked + ", " + asked + ", " + grown, 0},
      {EOPNOTSUPP, ENOSPC, no_space + ", " + no_space + ", " + asked + ", " + grown, 0},
  };
  // The child opens the file itself: a backend forked from the parent has none there.
  constexpr int NO_FILTER = 2;
  constexpr int NO_BACKEND = 3;
  constexpr int NOT_GROWN = 4;
  const std::vector<uint8_t> head = pattern_bytes(100, 1);
  // Mid-block, at the end of a 64 KiB stretch of the range, and in the second part.
  const uint64_t marks[] = {RESERVED_FROM + 5000, RESERVED_FROM + (64 << 10) - 1,
                            RESERVED_FROM + PART + (200 << 10) + 4095};
  constexpr uint8_t MARK = 0xA5;
  for (const Case& c : cases) {
    {
      auto backend = open_backend();
      ASSERT_NE(backend, nullptr);
      ASSERT_TRUE(backend->set_size(0).is_ok());
      ASSERT_TRUE(backend->write_at(0, head).is_ok());
      for (const uint64_t mark : marks) ASSERT_TRUE(backend->write_at(mark, std::span(&MARK, 1)).is_ok());
    }
    const int status = in_child([&]() -> int {
      auto opened = FileBackend::open_path(path_);
      if (opened.is_err()) return NO_BACKEND;
      std::unique_ptr<FileBackend> backend = opened.take_value();
      if (!fail_fallocate_with(c.code, c.pwrite_code)) return NO_FILTER;
      if (backend->set_size(GROWN).is_err()) return NOT_GROWN;
      std::string outcome;
      const auto reserve_part = [&](uint64_t part) {
        const Result<void, IoError> reserved = backend->reserve(RESERVED_FROM + part * PART, PART);
        outcome += (reserved.is_ok() ? std::string("reserved") : reserved.error().display()) + ", ";
      };
      reserve_part(0);
      if (!fail_fallocate_with(EDQUOT)) return NO_FILTER;
      reserve_part(1);
      backend.reset();
      opened = FileBackend::open_path(path_);
      if (opened.is_err()) return NO_BACKEND;
      backend = opened.take_value();
      reserve_part(2);
      const Result<uint64_t, IoError> size = backend->size();
      outcome += (size.is_ok() ? std::to_string(size.value()) : size.error().display()) + " bytes";
      if (outcome == c.outcome) return 0;
      std::fprintf(stderr, "reserve with fallocate failing with %d: %s\n", c.code, outcome.c_str());
      return 1;
    });
    if (status == NO_FILTER) GTEST_SKIP() << "the kernel takes no seccomp filter";
    EXPECT_EQ(status, 0) << c.outcome;
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    const uint64_t allocated = static_cast<uint64_t>(info.st_blocks) * 512;
    EXPECT_GE(allocated, c.parts_taken * PART) << c.outcome;
    EXPECT_LT(allocated, (c.parts_taken + 1) * PART) << c.outcome;
    std::vector<uint8_t> expected(GROWN, 0);
    std::copy(head.begin(), head.end(), expected.begin());
    for (const uint64_t mark : marks) expected[mark] = MARK;
    auto backend = open_backend();
    ASSERT_NE(backend, nullptr);
    std::vector<uint8_t> bytes(GROWN);
    ASSERT_TRUE(backend->read_at(0, bytes).is_ok());
    EXPECT_TRUE(bytes == expected) << c.outcome << ": the reservation changed the file's bytes";
  }
}

TEST_F(FileBackendTest, APathHoldingANulIsRefusedAndCreatesNothing) {
  auto refused = FileBackend::open_path(path_ + std::string("\0tail", 5));
  ASSERT_TRUE(refused.is_err());
  ASSERT_EQ(refused.error().kind(), OpenError::Kind::Engine);
  EXPECT_EQ(refused.error().engine_error().io_error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().display(), "I/O error: The path contains a NUL byte.");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FileBackendTest, DebugStringNamesLockAndDescriptor) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto backend = FileBackend::create(fd).unwrap();
  EXPECT_EQ(backend->debug_string(),
            "FileBackend { lock_supported: true, file: " + std::to_string(fd) + " }");
}

}  // namespace
}  // namespace vorn
