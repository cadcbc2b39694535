// Invoice figures: period totals, withholding totals, the billing summary and the stored
// invoices of a quarter or a date range, all read from the invoices table.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "services/store/hub_sync_service.h"
#include "services/store/storage_issue_period.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// Without a year the current local year is used. It is returned as text, the form the period
// queries take.
std::string year_text(std::optional<int> year) {
  return std::to_string(year ? *year : utils::now_local().year);
}

// A quarter outside 1 to 4 is read as the first, not refused, so 0 or 5 gives January to March.
// Quarter 3 gives first = (3 - 1) * 3 + 1 = 7 and the span 7 to 9, both ends included.
rows::MonthSpan quarter_months(int quarter) {
  if (quarter < 1 || quarter > 4) quarter = 1;
  const int first = (quarter - 1) * 3 + 1;
  return {first, first + 2};
}

// No span stands for the whole year, and month 0 means the same as no month. Other values pass
// unchecked, so the caller keeps them within 1 to 12.
std::optional<rows::MonthSpan> one_month(std::optional<int> month) {
  if (!month || *month == 0) return std::nullopt;
  return rows::MonthSpan{*month, *month};
}

// Holds the same keys as `period_figures`, so a caller reads one shape whether the query succeeded
// or failed.
json zero_figures() { return {{"count", 0}, {"subtotal", 0.0}, {"vat", 0.0}, {"total", 0.0}}; }

// Reads the row by position: count, subtotal, VAT, total. A figures list passed to `period_sums`
// for it must keep that order, and the three sums must be numbers, since get<double> throws on
// null.
json period_figures(const json& row) {
  return {{"count", row[0]},
          {"subtotal", row[1].get<double>()},
          {"vat", row[2].get<double>()},
          {"total", row[3].get<double>()}};
}

void log_error(std::string_view what, const std::exception& error) {
  utils::get_logger("services.storage_service")->error("{}{}", what, error.what());
}

// The clause is joined on with nothing in between, so it has to bring its own leading connective.
// Placeholders are positional: its values go to the end of `params`, and the call must come after
// every earlier condition has bound its own.
void append_store(std::string& sql, Params& params, const std::string& store_id) {
  hub_sync::StoreClause store = hub_sync::store_clause(store_id);
  sql += store.sql;
  params.insert(params.end(), store.params.begin(), store.params.end());
}

// The reportable rows of the year (and month, unless none or 0) and of the store; the bound
// values are appended to `params`.
std::string reportable_period(std::optional<int> year, std::optional<int> month,
                              const std::string& store_id, Params& params) {
  std::string sql = rows::issued_in(year_text(year), one_month(month), "", params);
  // This condition binds no value, so `params` still matches the placeholders when the store's
  // values follow.
  sql += " AND " + std::string(REPORTABLE_SQL);
  append_store(sql, params, store_id);
  return sql;
}

}  // namespace

