// Corrections of rejected records (the replaced version archived at its chain position) and the
// search for an invoice's rectificatives.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>

#include "models/invoice.h"
#include "services/store/chain_stops.h"
#include "services/store/storage_record_amounts.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_wal.h"
#include "utils/unicode_text.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// SQL condition over aeat_status: true when it is not a rejection (NULL counts as empty).
std::string not_rejected_sql() {
  std::string sql;
  for (const std::string_view prefix : REJECTED_STATUS_PREFIXES) {
    sql += " AND substr(COALESCE(aeat_status, ''), 1, " + std::to_string(prefix.size()) + ") != '" +
           std::string(prefix) + "'";
  }
  return sql;
}

}  // namespace

void StorageService::replace_rejected_record(int64_t invoice_id, const models::Invoice& invoice,
                                             const std::string& hash_value,
                                             const std::string& previous_hash,
                                             const std::string& xml_content,
                                             const std::optional<std::string>& pdf_path) const {
  const json dict = invoice.to_dict();
  const std::string invoice_data = utils::dump_json(dict);
  utils::sqlite::PooledConnection lease(db_path());
  Connection& conn = lease.get();
  const utils::sqlite::DurableCommits durable(conn);
  // A retired installation's correction would be a record of a chain it holds no more.
  refuse_when_retired(conn);
  try {
    const std::string order(CHAIN_ORDER);
    conn.execute(
        "INSERT INTO superseded_records (invoice_id, chain_seq, issuer_nif, environment, "
        "full_invoice_number, issue_date, hash_value, previous_hash, generation_timestamp, "
        "timezone_offset, invoice_data, xml_content, aeat_status, aeat_response, "
        "record_cuota_total, record_importe_total) "
        "SELECT id, " +
            order +
            ", issuer_nif, environment, full_invoice_number, issue_date, "
            "hash_value, previous_hash, generation_timestamp, timezone_offset, invoice_data, "
            "xml_content, aeat_status, aeat_response, record_cuota_total, record_importe_total "
            "FROM invoices "
            "WHERE id = ? AND origin_device_id = ''",
        {invoice_id});
    if (conn.rowcount() != 1) {
      throw std::invalid_argument("Invoice " + std::to_string(invoice_id) + " not found");
    }
    conn.execute(
        "UPDATE invoices SET recipient_nif = ?, recipient_name = ?, hash_value = ?, "
        "previous_hash = ?, generation_timestamp = ?, timezone_offset = ?, invoice_data = ?, "
        "xml_content = ?, pdf_path = COALESCE(?, pdf_path), aeat_status = 'pending', "
        "aeat_csv = NULL, aeat_response = NULL, aeat_submitted_at = NULL, "
        "chain_seq = (SELECT MAX(" +
            order + ") + 1 FROM invoices) WHERE id = ?",
        {invoice.recipient.nif, invoice.recipient.name, hash_value, previous_hash,
         dict.at("generation_timestamp"), invoice.timezone_offset, invoice_data, xml_content,
         pdf_path ? json(*pdf_path) : json(nullptr), invoice_id});
    // The new invoice_data cleared the amounts; they are read again from it.
    record_amounts::fill_missing(conn, invoice_id);
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
}

bool StorageService::update_invoice_data(int64_t invoice_id, const json& updates) const {
  return with_connection([&](Connection& conn) {
    const json row = conn.query_one("SELECT invoice_data FROM invoices WHERE id = ?", {invoice_id});
    if (row.is_null()) return false;
    const std::string stored = text_or_empty(row[0]);
    json data = stored.empty() ? json::object() : utils::parse_trusted_json(stored);
    std::string assignments = "invoice_data = ?";
    utils::sqlite::Params params;
    if (updates.is_object()) {
      for (const auto& [key, value] : updates.items()) {
        if (!value.is_null()) data[key] = value;
      }
    }
    params.emplace_back(utils::dump_json(data));
    for (const char* column : {"recipient_nif", "recipient_name"}) {
      if (updates.is_object() && updates.contains(column)) {
        assignments += std::string(", ") + column + " = ?";
        params.push_back(updates[column]);
      }
    }
    params.emplace_back(invoice_id);
    conn.execute("UPDATE invoices SET " + assignments + " WHERE id = ? AND origin_device_id = ''",
                 params);
    const bool changed = conn.rowcount() > 0;
    if (changed) record_amounts::fill_missing(conn, invoice_id);
    conn.commit();
    return changed;
  });
}

namespace {

// A reference to an invoice as the rectificatives' matching reads it: white space dropped and
// letters upper-cased, so "f1-2026-000001 " names F1-2026-000001.
std::string reference_key(std::string_view number) {
  return utils::upper(utils::remove_spaces(number));
}

// {id, number, reason} of the issuer's rectificatives that were not rejected, each with the
// key of the reference it corrects, in the order they were issued; empty (logged) on a
// database error.
struct Rectification {
  json found;
  std::string corrects;
  bool annulled = false;
};

std::vector<Rectification> issuer_rectifications(const StorageService& store,
                                                 const std::string& issuer_nif,
                                                 const std::string& environment) {
  utils::sqlite::Rows rows;
  try {
    rows = store.with_connection([&](Connection& conn) {
      std::string sql =
          "SELECT id, full_invoice_number, invoice_data, annulled FROM invoices WHERE invoice_type "
          "LIKE "
          "'R%' AND issuer_nif = ?" +
          not_rejected_sql();
      utils::sqlite::Params params = {issuer_nif};
      if (!environment.empty()) {
        sql += " AND environment = ?";
        params.emplace_back(environment);
      }
      // In the order they were issued, whichever index the planner picks.
      return conn.execute(sql + " ORDER BY id", params);
    });
  } catch (const DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("find_rectifications failed: {}", error.what());
    return {};
  }
  std::vector<Rectification> out;
  for (const json& row : rows.rows) {
    const std::string stored = text_or_empty(row[2]);
    const json data = utils::parse_trusted_json_or_discarded(stored.empty() ? "{}" : stored);
    if (data.is_discarded()) continue;
    auto field = [&](const char* key) {
      return data.is_object() ? text_or_empty(data.value(key, json())) : std::string();
    };
    const std::string series = field("original_invoice_series");
    const std::string number = field("original_invoice_number");
    const std::string corrected = !series.empty() && !number.empty() ? series + "-" + number
                                  : !number.empty()                  ? number
                                                                     : series;
    out.push_back(
        {json{{"id", row[0]}, {"number", row[1]}, {"reason", field("rectification_reason")}},
         reference_key(corrected), utils::truthy(row[3])});
  }
  return out;
}

}  // namespace

std::vector<json> StorageService::find_rectifications(const std::string& issuer_nif,
                                                      const std::string& original_number,
                                                      const std::string& environment) const {
  const std::string key = reference_key(original_number);
  std::vector<json> out;
  for (Rectification& r : issuer_rectifications(*this, issuer_nif, environment)) {
    if (r.corrects == key) out.push_back(std::move(r.found));
  }
  return out;
}

std::vector<json> StorageService::find_rectification_chain(const std::string& issuer_nif,
                                                           const std::string& original_number,
                                                           const std::string& environment) const {
  std::vector<Rectification> all = issuer_rectifications(*this, issuer_nif, environment);
  std::vector<bool> taken(all.size(), false);
  std::vector<std::string> open = {reference_key(original_number)};
  std::set<std::string> seen = {open.front()};
  std::vector<json> out;
  while (!open.empty()) {
    const std::string key = std::move(open.back());
    open.pop_back();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (taken[i] || all[i].corrects != key) continue;
      taken[i] = true;
      const std::string next = reference_key(text_or_empty(all[i].found["number"]));
      if (seen.insert(next).second) open.push_back(next);
      if (!all[i].annulled) out.push_back(all[i].found);
    }
  }
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["id"].get<int64_t>() < b["id"].get<int64_t>();
  });
  return out;
}

json StorageService::find_invoice_by_reference(const std::string& issuer_nif,
                                               const std::string& reference,
                                               const std::string& environment) const {
  const std::string key = reference_key(reference);
  if (key.empty()) return nullptr;
  return with_connection([&](Connection& conn) -> json {
    std::string sql =
        "SELECT id, full_invoice_number, annulled FROM invoices WHERE issuer_nif = ? AND "
        "origin_device_id = '' AND invoice_type != 'ANUL'";
    utils::sqlite::Params params = {issuer_nif};
    if (!environment.empty()) {
      sql += " AND environment = ?";
      params.emplace_back(environment);
    }
    json found;
    for (const json& row : conn.execute(sql + " ORDER BY id", params).rows) {
      const std::string number = text_or_empty(row[1]);
      if (reference_key(number) != key) continue;
      json match{{"id", row[0]}, {"number", number}, {"annulled", utils::truthy(row[2])}};
      if (number == reference) return match;
      if (found.is_null()) found = std::move(match);
    }
    return found;
  });
}

}  // namespace qv::services
