/*
 * Answers from a tenant's stored invoices whether a place in an issuer's chain is taken, whether
 * an invoice has a follower, and whether a correction names another invoice's record as its own.
 * link_held joins a lookup of current records with superseded_holds for replaced versions, and
 * record_followed puts the invoice's own fingerprints to link_held in turn. The invoice asked
 * about is left out by its sync_uid, so it never conflicts with itself.
 */
#include "hub_server/link_rule.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

// INDEXED BY makes SQLite refuse the statement if the index cannot serve it, so the WHERE terms
// must keep matching the definition of idx_records_superseded.
bool superseded_holds(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const char* member, const std::string& value, const std::string& uid,
                      const std::string& issuer, const std::string& installation) {
  // Through the index of corrected invoices (its own terms repeated), which alone are read.
  static const std::string sql =
      "SELECT 1 FROM records r INDEXED BY idx_records_superseded, json_each(CASE WHEN "
      "json_valid(r.payload) THEN r.payload END, "
      "'$.superseded') v WHERE r.tenant_id = ?1 AND "
      "r.table_name = 'invoices' AND r.op = 'upsert' AND CASE WHEN json_valid(r.payload) THEN "
      "json_type(r.payload, '$.superseded') END = 'array' AND r.sync_uid != ?2 AND "
      "json_extract(r.payload, '$.issuer_nif') = ?3 AND json_extract(v.value, '$.' || ?4) = ?5 "
      "AND (?6 = '' OR r.origin_device_id = ?6) LIMIT 1";
  return !kept.query_one(sql, {tenant_id, uid, issuer, member, value, installation}).is_null();
}

bool link_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
               const InvoiceLink& link, const std::string& uid) {
  // A record that follows nothing takes no place, so such records never collide here.
  if (link.previous.empty()) return false;
  // The previous_hash expression and the table_name and op terms match idx_records_link, which
  // lets SQLite find the follower by fingerprint instead of reading every payload.
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND " + stored_member("previous_hash") +
      " = ? AND table_name = 'invoices' AND op = 'upsert' AND sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? LIMIT 1";
  // If B first followed H1 and its correction now follows H2, only B's superseded list still names
  // H1; without this second lookup another invoice could take H1 as well.
  return !kept.query_one(sql, {tenant_id, link.previous, uid, link.issuer}).is_null() ||
         superseded_holds(kept, tenant_id, "previous_hash", link.previous, uid, link.issuer);
}

bool record_followed(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                     const std::string& uid) {
  static const std::string sql = "SELECT " + stored_member("issuer_nif") + ", " +
                                 stored_member("hash_value") +
                                 " FROM records WHERE tenant_id = ? AND table_name = 'invoices' "
                                 "AND sync_uid = ? AND op = 'upsert'";
  const json row = kept.query_one(sql, {tenant_id, uid});
  if (row.is_null() || !row[1].is_string()) return false;
  // A made-up link whose `previous` is this invoice's own fingerprint turns link_held's question
  // into "does another invoice follow this one?".
  InvoiceLink held;
  held.issuer = utils::to_str(row[0]);
  held.previous = row[1].get<std::string>();
  if (link_held(kept, tenant_id, held, uid)) return true;
  // A record that follows a version of it a correction replaced follows it too.
  static const std::string versions_sql =
      "SELECT json_group_array(json_extract(v.value, '$.hash_value')) FROM records r, "
      "json_each(CASE WHEN json_valid(r.payload) AND json_type(r.payload, '$.superseded') = "
      "'array' THEN r.payload END, '$.superseded') v WHERE r.tenant_id = ? AND r.table_name = "
      "'invoices' AND r.sync_uid = ? AND r.op = 'upsert'";
  // json_group_array is an aggregate, so there is one row even without replaced versions; it then
  // holds "[]" and the answer is false.
  const json versions =
      utils::parse_trusted_json(utils::to_str(kept.query_one(versions_sql, {tenant_id, uid})[0]));
  return std::any_of(versions.begin(), versions.end(), [&](const json& version) {
    // A version without a hash_value comes back as null in the array and is skipped.
    if (!version.is_string() || version.get_ref<const std::string&>().empty()) return false;
    held.previous = version.get<std::string>();
    return link_held(kept, tenant_id, held, uid);
  });
}

bool claims_another_record(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                           const InvoiceLink& link, const std::string& uid) {
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND " + stored_member("hash_value") +
      " = ? AND table_name = 'invoices' AND op = 'upsert' AND sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? LIMIT 1";
  // If the link lists h1 as replaced and h1 is the current hash_value of another sync_uid of the
  // same issuer, the answer is true. Fingerprints found only in another invoice's superseded list
  // are not looked at here.
  return std::any_of(link.replaced.begin(), link.replaced.end(), [&](const std::string& hash) {
    return !hash.empty() && !kept.query_one(sql, {tenant_id, hash, uid, link.issuer}).is_null();
  });
}

}  // namespace qv::hub
