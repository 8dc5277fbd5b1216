#pragma once

// The figures of a sweep, for the log of a run in which the sweep passed: ctest shows
// the output of a failing test only. Each shard (or other test) prints its figures and
// also writes them to sweep_figures/<file>.tsv beside the test program, one
// "<sweep>: <figure>\t<count>" a line; make's test targets sum them over the files and
// print the totals after ctest.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test_support {

class SweepFigures {
 public:
  // Figures of `sweep` ("failure sweep"), left in sweep_figures/<file>.tsv.
  SweepFigures(std::string sweep, std::string file);

  void add(const std::string& figure, uint64_t count);
  // Prints the figures, one a line, and writes the file; a file that cannot be written
  // fails the running test.
  void record() const;

 private:
  std::string sweep_;
  std::string file_;
  std::vector<std::pair<std::string, uint64_t>> figures_;
};

}  // namespace vorn::test_support
