/*
 * Keeps Stripe fees per balance transaction and moves them through the states held in spending_id:
 * 0 is untied, FEE_CLAIMED is reserved, another value is the spending the row belongs to. New rows
 * start untied; claim, release and assign all go through retie, which moves rows only out of the
 * state it is told to expect. Booking a month therefore runs claim, then the spending, then
 * assign, with release as the way back. open_periods and claimed_periods share one grouped query,
 * so a month left between claim and assign can be found again.
 */
#include "services/store/stripe_fee_storage.h"

#include <nlohmann/json.hpp>

#include <array>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;
using utils::sqlite::IntegrityError;

// Run in this order: the indexes need the table. The unique balance_txn is what makes a second
// insert of the same fee fail, which add turns into false.
constexpr std::array<std::string_view, 3> FEE_SCHEMA = {
    R"(CREATE TABLE IF NOT EXISTS stripe_fees (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                livemode INTEGER NOT NULL DEFAULT 1,
                balance_txn TEXT NOT NULL UNIQUE,
                payment_intent TEXT NOT NULL DEFAULT '',
                kind TEXT NOT NULL DEFAULT 'charge',
                fee REAL NOT NULL DEFAULT 0,
                currency TEXT NOT NULL DEFAULT 'eur',
                period TEXT NOT NULL DEFAULT '',
                spending_id INTEGER NOT NULL DEFAULT 0,
                created_at TEXT NOT NULL DEFAULT ''
            ))",
    "CREATE INDEX IF NOT EXISTS idx_stripe_fees_intent ON stripe_fees(payment_intent)",
    "CREATE INDEX IF NOT EXISTS idx_stripe_fees_period ON stripe_fees(issuer_nif, period)",
};

// Serves both as the SELECT list and as the key order when a fetched row is decoded, so the two
// cannot drift apart.
const std::vector<std::string_view> FEE_COLS = {
    "id",  "issuer_nif", "livemode", "balance_txn", "payment_intent", "kind",
    "fee", "currency",   "period",   "spending_id", "created_at"};

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_fee_storage");
}

// A text field, or the default when absent or empty.
json text_or(const json& data, const char* key, std::string_view fallback) {
  const json value = data.value(key, json());
  // Only null and the empty string take the fallback; a value of another type is passed on
  // unchanged.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
    return std::string(fallback);
  }
  return value;
}

// The issuer's live rows matching `condition` (placeholders after the issuer's), by month.
std::vector<OpenFeePeriod> periods_where(const StorageService& storage,
                                         const std::string& condition,
                                         const utils::sqlite::Params& params) {
  // `condition` is pasted into the SQL, so it must be fixed text with its values in `params`, the
  // issuer first. Currency is not filtered here: open_periods asks for euros itself, and claimed
  // rows are euros because retie touches no others.
  return storage.with_connection([&](Connection& conn) {
    std::vector<OpenFeePeriod> periods;
    for (const json& values :
         conn.execute("SELECT period, COALESCE(SUM(fee), 0), COUNT(*) FROM stripe_fees "
                      "WHERE issuer_nif = ? AND livemode = 1 AND " +
                          condition + " GROUP BY period ORDER BY period",
                      params)
             .rows) {
      periods.push_back({values.at(0).get<std::string>(), values.at(1).get<double>(),
                         values.at(2).get<int64_t>()});
    }
    return periods;
  });
}

// Moves the month's live euro rows tied to `from` to `to`, in one statement.
int64_t retie(const StorageService& storage, const std::string& issuer_nif,
              const std::string& period, int64_t from, int64_t to) {
  return storage.with_connection([&](Connection& conn) {
    // The expected old spending_id in the WHERE makes this a compare-and-set. If a month has three
    // untied rows, the first claim answers 3 and a repeat answers 0, because the rows no longer
    // hold 0.
    conn.execute(
        "UPDATE stripe_fees SET spending_id = ? WHERE issuer_nif = ? AND period = ? "
        "AND livemode = 1 AND currency = 'eur' AND spending_id = ?",
        {to, issuer_nif, period, from});
    return conn.rowcount();
  });
}

}  // namespace

void init_stripe_fee_schema(Connection& conn) {
  // The try surrounds the whole loop, so the first failing statement ends it; the error is logged
  // and not passed on.
  try {
    for (const std::string_view sql : FEE_SCHEMA) conn.execute(sql);
  } catch (const std::exception& error) {
    logger()->error("stripe fee schema failed: {}", error.what());
  }
}

bool StripeFeeStorage::add(const json& data) const {
  const json fee = data.value("fee", json());
  // A fee that is missing or not a number is stored as 0.0 rather than refused.
  const double amount = fee.is_number() ? utils::round2(fee.get<double>()) : 0.0;
  try {
    storage_.with_connection([&](Connection& conn) {
      // issuer_nif, balance_txn and period are bound as null when absent, so the NOT NULL columns
      // refuse the row. livemode is always written, so an absent one becomes 0 and the column
      // default of 1 never applies. spending_id is left to its default, 0.
      conn.execute(
          "INSERT INTO stripe_fees (issuer_nif, livemode, balance_txn, payment_intent, kind, fee, "
          "currency, period, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {data.value("issuer_nif", json()), utils::truthy(data.value("livemode", json())) ? 1 : 0,
           data.value("balance_txn", json()), text_or(data, "payment_intent", ""),
           text_or(data, "kind", FEE_CHARGE), amount, text_or(data, "currency", "eur"),
           data.value("period", json()), stripe_storage::now()});
    });
    return true;
  } catch (const IntegrityError&) {
    return false;
  }
}

