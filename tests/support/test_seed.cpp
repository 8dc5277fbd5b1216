/*
 * Picks the seeds of randomized tests from the environment or a fallback, and prints them before
 * the test runs so that a failing run shows what to repeat.
 */
#include "tests/support/test_seed.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>

namespace vorn::test_support {

namespace {

std::optional<uint64_t> seed_from_environment() {
  const char* text = std::getenv("VORN_TEST_SEED");
  if (text == nullptr || *text == '\0') return std::nullopt;
  // Base 0 reads the prefix: `0x10` is 16 and `010` is 8. Text that starts with no number throws.
  return std::stoull(text, nullptr, 0);
}

uint64_t printed(uint64_t seed) {
  std::cout << "seed " << seed << " (rerun with VORN_TEST_SEED=" << seed << ")" << std::endl;
  return seed;
}

}  // namespace

uint64_t test_seed() {
  const std::optional<uint64_t> chosen = seed_from_environment();
  if (chosen.has_value()) return printed(*chosen);
  std::random_device device;
  return printed((uint64_t{device()} << 32) | device());
}

std::vector<uint64_t> test_seeds(std::vector<uint64_t> defaults) {
  const std::optional<uint64_t> chosen = seed_from_environment();
  if (chosen.has_value()) defaults = {*chosen};
  for (const uint64_t seed : defaults) printed(seed);
  return defaults;
}

}  // namespace vorn::test_support
