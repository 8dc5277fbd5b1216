#pragma once

// Seeds of randomized tests. VORN_TEST_SEED, when set, replaces every seed a test would
// use, so that a failure can be rerun exactly; every seed used is printed.

#include <cstdint>
#include <vector>

namespace vorn::test_support {

// VORN_TEST_SEED when set, else a fresh random seed; printed.
uint64_t test_seed();

// The seed VORN_TEST_SEED names alone when set, else `defaults`; each printed as it is
// handed out.
std::vector<uint64_t> test_seeds(std::vector<uint64_t> defaults);

}  // namespace vorn::test_support
