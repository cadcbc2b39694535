// Shared fixture of the sheet import tests: a real store in the test's folder, sheet files
// written there as CSV bytes or as workbooks by the common Python library.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "services/sheets/csv_service.h"
#include "services/store/storage_test_support.h"
#include "support/test_env.h"

namespace qv::services::testing {

class SheetStoreTest : public StoreTest {
 protected:
  std::string path(const std::string& name) const { return (root() / name).string(); }

  // A CSV file of exactly these bytes.
  std::string csv(const std::string& name, const std::string& bytes) const {
    qv::testing::write_file(root() / name, bytes);
    return path(name);
  }

  // A workbook of one sheet whose rows are `rows` (texts, numbers, nulls), saved by openpyxl.
  std::string xlsx(const std::string& name, const json& rows) const {
    qv::testing::write_file(root() / "rows.json", rows.dump());
    qv::testing::write_file(root() / "make.py", R"(
import json, sys
import openpyxl
wb = openpyxl.Workbook()
for row in json.load(open(sys.argv[1], encoding='utf-8')):
    wb.active.append(row)
wb.save(sys.argv[2])
)");
    const auto result = qv::testing::run_command("/usr/bin/python3 '" + path("make.py") + "' '" +
                                                 path("rows.json") + "' '" + path(name) + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return path(name);
  }
};

}  // namespace qv::services::testing
