// The dashboard's figures in one read-only answer: the period's tiles beside the period before
// and a year earlier, twelve months beside the year before, the best customers and the ageing
// of what customers still owe. Invoices follow the store's statistics rules (reportable rows,
// the store clause).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "services/dashboard/dashboard_periods.h"
#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

namespace storage_schema {
struct PeriodFigures;
}

// One ageing bucket: the days past due it holds, both bounds included, none for open.
struct AgingBucket {
  std::string_view key;
  std::optional<int> first_day;
  std::optional<int> last_day;
};

class DashboardStatsService {
 public:
  static constexpr int MONTHS_SHOWN = 12;
  static constexpr std::size_t TOP_CUSTOMERS = 8;
  static constexpr std::array<AgingBucket, 5> AGING = {{
      {"not_due", std::nullopt, 0},
      {"d30", 1, 30},
      {"d60", 31, 60},
      {"d90", 61, 90},
      {"older", 91, std::nullopt},
  }};
  // An open balance of this much or less, once rounded to cents, counts as settled.
  static constexpr double CENT = 0.005;

  explicit DashboardStatsService(const StorageService& storage) : storage_(storage) {}

  // The charts answer over one connection to the store: `period` other than "month", "quarter"
  // or "year" counts as "month"; `store_id` empty reads every store; without `finance` the
  // customers, expenses, results and receivables are left out; `today` defaults to the local
  // date. A database error anywhere gives {ok: false, reason: "query_failed"} (logged).
  json charts(const std::string& period = "month", const std::string& store_id = "",
              bool finance = true, std::optional<dashboard_stats::Date> today = std::nullopt) const;

 private:
  using Connection = utils::sqlite::Connection;
  using Date = dashboard_stats::Date;
  using DateRange = dashboard_stats::DateRange;

  struct Invoiced {
    int64_t count = 0;
    double net = 0.0;
    double vat = 0.0;
    double total = 0.0;
  };
  struct MonthFigure {
    double amount = 0.0;
    int64_t count = 0;
  };
  // Month "YYYY-MM" to its figure; only months with rows appear.
  using MonthSeries = std::map<std::string, MonthFigure>;

  // The readers: one query each on the pass's connection; database errors go to the caller.
  static Invoiced invoiced(Connection& conn, DateRange range, const std::string& store_id);
  static double spent(Connection& conn, DateRange range, const std::string& store_id);
  // The 2 * MONTHS_SHOWN months from the month of `first` of the figures the store keeps per
  // month (reportable invoices, spendings).
  static MonthSeries by_month(Connection& conn, const storage_schema::PeriodFigures& figures,
                              Date first, const std::string& store_id);
  static json customers(Connection& conn, DateRange range, const std::string& store_id);
  static json receivables(Connection& conn, Date today, const std::string& store_id);

  static json kpis(Connection& conn, const std::array<DateRange, 3>& ranges,
                   const std::string& store_id, bool expenses);
  static json kpi(const json& current, const json& previous, const json& year_ago);
  static json months(Connection& conn, Date today, const std::string& store_id, bool expenses);

  const StorageService& storage_;
};

}  // namespace qv::services
