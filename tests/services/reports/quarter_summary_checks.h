// The quarter's summary as the kept sums answer it against the answer of its rows.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "services/reports/reports_service.h"

namespace qv::services::testing {

// The summary as text, every double to its last bit; an error as its message.
inline std::string summary_text(const std::function<json()>& read) {
  try {
    return read().dump();
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

// The kept answer is the rows' for every quarter of the years (0 and 5 included, which read as
// no quarter), every issuer and store.
inline void expect_quarters_as_the_rows(const StoreReportsService& reports,
                                        const std::vector<std::string>& issuers,
                                        const std::vector<std::string>& stores,
                                        const std::vector<int64_t>& years = {2025}) {
  for (const int64_t year : years) {
    for (int64_t quarter = 0; quarter <= 5; ++quarter) {
      for (const std::string& issuer : issuers) {
        for (const std::string& store : stores) {
          const std::string rows = summary_text([&] {
            return reports.ReportsService::get_quarterly_summary(year, quarter, json(), issuer,
                                                                 store);
          });
          const std::string kept = summary_text(
              [&] { return reports.get_quarterly_summary(year, quarter, json(), issuer, store); });
          EXPECT_EQ(kept, rows) << year << " Q" << quarter << " '" << issuer << "' '" << store
                                << "'";
        }
      }
    }
  }
}

}  // namespace qv::services::testing
