// The log file: rotated by size, a fixed number of older files kept, no line lost or split
// between the files that are kept.
#include "utils/logging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "utils/log_files.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// The numbers of the "line <n>" entries of a log file, in file order.
std::vector<int> line_numbers(const fs::path& file) {
  std::vector<int> numbers;
  std::istringstream in(qv::testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.rfind("rotation line ");
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 14)));
  }
  return numbers;
}

TEST(LogFile, RotatesBySizeAndKeepsTheNewestFiles) {
  qv::testing::TempDir dir;
  const fs::path file = dir.path() / "quorvanta.log";
  constexpr std::uintmax_t MAX_BYTES = 1000;
  // An earlier run's file near the limit: the first line of this run rotates it.
  qv::testing::write_file(file, std::string(990, '-') + "\n");
  add_log_file(file, MAX_BYTES, 2);
  const auto logger = get_logger("tests.log_rotation");
  constexpr int LINES = 60;
  for (int n = 1; n <= LINES; ++n) logger->info("rotation line {}", n);

  EXPECT_FALSE(fs::exists(dir.path() / "quorvanta.log.3"));
  // The kept files, oldest first, hold one run of consecutive lines ending with the last one.
  std::vector<int> seen;
  for (const char* name : {"quorvanta.log.2", "quorvanta.log.1", "quorvanta.log"}) {
    const fs::path path = dir.path() / name;
    ASSERT_TRUE(fs::exists(path)) << name;
    EXPECT_LE(fs::file_size(path), MAX_BYTES) << name;
    const std::vector<int> numbers = line_numbers(path);
    EXPECT_FALSE(numbers.empty()) << name;
    seen.insert(seen.end(), numbers.begin(), numbers.end());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), LINES);
  EXPECT_GT(seen.front(), 1);  // the oldest lines went with the dropped files
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
}

}  // namespace
}  // namespace qv::utils