std::vector<json> StripeFeeStorage::list(const std::string& issuer_nif) const {
  std::string columns;
  for (const std::string_view name : FEE_COLS) {
    columns += (columns.empty() ? "" : ", ") + std::string(name);
  }
  return storage_.with_connection([&](Connection& conn) {
    std::vector<json> rows;
    for (const json& values :
         conn.execute("SELECT " + columns + " FROM stripe_fees WHERE issuer_nif = ? ORDER BY id",
                      {issuer_nif})
             .rows) {
      rows.push_back(stripe_storage::row(FEE_COLS, values));
    }
    return rows;
  });
}

std::vector<std::string> StripeFeeStorage::uncaptured(const std::string& issuer_nif,
                                                      int64_t limit) const {
  return storage_.with_connection([&](Connection& conn) {
    std::vector<std::string> intents;
    // A payment is skipped once any fee row carries its PaymentIntent, whatever that row's kind or
    // mode. Grouping returns a reference shared by several payments once, placed by its lowest
    // payment id. The issuer is compared with an upper-cased column, so issuer_nif must arrive in
    // upper case.
    for (const json& values :
         conn.execute("SELECT p.reference FROM payments p JOIN invoices i ON i.id = p.source_id "
                      "WHERE p.source_type = 'invoice' AND p.method IN ('stripe', 'stripe_sepa') "
                      "AND p.amount > 0 AND substr(p.reference, 1, 3) = 'pi_' "
                      "AND instr(p.reference, ':') = 0 AND upper(i.issuer_nif) = ? "
                      "AND COALESCE(i.origin_device_id, '') = '' "
                      "AND NOT EXISTS (SELECT 1 FROM stripe_fees f WHERE f.payment_intent = "
                      "p.reference) "
                      "GROUP BY p.reference ORDER BY MIN(p.id) LIMIT ?",
                      {issuer_nif, limit})
             .rows) {
      intents.push_back(values.at(0).get<std::string>());
    }
    return intents;
  });
}

std::set<std::string> StripeFeeStorage::closed_periods(const std::string& issuer_nif) const {
  return storage_.with_connection([&](Connection& conn) {
    std::set<std::string> periods;
    // Not equal to 0 covers both claimed rows (-1) and rows tied to a real spending, so a month
    // closes at the claim.
    for (const json& values :
         conn.execute("SELECT DISTINCT period FROM stripe_fees WHERE issuer_nif = ? "
                      "AND spending_id != 0",
                      {issuer_nif})
             .rows) {
      periods.insert(values.at(0).get<std::string>());
    }
    return periods;
  });
}

std::vector<OpenFeePeriod> StripeFeeStorage::open_periods(const std::string& issuer_nif,
                                                          const std::string& current) const {
  // Months compare as text, which follows the calendar because "YYYY-MM" is zero-padded: with
  // current "2024-10", "2024-09" is included and "2024-10" is not.
  return periods_where(storage_, "spending_id = 0 AND currency = 'eur' AND period < ?",
                       {issuer_nif, current});
}

int64_t StripeFeeStorage::claim(const std::string& issuer_nif, const std::string& period) const {
  return retie(storage_, issuer_nif, period, 0, FEE_CLAIMED);
}

std::vector<OpenFeePeriod> StripeFeeStorage::claimed_periods(const std::string& issuer_nif) const {
  return periods_where(storage_, "spending_id = ?", {issuer_nif, FEE_CLAIMED});
}

int64_t StripeFeeStorage::release(const std::string& issuer_nif, const std::string& period) const {
  return retie(storage_, issuer_nif, period, FEE_CLAIMED, 0);
}

int64_t StripeFeeStorage::assign(const std::string& issuer_nif, const std::string& period,
                                 int64_t spending_id) const {
  // Starts from FEE_CLAIMED only, so claim must come first: rows still untied, or already tied to
  // a spending, are left alone and not counted.
  return retie(storage_, issuer_nif, period, FEE_CLAIMED, spending_id);
}

int64_t StripeFeeStorage::find_spending(const std::string& invoice_number) const {
  return storage_.with_connection([&](Connection& conn) {
    // MIN over no matching rows still yields one row holding NULL, which the number check below
    // turns into 0.
    const json id = conn.query_value(
        "SELECT MIN(id) FROM spendings WHERE invoice_number = ? "
        "AND COALESCE(origin_device_id, '') = '' AND source = 'stripe'",
        {invoice_number});
    return id.is_number() ? id.get<int64_t>() : int64_t{0};
  });
}

}  // namespace qv::services
