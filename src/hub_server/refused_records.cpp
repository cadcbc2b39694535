/*
 * Stores what the hub refused and reads it back for later pulls. keep_refused_link writes a
 * refused invoice as JSON text, and append_refused_links splices the device id into that same
 * text, so the stored form has to start with a brace followed by a member. Refused deliveries of
 * retired devices go to their own table under the device in their place, and are read back, like
 * the device moves, from a sequence number on, that number included.
 */
#include "hub_server/refused_records.h"

#include <nlohmann/json.hpp>

#include "hub_server/invoice_link.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

void keep_refused_link(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                       const std::string& installation, const InvoiceLink& link,
                       const RefusedInvoice& refused, const std::string& payload_text,
                       bool in_place) {
  // The latest refusal says whether it holds its place; one that does is kept whole.
  json record;
  // Without in_place the record stays null, and append_refused_links skips such rows.
  if (in_place) {
    // The replace handler substitutes invalid UTF-8 in these fields, where the default one would
    // throw.
    std::string text = json{{"table", refused.table},
                            {"sync_uid", refused.sync_uid},
                            {"op", refused.op},
                            {"version", refused.version},
                            {"store_id", refused.store_id},
                            {"doc_key", refused.doc_key},
                            {"updated_at", refused.updated_at},
                            {"reason", refused.reason}}
                           .dump(-1, ' ', false, json::error_handler_t::replace);
    // The closing brace is taken off so the payload can be added as the text it came in, without
    // parsing and writing it again: {"version":1} becomes {"version":1,"payload":...}.
    text.pop_back();
    record = text + ",\"payload\":" + payload_text + '}';
  }
  // The SELECT yields no row for a payload that lacks a hash_value, so nothing is stored for it. A
  // replaced row is deleted and inserted anew, which moves it to the end of the rowid order the
  // reader uses.
  kept.run(
      "INSERT OR REPLACE INTO refused_links (tenant_id, issuer_nif, hash_value, "
      "device_id, follows, sync_uid, record) SELECT ?1, ?2, json_extract(?3, "
      "'$.hash_value'), ?4, ?5, ?6, ?7 WHERE json_valid(?3) AND "
      "COALESCE(json_extract(?3, '$.hash_value'), '') != ''",
      {tenant_id, link.issuer, payload_text, installation,
       in_place ? json(link.previous) : json(nullptr), refused.sync_uid, record});
}

void note_refused_delivery(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                           const std::string& owner, const std::string& from_device_id,
                           const RefusedInvoice& refused, int64_t after_seq) {
  kept.run(
      "INSERT OR REPLACE INTO refused_deliveries (tenant_id, device_id, from_device_id, "
      "table_name, sync_uid, doc_key, reason, after_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {tenant_id, owner, from_device_id, refused.table, refused.sync_uid, refused.doc_key,
       refused.reason, after_seq});
}

void append_refused_links(utils::sqlite::Connection& conn, const std::string& tenant_id,
                          const std::string& device_id, std::string& text) {
  // Left without its closing brace, since the members of the stored record follow it.
  const std::string origin = "{\"origin_device_id\":" +
                             json(device_id).dump(-1, ' ', false, json::error_handler_t::replace);
  // Once the hub holds a record with the same sync_uid, the refused copy is no longer sent.
  conn.for_each_row(
      "SELECT l.record FROM refused_links l WHERE l.tenant_id = ? AND l.device_id = ? AND "
      "l.record IS NOT NULL AND NOT EXISTS (SELECT 1 FROM records r WHERE r.tenant_id = "
      "l.tenant_id AND r.table_name = 'invoices' AND r.sync_uid = l.sync_uid) ORDER BY "
      "l.rowid",
      {tenant_id, device_id}, [&](const utils::sqlite::RowView& row) {
        const std::string_view record = row.text(0);
        if (record.size() < 2 || record.front() != '{') return true;
        // For device D1 the record {"op":"upsert"} becomes
        // {"origin_device_id":"D1","op":"upsert"}. The comma goes in front whenever text already
        // holds something, including envelopes the caller put there.
        text += (text.empty() ? origin : "," + origin) + "," + std::string(record.substr(1));
        return true;
      });
}

json moves_since(utils::sqlite::Connection& conn, const std::string& tenant_id, int64_t after) {
  json moves = json::array();
  // Sorting by after_seq gives successive replacements in sequence: D1 to D2 at 10 comes before D2
  // to D3 at 20.
  conn.for_each_row(
      "SELECT device_id, replaced_by FROM retired_devices WHERE tenant_id = ? AND after_seq >= "
      "? ORDER BY after_seq, device_id",
      {tenant_id, after}, [&](const utils::sqlite::RowView& row) {
        moves.push_back(json{{"from", row.text(0)}, {"to", row.text(1)}});
        return true;
      });
  return moves;
}

json refused_deliveries(utils::sqlite::Connection& conn, const std::string& tenant_id,
                        const std::string& device_id, int64_t after) {
  json refused = json::array();
  conn.for_each_row(
      "SELECT from_device_id, table_name, sync_uid, doc_key, reason FROM refused_deliveries "
      "WHERE tenant_id = ? AND device_id = ? AND after_seq >= ? ORDER BY rowid",
      {tenant_id, device_id, after}, [&](const utils::sqlite::RowView& row) {
        refused.push_back(json{{"from", row.text(0)},
                               {"table", row.text(1)},
                               {"sync_uid", row.text(2)},
                               {"doc_key", row.text(3)},
                               {"reason", row.text(4)}});
        return true;
      });
  return refused;
}

}  // namespace qv::hub
