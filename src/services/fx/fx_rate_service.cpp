// The service object, the rate cache and the user's manual rates.
#include "services/fx/fx_rate_service.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace fx_rate_service {

std::string iso(std::string_view text) { return std::string(text.substr(0, 10)); }

std::string iso(std::chrono::year_month_day date) { return utils::format_iso_date(date); }

std::string iso(const utils::DateTime& value) { return iso(utils::date_of(value)); }

int64_t days_between(std::string_view older, std::string_view newer) {
  const auto from = utils::parse_iso_date(older);
  const auto to = utils::parse_iso_date(newer);
  // FAR_APART lies well beyond MAX_GAP_DAYS and RECENT_DAYS, so an unreadable date counts as too
  // distant and never as zero days.
  if (!from || !to) return FAR_APART;
  return (std::chrono::sys_days(*to) - std::chrono::sys_days(*from)).count();
}

bool known(std::string_view code) {
  return code == "EUR" || std::find(config::ECB_CURRENCIES.begin(), config::ECB_CURRENCIES.end(),
                                    code) != config::ECB_CURRENCIES.end();
}

}  // namespace fx_rate_service

namespace {

using utils::sqlite::Connection;
namespace fx = fx_rate_service;

// How many rates one INSERT of the cache carries (three parameters each).
constexpr std::size_t RATES_PER_STATEMENT = 300;

// Accepts ASCII capitals only, so "usd" and "US1" both fail; store() drops such codes and does not
// convert them.
bool is_code(std::string_view code) {
  return code.size() == 3 &&
         std::all_of(code.begin(), code.end(), [](char c) { return utils::is_ascii_upper(c); });
}

// White space goes first, then the case is raised: " usd " becomes "USD".
std::string normalised_code(const std::string& code) { return utils::upper(utils::strip(code)); }

}  // namespace

json FxQuote::to_dict() const {
  return {{"rate", rate}, {"rate_date", rate_date}, {"source", source}};
}

json FxLatestRate::to_dict() const {
  return {{"currency", currency},
          {"rate", rate ? json(*rate) : json(nullptr)},
          {"rate_date", rate_date},
          {"source", source}};
}

json FxManualRate::to_dict() const {
  return {{"rate_date", rate_date}, {"currency", currency}, {"quote", quote}, {"rate", rate}};
}

FxRateService::FxRateService(const StorageService& storage) : FxRateService(storage, Options{}) {}

FxRateService::FxRateService(const StorageService& storage, Options options)
    : storage_(storage), options_(std::move(options)) {
  // Each function left empty gets a default here, so the other methods can call these options
  // without testing them. The storage service is kept by reference and must outlive this object.
  if (!options_.settings_provider) options_.settings_provider = [] { return json::object(); };
  if (!options_.http) options_.http = utils::http_request;
  if (!options_.today) options_.today = [] { return utils::date_of(utils::now_local()); };
  if (!options_.clock) {
    // The steady clock is unaffected by changes to the system time, which a measure of elapsed
    // seconds depends on.
    options_.clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.now) options_.now = [] { return utils::now_local(); };
}

std::string FxRateService::today_iso() const { return fx::iso(options_.today()); }

// Qualifying rates are first flattened into one list of three parameters each (day, code, value),
// and only then written in batches over a single connection.
int64_t FxRateService::store(const RateTable& table) {
  const auto tomorrow = std::chrono::sys_days(options_.today()) + std::chrono::days(1);
  std::vector<json> params;
  for (const auto& [day, rates] : table) {
    const auto date = utils::parse_iso_date(day);
    // A bogus day after tomorrow would become the newest cached day and hold refreshes back.
    if (!date || std::chrono::sys_days(*date) > tomorrow) continue;
    for (const auto& [code, per_eur] : rates) {
      // A bad entry is dropped on its own; the other rates of the same day are still stored.
      if (!is_code(code) || !std::isfinite(per_eur) || per_eur <= 0) continue;
      params.insert(params.end(), {day, code, per_eur});
    }
  }
  // Counts the rates sent to the table, including those that overwrite a cached row with the same
  // value.
  const int64_t count = static_cast<int64_t>(params.size() / 3);
  if (count == 0) return 0;
  storage_.with_connection([&](Connection& conn) {
    // The step is a multiple of three, so no rate is split between statements: 700 rates are
    // written as 300, 300 and 100.
    for (std::size_t start = 0; start < params.size(); start += 3 * RATES_PER_STATEMENT) {
      const std::size_t end = std::min(params.size(), start + 3 * RATES_PER_STATEMENT);
      std::string sql = "INSERT INTO fx_rates (rate_date, currency, per_eur) VALUES ";
      // The number of placeholder groups must match the parameters of this batch, and the last
      // batch is usually shorter.
      for (std::size_t i = start; i < end; i += 3) sql += i == start ? "(?, ?, ?)" : ", (?, ?, ?)";
      // Storing the same file again updates its rows instead of failing. The nested maps hold each
      // day and code once, so no statement meets the same key twice.
      sql += " ON CONFLICT (rate_date, currency) DO UPDATE SET per_eur = excluded.per_eur";
      conn.execute(sql, utils::sqlite::Params(params.begin() + static_cast<std::ptrdiff_t>(start),
                                              params.begin() + static_cast<std::ptrdiff_t>(end)));
    }
  });
  return count;
}

