// The issuers, years and rows of the yearly exports.
#include <nlohmann/json.hpp>

#include <string>

#include "services/store/storage_service.h"

namespace qv::services {

using utils::sqlite::Connection;

std::vector<StorageService::IssuerName> StorageService::get_issuers_with_invoices() const {
  return with_connection([&](Connection& conn) {
    std::vector<IssuerName> out;
    for (const json& row :
         conn.execute("SELECT issuer_nif, issuer_name, MAX(generation_timestamp) AS last_ts "
                      "FROM invoices WHERE issuer_nif IS NOT NULL AND issuer_nif != '' "
                      "AND invoice_type NOT LIKE 'SEED%' AND origin_device_id = '' "
                      "GROUP BY issuer_nif ORDER BY last_ts DESC")
             .rows) {
      out.push_back({row[0].get<std::string>(),
                     row[1].is_string() ? row[1].get<std::string>() : std::string()});
    }
    return out;
  });
}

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
    sql += " AND invoice_type NOT LIKE 'SEED%' ORDER BY y DESC";
    std::vector<int64_t> out;
    for (const json& row : conn.execute(sql, params).rows) {
      if (row[0].is_number_integer()) out.push_back(row[0].get<int64_t>());
    }
    return out;
  });
}

std::vector<json> StorageService::get_invoices_for_export(int64_t year,
                                                          const std::string& issuer_nif) const {
  if (issuer_nif.empty()) return {};
  return with_connection([&](Connection& conn) {
    return conn
        .execute(
            "SELECT id, invoice_series, invoice_number, full_invoice_number, issue_date, "
            "invoice_type, issuer_nif, issuer_name, recipient_nif, recipient_name, subtotal, "
            "total_vat, total_amount, hash_value, previous_hash, generation_timestamp, "
            "invoice_data, xml_content, signed_xml, environment, aeat_status, aeat_csv, annulled "
            "FROM invoices WHERE issuer_nif = ? AND origin_device_id = '' "
            "AND strftime('%Y', issue_date) = ? AND invoice_type NOT LIKE 'SEED%' "
            "ORDER BY issue_date ASC, id ASC",
            {issuer_nif, std::to_string(year)})
        .objects();
  });
}

}  // namespace qv::services
