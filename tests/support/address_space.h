#pragma once

// For tests of what runs out of memory: a child process whose address space is limited
// (RLIMIT_AS) to what it maps now plus some room, and a way to take what the heap still
// holds free under that limit. AddressSanitizer's shadow memory takes terabytes of
// address space, so no limit leaves it room: VORN_TEST_ADDRESS_SANITIZER tells the tests
// to skip.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <vector>

#include "tests/support/in_child.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace vorn::test_support {

// The bytes of address space the process has mapped.
inline uint64_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

inline bool limit_address_space(uint64_t bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

inline bool lift_address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Blocks taken from malloc under an address-space limit until it has none of `smallest`
// bytes left, given back when this goes. The limit refuses only new mappings: without
// this, what the heap already holds free would serve the allocations it is meant to
// refuse. The smaller blocks stay free, so that a few small allocations still succeed.
class TakenMemory {
 public:
  // Room for the list of blocks is made now, before the limit.
  TakenMemory() { blocks_.reserve(size_t{1} << 17); }
  TakenMemory(const TakenMemory&) = delete;
  TakenMemory& operator=(const TakenMemory&) = delete;
  ~TakenMemory() {
    for (void* block : blocks_) std::free(block);
  }

  void take_down_to(size_t smallest) {
    for (size_t size = size_t{1} << 20; size >= smallest; size /= 2) {
      while (blocks_.size() < blocks_.capacity()) {
        void* block = std::malloc(size);
        if (block == nullptr) break;
        blocks_.push_back(block);
      }
    }
  }

 private:
  std::vector<void*> blocks_;
};

}  // namespace vorn::test_support
