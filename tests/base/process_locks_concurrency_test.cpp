#include "engine/base/process_locks.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/huge_pages.h"
#include "engine/tree_store/page_store/file_backend.h"
#include "engine/tree_store/page_store/page_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ADDRESS_SANITIZED 1
#elif defined(__SANITIZE_THREAD__)
#define VORN_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ADDRESS_SANITIZED 1
#elif __has_feature(thread_sanitizer)
#define VORN_TEST_THREAD_SANITIZED 1
#endif
#endif

#ifdef VORN_TEST_ADDRESS_SANITIZED
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace vorn {
namespace {

// How many children each case forks while its threads hammer the lock. A child forked
// while a hammering thread held a lock the handlers do not hold waits for it for ever; a
// thread spends most of its time under the lock, so without the handlers nearly every
// child hangs.
constexpr int FORKS = 60;
constexpr int HAMMERING_THREADS = 3;
// Far longer than a child takes; a child that takes longer is taken to hang.
constexpr int CHILD_TIMEOUT_MS = 20000;
// Far longer than a whole case takes, its forks and children included. A fork() whose
// handlers wait for a lock held by a thread that waits for one they took first never
// returns: the case then ends here.
constexpr int CASE_TIMEOUT_MS = 120000;
// Enough buffers of 32 or 64 KiB that a pool maps a few chunks for them, and unmaps them
// once they are all given back.
constexpr size_t CHUNK_CHURN_BUFFERS = 100;
// Buffers of every pooled length that a hammering thread of the pools holds at once.
constexpr size_t POOL_HAMMER_BUFFERS = 64;

// What a child can find held besides our own locks. glibc's malloc takes its locks
// around fork(); the runtimes of the sanitizers (clang 14's AddressSanitizer, g++ 12's
// ThreadSanitizer) leave their allocators unlocked across it: a child forked while another
// thread was inside malloc or free waits for ever at its first allocation, in the
// sanitizer, not in a lock of ours. Under AddressSanitizer the hammering threads keep off
// the heap, and a case whose hammer needs it (opening a file does) is skipped; a hammering
// thread that allocates or frees all the same ends the run at once with its stack, rather
// than leave a child to hang now and then. ThreadSanitizer also leaves unlocked the table
// in which it keeps what each lock and atomic operation synchronizes, which no hammer can
// keep off: no case can be checked there, and all are skipped.
#ifdef VORN_TEST_THREAD_SANITIZED
constexpr bool RUNTIME_SURVIVES_FORK = false;
#else
constexpr bool RUNTIME_SURVIVES_FORK = true;
#endif

#ifdef VORN_TEST_ADDRESS_SANITIZED
constexpr bool HEAP_SURVIVES_FORK = false;

thread_local bool hammering = false;

void hammer_touched_the_heap() {
  if (!hammering) return;
  // Off first, so that what reports it may allocate.
  hammering = false;
  std::fputs("a hammering thread allocated or freed, so a child forked now could hang:\n", stderr);
  __sanitizer_print_stack_trace();
  std::abort();
}

void on_allocate(const volatile void*, size_t) { hammer_touched_the_heap(); }
void on_free(const volatile void*) { hammer_touched_the_heap(); }

// Marks the calling thread as one that must keep off the heap while this lives.
struct KeepsOffTheHeap {
  KeepsOffTheHeap() {
    // Installed by the first hammering thread of the process, before any of them is marked.
    static const bool watched = __sanitizer_install_malloc_and_free_hooks(on_allocate, on_free) != 0;
    if (!watched) {
      std::fputs("the heap's hooks could not be installed\n", stderr);
      std::abort();
    }
    hammering = true;
  }
  ~KeepsOffTheHeap() { hammering = false; }
  KeepsOffTheHeap(const KeepsOffTheHeap&) = delete;
  KeepsOffTheHeap& operator=(const KeepsOffTheHeap&) = delete;
};
#else
// glibc's heap survives it; under ThreadSanitizer no case runs.
constexpr bool HEAP_SURVIVES_FORK = RUNTIME_SURVIVES_FORK;

// Where the heap survives fork(), a hammering thread may use it.
struct KeepsOffTheHeap {};
#endif

// The child's exit status (128 + the signal when a signal ended it); nullopt when it did
// not end within `timeout_ms`, and then it is killed.
std::optional<int> exit_status_within(pid_t pid, int timeout_ms) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int ready = 0;
  if (handle >= 0) {
    pollfd wait_for{handle, POLLIN, 0};
    do {
      ready = ::poll(&wait_for, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    ::close(handle);
  }
  // With nothing to wait on, the child counts as hung rather than be waited for unbounded.
  if (ready <= 0) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the child: page buffers of every pooled length, more than a chunk's worth of each,
// must come zeroed and distinct, and go back.
int page_buffers_are_whole() {
  // Compared with memcmp: a loop over every byte of them takes a minute of a case under
  // AddressSanitizer, close to its time limit.
  const std::vector<uint8_t> zeros(65536);
  for (uint64_t length = 512; length <= 65536; length *= 2) {
    std::vector<SharedPageBuffer> held;
    std::set<const uint8_t*> starts;
    const size_t count = (size_t{3} << 20) / length;
    for (size_t i = 0; i < count; ++i) {
      auto made = SharedPageBuffer::zeroed(length);
      if (made.is_err()) return 5;
      SharedPageBuffer buffer = made.take_value();
      if (std::memcmp(buffer.bytes().data(), zeros.data(), buffer.bytes().size()) != 0) return 1;
      buffer.bytes_mut()[0] = 0xA5;
      if (!starts.insert(buffer.bytes().data()).second) return 2;
      held.push_back(std::move(buffer));
    }
  }
  return 0;
}

// In the child: a kept mapping of each shape comes back zeroed, and the kept bytes stay
// within their bound.
int kept_mappings_are_whole() {
  for (int round = 0; round < 4; ++round) {
    for (const size_t length : {HUGE_PAGE_SIZE, 2 * HUGE_PAGE_SIZE}) {
      uint8_t* start = map_huge(16, length);
      for (size_t i = 0; i < length; i += 4096) {
        if (start[16 + i] != 0) return 1;
      }
      for (size_t i = 0; i < length; i += 4096) start[16 + i] = 0x5A;
      unmap_huge(start, 16, length);
    }
  }
  return kept_huge_bytes() <= KEPT_HUGE_BYTES ? 0 : 2;
}

struct ForkCase {
  const char* name;
  // One step of a hammering thread; `t` numbers the thread. It keeps off the heap, unless
  // `hammer_uses_heap` says otherwise.
  std::function<void(const std::string& dir, int t)> hammer;
  // What the child checks; 0 when everything is as it must be.
  std::function<int(const std::string& dir, int run)> in_child;
  // Whether `hammer` allocates from the heap: the case runs only where the heap survives
  // fork().
  bool hammer_uses_heap;
};

void PrintTo(const ForkCase& fork_case, std::ostream* out) { *out << fork_case.name; }

class ProcessLocksInAChild : public ::testing::TestWithParam<ForkCase> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "process_locks_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << "mkdtemp: " << errno;
    dir_ = pattern;
    // Held by the parent throughout: a child must be refused it.
    auto held = FileBackend::open_path(dir_ + "/held");
    ASSERT_TRUE(held.is_ok()) << held.error().display();
    held_ = held.take_value();
  }
  void TearDown() override {
    held_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string dir_;
  std::unique_ptr<FileBackend> held_;
};

// Threads hammer the case's lock while the main thread forks again and again; every
// fork() must return, and every child find the lock free and what it guards whole.
void hammer_and_fork(const ForkCase& fork_case, const std::string& dir) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < HAMMERING_THREADS; ++t) {
    threads.emplace_back([&, t] {
      [[maybe_unused]] const KeepsOffTheHeap watched;
      fork_case.hammer(dir, t);
      started.fetch_add(1);
      while (!stop.load(std::memory_order_relaxed)) fork_case.hammer(dir, t);
    });
  }
  while (started.load() < HAMMERING_THREADS) std::this_thread::yield();
  for (int run = 0; run < FORKS; ++run) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(fork_case.in_child(dir, run));
    if (pid < 0) {
      ADD_FAILURE() << "fork: " << errno;
      break;
    }
    const std::optional<int> status = exit_status_within(pid, CHILD_TIMEOUT_MS);
    if (status != 0) {
      ADD_FAILURE() << "child " << run << " of " << FORKS << ": "
                    << (status ? "exit status " + std::to_string(*status) : std::string("hung"));
      break;
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

// The threads and the forks run in a child of the test, which ends with whether any of
// its checks failed (they print as they fail): a fork() that never returns then fails
// the case when its time is up, instead of holding up the run.
TEST_P(ProcessLocksInAChild, AreFreeAndWholeWhileOtherThreadsHammerThem) {
  if (!RUNTIME_SURVIVES_FORK) GTEST_SKIP() << "the sanitizer's runtime may be found locked in a child of fork()";
  if (GetParam().hammer_uses_heap && !HEAP_SURVIVES_FORK)
    GTEST_SKIP() << "the hammering threads use a heap that a child of fork() may find locked";
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    hammer_and_fork(GetParam(), dir_);
    std::fflush(stdout);
    ::_exit(HasFailure() ? 1 : 0);
  }
  ASSERT_GT(supervisor, 0) << "fork: " << errno;
  const std::optional<int> status = exit_status_within(supervisor, CASE_TIMEOUT_MS);
  EXPECT_EQ(status, std::optional<int>(0))
      << (status ? "a check failed in the forking process" : "hung: a fork() did not return");
}

// A file the parent holds open is refused in the child (the lock belongs to the parent's
// open file, which the child's registry let go of), while a new file opens, is written
// and read back.
int files_open_soundly(const std::string& dir, int run) {
  auto held = FileBackend::open_path(dir + "/held");
  if (held.is_ok() || held.error().kind() != OpenError::Kind::LockHeld) return 1;
  auto own = FileBackend::open_path(dir + "/child-" + std::to_string(run));
  if (own.is_err()) return 2;
  const std::vector<uint8_t> written(4096, static_cast<uint8_t>(run));
  std::vector<uint8_t> read(4096);
  if (own.value()->write_at(0, written).is_err() || own.value()->read_at(0, read).is_err()) return 3;
  if (read != written || own.value()->close().is_err()) return 4;
  return 0;
}

const ForkCase FORK_CASES[] = {
    {"PageBufferPools",
     [](const std::string&, int t) {
       std::array<SharedPageBuffer, POOL_HAMMER_BUFFERS> held;
       for (size_t i = 0; i < held.size(); ++i) {
         auto made = SharedPageBuffer::zeroed(uint64_t{512} << ((t + i) % 8));
         if (made.is_ok()) held[i] = made.take_value();
       }
     },
     [](const std::string&, int) { return page_buffers_are_whole(); }, false},
    {"PoolChunks",
     // Every buffer is given back after a few chunks' worth were taken, so the pools map
     // and unmap whole chunks, each time taking the kept mappings' lock under a pool's.
     // Left uncleared, so that the threads spend their time mapping and unmapping; one
     // byte written, which a child's zeroed buffer must not show.
     [](const std::string&, int t) {
       std::array<SharedPageBuffer, CHUNK_CHURN_BUFFERS> held;
       for (SharedPageBuffer& buffer : held) {
         auto made = SharedPageBuffer::uninitialized(uint64_t{65536} >> (t % 2));
         if (made.is_err()) continue;
         buffer = made.take_value();
         buffer.bytes_mut()[0] = 0xA5;
       }
     },
     [](const std::string&, int) {
       const int pools = page_buffers_are_whole();
       return pools != 0 ? pools : 10 * kept_mappings_are_whole();
     },
     false},
    {"KeptMappings",
     // One thread changes the kept list; the others, in a tight loop, hold its mutex
     // most of the time without a system call in between.
     [](const std::string&, int t) {
       if (t == 0) {
         unmap_huge(map_huge(16, HUGE_PAGE_SIZE, false), 16, HUGE_PAGE_SIZE);
         return;
       }
       for (int i = 0; i < 1000; ++i) ASSERT_LE(kept_huge_bytes(), KEPT_HUGE_BYTES);
     },
     [](const std::string&, int) { return kept_mappings_are_whole(); }, false},
    {"OpenFiles",
     [](const std::string& dir, int t) {
       auto opened = FileBackend::open_path(dir + "/hammer-" + std::to_string(t));
       ASSERT_TRUE(opened.is_ok()) << opened.error().display();
       EXPECT_TRUE(opened.value()->close().is_ok());
     },
     files_open_soundly, true},
};

INSTANTIATE_TEST_SUITE_P(Each, ProcessLocksInAChild, ::testing::ValuesIn(FORK_CASES),
                         [](const ::testing::TestParamInfo<ForkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn
