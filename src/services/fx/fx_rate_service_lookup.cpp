// The rate between two currencies on a day, from the manual rates and the ECB cache.
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

#include "services/fx/fx_rate_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;
namespace fx = fx_rate_service;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.fx_rate_service"); }

// A quotient of stored rates; a zero rate in the table must not become an infinite one.
double quotient(double numerator, double denominator) {
  const double value = numerator / denominator;
  if (!std::isfinite(value)) throw std::domain_error("division by zero");
  return value;
}

FxQuote quote_of(double value, std::string date, std::string_view source) {
  return {utils::round_to(value, 10), std::move(date), std::string(source)};
}

}  // namespace

std::optional<FxRateService::Found> FxRateService::manual(const std::string& src,
                                                          const std::string& dst,
                                                          const std::string& on) const {
  const json row = storage_.with_connection([&](Connection& conn) {
    return conn.query_one(
        "SELECT currency, rate, rate_date FROM fx_manual_rates "
        "WHERE ((currency = ? AND quote = ?) OR (currency = ? AND quote = ?)) "
        "AND rate_date <= ? ORDER BY rate_date DESC, currency = ? DESC LIMIT 1",
        {src, dst, dst, src, on, src});
  });
  if (row.is_null()) return std::nullopt;
  const double stored = row[1].get<double>();
  const double value = row[0] == src ? stored : quotient(1.0, stored);
  return Found{value, row[2].get<std::string>()};
}

std::optional<FxRateService::Found> FxRateService::ecb(const std::string& src,
                                                       const std::string& dst,
                                                       const std::string& on) const {
  if (!fx::known(src) || !fx::known(dst)) return std::nullopt;
  if (src == "EUR" || dst == "EUR") {
    const std::string other = src == "EUR" ? dst : src;
    const json row = storage_.with_connection([&](Connection& conn) {
      return conn.query_one(
          "SELECT per_eur, rate_date FROM fx_rates WHERE currency = ? AND rate_date <= ? "
          "ORDER BY rate_date DESC LIMIT 1",
          {other, on});
    });
    if (row.is_null()) return std::nullopt;
    const double per_eur = row[0].get<double>();
    return Found{src == "EUR" ? per_eur : quotient(1.0, per_eur), row[1].get<std::string>()};
  }
  // Both rates of one day: the newest day on which the cache holds the two currencies.
  const json row = storage_.with_connection([&](Connection& conn) {
    return conn.query_one(
        "SELECT a.per_eur, b.per_eur, a.rate_date FROM fx_rates a "
        "JOIN fx_rates b ON b.rate_date = a.rate_date AND b.currency = ? "
        "WHERE a.currency = ? AND a.rate_date <= ? ORDER BY a.rate_date DESC LIMIT 1",
        {dst, src, on});
  });
  if (row.is_null()) return std::nullopt;
  return Found{quotient(row[1].get<double>(), row[0].get<double>()), row[2].get<std::string>()};
}

std::optional<FxRateService::Found> FxRateService::fresh_ecb(const std::string& src,
                                                             const std::string& dst,
                                                             const std::string& on, bool fetch) {
  const auto usable = [&](const std::optional<Found>& found) {
    return found && fx::days_between(found->date, on) <= fx::MAX_GAP_DAYS;
  };
  std::optional<Found> found = ecb(src, dst, on);
  if (usable(found)) return found;
  if (fetch && fx::known(src) && fx::known(dst) && ensure(on, {src, dst})) {
    found = ecb(src, dst, on);
  }
  return usable(found) ? found : std::nullopt;
}

std::optional<FxQuote> FxRateService::rate(const std::string& src_code, const std::string& dst_code,
                                           const std::string& on_date, bool fetch) {
  const std::string src = utils::upper(utils::strip(src_code));
  const std::string dst = utils::upper(utils::strip(dst_code));
  if (src.empty() || dst.empty()) return std::nullopt;
  const std::string today = today_iso();
  std::string on = fx::iso(on_date);
  if (on.empty() || on > today) on = today;
  if (src == dst) return FxQuote{1.0, on, "same"};
  try {
    const std::optional<Found> by_hand = manual(src, dst, on);
    if (by_hand && by_hand->date == on) return quote_of(by_hand->value, on, fx::SOURCE_MANUAL);
    const std::optional<Found> published = fresh_ecb(src, dst, on, fetch);
    if (by_hand && (!published || by_hand->date >= published->date)) {
      return quote_of(by_hand->value, by_hand->date, fx::SOURCE_MANUAL);
    }
    if (published) return quote_of(published->value, published->date, fx::SOURCE_ECB);
  } catch (const std::exception& error) {
    logger()->error("fx lookup {}->{} failed: {}", src, dst, error.what());
  }
  return std::nullopt;
}

std::vector<FxLatestRate> FxRateService::latest(const std::vector<std::string>& currencies,
                                                const std::string& book) {
  std::vector<FxLatestRate> rates;
  for (const std::string& code : currencies) {
    FxLatestRate entry{.currency = code};
    if (const auto found = rate(code, book, "", false)) {
      entry.rate = found->rate;
      entry.rate_date = found->rate_date;
      entry.source = found->source;
    }
    rates.push_back(std::move(entry));
  }
  return rates;
}

}  // namespace qv::services
