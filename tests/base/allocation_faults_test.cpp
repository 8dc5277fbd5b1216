#include "engine/base/allocation_faults.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace vorn {
namespace {

// A plan, and what the asks after it answer: one character per refuse(), 'x' where it
// refuses and '.' where it lets the allocation go.
struct PlanCase {
  uint64_t n;
  bool lasting;
  const char* answers;
};

void PrintTo(const PlanCase& plan_case, std::ostream* out) {
  *out << "plan(" << plan_case.n << ", " << plan_case.lasting << ") -> " << plan_case.answers;
}

// The answers of the next `count` asks.
std::string ask(size_t count) {
  std::string answers;
  for (size_t i = 0; i < count; ++i) answers += allocation_faults::refuse() ? 'x' : '.';
  return answers;
}

class AllocationFaults : public ::testing::TestWithParam<PlanCase> {
 protected:
  void TearDown() override { allocation_faults::clear(); }
};

// Exactly the planned asks are refused, counted from the plan on; the count is every
// ask since the plan, and clear() ends both the refusing and the counting.
TEST_P(AllocationFaults, RefuseExactlyThePlannedAllocations) {
  const PlanCase& plan_case = GetParam();
  const std::string expected = plan_case.answers;
  // Asks before the plan count for nothing.
  allocation_faults::plan(0, false);
  ask(5);
  allocation_faults::plan(plan_case.n, plan_case.lasting);
  EXPECT_EQ(allocation_faults::counted(), 0u);
  EXPECT_EQ(ask(expected.size()), expected);
  EXPECT_EQ(allocation_faults::counted(), expected.size());
  allocation_faults::clear();
  EXPECT_EQ(ask(expected.size()), std::string(expected.size(), '.'));
  EXPECT_EQ(allocation_faults::counted(), expected.size());
}

const PlanCase PLAN_CASES[] = {
    {0, false, "......"}, {0, true, "......"},  {1, false, "x....."}, {1, true, "xxxxxx"},
    {4, false, "...x.."}, {4, true, "...xxx"},  {6, false, ".....x"}, {6, true, ".....x"},
    {7, false, "......"}, {7, true, "......"},
};

INSTANTIATE_TEST_SUITE_P(Each, AllocationFaults, ::testing::ValuesIn(PLAN_CASES));

}  // namespace
}  // namespace vorn
