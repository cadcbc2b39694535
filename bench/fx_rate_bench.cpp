// The exchange-rate cache against the bare SQLite work beneath it, on a cache holding the whole
// history (about 6,800 days of 30 currencies): `store` of that history beside one prepared
// INSERT run per row in one transaction, and `rate()` lookups per second beside a bare SELECT
// of the newest row. Prints each figure and the ratios. Usage: bench_fx_rate_bench [base folder]
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_folder.h"
#include "config/secure_config.h"
#include "services/fx/fx_rate_service.h"
#include "services/store/storage_service.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::services::RateTable;

// Counts generated weekdays, not calendar days: 6800 weekdays are 1360 weeks, which end on
// 2025-01-24.
constexpr int DAYS = 6800;
constexpr int LOOKUPS = 20000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Weekdays from 1999-01-04 on, each with the ECB's currencies and one more.
RateTable history() {
  RateTable table;
  std::chrono::sys_days day = std::chrono::sys_days(std::chrono::year(1999) / 1 / 4);
  // The day advances on every pass, also after the continue below, but the counter only when a
  // weekday was added. Weekends therefore leave no gap in the count.
  for (int made = 0; made < DAYS; day += std::chrono::days(1)) {
    const std::chrono::weekday weekday(day);
    if (weekday == std::chrono::Saturday || weekday == std::chrono::Sunday) continue;
    auto& rates = table[qv::services::fx_rate_service::iso(std::chrono::year_month_day(day))];
    // The base cycles from 1.00 to 1.96, and each currency adds 0.5 before it is stored. On the
    // first day the first code gets 1.5 and the second 2.0, so rates differ by day and by code and
    // are never zero.
    double value = 1.0 + made % 97 / 100.0;
    for (const std::string_view code : qv::config::ECB_CURRENCIES)
      rates[std::string(code)] = value += 0.5;
    rates["BGN"] = 1.9558;
    ++made;
  }
  return table;
}

sqlite3* open_db(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  // Waits up to 30 seconds for a lock held by another connection, such as one of the storage
  // service on the same file.
  sqlite3_busy_timeout(db, 30000);
  return db;
}

// Writes the same history into a table of its own. Opening the file and creating the table stay
// outside the clock; preparing the statement, the transaction and its commit are inside.
double bare_insert(const std::string& path, const RateTable& table) {
  sqlite3* db = open_db(path);
  sqlite3_exec(db,
               "CREATE TABLE bare (rate_date TEXT NOT NULL, currency TEXT NOT NULL, "
               "per_eur REAL NOT NULL, PRIMARY KEY (rate_date, currency))",
               nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // The conflict clause makes every row pass through the primary key as an insert or update, so a
  // repeated date and currency would replace the rate and not fail.
  sqlite3_prepare_v2(db,
                     "INSERT INTO bare VALUES (?, ?, ?) ON CONFLICT (rate_date, currency) "
                     "DO UPDATE SET per_eur = excluded.per_eur",
                     -1, &stmt, nullptr);
  for (const auto& [day, rates] : table) {
    for (const auto& [code, value] : rates) {
      // SQLITE_STATIC means SQLite keeps the pointer and makes no copy. The strings are keys of
      // the table, which stays unchanged until the statement is finalized.
      sqlite3_bind_text(stmt, 1, day.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, code.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_double(stmt, 3, value);
      sqlite3_step(stmt);
      // A statement must be reset before it can be bound and stepped again.
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double ms = ms_since(start);
  sqlite3_close(db);
  return ms;
}

// Lookups per second of the newest USD row on or before a date: one connection and one
// prepared statement for them all.
double bare_selects(const std::string& path, const std::vector<std::string>& dates) {
  // Reads fx_rates in the service's own database, so the history must have been stored there
  // before this is called.
  sqlite3* db = open_db(path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT per_eur, rate_date FROM fx_rates WHERE currency = 'USD' AND "
                     "rate_date <= ? ORDER BY rate_date DESC LIMIT 1",
                     -1, &stmt, nullptr);
  const auto start = Clock::now();
  for (const std::string& date : dates) {
    sqlite3_bind_text(stmt, 1, date.c_str(), -1, SQLITE_STATIC);
    // Every date asked for comes from the stored history, so a lookup without a row means the data
    // is not there, and the run stops with exit code 4.
    if (sqlite3_step(stmt) != SQLITE_ROW) std::exit(4);
    sqlite3_reset(stmt);
  }
  // Milliseconds become seconds first: 20000 lookups in 50 ms make 400000 per second.
  const double per_second = dates.size() / (ms_since(start) / 1000);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return per_second;
}

}  // namespace

int main(int argc, char** argv) {
  const qv::bench::BenchFolder run_folder("qv_fx_rate_bench", argc > 1 ? argv[1] : "");
  const fs::path& folder = run_folder.path();
  const std::string db_path = (folder / "invoices.db").string();
  qv::services::StorageService storage(db_path);
  qv::services::FxRateService::Options options;
  // The service's idea of today is pinned to a day later than the whole generated history,
  // whatever the machine's clock says.
  options.today = [] { return std::chrono::year(2026) / 12 / 31; };
  qv::services::FxRateService service(storage, options);

  const RateTable table = history();
  const auto store_start = Clock::now();
  const int64_t stored = service.store(table);
  const double store_ms = ms_since(store_start);
  const double bare_ms = bare_insert((folder / "bare.db").string(), table);

  std::vector<std::string> dates;
  auto it = table.begin();
  // Walks the history in table order and starts over at its end. With 6800 days, 20000 lookups
  // make two full rounds and 6400 more. The end check comes before the dereference because the
  // increment may just have reached the end.
  for (int i = 0; i < LOOKUPS; ++i, ++it) {
    if (it == table.end()) it = table.begin();
    dates.push_back(it->first);
  }
  const auto rate_start = Clock::now();
  for (const std::string& date : dates) {
    // A missing rate ends the run with exit code 5, so failed lookups cannot pass as fast ones.
    // Each call involves two currencies, while the bare SELECT reads a single row.
    if (!service.rate("USD", "GBP", date, false)) std::exit(5);
  }
  const double rates_per_s = LOOKUPS / (ms_since(rate_start) / 1000);
  const double selects_per_s = bare_selects(db_path, dates);

  fmt::print("history: {} days, {} rates\n", table.size(), stored);
  fmt::print("store:            {:10.1f} ms\n", store_ms);
  fmt::print("bare INSERTs:     {:10.1f} ms   (store / bare = {:.2f})\n", bare_ms,
             store_ms / bare_ms);
  fmt::print("rate() USD->GBP:  {:10.0f} /s\n", rates_per_s);
  // These are speeds, not times, so the bare figure is divided by the service's: 400000 against
  // 100000 prints 4.00, meaning rate() is four times slower.
  fmt::print("bare SELECT:      {:10.0f} /s   (bare / rate() = {:.2f})\n", selects_per_s,
             selects_per_s / rates_per_s);
  return 0;
}
