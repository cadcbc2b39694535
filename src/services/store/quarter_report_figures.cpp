#include "services/store/quarter_report_figures.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"

namespace qv::services::storage_rows {

using utils::sqlite::Connection;
using utils::sqlite::Params;

namespace {

// Each step's rounding of the report's running sums keeps the cents added up while they stay
// below 2^43: at most this many invoices of amounts within the reports' range.
constexpr int64_t MOST_INVOICES = 800000;

// The quarter's keys of the issuer and store asked for, as a condition with its values.
struct KeyCondition {
  std::string sql;
  Params params;
};
KeyCondition key_condition(const std::string& year, int quarter, const std::string& issuer_nif,
                           const std::string& store_id) {
  KeyCondition key{"year = ? AND quarter = ?", {year, quarter}};
  if (!issuer_nif.empty()) {
    key.sql += " AND issuer_key = ?";
    key.params.emplace_back(issuer_nif);
  }
  if (!store_id.empty()) {
    key.sql += " AND store_key = ?";
    key.params.emplace_back(store_id);
  }
  return key;
}

// Whether a reportable invoice that strftime puts in the quarter has a date the kept sums leave
// out; through the index of such dates.
bool irregular_rows_in(Connection& conn, const std::string& year, int quarter) {
  return conn.query_value(
                 "SELECT EXISTS (SELECT 1 FROM invoices INDEXED BY "
                 "idx_invoices_irregular_issue_date WHERE NOT (" +
                     storage_schema::REGULAR_ISSUE_DAY + ") AND " + std::string(REPORTABLE_SQL) +
                     " AND strftime('%Y', issue_date) = ? AND (CAST(strftime('%m', issue_date) "
                     "AS INTEGER) + 2) / 3 = ?)",
                 {year, quarter})
             .get<int64_t>() != 0;
}

int64_t whole(const json& value) { return value.is_number_integer() ? value.get<int64_t>() : 0; }

}  // namespace

bool report_invoices_listed(Connection& conn, const std::string& year, int quarter) {
  return conn.query_value(
                 "SELECT EXISTS (SELECT 1 FROM invoice_report_changes WHERE year = ? AND "
                 "quarter = ?)",
                 {year, quarter})
             .get<int64_t>() != 0;
}

std::vector<ListedInvoice> listed_report_invoices(Connection& conn, const std::string& year,
                                                  int quarter) {
  std::vector<ListedInvoice> listed;
  for (json& row : conn.execute("SELECT c.invoice_id, i.invoice_data, i.xml_content FROM "
                                "invoice_report_changes AS c LEFT JOIN invoices AS i ON i.id = "
                                "c.invoice_id WHERE c.year = ? AND c.quarter = ?",
                                {year, quarter})
                       .rows) {
    listed.push_back({row[0].get<int64_t>(), std::move(row[1]), std::move(row[2])});
  }
  return listed;
}

void keep_report_figures(Connection& conn, int64_t id,
                         const std::optional<InvoiceReportCents>& figures) {
  if (figures) {
    // The rates first: the figures' own row puts both in their quarter.
    for (const ReportRateCents& rate : figures->rates) {
      conn.execute(
          "INSERT INTO invoice_report_rates (invoice_id, vat_rate, operation, recargo_rate, "
          "tax_base, vat_amount, recargo_amount) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {id, rate.vat_rate, rate.operation, rate.recargo_rate, rate.tax_base, rate.vat_amount,
           rate.recargo_amount});
    }
    // With the quarter it counts in, which puts it there.
    conn.execute(
        "INSERT INTO invoice_report_figures (invoice_id, issuer_key, store_key, year, quarter, "
        "odd, subtotal, vat, recargo, irpf, with_irpf, irpf_base, withheld, client_key) SELECT "
        "?1, k.issuer_key, k.store_key, k.year, k.quarter, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10 "
        "FROM (SELECT 1) LEFT JOIN (" +
            storage_schema::quarter_report_key_sql("?1") + ") AS k",
        {id, figures->odd ? 1 : 0, figures->subtotal, figures->vat, figures->recargo, figures->irpf,
         figures->with_irpf ? 1 : 0, figures->irpf_base, figures->withheld, figures->client_key});
  }
  conn.execute("DELETE FROM invoice_report_changes WHERE invoice_id = ?", {id});
}

std::optional<QuarterReportCents> kept_quarter_report(Connection& conn, const std::string& year,
                                                      int quarter, const std::string& issuer_nif,
                                                      const std::string& store_id) {
  if (irregular_rows_in(conn, year, quarter)) return std::nullopt;
  const KeyCondition key = key_condition(year, quarter, issuer_nif, store_id);
  std::string sql = "SELECT ";
  for (const char* column : {"odd_count", "invoice_count", "subtotal", "vat", "recargo", "irpf",
                             "with_irpf", "irpf_base", "withheld"}) {
    sql += "COALESCE(SUM(" + std::string(column) + "), 0), ";
  }
  Params params = key.params;
  params.insert(params.end(), key.params.begin(), key.params.end());
  const json sums = conn.query_one(sql +
                                       "(SELECT COUNT(DISTINCT client_key) FROM "
                                       "quarter_report_clients WHERE " +
                                       key.sql + ") FROM quarter_report_figures WHERE " + key.sql,
                                   params);
  const auto cents = [&](std::size_t i) { return whole(sums[i]); };
  if (cents(0) != 0 || cents(1) > MOST_INVOICES) return std::nullopt;
  QuarterReportCents out{.invoice_count = cents(1),
                         .subtotal = cents(2),
                         .vat = cents(3),
                         .recargo = cents(4),
                         .irpf = cents(5),
                         .with_irpf = cents(6),
                         .irpf_base = cents(7),
                         .withheld = cents(8),
                         .client_count = cents(9)};
  for (const json& row : conn.execute("SELECT vat_rate, operation, recargo_rate, SUM(tax_base), "
                                      "SUM(vat_amount), SUM(recargo_amount) FROM "
                                      "quarter_report_rates WHERE " +
                                          key.sql +
                                          " GROUP BY vat_rate, operation, recargo_rate HAVING "
                                          "SUM(row_count) > 0",
                                      key.params)
                             .rows) {
    out.rates.push_back({row[0].get<double>(), row[1].get<std::string>(), row[2].get<double>(),
                         whole(row[3]), whole(row[4]), whole(row[5])});
  }
  return out;
}

}  // namespace qv::services::storage_rows
