// The two runs of a long loop's stop test: one whose stop is asked as soon as the first item is
// done, from inside the loop, and a control that is never stopped.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stop_token>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "utils/loop_stop.h"

namespace qv::testing {

struct LoopStopCase {
  const char* name;
  bool stop;  // asked once the first item is done
};

inline constexpr LoopStopCase LOOP_STOP_CASES[] = {{"stopped after the first item", true},
                                                   {"never stopped", false}};

// The question handed to the loop; `told` keeps what the loop reported done before each ask.
class LoopStopProbe {
 public:
  explicit LoopStopProbe(const LoopStopCase& run) : run_(run) {}
  utils::LoopStop between() {
    return {.stop = stopping_.get_token(), .item_done = [this](int64_t done) {
              told.push_back(done);
              if (run_.stop && done == 1) stopping_.request_stop();
            }};
  }
  std::vector<int64_t> told;

 private:
  LoopStopCase run_;
  std::stop_source stopping_;
};

// What a loop over `items` items tells before each question: the counts up to the stop, asked
// once the first item is done, or up to the last item of a whole run.
inline std::vector<int64_t> told_for(const LoopStopCase& run, int64_t items) {
  std::vector<int64_t> told;
  for (int64_t done = 0; done < (run.stop ? 2 : items); ++done) told.push_back(done);
  return told;
}

inline constexpr const char* EARLIER_ARCHIVE = "earlier archive";

// An archive export's run to `dest`, which held EARLIER_ARCHIVE before it: a stopped run leaves
// it as it was, a whole run replaces it, and neither leaves anything else in its folder.
inline void expect_archive_left(const LoopStopCase& run, const std::filesystem::path& dest) {
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(read_file(dest) == EARLIER_ARCHIVE, run.stop);
}

// Runs `export_to` once for each case, `dest` holding EARLIER_ARCHIVE before each, and checks
// what each run left there and what its loop of `items` items was told.
inline void run_archive_cases(
    const std::filesystem::path& dest, int64_t items,
    const std::function<void(const LoopStopCase&, const utils::LoopStop&)>& export_to) {
  std::filesystem::create_directories(dest.parent_path());
  for (const LoopStopCase& run : LOOP_STOP_CASES) {
    SCOPED_TRACE(run.name);
    write_file(dest, EARLIER_ARCHIVE);
    LoopStopProbe probe(run);
    export_to(run, probe.between());
    expect_archive_left(run, dest);
    EXPECT_EQ(probe.told, told_for(run, items));
  }
}

}  // namespace qv::testing
