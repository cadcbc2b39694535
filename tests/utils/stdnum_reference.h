// Cases with python-stdnum's verdicts, made by tests/fixtures/identifiers/stdnum_cases.py: the
// independent reference the identifier checks are compared against.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::testing {

struct StdnumCase {
  std::string kind;
  std::string value;
  std::string expected;  // "1"/"0" for a verdict, the built text for a *_build line
};

// The cases of one kind, read once per test process.
inline std::vector<StdnumCase> stdnum_cases(const std::string& kind) {
  static const std::vector<StdnumCase> all = [] {
    const auto run = run_command("/usr/bin/python3 " + qv::testing::fixture_dir() + "/identifiers/stdnum_cases.py");
    EXPECT_EQ(run.status, 0) << "python3-stdnum is needed for the reference cases";
    std::vector<StdnumCase> cases;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      const auto first = line.find('\t');
      const auto second = line.find('\t', first + 1);
      cases.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1),
                       line.substr(second + 1)});
    }
    return cases;
  }();
  std::vector<StdnumCase> out;
  for (const auto& c : all) {
    if (c.kind == kind) out.push_back(c);
  }
  EXPECT_FALSE(out.empty()) << "no reference cases of kind " << kind;
  return out;
}

}  // namespace qv::testing
