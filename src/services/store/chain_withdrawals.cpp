#include "services/store/chain_withdrawals.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "models/invoice.h"
#include "services/store/aeat_in_flight.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/json_text.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The withdrawn sync_uids as kept; empty when none or unreadable.
json kept_uids(Connection& conn) {
  const json row = conn.query_one("SELECT value FROM sync_state WHERE key = ?",
                                  {std::string(HUB_WITHDRAWN_KEY)});
  if (row.is_null() || !row[0].is_string()) return json::array();
  json uids = utils::parse_trusted_json_or_discarded(row[0].get<std::string>());
  return uids.is_array() ? uids : json::array();
}

void keep_uids(Connection& conn, const json& uids) {
  conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
               {std::string(HUB_WITHDRAWN_KEY), utils::dump_compact_json(uids)});
}

std::string uid_of(Connection& conn, int64_t invoice_id) {
  const json uid = conn.query_value("SELECT sync_uid FROM invoices WHERE id = ?", {invoice_id});
  return uid.is_string() ? uid.get<std::string>() : std::string();
}

// Lists `sync_uid` as withdrawn, in one write transaction, when `withdrawable` says so on the
// connection; true when it is listed now or was already. The check and the listing hold the chain
// lock an issue holds from reading its chain's head to storing its record, so no record comes to
// follow the one withdrawn in between.
template <class Check>
bool withdraw_when(const StorageService& store, const std::string& sync_uid,
                   const Check& withdrawable) {
  if (sync_uid.empty()) return false;
  const utils::ChainLock chain(store.db_path());
  const bool withdrawn = store.with_connection([&](Connection& conn) {
    conn.begin_immediate();
    json uids = kept_uids(conn);
    if (std::find(uids.begin(), uids.end(), json(sync_uid)) != uids.end()) {
      conn.rollback();
      return true;
    }
    if (!withdrawable(conn)) {
      conn.rollback();
      return false;
    }
    uids.push_back(sync_uid);
    keep_uids(conn, uids);
    // A cancellation out of the chain annuls nothing: its invoice stands as the hub holds it.
    const json id = conn.query_value(
        "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = ''", {sync_uid});
    if (id.is_number_integer()) release_annulled(conn, id.get<int64_t>());
    // A record out of the chain bills nothing, nor does a rectificative or annulment withdrawn.
    quote_card_money::place_every(conn);
    conn.commit();
    return true;
  });
  return withdrawn;
}

}  // namespace

std::string not_withdrawn_sql(std::string_view sync_uid_column) {
  return " AND COALESCE(" + std::string(sync_uid_column) +
         ", '') NOT IN (SELECT value FROM json_each((SELECT CASE WHEN json_valid(value) THEN "
         "value ELSE '[]' END FROM sync_state WHERE key = '" +
         std::string(HUB_WITHDRAWN_KEY) + "')))";
}

namespace {

// Whether nothing but its own place holds the own record `sync_uid` in its chain: no own record
// follows it, no correction replaced a version of it, and no agency holds it or may.
bool withdrawable(Connection& conn, const std::string& sync_uid) {
  const json row = conn.query_one(
      "SELECT id, hash_value, COALESCE(aeat_status, 'pending') FROM invoices WHERE sync_uid = "
      "? AND origin_device_id = ''",
      {sync_uid});
  const auto holds = [&](const std::string& sql, const utils::sqlite::Params& params) {
    return !conn.query_one(sql, params).is_null();
  };
  return !row.is_null() && row[1].is_string() && !row[1].get<std::string>().empty() &&
         (row[2] == "pending" || row[2] == "Local") && !is_in_flight(conn, row[0].get<int64_t>()) &&
         !holds("SELECT 1 FROM invoices WHERE origin_device_id = '' AND previous_hash = ?" +
                    not_withdrawn_sql() + " LIMIT 1",
                {row[1]}) &&
         !holds(
             "SELECT 1 FROM superseded_records WHERE invoice_id = ? OR previous_hash = ? LIMIT 1",
             {row[0], row[1]});
}

}  // namespace

bool withdraw_from_chain(const StorageService& store, const std::string& sync_uid) {
  return withdraw_when(store, sync_uid,
                       [&](Connection& conn) { return withdrawable(conn, sync_uid); });
}

bool remove_refused_cancellation(const StorageService& store, const std::string& sync_uid) {
  if (sync_uid.empty()) return false;
  const utils::ChainLock chain(store.db_path());
  return store.with_connection([&](Connection& conn) {
    conn.begin_immediate();
    const json hash = conn.query_value(
        "SELECT hash_value FROM invoices WHERE sync_uid = ? AND origin_device_id = '' AND "
        "invoice_type = ?",
        {sync_uid, std::string(models::ANNULMENT_TYPE)});
    bool removed = false;
    try {
      // The delete's own checks: a record that is no longer its chain's head stays.
      removed = hash.is_string() && withdrawable(conn, sync_uid) &&
                StorageService::delete_chain_head(conn, hash.get<std::string>(), false);
    } catch (const std::invalid_argument&) {
      removed = false;
    }
    if (!removed) {
      conn.rollback();
      return false;
    }
    // Its invoice, annulled by it, bills again.
    quote_card_money::place_every(conn);
    conn.commit();
    return true;
  });
}

bool withdraw_returning(const StorageService& store, const std::string& sync_uid,
                        const std::string& issuer, const std::string& previous_hash,
                        bool place_left) {
  return withdraw_when(store, sync_uid, [&](Connection& conn) {
    return place_left ||
           !conn.query_one(
                    "SELECT 1 FROM invoices WHERE issuer_nif = ? AND COALESCE(previous_hash, '') = "
                    "? AND COALESCE(hash_value, '') != '' AND origin_device_id = '' AND "
                    "COALESCE(sync_uid, '') != ?" +
                        not_withdrawn_sql() + " LIMIT 1",
                    {issuer, previous_hash, sync_uid})
                .is_null();
  });
}

std::vector<std::string> withdrawn_records(const StorageService& store) {
  return store.with_connection([](Connection& conn) {
    std::vector<std::string> out;
    for (const json& uid : kept_uids(conn)) {
      if (uid.is_string()) out.push_back(uid.get<std::string>());
    }
    return out;
  });
}

std::set<int64_t> withdrawn_invoice_ids(Connection& conn) {
  std::set<int64_t> ids;
  for (const json& uid : kept_uids(conn)) {
    const json id = conn.query_value(
        "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = ''", {uid});
    if (id.is_number_integer()) ids.insert(id.get<int64_t>());
  }
  return ids;
}

bool is_withdrawn(Connection& conn, int64_t invoice_id) {
  const std::string uid = uid_of(conn, invoice_id);
  const json uids = kept_uids(conn);
  return !uid.empty() && std::find(uids.begin(), uids.end(), json(uid)) != uids.end();
}

void end_withdrawal(Connection& conn, int64_t invoice_id) {
  const std::string uid = uid_of(conn, invoice_id);
  json uids = kept_uids(conn);
  const auto at = std::find(uids.begin(), uids.end(), json(uid));
  if (uid.empty() || at == uids.end()) return;
  uids.erase(at);
  keep_uids(conn, uids);
}

}  // namespace qv::services
