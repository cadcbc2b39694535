// The Stripe side of the collections store: the payment-link columns of invoices and the table
// of handled Stripe events with the budget lookups of the event poller.
#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// Takes the value itself, and lets only a string through: NULL or a number in a text column gives
// the empty text instead of a type error.
std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A null from query_value means that no row matched, which becomes "none" here.
std::optional<int64_t> first_id(const json& value) {
  if (value.is_null()) return std::nullopt;
  return utils::to_int(value);
}

// The columns come in INVOICE_STRIPE_COLUMNS order, which stripe_state relies on when it reads the
// row by position.
std::string link_select() {
  std::string sql;
  for (const std::string& column : stripe_columns()) sql += (sql.empty() ? "" : ", ") + column;
  return sql;
}

// Expects rows selected as id, then link id, and keeps their order, so the sorting is left to the
// SQL.
std::vector<std::pair<int64_t, std::string>> id_link_pairs(const std::vector<json>& rows) {
  std::vector<std::pair<int64_t, std::string>> out;
  out.reserve(rows.size());
  for (const json& row : rows) out.emplace_back(row[0].get<int64_t>(), text_or_empty(row[1]));
  return out;
}

// The local time `days` days ago in the stamp's form.
std::string days_ago(int64_t days) {
  // The cutoff is later compared as text with stored stamps, so it must have exactly their shape.
  // Clearing the microseconds and the offset keeps isoformat from adding a suffix.
  utils::DateTime cutoff =
      utils::local_datetime(std::chrono::system_clock::now() - std::chrono::days(days));
  cutoff.microsecond = 0;
  cutoff.utc_offset_seconds.reset();
  std::string text = utils::isoformat(cutoff);
  // Index 10 holds the "T" between date and time. A space sorts before "T", so if it stayed, every
  // stamp from the day of the cutoff would compare as older, even one from later that day.
  text[10] = ' ';
  return text;
}

}  // namespace

json stripe_state(const json& row) {
  // The amount may be a number, NULL or a text. Numbers are used directly, the others go through
  // to_float, and what it can't convert counts as 0.
  const json amount = row.size() > 2 ? row[2] : json();
  const double value =
      amount.is_number() ? amount.get<double>() : utils::to_float(amount).value_or(0);
  return {{"link_id", text_or_empty(row[0])},
          {"link_url", text_or_empty(row[1])},
          {"link_amount", utils::round2(value)},
          {"status", text_or_empty(row[3])},
          {"updated_at", text_or_empty(row[4])}};
}

json InvoiceStripeStorage::get(int64_t invoice_id) const {
  const json row = storage_.with_connection([&](Connection& conn) {
    return conn.query_one("SELECT " + link_select() + " FROM invoices WHERE id = ?", {invoice_id});
  });
  // A missing invoice goes through stripe_state as a blank row, so callers get the same five keys
  // either way and need no null check. The result alone doesn't tell a missing invoice from one
  // without a link.
  return stripe_state(row.is_null() ? json::array({"", "", 0, "", ""}) : row);
}

std::map<int64_t, json> InvoiceStripeStorage::states() const {
  const std::vector<json> rows = storage_.with_connection([&](Connection& conn) {
    // In SQL the comparison is not true for NULL either, so rows with a NULL status are left out
    // together with the empty ones.
    return conn.execute("SELECT id, " + link_select() + " FROM invoices WHERE stripe_status != ''")
        .rows;
  });
  std::map<int64_t, json> out;
  for (const json& row : rows) {
    // The id comes first in this SELECT. Cutting it off moves the link columns from positions 1 to
    // 5 back to 0 to 4, where stripe_state reads them.
    out[row[0].get<int64_t>()] = stripe_state(json(std::vector<json>(row.begin() + 1, row.end())));
  }
  return out;
}

