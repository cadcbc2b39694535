// The issuers, years and rows of the yearly exports.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "services/store/storage_issue_period.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"

namespace qv::services {

using utils::sqlite::Connection;

// Lists each issuer once with the name on its newest invoice, the issuer invoiced most recently
// first, and the tax ID deciding between equal stamps.
std::vector<StorageService::IssuerName> StorageService::get_issuers_with_invoices() const {
  return with_connection([&](Connection& conn) {
    // One step of idx_invoices_issuer_latest per issuer: the next tax ID after the last, then
    // that issuer's newest invoice (the last stored among equal stamps) and its stamp.
    const std::string rows =
        "FROM invoices WHERE " + std::string(storage_schema::ISSUER_LATEST_ROWS);
    std::vector<IssuerName> out;
    // With issuers A1 and B2 the recursion yields A1, then B2, then NULL, as no greater tax ID is
    // left. That NULL ends the recursion, and the outer WHERE drops it along with an empty tax ID.
    // The shared row condition must stand in each subquery, or a step could land on an issuer
    // whose rows the others leave out.
    for (const json& row :
         conn.execute("WITH RECURSIVE issuer(nif) AS (SELECT MIN(issuer_nif) " + rows +
                      " AND issuer_nif IS NOT NULL UNION ALL SELECT (SELECT MIN(issuer_nif) " +
                      rows +
                      " AND issuer_nif > issuer.nif) FROM issuer WHERE nif IS NOT NULL) "
                      "SELECT nif, (SELECT issuer_name " +
                      rows +
                      " AND issuer_nif = issuer.nif ORDER BY generation_timestamp DESC, id "
                      "DESC LIMIT 1), (SELECT MAX(generation_timestamp) " +
                      rows +
                      " AND issuer_nif = issuer.nif) AS last_ts FROM issuer WHERE nif IS NOT "
                      "NULL AND nif != '' ORDER BY last_ts DESC, nif")
             .rows) {
      // The newest invoice may lack a name; the issuer is still listed, with an empty one.
      out.push_back({row[0].get<std::string>(),
                     row[1].is_string() ? row[1].get<std::string>() : std::string()});
    }
    return out;
  });
}

// Newest year first. An empty issuer covers all own invoices, whereas the export itself returns
// nothing for an empty issuer.
std::vector<int64_t> StorageService::get_years_with_invoices(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    std::string sql =
        "SELECT DISTINCT CAST(strftime('%Y', issue_date) AS INTEGER) AS y FROM invoices WHERE ";
    utils::sqlite::Params params;
    if (issuer_nif.empty()) {
      sql += "issue_date IS NOT NULL AND origin_device_id = ''";
    } else {
      sql += "issuer_nif = ? AND origin_device_id = '' AND issue_date IS NOT NULL";
      params.emplace_back(issuer_nif);
    }
    // Seed rows are anchors of a chain and not invoices, so a year holding nothing else is not
    // offered; the export leaves them out in the same way.
    sql += " AND invoice_type NOT LIKE 'SEED%' ORDER BY y DESC";
    std::vector<int64_t> out;
    for (const json& row : conn.execute(sql, params).rows) {
      // strftime gives NULL for a date it cannot read, and such a row yields no year.
      if (row[0].is_number_integer()) out.push_back(row[0].get<int64_t>());
    }
    return out;
  });
}

// Serves both as the full column set of get_invoices_for_export and as the list that
// for_each_invoice_for_export checks requested names against. A column must be added here before
// any export can ask for it.
const std::vector<std::string_view>& StorageService::export_columns() {
  static const std::vector<std::string_view> columns = {"id",
                                                        "invoice_series",
                                                        "invoice_number",
                                                        "full_invoice_number",
                                                        "issue_date",
                                                        "invoice_type",
                                                        "issuer_nif",
                                                        "issuer_name",
                                                        "recipient_nif",
                                                        "recipient_name",
                                                        "subtotal",
                                                        "total_vat",
                                                        "total_amount",
                                                        "hash_value",
                                                        "previous_hash",
                                                        "generation_timestamp",
                                                        "invoice_data",
                                                        "xml_content",
                                                        "signed_xml",
                                                        "environment",
                                                        "aeat_status",
                                                        "aeat_csv",
                                                        "annulled"};
  return columns;
}

// Holds the whole year in memory, XML texts included. For large years, for_each_invoice_for_export
// hands over one row at a time and can be given fewer columns.
std::vector<json> StorageService::get_invoices_for_export(int64_t year,
                                                          const std::string& issuer_nif) const {
  std::vector<json> rows;
  for_each_invoice_for_export(year, issuer_nif, export_columns(),
                              [&](const json& row) { rows.push_back(row); });
  return rows;
}

void StorageService::for_each_invoice_for_export(
    int64_t year, const std::string& issuer_nif, const std::vector<std::string_view>& columns,
    const std::function<void(const json&)>& visit) const {
  std::string selected;
  for (const std::string_view column : columns) {
    // Column names cannot be bound and go into the SQL as text, so only names from the fixed list
    // get through; any other throws before a query runs.
    if (std::find(export_columns().begin(), export_columns().end(), column) ==
        export_columns().end()) {
      throw std::invalid_argument("not an export column: " + std::string(column));
    }
    selected += (selected.empty() ? "" : ", ") + std::string(column);
  }
  // Comes after the column check, so an unknown column throws even when the issuer is empty. With
  // no issuer or no columns, visit is never called.
  if (issuer_nif.empty() || selected.empty()) return;
  // The issuer's mark comes first in the statement, so its value is first here. issued_in receives
  // the same list to add the values of its own condition, which stands later in the text; moving
  // either part would pair marks with the wrong values.
  utils::sqlite::Params params = {issuer_nif};
  const std::string sql =
      "SELECT " + selected + " FROM invoices WHERE issuer_nif = ? AND origin_device_id = '' AND " +
      storage_rows::issued_in(std::to_string(year), std::nullopt, issuer_nif, params) +
      " AND invoice_type NOT LIKE 'SEED%' ORDER BY issue_date ASC, id ASC";
  // visit runs while the connection is still in use by this query, row by row in order of issue
  // date and then id.
  with_connection([&](Connection& conn) { conn.for_each_object(sql, params, visit); });
}

}  // namespace qv::services