std::string FxRateService::latest_date() const {
  // ISO dates sort as text, so MAX gives the latest day. On an empty table MAX yields NULL, which
  // is not a string and becomes "".
  const json newest = storage_.with_connection(
      [](Connection& conn) { return conn.query_value("SELECT MAX(rate_date) FROM fx_rates"); });
  return newest.is_string() ? newest.get<std::string>() : std::string();
}

// All checks come before the connection is used, so an invalid entry changes nothing. The codes
// are normalised and the date cut to its first 10 characters before checking, and those forms are
// what is stored.
json FxRateService::set_manual(const std::string& currency, const std::string& quote,
                               const std::string& rate_date, const json& rate) {
  const json invalid = {{"ok", false}, {"error", "invalid"}};
  const std::string from = normalised_code(currency);
  const std::string to = normalised_code(quote);
  const std::string day = fx::iso(rate_date);
  std::optional<double> value;
  // A rate of any type other than number or string, a boolean included, leaves `value` empty and
  // is refused below.
  if (rate.is_number() && !rate.is_boolean()) {
    value = rate.get<double>();
  } else if (rate.is_string()) {
    value = utils::parse_float(rate.get<std::string>());
  }
  // A rate that is not finite would turn the reverse direction into 0 or reach the table as
  // NULL.
  if (!value || !std::isfinite(*value) || *value <= 0) return invalid;
  if (!utils::parse_iso_date(day)) return invalid;
  // Length is counted in characters after normalising, and the ECB's list is not consulted, so a
  // rate can be entered for a currency the ECB does not publish. Comparing the normalised codes
  // also refuses "usd" against "USD".
  if (utils::char_count(from) != 3 || utils::char_count(to) != 3 || from == to) {
    return invalid;
  }
  // The stamp is kept as local time in whole seconds without an offset.
  utils::DateTime stamp = options_.now();
  stamp.microsecond = 0;
  stamp.utc_offset_seconds.reset();
  // Day, currency and quote form the key, so entering the same pair again for a day replaces its
  // rate and stamp. The reverse direction is a row of its own.
  storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO fx_manual_rates (rate_date, currency, quote, rate, created_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (rate_date, currency, quote) "
        "DO UPDATE SET rate = excluded.rate, created_at = excluded.created_at",
        {day, from, to, *value, utils::isoformat(stamp)});
  });
  return {{"ok", true}};
}

// Removes only the direction given: deleting USD to EUR leaves a EUR to USD rate of the same day
// in place.
bool FxRateService::delete_manual(const std::string& currency, const std::string& quote,
                                  const std::string& rate_date) {
  return storage_.with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM fx_manual_rates WHERE rate_date = ? AND currency = ? AND quote = ?",
                 {fx::iso(rate_date), utils::upper(currency), utils::upper(quote)});
    // The count belongs to the statement just run on this connection, so it is read before
    // anything else executes. False means no such rate existed.
    return conn.rowcount() > 0;
  });
}

// A limit of 0 gives an empty list, while SQLite treats a negative one as no limit. Rates that
// share both day and currency come in no guaranteed order, since the quote is not sorted on.
std::vector<FxManualRate> FxRateService::list_manual(int64_t limit) const {
  return storage_.with_connection([&](Connection& conn) {
    std::vector<FxManualRate> rates;
    for (const json& row :
         conn.execute("SELECT rate_date, currency, quote, rate FROM fx_manual_rates "
                      "ORDER BY rate_date DESC, currency ASC LIMIT ?",
                      {limit})
             .rows) {
      // Columns are read by position, so this must follow the order of the SELECT list. A value of
      // another type, such as NULL, throws, and the exception is not caught here.
      rates.push_back({row[0].get<std::string>(), row[1].get<std::string>(),
                       row[2].get<std::string>(), row[3].get<double>()});
    }
    return rates;
  });
}

}  // namespace qv::services