bool InvoiceStripeStorage::update(int64_t invoice_id, const StripeLinkUpdate& fields) const {
  std::string set;
  utils::sqlite::Params params;
  // Adds the column and its value in one step, so placeholders and parameters can't drift apart.
  // The column names are literals from the lines below; the values are always bound.
  const auto add = [&](const char* column, json value) {
    set += std::string(set.empty() ? "" : ", ") + column + " = ?";
    params.push_back(std::move(value));
  };
  // An unset field leaves its column alone, while a field set to the empty text overwrites it.
  // That is how a link or a status is cleared.
  if (fields.link_id) add("stripe_link_id", *fields.link_id);
  if (fields.link_url) add("stripe_link_url", *fields.link_url);
  if (fields.link_amount) add("stripe_link_amount", *fields.link_amount);
  if (fields.status) add("stripe_status", *fields.status);
  // Besides saving a pointless write, this keeps the statement valid: the text appended below
  // starts with a comma and needs at least one assignment before it.
  if (set.empty()) return false;
  // The stamp and then the id follow the field values, as their placeholders do. With only the
  // status set, the statement assigns "stripe_status = ?, stripe_updated_at = ?" and binds status,
  // time and id.
  params.push_back(collections_now());
  params.push_back(invoice_id);
  return storage_.with_connection([&](Connection& conn) {
    conn.execute("UPDATE invoices SET " + set +
                     ", stripe_updated_at = ? WHERE id = ? AND origin_device_id = ''",
                 params);
    // An id that doesn't exist and a row with a non-empty origin_device_id both update nothing and
    // answer false alike.
    return conn.rowcount() > 0;
  });
}

std::optional<int64_t> InvoiceStripeStorage::find_by_link(const std::string& link_id) const {
  // Invoices without a link hold the empty text in this column, so an empty id would otherwise
  // find the newest of them.
  if (link_id.empty()) return std::nullopt;
  return first_id(storage_.with_connection([&](Connection& conn) {
    return conn.query_value(
        "SELECT id FROM invoices WHERE stripe_link_id = ? AND origin_device_id = '' "
        "ORDER BY id DESC LIMIT 1",
        {link_id});
  }));
}

std::vector<std::pair<int64_t, std::string>> InvoiceStripeStorage::open_links(
    const std::string& issuer_nif) const {
  std::string sql =
      "SELECT id, stripe_link_id FROM invoices WHERE stripe_link_id != '' AND stripe_status IN "
      "(?, ?, ?) AND origin_device_id = ''";
  utils::sqlite::Params params = {std::string(STRIPE_OPEN), std::string(STRIPE_PROCESSING),
                                  std::string(STRIPE_FAILED)};
  // The issuer's placeholder follows the three statuses in the text, so its value is appended
  // after theirs.
  if (!issuer_nif.empty()) {
    sql += " AND issuer_nif = ?";
    params.push_back(issuer_nif);
  }
  sql += " ORDER BY id DESC";
  return id_link_pairs(
      storage_.with_connection([&](Connection& conn) { return conn.execute(sql, params).rows; }));
}

std::optional<int64_t> InvoiceStripeStorage::find_by_payment_ref(
    const std::string& reference) const {
  if (reference.empty()) return std::nullopt;
  return first_id(storage_.with_connection([&](Connection& conn) {
    // The source_type test is needed because source_id alone doesn't say which table it points to;
    // a payment of another kind could carry the id of an unrelated invoice. Sorting by p.id picks
    // the latest payment with the reference, whatever the age of its invoice.
    return conn.query_value(
        "SELECT p.source_id FROM payments p JOIN invoices i ON i.id = p.source_id "
        "WHERE p.source_type = 'invoice' AND p.reference = ? AND i.origin_device_id = '' "
        "ORDER BY p.id DESC LIMIT 1",
        {reference});
  }));
}

std::optional<int64_t> InvoiceStripeStorage::find_by_number(const std::string& full_number,
                                                            const std::string& issuer_nif) const {
  if (full_number.empty()) return std::nullopt;
  std::string sql =
      "SELECT id FROM invoices WHERE full_invoice_number = ? AND origin_device_id = ''";
  utils::sqlite::Params params = {full_number};
  // Without an issuer the number is searched across all of them, and if two have used the same one
  // the higher invoice id wins.
  if (!issuer_nif.empty()) {
    sql += " AND issuer_nif = ?";
    params.push_back(issuer_nif);
  }
  sql += " ORDER BY id DESC LIMIT 1";
  return first_id(
      storage_.with_connection([&](Connection& conn) { return conn.query_value(sql, params); }));
}

