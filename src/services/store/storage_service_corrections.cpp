// Corrections of rejected records (the replaced version archived at its chain position) and the
// search for an invoice's rectificatives and for where a chain of them starts.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "models/invoice.h"
#include "services/store/record_answers.h"
#include "services/store/rectification_chains.h"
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
    // A corrected annulment annuls its invoice again, as the first one did.
    hold_annulled(conn, invoice_id);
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

// {id, number, reason} of one of the issuer's rectificatives, with the key of the reference it
// corrects and its stored total.
struct Rectification {
  json found;
  std::string corrects;
  bool annulled = false;
  bool rejected = false;
  json total;
};

// The full number a rectificative's stored data names as the invoice it corrects.
std::string corrected_reference(const json& data) {
  auto field = [&](const char* key) {
    return data.is_object() ? text_or_empty(data.value(key, json())) : std::string();
  };
  const std::string series = field("original_invoice_series");
  const std::string number = field("original_invoice_number");
  return !series.empty() && !number.empty() ? series + "-" + number
         : !number.empty()                  ? number
                                            : series;
}

// The issuer's rectificatives in the order they were issued, those rejected too when
// `with_rejected`.
std::vector<Rectification> issuer_rectifications(Connection& conn, const std::string& issuer_nif,
                                                 const std::string& environment,
                                                 bool with_rejected) {
  std::string sql =
      "SELECT id, full_invoice_number, invoice_data, annulled, total_amount, COALESCE(aeat_status, "
      "'') FROM invoices WHERE invoice_type LIKE 'R%' AND issuer_nif = ?" +
      (with_rejected ? std::string() : not_rejected_sql());
  utils::sqlite::Params params = {issuer_nif};
  if (!environment.empty()) {
    sql += " AND environment = ?";
    params.emplace_back(environment);
  }
  // In the order they were issued, whichever index the planner picks.
  const utils::sqlite::Rows rows = conn.execute(sql + " ORDER BY id", params);
  std::vector<Rectification> out;
  for (const json& row : rows.rows) {
    const std::string stored = text_or_empty(row[2]);
    const json data = utils::parse_trusted_json_or_discarded(stored.empty() ? "{}" : stored);
    if (data.is_discarded()) continue;
    const json reason = data.is_object() ? data.value("rectification_reason", json()) : json();
    out.push_back({json{{"id", row[0]}, {"number", row[1]}, {"reason", text_or_empty(reason)}},
                   reference_key(corrected_reference(data)), utils::truthy(row[3]),
                   is_rejected_status(text_or_empty(row[5])), row[4]});
  }
  return out;
}

// The issuer's rectificatives that were not rejected, on a connection of the store; empty
// (logged) on a database error.
std::vector<Rectification> issuer_rectifications(const StorageService& store,
                                                 const std::string& issuer_nif,
                                                 const std::string& environment) {
  try {
    return store.with_connection([&](Connection& conn) {
      return issuer_rectifications(conn, issuer_nif, environment, false);
    });
  } catch (const DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("find_rectifications failed: {}", error.what());
    return {};
  }
}

// The rectificatives of `all` in the chain of `original_number`, however deep, in the order
// they were issued, leaving out those annulled or rejected (their own rectificatives stay in).
std::vector<const Rectification*> chain_of(const std::vector<Rectification>& all,
                                           const std::string& original_number) {
  std::vector<bool> taken(all.size(), false);
  std::vector<std::string> open = {reference_key(original_number)};
  std::set<std::string> seen = {open.front()};
  std::vector<const Rectification*> out;
  while (!open.empty()) {
    const std::string key = std::move(open.back());
    open.pop_back();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (taken[i] || all[i].corrects != key) continue;
      taken[i] = true;
      const std::string next = reference_key(text_or_empty(all[i].found["number"]));
      if (seen.insert(next).second) open.push_back(next);
      if (!all[i].annulled && !all[i].rejected) out.push_back(&all[i]);
    }
  }
  std::sort(out.begin(), out.end(), [](const Rectification* a, const Rectification* b) {
    return a->found["id"].get<int64_t>() < b->found["id"].get<int64_t>();
  });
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
  const std::vector<Rectification> all = issuer_rectifications(*this, issuer_nif, environment);
  std::vector<json> out;
  for (const Rectification* r : chain_of(all, original_number)) out.push_back(r->found);
  return out;
}

RectifiedChain rectified_chain(Connection& conn, const std::string& issuer_nif,
                               const std::string& original_number, const std::string& environment) {
  const std::vector<Rectification> all = issuer_rectifications(conn, issuer_nif, environment, true);
  RectifiedChain chain;
  for (const Rectification* r : chain_of(all, original_number)) {
    chain.ids.push_back(r->found["id"].get<int64_t>());
    const std::optional<double> total = utils::to_float(r->total);
    if (total) chain.cents += std::llround(*total * 100);
  }
  return chain;
}

int64_t chain_start(Connection& conn, int64_t invoice_id) {
  std::set<int64_t> seen;
  int64_t at = invoice_id;
  while (seen.insert(at).second) {
    const json row = conn.query_one(
        "SELECT invoice_type, issuer_nif, environment, invoice_data FROM invoices WHERE id = ?",
        {at});
    if (!row.is_array() || !text_or_empty(row[0]).starts_with('R')) return at;
    const std::string stored = text_or_empty(row[3]);
    const json data = utils::parse_trusted_json_or_discarded(stored.empty() ? "{}" : stored);
    if (data.is_discarded()) return at;
    const json found = invoice_by_reference(conn, text_or_empty(row[1]), corrected_reference(data),
                                            text_or_empty(row[2]));
    if (!found.is_object()) return at;
    at = found["id"].get<int64_t>();
  }
  return at;
}

json invoice_by_reference(Connection& conn, const std::string& issuer_nif,
                          const std::string& reference, const std::string& environment) {
  const std::string key = reference_key(reference);
  if (key.empty()) return nullptr;
  std::string sql =
      "SELECT id, full_invoice_number, annulled, aeat_status FROM invoices WHERE issuer_nif = ? "
      "AND origin_device_id = '' AND invoice_type != 'ANUL'";
  utils::sqlite::Params params = {issuer_nif};
  if (!environment.empty()) {
    sql += " AND environment = ?";
    params.emplace_back(environment);
  }
  json found;
  for (const json& row : conn.execute(sql + " ORDER BY id", params).rows) {
    const std::string number = text_or_empty(row[1]);
    if (reference_key(number) != key) continue;
    json match{{"id", row[0]},
               {"number", number},
               {"annulled", utils::truthy(row[2])},
               {"aeat_status", row[3]}};
    if (number == reference) return match;
    if (found.is_null()) found = std::move(match);
  }
  return found;
}

json StorageService::find_invoice_by_reference(const std::string& issuer_nif,
                                               const std::string& reference,
                                               const std::string& environment) const {
  return with_connection([&](Connection& conn) {
    return invoice_by_reference(conn, issuer_nif, reference, environment);
  });
}

}  // namespace qv::services
