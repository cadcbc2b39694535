#include "services/catalogue/purchases_io_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

TEST(ParseDate, ReadsIsoAndDayFirstDatesAndNothingElse) {
  const struct {
    json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"29/02/2024", "2024-02-29"},
      {"29/02/2025", std::nullopt},
      {"31 / 12 / 2026", std::nullopt},
      {"2026/12/31", std::nullopt},
      {"31/12/26", "2026-12-31"},
      {"31.12.2026", "2026-12-31"},
      {"31-12-2026", "2026-12-31"},
      {"31/12-2026", "2026-12-31"},
      {"5/6/0026", "2026-06-05"},
      {"1/1/99", "2099-01-01"},
      {"2026-12-31 00:00:00", "2026-12-31"},
      {"2026-12-31T10:30", "2026-12-31"},
      {" 20261231 ", "2026-12-31"},
      {"2026-W53-4", "2026-12-31"},
      {"2026-W01", "2025-12-29"},
      {"2040-02-29", "2040-02-29"},
      {"0000-01-01", std::nullopt},
      {"12/31/2026", std::nullopt},
      {"05/06/2026 10:00", "2026-06-05"},
      {"31/02/2026", std::nullopt},
      {"1/1/2026x", std::nullopt},
      {"1/1/202", std::nullopt},
      {46387, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {nullptr, std::nullopt},
      {"١/١/٢٠٢٦", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date(c.value), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace qv::services
