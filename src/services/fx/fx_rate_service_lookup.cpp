// The rate between two currencies on a day, from the manual rates and the ECB cache.
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <initializer_list>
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

// Answers what one unit of a currency is worth in another on a given day. rate asks for a manual
// rate first, then for an ECB one through fresh_ecb, which may have ensure download a file and
// then looks again, and the more recent of the two wins. Each database read goes through
// with_lookups, which keeps one connection and its three prepared statements under lookups_mutex_
// and rebuilds them after a fork or when the database file has been replaced. The mutex is held
// for a single lookup, not across a download.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.fx_rate_service"); }

// A quotient of stored rates; a zero rate in the table must not become an infinite one.
double quotient(double numerator, double denominator) {
  // 1.0 / 0 gives infinity and 0 / 0 not-a-number; both throw here, and rate logs the error and
  // returns nothing.
  const double value = numerator / denominator;
  if (!std::isfinite(value)) throw std::domain_error("division by zero");
  return value;
}

FxQuote quote_of(double value, std::string date, std::string_view source) {
  // Rounding comes last, after any inversion or cross, so those work at full precision: 1/3 leaves
  // as 0.3333333333.
  return {utils::round_to(value, 10), std::move(date), std::string(source)};
}

// One prepared statement, reset after each use.
class Prepared {
 public:
  Prepared(sqlite3* db, std::string_view sql) {
    // The length is passed because a string_view need not end in a null. On failure SQLite sets
    // stmt_ to null, so throwing from the constructor leaves nothing to finalize.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("cannot prepare a rate lookup: ") + sqlite3_errmsg(db));
    }
  }
  // A copy would finalize the same statement a second time.
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(stmt_); }

  // Binds the texts in order and hands the first row to `read`; none when there is no row. The
  // statement is reset before it returns, so it holds no lock between lookups.
  template <class Read>
  auto first_row(std::initializer_list<std::string_view> texts, Read read)
      -> std::optional<decltype(read(*this))> {
    // The destructor also runs when `read` throws, as quotient can, so the statement is reset on
    // that path too.
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() { sqlite3_reset(stmt); }
    } reset{stmt_};
    // sqlite3_reset keeps old bindings; clearing them makes a parameter that is not supplied NULL
    // instead of the previous lookup's text.
    sqlite3_clear_bindings(stmt_);
    int index = 1;
    for (const std::string_view text : texts) {
      sqlite3_bind_text(stmt_, index++, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return read(*this);
    if (rc == SQLITE_DONE) return std::nullopt;
    throw std::runtime_error(std::string("rate lookup failed: ") +
                             sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  double real(int column) const { return sqlite3_column_double(stmt_, column); }
  // Copies the bytes, since SQLite's pointer is no longer valid after the reset. A NULL column
  // gives an empty string.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

struct FxRateService::Lookups {
  // The manual query matches the pair in either direction and takes the newest day; on the same
  // day the direct quote sorts before the inverse one. Its numbered parameters are source, target
  // and day. In the cross query `a` is the source and `b` the target, although the target is bound
  // first.
  explicit Lookups(const std::string& path)
      : conn(Connection::open(path)),
        pid(::getpid()),
        manual(conn.handle(),
               "SELECT currency, rate, rate_date FROM fx_manual_rates "
               "WHERE ((currency = ?1 AND quote = ?2) OR (currency = ?2 AND quote = ?1)) "
               "AND rate_date <= ?3 ORDER BY rate_date DESC, currency = ?1 DESC LIMIT 1"),
        per_eur(conn.handle(),
                "SELECT per_eur, rate_date FROM fx_rates WHERE currency = ? AND rate_date <= ? "
                "ORDER BY rate_date DESC LIMIT 1"),
        // Both rates of one day: the newest day on which the cache holds the two currencies.
        cross(conn.handle(),
              "SELECT a.per_eur, b.per_eur, a.rate_date FROM fx_rates a "
              "JOIN fx_rates b ON b.rate_date = a.rate_date AND b.currency = ? "
              "WHERE a.currency = ? AND a.rate_date <= ? ORDER BY a.rate_date DESC LIMIT 1") {}

  // Declared before the statements, so it is opened before they are prepared and destroyed after
  // they are finalized.
  Connection conn;
  pid_t pid;
  Prepared manual;
  Prepared per_eur;
  Prepared cross;
};

void FxRateService::LookupsDeleter::operator()(Lookups* lookups) const {
  // The parent's connection and statements are not a forked child's to close.
  if (lookups->pid == ::getpid()) delete lookups;
}

template <class Read>
auto FxRateService::with_lookups(Read&& read) const {
  // Held for the whole callback, so two threads never step the same statement at once.
  const std::lock_guard lock(lookups_mutex_);
  // The process id is tested first, so a child does not even query the connection it inherited.
  if (lookups_ && (lookups_->pid != ::getpid() || !lookups_->conn.opens_current_file())) {
    lookups_.reset();
  }
  // If opening or preparing throws, lookups_ stays empty and the next lookup tries again.
  if (!lookups_) lookups_.reset(new Lookups(storage_.db_path()));
  return read(*lookups_);
}

std::optional<FxRateService::Found> FxRateService::manual(const std::string& src,
                                                          const std::string& dst,
                                                          const std::string& on) const {
  return with_lookups([&](Lookups& lookups) {
    return lookups.manual.first_row({src, dst, on}, [&](const Prepared& row) {
      const double stored = row.real(1);
      // The stored rate is the quote's units per unit of currency. A USD row quoted in EUR at 0.8
      // answers USD to EUR with 0.8 and EUR to USD with 1 / 0.8 = 1.25.
      return Found{row.text(0) == src ? stored : quotient(1.0, stored), row.text(2)};
    });
  });
}

std::optional<FxRateService::Found> FxRateService::ecb(const std::string& src,
                                                       const std::string& dst,
                                                       const std::string& on) const {
  if (!fx::known(src) || !fx::known(dst)) return std::nullopt;
  return with_lookups([&](Lookups& lookups) {
    if (src == "EUR" || dst == "EUR") {
      // per_eur counts units per euro, so from EUR it is the answer itself and towards EUR it is
      // inverted: 1.25 gives 0.8.
      return lookups.per_eur.first_row({src == "EUR" ? dst : src, on}, [&](const Prepared& row) {
        const double per_eur = row.real(0);
        return Found{src == "EUR" ? per_eur : quotient(1.0, per_eur), row.text(1)};
      });
    }
    return lookups.cross.first_row({dst, src, on}, [](const Prepared& row) {
      // Column 0 is the source per euro and column 1 the target: 1.25 and 0.75 give 0.75 / 1.25 =
      // 0.6.
      return Found{quotient(row.real(1), row.real(0)), row.text(2)};
    });
  });
}

// A cached rate more than MAX_GAP_DAYS older than the day asked for counts as missing. One
// download is tried at most, and if ensure returns false the old rate is still refused.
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
  // An empty date or a future one becomes today. ISO dates sort as text in calendar order, so
  // plain comparison works here and below.
  if (on.empty() || on > today) on = today;
  if (src == dst) return FxQuote{1.0, on, "same"};
  try {
    const std::optional<Found> by_hand = manual(src, dst, on);
    // A manual rate for the very day settles it before the ECB side is asked, so it cannot cause a
    // download.
    if (by_hand && by_hand->date == on) return quote_of(by_hand->value, on, fx::SOURCE_MANUAL);
    const std::optional<Found> published = fresh_ecb(src, dst, on, fetch);
    // For a Thursday, a manual rate of Monday loses to an ECB rate of Wednesday, but wins if both
    // are of Wednesday. A manual rate has no age limit, so it also serves when no usable ECB rate
    // exists.
    if (by_hand && (!published || by_hand->date >= published->date)) {
      return quote_of(by_hand->value, by_hand->date, fx::SOURCE_MANUAL);
    }
    if (published) return quote_of(published->value, published->date, fx::SOURCE_ECB);
  } catch (const std::exception& error) {
    logger()->error("fx lookup {}->{} failed: {}", src, dst, error.what());
  }
  return std::nullopt;
}

// Gives one entry per requested code, in the same order; a code without a rate keeps the entry's
// default fields. Fetching is off, so building the list starts no download.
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