// A database error is logged and answered with zeros, which the caller cannot tell from a period
// without invoices. Other exceptions pass through. A missing month means the whole year here,
// while `get_billing_stats` takes the current month.
json StorageService::get_statistics(std::optional<int> year, std::optional<int> month,
                                    const std::string& store_id) const {
  try {
    return with_connection([&](Connection& conn) {
      return period_figures(rows::period_sums(conn, storage_schema::REPORTABLE_FIGURES,
                                              year_text(year), one_month(month), store_id));
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    log_error("Error getting statistics: ", error);
    return zero_figures();
  }
}

json StorageService::get_quarterly_statistics(std::optional<int> year, int quarter,
                                              const std::string& store_id) const {
  try {
    return with_connection([&](Connection& conn) {
      return period_figures(rows::period_sums(conn, storage_schema::REPORTABLE_FIGURES,
                                              year_text(year), quarter_months(quarter), store_id));
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    log_error("Error getting quarterly statistics: ", error);
    return zero_figures();
  }
}

// Tries the kept sums first and adds up the invoices one by one only when `kept_period_sums` gives
// none. Both ways answer with the same two keys, and the total is rounded once, after the sum.
json StorageService::get_irpf_statistics(std::optional<int> year, std::optional<int> month,
                                         const std::string& store_id) const {
  try {
    return with_connection([&](Connection& conn) {
      if (const std::optional<json> kept = rows::kept_period_sums(
              conn, storage_schema::IRPF_FIGURES, year_text(year), one_month(month), store_id)) {
        return json{{"irpf_total", utils::round2((*kept)[1].get<double>())},
                    {"irpf_invoice_count", (*kept)[0]}};
      }
      // Amounts the figures cannot follow (text, large integers), or a month they do not keep:
      // each row's data is read, in stored order, so that the floating sum adds as it always has.
      Params params;
      const std::string sql = "SELECT invoice_data FROM invoices WHERE " +
                              reportable_period(year, month, store_id, params) + " ORDER BY id";
      double total = 0.0;
      int64_t count = 0;
      for (const json& row : conn.execute(sql, params).rows) {
        if (!utils::truthy(row[0])) continue;
        const json invoice =
            utils::parse_trusted_json_or_discarded(row[0].get_ref<const std::string&>());
        if (invoice.is_discarded() || !invoice.is_object()) continue;
        // A missing amount reads as 0 and is dropped by the next test, together with negative and
        // unreadable ones. Amounts of 15, 0 and -3 give a total of 15 and a count of 1.
        std::optional<double> amount = utils::to_float(rows::entry(invoice, "irpf_amount", 0));
        if (!amount || *amount <= 0) continue;
        total += *amount;
        ++count;
      }
      return json{{"irpf_total", utils::round2(total)}, {"irpf_invoice_count", count}};
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    log_error("Error getting IRPF statistics: ", error);
    return {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  }
}

// Unlike the other figures here, a database error is not caught and reaches the caller. A missing
// month is the current local month, even when another year is given, and 0 does not stand for the
// whole year.
json StorageService::get_billing_stats(std::optional<int> year, std::optional<int> month,
                                       const std::string& store_id) const {
  const std::string the_year = year_text(year);
  const int the_month = month ? *month : utils::now_local().month;
  // Integer division finds the quarter: month 8 gives 7 / 3 + 1 = 3, whose first month is 7, so
  // the VAT covers months 7 to 9.
  const int quarter = (the_month - 1) / 3 + 1;
  const int first_month = (quarter - 1) * 3 + 1;
  return with_connection([&](Connection& conn) {
    auto figures = [&](std::optional<rows::MonthSpan> months) {
      json row = rows::period_sums(conn, storage_schema::SALES_FIGURES, the_year, months, store_id);
      return json{
          {"invoice_count", row[0]}, {"subtotal", row[1]}, {"vat", row[2]}, {"total", row[3]}};
    };
    const json month_figures = figures(rows::MonthSpan{the_month, the_month});
    const json year_figures = figures(std::nullopt);
    const json vat_payable =
        rows::period_sums(conn, storage_schema::VAT_FIGURES, the_year,
                          rows::MonthSpan{first_month, first_month + 2}, store_id)[1];

    // Counts over all periods and stores, whatever was asked for. Only own invoices (empty origin)
    // count, and one without a status is taken as pending.
    const json pending = conn.query_value(
        "SELECT COUNT(*) FROM invoices WHERE origin_device_id = '' AND COALESCE(aeat_status, "
        "'pending') = 'pending'");

    return json{{"month", month_figures},
                {"year", year_figures},
                {"quarter", {{"number", quarter}, {"vat_payable", vat_payable}}},
                {"pending_aeat", pending},
                {"period", {{"year", std::stoi(the_year)}, {"month", the_month}}}};
  });
}

json StorageService::get_invoices_for_quarter(int year, int quarter, const std::string& issuer_nif,
                                              const std::string& store_id) const {
  Params params;
  // `issued_in` fills `params` while it builds the text, so this stays a statement of its own:
  // inside the call below, `params` could be copied before it is filled.
  const std::string where =
      rows::issued_in(std::to_string(year), quarter_months(quarter), issuer_nif, params) + " AND " +
      std::string(REPORTABLE_SQL);
  return invoice_rows(where, params, issuer_nif, store_id);
}

// Dates are compared as text, which needs both bounds as YYYY-MM-DD. Both days are included:
// cutting to ten characters keeps "2024-03-31T18:00" within an end of "2024-03-31", where the full
// text would sort after it.
json StorageService::get_invoices_for_date_range(const std::string& start_date,
                                                 const std::string& end_date,
                                                 const std::string& issuer_nif,
                                                 const std::string& store_id) const {
  return invoice_rows("substr(issue_date, 1, 10) >= ? AND substr(issue_date, 1, 10) <= ? AND " +
                          std::string(REPORTABLE_SQL),
                      {start_date, end_date}, issuer_nif, store_id);
}

// `where` and `params` are own copies, extended here. The values received must already match the
// placeholders in `where`, in order.
json StorageService::invoice_rows(std::string where, Params params, const std::string& issuer_nif,
                                  const std::string& store_id) const {
  try {
    // An empty issuer means invoices of every issuer.
    if (!issuer_nif.empty()) {
      where += " AND issuer_nif = ?";
      params.push_back(issuer_nif);
    }
    append_store(where, params, store_id);
    return with_connection([&](Connection& conn) {
      json list = json::array();
      for (const json& row :
           conn.execute("SELECT id, invoice_data, hash_value, aeat_status, origin_device_id, "
                        "store_id FROM invoices WHERE " +
                            where + " ORDER BY issue_date ASC, id ASC",
                        params)
               .rows) {
        // Empty data is passed over silently; data that is present but unreadable is logged below.
        if (!utils::truthy(row[1])) continue;
        // Data stored as no text (a number, a blob) is unreadable, as text that does not parse.
        json invoice =
            row[1].is_string()
                ? utils::parse_trusted_json_or_discarded(row[1].get_ref<const std::string&>())
                : json(json::value_t::discarded);
        // Valid JSON such as a list or a number is refused too, because setting the named keys
        // below would throw on it.
        if (invoice.is_discarded() || !invoice.is_object()) {
          utils::get_logger("services.storage_service")
              ->warn("invoice {} left unread: its data is no JSON object", row[0].dump());
          continue;
        }
        // Set after parsing, so the table's columns replace any keys of the same name in the
        // stored data. A missing status becomes "pending", while a null hash stays null.
        invoice["db_id"] = row[0];
        invoice["hash_value"] = row[2];
        invoice["aeat_status"] = rows::or_fallback(row[3], "pending");
        invoice["store_id"] = rows::or_fallback(row[5], "");
        invoice["mirrored"] = rows::flag(row[4]);
        list.push_back(std::move(invoice));
      }
      return list;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    // The caller gets an empty list, as for a period without invoices; only the log tells the two
    // apart.
    log_error("Error getting invoices: ", error);
    return json::array();
  }
}

}  // namespace qv::services
