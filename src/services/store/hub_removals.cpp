/*
 * Holds deleted invoices as a JSON list in a single sync_state row until their removal is settled.
 * keep_removal adds an entry before the invoice row is deleted, and awaited_removal reads the list
 * to find an issuer's open removal. An entry leaves in one of two ways: end_removal releases what
 * the invoice billed, while give_back inserts the record again and points what it billed to the
 * new row. Changes rewrite the whole list, so reading and writing it must share one transaction.
 */
#include "services/store/hub_removals.h"

#include <nlohmann/json.hpp>

#include "services/store/billed_release.h"
#include "services/store/hub_sync_service.h"
#include "services/store/record_answers.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("services.storage_service");
  return log;
}

// A missing row, a value that is not text, unreadable JSON and JSON other than an array all read
// as an empty list.
json kept(Connection& conn) {
  const json row = conn.query_one("SELECT value FROM sync_state WHERE key = ?",
                                  {std::string(HUB_REMOVALS_KEY)});
  if (row.is_null() || !row[0].is_string()) return json::array();
  json list = utils::parse_trusted_json_or_discarded(row[0].get<std::string>());
  return list.is_array() ? list : json::array();
}

void keep(Connection& conn, const json& list) {
  // An empty list is stored as no row at all, which kept reads back as empty.
  if (list.empty()) {
    conn.execute("DELETE FROM sync_state WHERE key = ?", {std::string(HUB_REMOVALS_KEY)});
    return;
  }
  conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
               {std::string(HUB_REMOVALS_KEY), utils::dump_compact_json(list)});
}

std::string text(const json& entry, const char* key) {
  // For an entry that is not an object, end() stands for "not found", so the result is empty text
  // and find is not called.
  const auto it = entry.is_object() ? entry.find(key) : entry.end();
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `list` without the entry of `sync_uid`.
json without(const json& list, const std::string& sync_uid) {
  json out = json::array();
  for (const json& entry : list) {
    if (text(entry, "sync_uid") != sync_uid) out.push_back(entry);
  }
  return out;
}

}  // namespace

bool keep_removal(Connection& conn, int64_t invoice_id) {
  // A hub that holds no row of this installation holds none it could keep.
  if (!SYNC_OUTBOX_ENABLED.load() ||
      conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                       {std::string(HUB_OWN_SENT_KEY)}) != "1") {
    return false;
  }
  // An empty origin_device_id marks the store's own rows, so an invoice from another installation
  // is not kept. The EXISTS column must be read before the outbox entry goes, as it tells whether
  // an upsert was still waiting.
  const json row = conn.query_one(
      "SELECT sync_uid, issuer_nif, full_invoice_number, EXISTS (SELECT 1 FROM sync_outbox o "
      "WHERE o.table_name = 'invoices' AND o.sync_uid = invoices.sync_uid AND o.op = 'upsert') "
      "FROM invoices WHERE id = ? AND origin_device_id = ''",
      {invoice_id});
  if (row.is_null() || !row[0].is_string() || row[0].get<std::string>().empty()) return false;
  const std::string uid = row[0].get<std::string>();
  // The payload is built from the stored row, which is why this has to run before the delete.
  json record = StorageService::sync_payloads_on(conn, "invoices", {uid});
  if (!record.contains(uid)) return false;
  // Dropping an earlier entry of the same sync_uid first keeps one entry per record.
  json list = without(kept(conn), uid);
  list.push_back(json{{"sync_uid", uid},
                      {"invoice_id", invoice_id},
                      {"issuer_nif", row[1]},
                      {"number", row[2]},
                      {"record", std::move(record[uid])},
                      {"queued", row[3] == 1}});
  keep(conn, list);
  return true;
}

std::string awaited_removal(Connection& conn, const std::string& issuer_nif) {
  for (const json& entry : kept(conn)) {
    if (text(entry, "issuer_nif") == issuer_nif) return text(entry, "number");
  }
  return "";
}

void end_removal(const StorageService& store, const std::string& sync_uid) {
  store.with_connection([&](Connection& conn) {
    // Taking the write lock before reading keeps another connection from changing the list between
    // the read and the rewrite.
    conn.begin_immediate();
    const json list = kept(conn);
    const json rest = without(list, sync_uid);
    // Equal sizes mean nothing was kept under this sync_uid, so a repeated answer changes nothing.
    if (rest.size() != list.size()) {
      // The record is gone for good: what it billed is billable again.
      for (const json& entry : list) {
        // An entry without an integer invoice_id is forgotten with nothing released.
        const auto id = entry.find("invoice_id");
        if (text(entry, "sync_uid") == sync_uid && id != entry.end() && id->is_number_integer()) {
          release_billed(conn, id->get<int64_t>());
        }
      }
      keep(conn, rest);
    }
    conn.commit();
  });
}

// Works in three steps: reads the entry, applies its record as a page of one, then repairs links
// and forgets the entry in a transaction of its own. The entry leaves the list only in the last
// step, so a failure before it leaves the removal still awaited.
std::string give_back(const StorageService& store, const std::string& sync_uid,
                      const std::string& own_device_id) {
  json entry;
  store.with_connection([&](Connection& conn) {
    for (const json& one : kept(conn)) {
      if (text(one, "sync_uid") == sync_uid) entry = one;
    }
  });
  if (!entry.is_object() || !entry.contains("record")) return "";
  json record = entry["record"];
  record["op"] = "upsert";
  record["origin_device_id"] = own_device_id;
  const RemotePage page = store.apply_remote_page({record}, false, nullptr, own_device_id);
  // Both checks are needed: a page can be committed without its one record counting as applied.
  if (page.state != RemotePage::State::committed ||
      page.counters.value("applied", json(0)) != 1) {
    logger()->error("the hub keeps invoice {}, which could not come back here: {}",
                    text(entry, "number"), page.collision);
    return "";
  }
  store.with_connection([&](Connection& conn) {
    conn.begin_immediate();
    // The returned invoice may have another id than before, so it is looked up by sync_uid among
    // own rows.
    const json id = conn.query_value(
        "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = ''", {sync_uid});
    if (id.is_number_integer()) {
      hold_annulled(conn, id.get<int64_t>());
      // What it billed names it again under its new row.
      const json was = entry.value("invoice_id", json());
      if (was.is_number_integer()) move_billed(conn, was.get<int64_t>(), id.get<int64_t>());
      // Only a change that was waiting at the delete is queued again, under the version kept in
      // the record, or 1 if it has none.
      if (entry.value("queued", json(false)) == true) {
        hub_sync::enqueue(conn, "invoices", sync_uid, "upsert",
                          record.value("version", json(1)).get<int64_t>());
      }
    }
    // The list is read again under this lock, as it may have changed since the first read.
    keep(conn, without(kept(conn), sync_uid));
    conn.commit();
  });
  return text(entry, "number");
}

}  // namespace qv::services
