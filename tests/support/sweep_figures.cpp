/*
 * Collects the named counts of one sweep in the order they are added, then prints them and writes
 * them to a tab-separated file beside the running program. A name added twice gives two lines.
 */
#include "tests/support/sweep_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vorn::test_support {

SweepFigures::SweepFigures(std::string sweep, std::string file) : sweep_(std::move(sweep)), file_(std::move(file)) {}

void SweepFigures::add(const std::string& figure, uint64_t count) { figures_.emplace_back(figure, count); }

void SweepFigures::record() const {
  // Printing comes first, so the figures reach the log even when a later step fails and returns.
  for (const auto& [figure, count] : figures_)
    std::printf("%s: %s: %llu\n", sweep_.c_str(), figure.c_str(), static_cast<unsigned long long>(count));
  // Beside the program rather than in the working directory: ctest runs it in the build
  // directory, a hand run from anywhere.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error) << "cannot find the test program: " << error.message();
  const std::filesystem::path dir = program.parent_path() / "sweep_figures";
  std::filesystem::create_directories(dir, error);
  ASSERT_FALSE(error) << "cannot make " << dir << ": " << error.message();
  // Truncating replaces the figures of an earlier run.
  std::ofstream out(dir / (file_ + ".tsv"), std::ios::trunc);
  for (const auto& [figure, count] : figures_) out << sweep_ << ": " << figure << '\t' << count << '\n';
  // Closing flushes the stream, so the check below catches a failed write as well as a failed
  // open.
  out.close();
  ASSERT_TRUE(out) << "cannot write the figures of " << file_;
}

}  // namespace vorn::test_support
