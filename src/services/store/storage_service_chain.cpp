// Writing an issued record, and reading the heads and links of the invoice chains.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// The issuer's first production record binds it to production until the end of the year.
void bind_first_production(const StorageService& store, const models::Invoice& invoice) {
  const std::string& nif = invoice.issuer.nif;
  if (nif.empty()) return;
  try {
    if (!store.get_issuer_commitment(nif)["commitment_until"].is_null()) return;
    const std::string until = std::to_string(invoice.issue_date.year) + "-12-31";
    store.set_issuer_commitment(nif, "production", until);
    store.log_verifactu_lifecycle(nif, "started",
                                  "first production invoice (commitment until " + until + ")");
  } catch (const std::exception&) {
    // The record is stored; the binding is retried by the next production record.
  }
}

}  // namespace

int64_t StorageService::save_invoice(const models::Invoice& invoice, const std::string& hash_value,
                                     const std::string& previous_hash,
                                     const std::string& xml_content, const std::string& docx_path,
                                     const std::string& pdf_path,
                                     const std::string& signed_xml) const {
  if (std::find(config::MODES.begin(), config::MODES.end(), invoice.environment) ==
      config::MODES.end()) {
    throw std::invalid_argument("no record is stored in the environment '" + invoice.environment +
                                "'");
  }
  utils::sqlite::PooledConnection lease(db_path());
  Connection& conn = lease.get();
  int64_t row_id = 0;
  try {
    const json dict = invoice.to_dict();
    const std::string invoice_data = utils::dump_json(dict);
    const bool local = invoice.environment == config::LOCAL;
    const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
    conn.execute(
        "INSERT INTO invoices (invoice_series, invoice_number, full_invoice_number, issue_date, "
        "due_date, invoice_type, record_type, issuer_nif, issuer_name, recipient_nif, "
        "recipient_name, subtotal, total_vat, total_amount, hash_value, previous_hash, "
        "generation_timestamp, timezone_offset, invoice_data, xml_content, docx_path, pdf_path, "
        "environment, aeat_status, signed_xml, sync_uid, store_id, sync_updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {invoice.invoice_series,
         invoice.invoice_number,
         invoice.full_invoice_number(),
         dict.at("issue_date"),
         dict.at("due_date"),
         invoice.invoice_type,
         invoice.record_type,
         invoice.issuer.nif,
         invoice.issuer.name,
         invoice.recipient.nif,
         invoice.recipient.name,
         dict.at("subtotal"),
         dict.at("total_vat"),
         dict.at("total_amount"),
         hash_value,
         previous_hash,
         dict.at("generation_timestamp"),
         invoice.timezone_offset,
         invoice_data,
         xml_content,
         docx_path,
         pdf_path,
         invoice.environment,
         local ? "Local" : "pending",
         signed_xml.empty() ? json(nullptr) : json(signed_xml),
         identity.sync_uid,
         sync_store_code(),
         identity.sync_updated_at});
    row_id = conn.last_insert_rowid();
    if (invoice.invoice_type != "ANUL") hub_sync::enqueue(conn, "invoices", identity.sync_uid);
    conn.commit();
  } catch (const IntegrityError& error) {
    conn.rollback();
    if (std::string_view(error.what()).find("invoices.invoice_number") != std::string_view::npos) {
      throw DuplicateInvoiceNumber(invoice.issuer.nif, invoice.invoice_series,
                                   invoice.invoice_number);
    }
    throw;
  } catch (...) {
    conn.rollback();
    throw;
  }
  if (invoice.environment == "production") bind_first_production(*this, invoice);
  return row_id;
}

