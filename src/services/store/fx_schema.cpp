/*
 * Creates the two exchange-rate tables, one rate per day and currency and one typed rate per day,
 * currency and quote, leaving tables that exist as they are.
 */
#include "services/store/fx_schema.h"

#include <exception>

#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

void init_fx_schema(utils::sqlite::Connection& conn) {
  // One try covers both statements, so a failure of the first also skips the second.
  try {
    conn.execute(R"(CREATE TABLE IF NOT EXISTS fx_rates (
                rate_date TEXT NOT NULL,
                currency TEXT NOT NULL,
                per_eur REAL NOT NULL,
                PRIMARY KEY (rate_date, currency)
            ))");
    conn.execute(R"(CREATE TABLE IF NOT EXISTS fx_manual_rates (
                rate_date TEXT NOT NULL,
                currency TEXT NOT NULL,
                quote TEXT NOT NULL,
                rate REAL NOT NULL,
                created_at TEXT NOT NULL DEFAULT '',
                PRIMARY KEY (rate_date, currency, quote)
            ))");
  } catch (const std::exception& error) {
    utils::get_logger("services.fx_rate_service")->error("fx schema failed: {}", error.what());
  }
}

}  // namespace qv::services
