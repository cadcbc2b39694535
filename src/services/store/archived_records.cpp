/*
 * Copies the store's invoices into a table of their own and answers lookups from it. keep_stored
 * fills the table from invoices, with the reference keys, status and total of each. named finds
 * the record that bears a number key, naming finds the rectificatives that point to a key, and
 * by_id fetches a single one; all three build their results through record_of. Lookups treat a
 * missing table as an empty archive.
 */
#include "services/store/archived_records.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "services/store/billing_rule.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_row_values.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::archived_records {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// record_of reads the cells by position, so a change in this order must be made there too.
constexpr std::string_view COLUMNS =
    "id, issuer_nif, environment, full_invoice_number, number_key, corrects_key, invoice_type, "
    "aeat_status, rectification_reason, annulled, total";

// " AND issuer_nif = ? ..." of an issuer in one environment, or in every one when it is empty.
constexpr std::string_view OF_ISSUER = " AND issuer_nif = ?1 AND (?2 = '' OR environment = ?2)";

// NULL text becomes empty, and a total that does not parse as a decimal becomes zero instead of
// failing the read.
Record record_of(const json& row) {
  return {.id = row[0].get<int64_t>(),
          .issuer_nif = text_or_empty(row[1]),
          .environment = text_or_empty(row[2]),
          .number = text_or_empty(row[3]),
          .number_key = text_or_empty(row[4]),
          .corrects_key = text_or_empty(row[5]),
          .invoice_type = text_or_empty(row[6]),
          .aeat_status = text_or_empty(row[7]),
          .reason = text_or_empty(row[8]),
          .annulled = utils::truthy(row[9]),
          .total = utils::Decimal::parse(text_or_empty(row[10])).value_or(utils::Decimal())};
}

std::vector<Record> records_of(const utils::sqlite::Rows& rows) {
  std::vector<Record> out;
  for (const json& row : rows.rows) out.push_back(record_of(row));
  return out;
}

}  // namespace

// A failure is logged and not passed on, so the caller may go on without the table; this is why
// the lookups ask has_table first.
void init_archived_records_schema(Connection& conn) {
  try {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS archived_records (id INTEGER PRIMARY KEY, issuer_nif TEXT NOT "
        "NULL DEFAULT '', environment TEXT NOT NULL DEFAULT '', full_invoice_number TEXT NOT NULL "
        "DEFAULT '', number_key TEXT NOT NULL DEFAULT '', corrects_key TEXT NOT NULL DEFAULT '', "
        "invoice_type TEXT NOT NULL DEFAULT '', aeat_status TEXT NOT NULL DEFAULT '', "
        "rectification_reason TEXT NOT NULL DEFAULT '', annulled INTEGER NOT NULL DEFAULT 0, "
        "total TEXT NOT NULL DEFAULT '0', origin_device_id TEXT NOT NULL DEFAULT '')");
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_archived_records_number ON archived_records (issuer_nif, "
        "number_key)");
    conn.execute(
        "CREATE INDEX IF NOT EXISTS idx_archived_records_corrects ON archived_records "
        "(issuer_nif, corrects_key)");
  } catch (const std::exception& error) {
    utils::get_logger("services.storage_service")
        ->error("archived_records schema failed: {}", error.what());
  }
}

// Each call inserts new rows without looking for earlier copies, so running it twice over the same
// invoices archives them twice. It does not commit: the copies stand or fall with the caller's
// transaction.
void keep_stored(Connection& conn) {
  // The keys are copied as they stand, and the lookups match on them, so they have to be filled
  // before the SELECT.
  reference_keys::fill(conn);
  // json_extract raises an error on malformed JSON, so json_valid guards it; such an invoice is
  // still archived, with an empty reason. The whole result is read before the first insert.
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT COALESCE(issuer_nif, ''), COALESCE(environment, ''), COALESCE(full_invoice_number, "
      "''), COALESCE(number_key, ''), COALESCE(corrects_key, ''), invoice_type, "
      "COALESCE(aeat_status, ''), CASE WHEN json_valid(invoice_data) THEN "
      "json_extract(invoice_data, '$.rectification_reason') END, annulled, invoice_data, "
      "COALESCE(origin_device_id, '') FROM invoices WHERE invoice_type NOT LIKE 'SEED%' AND "
      "invoice_type != 'ANUL' ORDER BY id");
  for (const json& row : rows.rows) {
    // The archive columns are NOT NULL, hence the conversions of type and reason, which may come
    // back NULL. The total is taken from the invoice data, not from a column of invoices, and is
    // stored as decimal text, which record_of parses without passing through a binary fraction.
    // The invoice's id is not copied, so the record gets a new one.
    conn.execute(
        "INSERT INTO archived_records (issuer_nif, environment, full_invoice_number, number_key, "
        "corrects_key, invoice_type, aeat_status, rectification_reason, annulled, total, "
        "origin_device_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {row[0], row[1], row[2], row[3], row[4], text_or_empty(row[5]), row[6],
         text_or_empty(row[7]), utils::truthy(row[8]) ? 1 : 0,
         billing_rule::data_total(text_or_empty(row[9])).to_plain(), row[10]});
  }
}

// The first of several matches, by lowest id. With own_only, records that carry an origin device
// are passed over.
std::optional<Record> named(Connection& conn, const std::string& issuer_nif,
                            const std::string& environment, const std::string& key, bool own_only) {
  // number_key defaults to empty text, so an empty key would match records that have no key at
  // all.
  if (key.empty() || !conn.has_table("archived_records")) return std::nullopt;
  // Numbered parameters bind by number and not by place, so ?3 may stand before the ?1 and ?2 of
  // OF_ISSUER; the values must still be given as issuer, environment, key.
  const json row =
      conn.query_one("SELECT " + std::string(COLUMNS) +
                         " FROM archived_records WHERE number_key = ?3" + std::string(OF_ISSUER) +
                         (own_only ? " AND origin_device_id = ''" : "") + " ORDER BY id LIMIT 1",
                     {issuer_nif, environment, key});
  if (row.is_null()) return std::nullopt;
  return record_of(row);
}

// Returns all matches in the order they were archived. The type condition keeps out a record that
// has a corrects_key but is not a rectificative.
std::vector<Record> naming(Connection& conn, const std::string& issuer_nif,
                           const std::string& environment, const std::string& key) {
  if (key.empty() || !conn.has_table("archived_records")) return {};
  return records_of(conn.execute(
      "SELECT " + std::string(COLUMNS) + " FROM archived_records WHERE corrects_key = ?3" +
          std::string(OF_ISSUER) + " AND " + std::string(rectification_chains::RECTIFICATIVE_SQL) +
          " ORDER BY id",
      {issuer_nif, environment, key}));
}

// Expects the archive's own id, as found in a Record; the id the invoice had in invoices leads to
// another record or to none. Neither issuer nor environment is checked here.
std::optional<Record> by_id(Connection& conn, int64_t id) {
  if (!conn.has_table("archived_records")) return std::nullopt;
  const json row = conn.query_one(
      "SELECT " + std::string(COLUMNS) + " FROM archived_records WHERE id = ?", {id});
  if (row.is_null()) return std::nullopt;
  return record_of(row);
}

}  // namespace qv::services::archived_records
