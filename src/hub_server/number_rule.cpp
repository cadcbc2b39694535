/*
 * Looks up who holds an invoice number or a series at the hub, and records which installation owns
 * a series. Numbers are checked against the records table and ownership against series_owners,
 * where the first claim stays until move_series hands it to another device. Lookup and claim both
 * fold the series with reference_key, and have to keep using the same fold to meet on one row.
 * fill_series_owners replays the stored invoices through claim_series to build that table when it
 * is empty.
 */
#include "hub_server/number_rule.h"

#include <nlohmann/json.hpp>

#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "utils/document_reference.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

// The uid is left out so that a new version of an invoice does not collide with itself. A
// cancellation (ANUL) carries the number of the invoice it cancels, so it is no holder; a record
// without a type is one, since COALESCE turns its NULL into ''.
bool number_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const std::string& key, const std::string& uid) {
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key = ? AND "
      "op = 'upsert' AND sync_uid != ? AND COALESCE(" +
      stored_member("invoice_type") + ", '') != 'ANUL' AND COALESCE(" +
      stored_member("invoice_type") + ", '') NOT LIKE 'SEED%' LIMIT 1";
  return !kept.query_one(sql, {tenant_id, key, uid}).is_null();
}

bool series_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const InvoiceLink& link, const std::string& uid) {
  // The keys of a series lie between "issuer|series|" and "issuer|series}".
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key >= ? AND "
      "doc_key < ? AND op = 'upsert' AND sync_uid != ? LIMIT 1";
  // '}' is the character right after '|', so for issuer B1 and series A the range from "B1|A|" up
  // to "B1|A}" takes in "B1|A|7" and leaves out "B1|AB|7".
  const std::string prefix = link.issuer + "|" + link.series + "|";
  const std::string end = link.issuer + "|" + link.series + "}";
  return !kept.query_one(sql, {tenant_id, prefix, end, uid}).is_null();
}

std::string series_owner(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                         const InvoiceLink& link) {
  const json row = kept.query_one(
      "SELECT device_id FROM series_owners WHERE tenant_id = ? AND issuer_nif = ? AND series_key "
      "= ?",
      {tenant_id, link.issuer, utils::reference_key(link.series)});
  return row.is_null() ? std::string() : utils::to_str(row[0]);
}

void claim_series(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                  const InvoiceLink& link, const std::string& owner) {
  if (link.issuer.empty() || link.number.empty() || !holds_a_number(link.type)) return;
  // OR IGNORE drops a row that conflicts with an existing owner, so a repeated or late claim
  // changes nothing and raises no error.
  kept.run(
      "INSERT OR IGNORE INTO series_owners (tenant_id, issuer_nif, series_key, series, device_id) "
      "VALUES (?, ?, ?, ?, ?)",
      {tenant_id, link.issuer, utils::reference_key(link.series), link.series, owner});
}

std::string series_holder(utils::sqlite::Connection& conn, const std::string& tenant_id,
                          const std::string& device_id) {
  const json row =
      conn.query_one("SELECT role, store_code FROM devices WHERE tenant_id = ? AND device_id = ?",
                     {tenant_id, device_id});
  if (row.is_null()) return "device " + device_id;
  const std::string code = utils::to_str(row[1]);
  return (row[0] == "manager" ? std::string("the head office") : "store " + code) + " (device " +
         device_id + ")";
}

json series_owners(utils::sqlite::Connection& conn, const std::string& tenant_id) {
  json owners = json::array();
  // The LEFT JOIN keeps a series whose device has no row in devices; its role and store_code then
  // read as empty strings.
  conn.for_each_row(
      "SELECT o.issuer_nif, o.series, o.device_id, COALESCE(d.role, ''), COALESCE(d.store_code, "
      "'') FROM series_owners o LEFT JOIN devices d ON d.tenant_id = o.tenant_id AND d.device_id "
      "= o.device_id WHERE o.tenant_id = ? ORDER BY o.issuer_nif, o.series_key",
      {tenant_id}, [&](const utils::sqlite::RowView& row) {
        owners.push_back(json{{"issuer_nif", row.text(0)},
                              {"series", row.text(1)},
                              {"device_id", row.text(2)},
                              {"role", row.text(3)},
                              {"store_code", row.text(4)}});
        return true;
      });
  return owners;
}

void move_series(utils::sqlite::Connection& conn, const std::string& tenant_id,
                 const std::string& from, const std::string& to) {
  conn.execute("UPDATE series_owners SET device_id = ? WHERE tenant_id = ? AND device_id = ?",
               {to, tenant_id, from});
}

void fill_series_owners(utils::sqlite::Connection& conn) {
  // One row of any tenant is enough to skip the whole fill.
  if (!conn.query_one("SELECT 1 FROM series_owners LIMIT 1").is_null()) return;
  utils::sqlite::KeptStatements kept(conn);
  // The order by seq decides the owner: with records of one series at seq 3 from D1 and seq 9 from
  // D2, D1 claims it and D2's claim is ignored.
  conn.for_each_row(
      "SELECT tenant_id, origin_device_id, COALESCE(" + stored_member("issuer_nif") +
          ", ''), COALESCE(" + stored_member("invoice_series") + ", ''), COALESCE(" +
          stored_member("invoice_number") + ", ''), COALESCE(" + stored_member("invoice_type") +
          ", '') FROM records WHERE table_name = 'invoices' AND op = 'upsert' ORDER BY seq",
      {}, [&](const utils::sqlite::RowView& row) {
        InvoiceLink link;
        link.issuer = row.text(2);
        link.series = row.text(3);
        link.number = row.text(4);
        link.type = row.text(5);
        claim_series(kept, std::string(row.text(0)), link, std::string(row.text(1)));
        return true;
      });
}

}  // namespace qv::hub