StorageService::ChainHead StorageService::get_last_invoice_hash(
    const std::string& issuer_nif, const std::optional<std::string>& environment) const {
  return with_connection([&](Connection& conn) -> ChainHead {
    std::string sql =
        "SELECT hash_value, invoice_data, full_invoice_number, issue_date FROM invoices "
        "WHERE origin_device_id = ''";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " AND issuer_nif = ?";
      params.emplace_back(issuer_nif);
    }
    if (environment && !environment->empty()) {
      sql += " AND environment = ?";
      params.emplace_back(*environment);
    }
    sql += " ORDER BY " + std::string(CHAIN_ORDER) + " DESC LIMIT 1";
    const json row = conn.query_one(sql, params);
    if (row.is_null()) return {"", nullptr};
    const std::string hash = text_or_empty(row[0]);
    const std::string data = text_or_empty(row[1]);
    if (data.empty()) return {hash, nullptr};
    json record = json::parse(data);
    const std::string column_number = text_or_empty(row[2]);
    const std::string column_date = text_or_empty(row[3]);
    if (record.is_object() && utils::truthy(record.value("is_seed", json())) &&
        utils::truthy(record.value("original_invoice", json()))) {
      record["full_invoice_number"] = record["original_invoice"];
      const std::string original_date = text_or_empty(record.value("original_date", json()));
      record["issue_date"] = !original_date.empty() ? original_date : column_date;
    }
    if (text_or_empty(record.value("full_invoice_number", json())).empty()) {
      record["full_invoice_number"] = column_number;
    }
    if (text_or_empty(record.value("issue_date", json())).empty()) {
      record["issue_date"] = column_date;
    }
    return {hash, std::move(record)};
  });
}

bool StorageService::is_top_of_chain(int64_t invoice_id, const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    const json head = conn.query_value(
        "SELECT id FROM invoices WHERE issuer_nif = ? AND origin_device_id = '' AND "
        "environment = (SELECT environment FROM invoices WHERE id = ?) ORDER BY " +
            std::string(CHAIN_ORDER) + " DESC LIMIT 1",
        {issuer_nif, invoice_id});
    return head.is_number_integer() && head.get<int64_t>() == invoice_id;
  });
}

bool StorageService::verify_hash_chain(const std::string& issuer_nif) const {
  const utils::sqlite::Rows rows = with_connection([&](Connection& conn) {
    const std::string issuer_condition = issuer_nif.empty() ? "" : " AND issuer_nif = ?";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) params = {issuer_nif, issuer_nif};
    return conn.execute("SELECT hash_value, previous_hash, issuer_nif, environment, " +
                            std::string(CHAIN_ORDER) +
                            " AS seq FROM invoices WHERE origin_device_id = ''" + issuer_condition +
                            " UNION ALL SELECT hash_value, previous_hash, issuer_nif, "
                            "environment, chain_seq FROM superseded_records WHERE 1 = 1" +
                            issuer_condition + " ORDER BY seq ASC",
                        params);
  });
  // Issuers, environments and fingerprints stay JSON values, so NULL and "" stay apart.
  std::map<std::pair<json, json>, json> last_by_chain;
  std::map<json, json> last_by_issuer;
  const json none_yet = "";
  for (const json& row : rows.rows) {
    const json previous = row[1].is_null() ? none_yet : row[1];
    const std::pair<json, json> chain{row[2], row[3]};
    const auto chain_it = last_by_chain.find(chain);
    const auto issuer_it = last_by_issuer.find(row[2]);
    const json& expected_chain = chain_it == last_by_chain.end() ? none_yet : chain_it->second;
    const json& expected_issuer = issuer_it == last_by_issuer.end() ? none_yet : issuer_it->second;
    if (previous != expected_chain && previous != expected_issuer) return false;
    last_by_chain[chain] = row[0];
    last_by_issuer[row[2]] = row[0];
  }
  return true;
}

StorageService::ChainHead StorageService::get_last_hash_for_series(
    const std::string& series) const {
  return with_connection([&](Connection& conn) -> ChainHead {
    const json row = conn.query_one(
        "SELECT hash_value, full_invoice_number, issue_date, invoice_number FROM invoices "
        "WHERE invoice_series = ? AND origin_device_id = '' "
        "ORDER BY CAST(invoice_number AS INTEGER) DESC, id DESC LIMIT 1",
        {series});
    if (row.is_null()) return {"", nullptr};
    return {text_or_empty(row[0]),
            {{"full_invoice_number", row[1]}, {"issue_date", row[2]}, {"invoice_number", row[3]}}};
  });
}

}  // namespace qv::services