bool StripeEventStorage::seen(const std::string& event_id) const {
  // The query selects the constant 1, so a null result can only mean that there is no such row.
  return !storage_
              .with_connection([&](Connection& conn) {
                return conn.query_value("SELECT 1 FROM stripe_events_processed WHERE event_id = ?",
                                        {event_id});
              })
              .is_null();
}

bool StripeEventStorage::mark(const std::string& event_id, const std::string& issuer_nif,
                              const std::string& event_type, const std::string& outcome) const {
  return storage_.with_connection([&](Connection& conn) {
    // Check and insert are one statement: a row that conflicts with a stored event is skipped and
    // the row count stays 0. When two callers report the same event, only the one whose insert
    // took effect gets true.
    conn.execute(
        "INSERT OR IGNORE INTO stripe_events_processed (event_id, issuer_nif, event_type, "
        "outcome, processed_at) VALUES (?, ?, ?, ?, ?)",
        {event_id, issuer_nif, event_type, outcome, collections_now()});
    return conn.rowcount() > 0;
  });
}

int64_t StripeEventStorage::prune(int64_t days) const {
  const std::string cutoff = days_ago(days);
  return storage_.with_connection([&](Connection& conn) {
    // Compares texts, which works because both sides have the same fixed-width form. A stamp equal
    // to the cutoff is kept.
    conn.execute("DELETE FROM stripe_events_processed WHERE processed_at < ?", {cutoff});
    return conn.rowcount();
  });
}

int64_t StripeEventStorage::count() const {
  return storage_
      .with_connection([&](Connection& conn) {
        // COUNT(*) yields a row even for an empty table, so the conversion below gets 0 and not
        // null.
        return conn.query_value("SELECT COUNT(*) FROM stripe_events_processed");
      })
      .get<int64_t>();
}

std::optional<int64_t> StripeEventStorage::budget_id(BudgetKey key,
                                                     const std::string& value) const {
  // Guards all three lookups at once; an empty link id would match the budgets that have none.
  if (value.empty()) return std::nullopt;
  std::string where;
  utils::sqlite::Params params = {value};
  // Each case supplies a fixed piece of SQL and the value itself is only bound. A new key needs
  // its own case here, as an empty condition would leave the WHERE clause invalid.
  switch (key) {
    case BudgetKey::link:
      where = "stripe_link_id = ?";
      break;
    case BudgetKey::payment_ref:
      where = "stripe_payment_ref = ?";
      break;
    // "A-7" finds series "A" with number 7 through the joined form, while "7" finds that number in
    // any series, the highest id winning. COALESCE keeps a NULL series from turning the joined
    // text into NULL. The parentheses hold the OR together; without them the origin_device_id test
    // appended below would apply to the second half only.
    case BudgetKey::number:
      where = "(budget_number = ? OR COALESCE(series, '') || '-' || budget_number = ?)";
      // The number condition has two placeholders, so the same value is bound a second time.
      params.push_back(value);
      break;
  }
  return first_id(storage_.with_connection([&](Connection& conn) {
    return conn.query_value("SELECT id FROM budgets WHERE " + where +
                                " AND origin_device_id = '' ORDER BY id DESC LIMIT 1",
                            params);
  }));
}

std::optional<int64_t> StripeEventStorage::find_budget_by_link(const std::string& link_id) const {
  return budget_id(BudgetKey::link, link_id);
}

std::optional<int64_t> StripeEventStorage::find_budget_by_payment_ref(
    const std::string& reference) const {
  return budget_id(BudgetKey::payment_ref, reference);
}

std::optional<int64_t> StripeEventStorage::find_budget_by_number(
    const std::string& full_number) const {
  return budget_id(BudgetKey::number, full_number);
}

std::vector<std::pair<int64_t, std::string>> StripeEventStorage::unpaid_budget_links() const {
  // A payment time that is NULL counts as unpaid just like an empty one, which is what COALESCE is
  // for.
  return id_link_pairs(storage_.with_connection([&](Connection& conn) {
    return conn
        .execute(
            "SELECT id, stripe_link_id FROM budgets WHERE stripe_link_id != '' AND "
            "COALESCE(stripe_paid_at, '') = '' AND origin_device_id = '' ORDER BY id DESC")
        .rows;
  }));
}

}  // namespace qv::services
