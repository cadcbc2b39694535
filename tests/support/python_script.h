// An independent reader run as a python3 script: the script is written into the test's folder
// and run with the arguments; its standard output is read as JSON.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qv::testing {

inline nlohmann::ordered_json run_python_script(const std::filesystem::path& folder,
                                                const std::string& script,
                                                const std::vector<std::string>& args) {
  static int n = 0;
  const std::filesystem::path file = folder / ("read" + std::to_string(++n) + ".py");
  write_file(file, script);
  std::string command = "/usr/bin/python3 '" + file.string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  const auto result = run_command(command + " 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;
  return nlohmann::ordered_json::parse(result.output);
}

}  // namespace qv::testing
