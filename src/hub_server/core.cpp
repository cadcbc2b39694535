#include "hub_server/core.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "services/store/record_answers.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"
#include "utils/store_code.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::hub {

using utils::sqlite::Connection;

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("hub_server.core");
  return log;
}

constexpr std::string_view SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS tenants (id TEXT PRIMARY KEY, created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS devices (tenant_id TEXT NOT NULL, device_id TEXT NOT NULL, "
    "role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', store_name TEXT NOT NULL DEFAULT "
    "'', app_version TEXT NOT NULL DEFAULT '', registered_at TEXT NOT NULL, last_seen TEXT NOT "
    "NULL, last_push_seq INTEGER NOT NULL DEFAULT 0, secret_hash TEXT NOT NULL DEFAULT '', "
    "recovered_through INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (tenant_id, device_id))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_store ON devices(tenant_id, store_code) "
    "WHERE store_code != ''",
    "CREATE TABLE IF NOT EXISTS records (tenant_id TEXT NOT NULL, table_name TEXT NOT NULL, "
    "sync_uid TEXT NOT NULL, origin_device_id TEXT NOT NULL, store_id TEXT NOT NULL DEFAULT '', "
    "doc_key TEXT NOT NULL DEFAULT '', version INTEGER NOT NULL DEFAULT 1, op TEXT NOT NULL "
    "DEFAULT 'upsert', payload TEXT NOT NULL DEFAULT '{}', seq INTEGER NOT NULL, updated_at "
    "TEXT NOT NULL DEFAULT '', PRIMARY KEY (tenant_id, table_name, sync_uid))",
    "CREATE INDEX IF NOT EXISTS idx_records_seq ON records(tenant_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_records_store_seq ON records(tenant_id, store_id, seq)",
    "CREATE INDEX IF NOT EXISTS idx_records_doc ON records(tenant_id, table_name, doc_key)",
    // The invoices that follow a fingerprint: one record after each record. A stored payload
    // that is no JSON (rows of early versions) reads as none.
    "CREATE INDEX IF NOT EXISTS idx_records_link ON records(tenant_id, CASE WHEN "
    "json_valid(payload) THEN json_extract(payload, '$.previous_hash') END) WHERE table_name = "
    "'invoices' AND op = 'upsert'",
    // The invoice of a fingerprint: the record another one follows.
    "CREATE INDEX IF NOT EXISTS idx_records_hash ON records(tenant_id, CASE WHEN "
    "json_valid(payload) THEN json_extract(payload, '$.hash_value') END) WHERE table_name = "
    "'invoices' AND op = 'upsert'",
    // The invoices whose payload carries the links of versions a correction replaced.
    "CREATE INDEX IF NOT EXISTS idx_records_superseded ON records(tenant_id) WHERE table_name "
    "= 'invoices' AND op = 'upsert' AND CASE WHEN json_valid(payload) THEN json_type(payload, "
    "'$.superseded') END = 'array'",
    // The latest hand-over to each device: the digest of its claim code, until when it is
    // good, when and from which address it was used, and the device it replaces, if named.
    "CREATE TABLE IF NOT EXISTS handovers (tenant_id TEXT NOT NULL, device_id TEXT NOT NULL, "
    "role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', granted_by TEXT NOT NULL, "
    "granted_at TEXT NOT NULL, claim_hash TEXT NOT NULL DEFAULT '', expires_at TEXT NOT NULL "
    "DEFAULT '', used_at TEXT NOT NULL DEFAULT '', used_from TEXT NOT NULL DEFAULT '', replaces "
    "TEXT NOT NULL DEFAULT '', PRIMARY KEY (tenant_id, device_id))",
    // Devices a claim retired: what they held, the digest of their secret (so they are told
    // they are retired), the device that holds their place now, and the highest seq when they
    // were retired (pulls after it carry the move of their records to the stores); the one
    // delivery of what it held: once begun open until `delivery_until` and never past
    // `delivery_ends`, ended at `delivered_at`; and when the device in its place first pulled
    // all it held (`successor_recovered_at`): from then on that device issues the chain's
    // numbers, and no invoice of the retired one is taken any more.
    "CREATE TABLE IF NOT EXISTS retired_devices (tenant_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, role TEXT NOT NULL, store_code TEXT NOT NULL DEFAULT '', secret_hash TEXT NOT NULL "
    "DEFAULT '', replaced_by TEXT NOT NULL, retired_at TEXT NOT NULL, after_seq INTEGER NOT NULL "
    "DEFAULT 0, delivery_until TEXT NOT NULL DEFAULT '', delivery_ends TEXT NOT NULL DEFAULT '', "
    "delivered_at TEXT NOT NULL DEFAULT '', successor_recovered_at TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (tenant_id, device_id))",
    // The invoices a retired device delivered that the hub refused, named to the device in its
    // place (`device_id`) at its pulls from `after_seq` on.
    "CREATE TABLE IF NOT EXISTS refused_deliveries (tenant_id TEXT NOT NULL, device_id TEXT NOT "
    "NULL, from_device_id TEXT NOT NULL, table_name TEXT NOT NULL, sync_uid TEXT NOT NULL, "
    "doc_key TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL, after_seq INTEGER NOT NULL, PRIMARY "
    "KEY (tenant_id, from_device_id, table_name, sync_uid))",
    // The fingerprints of invoices the hub refused and never held: a record that follows one is
    // neither the first of a chain begun before the hub nor a correction in its first version's
    // place. One refused for what it bills, not for its place, stays a link of its device's
    // chain: `follows` is the record it follows (NULL for one refused for its place), and
    // `record` the envelope (payload and reason in it) the device in its place recovers it from.
    "CREATE TABLE IF NOT EXISTS refused_links (tenant_id TEXT NOT NULL, issuer_nif TEXT NOT NULL, "
    "hash_value TEXT NOT NULL, device_id TEXT NOT NULL DEFAULT '', follows TEXT, sync_uid TEXT "
    "NOT NULL DEFAULT '', record TEXT, PRIMARY KEY (tenant_id, issuer_nif, hash_value))",
};

// Columns a hub.db of an earlier version lacks: table, column, definition.
constexpr std::array<std::array<std::string_view, 3>, 15> ADDED_COLUMNS = {{
    {"retired_devices", "delivery_until", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "successor_recovered_at", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "delivery_ends", "TEXT NOT NULL DEFAULT ''"},
    {"retired_devices", "delivered_at", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "secret_hash", "TEXT NOT NULL DEFAULT ''"},
    {"devices", "recovered_through", "INTEGER NOT NULL DEFAULT 0"},
    {"handovers", "claim_hash", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "expires_at", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "used_at", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "used_from", "TEXT NOT NULL DEFAULT ''"},
    {"handovers", "replaces", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "device_id", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "follows", "TEXT"},
    {"refused_links", "sync_uid", "TEXT NOT NULL DEFAULT ''"},
    {"refused_links", "record", "TEXT"},
}};

// The latest hand-overs a manager's roster lists.
constexpr int64_t LISTED_HANDOVERS = 100;

constexpr const char* BAD_STORE_CODE =
    "a store code is 1 to 16 characters: letters A-Z, digits, _ or - (read trimmed and in upper "
    "case)";

bool is_sync_table(const json& value) {
  return value.is_string() && std::find(SYNC_TABLES.begin(), SYNC_TABLES.end(),
                                        value.get_ref<const std::string&>()) != SYNC_TABLES.end();
}

// version as the hub reads it: absent 1; none when it cannot be an integer of 64 bits.
std::optional<int64_t> envelope_version(const json& rec) {
  const auto it = rec.find("version");
  if (it == rec.end()) return 1;
  if (it->is_null() || it->is_array() || it->is_object()) return std::nullopt;
  return utils::to_int(*it);
}

// since/limit of a pull: a false-like value gives the fallback.
int64_t query_int(const json& value, int64_t fallback, const char* names = "since/limit") {
  if (!utils::truthy(value)) return fallback;
  const auto number = value.is_array() || value.is_object() ? std::nullopt : utils::to_int(value);
  if (!number) throw HubError(400, "bad_request", std::string(names) + " must be integers");
  return *number;
}

int64_t max_seq(Connection& conn, const std::string& tenant_id) {
  return conn
      .query_value("SELECT COALESCE(MAX(seq), 0) FROM records WHERE tenant_id = ?", {tenant_id})
      .get<int64_t>();
}

// The stored form of a device secret.
std::string secret_digest(const std::string& secret) { return utils::sha256_hex(secret); }

bool secret_matches(const std::string& offered, const std::string& stored) {
  if (offered.empty() || stored.empty()) return false;
  const std::string digest = secret_digest(offered);
  return digest.size() == stored.size() &&
         CRYPTO_memcmp(digest.data(), stored.data(), stored.size()) == 0;
}

// What a retired device held and who holds it now, when `secret` is the retired device's own:
// {role, store_code, replaced_by, retired_at, delivery_until, delivery_ends, delivered_at,
// successor_recovered_at}; null otherwise.
json retired_device(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                    const std::string& secret) {
  const json row = conn.query_one(
      "SELECT role, store_code, secret_hash, replaced_by, retired_at, delivery_until, "
      "delivery_ends, delivered_at, successor_recovered_at FROM retired_devices WHERE tenant_id = "
      "? AND device_id = ?",
      {tenant_id, device_id});
  if (row.is_null() || !secret_matches(secret, row[2].get<std::string>())) return nullptr;
  return json{{"role", row[0]},           {"store_code", row[1]},
              {"replaced_by", row[3]},    {"retired_at", row[4]},
              {"delivery_until", row[5]}, {"delivery_ends", row[6]},
              {"delivered_at", row[7]},   {"successor_recovered_at", row[8]}};
}

// What an invoice's record says of its place: issuer, series, number, type, environment and
// the fingerprint of the record of another invoice it follows, and its key "issuer|series|number"
// (empty without a number), the form the installations name an invoice by.
struct InvoiceLink {
  std::string issuer;
  std::string series;
  std::string number;
  std::string type;
  std::string environment;
  std::string previous;
  std::string first_previous;         // what its first version followed, for a corrected invoice
  std::vector<std::string> replaced;  // the fingerprints of the versions it says it replaced
  std::vector<std::string> replaced_previous;  // what each of those versions followed
  std::string key() const {
    return number.empty() ? std::string() : issuer + "|" + series + "|" + number;
  }
};

// Moves `link.previous` past the versions of its own invoice it names as replaced.
void walk_past_own_versions(InvoiceLink& link) {
  for (size_t step = 0; step < link.replaced.size(); ++step) {
    const auto own = std::find(link.replaced.begin(), link.replaced.end(), link.previous);
    if (own == link.replaced.end()) break;
    link.previous = link.replaced_previous[static_cast<size_t>(own - link.replaced.begin())];
  }
}

// A corrected invoice's place past the versions of its own that corrections replaced
// (`superseded`, {hash_value, previous_hash} each, oldest first): the record of another invoice
// it follows, and the one its first version followed.
void place_past_own_versions(InvoiceLink& link, const std::string& superseded) {
  link.first_previous = link.previous;
  if (superseded.empty()) return;
  json versions;
  try {
    versions = utils::parse_json(superseded);
  } catch (const std::exception&) {
    return;
  }
  if (!versions.is_array() || versions.empty() || !versions.front().is_object()) return;
  for (const json& version : versions) {
    const json hash = version.is_object() ? version.value("hash_value", json()) : json();
    if (!hash.is_string()) continue;
    link.replaced.push_back(hash.get<std::string>());
    link.replaced_previous.push_back(utils::to_str(version.value("previous_hash", json(""))));
  }
  walk_past_own_versions(link);
  link.first_previous = utils::to_str(versions.front().value("previous_hash", json("")));
}

InvoiceLink invoice_link(utils::sqlite::KeptStatements& kept, const std::string& payload) {
  const json row = kept.query_one(
      "SELECT COALESCE(json_extract(?1, '$.issuer_nif'), ''), COALESCE(json_extract(?1, "
      "'$.invoice_series'), ''), COALESCE(json_extract(?1, '$.invoice_number'), ''), "
      "COALESCE(json_extract(?1, '$.invoice_type'), ''), COALESCE(json_extract(?1, "
      "'$.environment'), ''), COALESCE(json_extract(?1, '$.previous_hash'), ''), "
      "COALESCE(json_extract(?1, '$.superseded'), '') WHERE json_valid(?1)",
      {payload});
  if (row.is_null()) return {};
  InvoiceLink link{utils::to_str(row[0]), utils::to_str(row[1]), utils::to_str(row[2]),
                   utils::to_str(row[3]), utils::to_str(row[4]), utils::to_str(row[5])};
  place_past_own_versions(link, utils::to_str(row[6]));
  return link;
}

// A cancellation record and a seed carry the number of the invoice they belong to.
bool holds_a_number(const std::string& type) { return type != "ANUL" && type.rfind("SEED", 0); }

// A member of a stored payload in SQL; null where the payload is no JSON (rows of early
// versions).
std::string stored_member(const char* name) {
  return std::string("CASE WHEN json_valid(payload) THEN json_extract(payload, '$.") + name +
         "') END";
}

// Whether another invoice at the hub holds the number `key` (issuer, series, number), the key
// the hub stored from each invoice's own record.
bool number_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const std::string& key, const std::string& uid) {
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key = ? AND "
      "op = 'upsert' AND sync_uid != ? AND COALESCE(" +
      stored_member("invoice_type") + ", '') != 'ANUL' AND COALESCE(" +
      stored_member("invoice_type") + ", '') NOT LIKE 'SEED%' LIMIT 1";
  return !kept.query_one(sql, {tenant_id, key, uid}).is_null();
}

// Whether a version a correction replaced in another invoice of `issuer` at the hub (of the
// installation `installation`, unless empty) has `member` ("hash_value" or "previous_hash")
// `value`: it keeps its place in the chain, and the record that followed it still names it.
bool superseded_holds(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const char* member, const std::string& value, const std::string& uid,
                      const std::string& issuer, const std::string& installation = "") {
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

// Whether another invoice of the issuer at the hub follows the record `link` follows: the
// record would be a second one after it.
bool link_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
               const InvoiceLink& link, const std::string& uid) {
  if (link.previous.empty()) return false;
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND " + stored_member("previous_hash") +
      " = ? AND table_name = 'invoices' AND op = 'upsert' AND sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? LIMIT 1";
  return !kept.query_one(sql, {tenant_id, link.previous, uid, link.issuer}).is_null() ||
         superseded_holds(kept, tenant_id, "previous_hash", link.previous, uid, link.issuer);
}

// Whether another invoice at the hub follows the stored invoice `uid`: without it, that one
// would follow a record the hub lacks.
bool record_followed(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                     const std::string& uid) {
  static const std::string sql = "SELECT " + stored_member("issuer_nif") + ", " +
                                 stored_member("hash_value") +
                                 " FROM records WHERE tenant_id = ? AND table_name = 'invoices' "
                                 "AND sync_uid = ? AND op = 'upsert'";
  const json row = kept.query_one(sql, {tenant_id, uid});
  if (row.is_null() || !row[1].is_string()) return false;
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
  const json versions =
      utils::parse_trusted_json(utils::to_str(kept.query_one(versions_sql, {tenant_id, uid})[0]));
  return std::any_of(versions.begin(), versions.end(), [&](const json& version) {
    if (!version.is_string() || version.get_ref<const std::string&>().empty()) return false;
    held.previous = version.get<std::string>();
    return link_held(kept, tenant_id, held, uid);
  });
}

// Whether a version `link` says it replaced is the record of another invoice at the hub: a
// correction replaces versions of its own invoice only.
bool claims_another_record(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                           const InvoiceLink& link, const std::string& uid) {
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND " + stored_member("hash_value") +
      " = ? AND table_name = 'invoices' AND op = 'upsert' AND sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? LIMIT 1";
  return std::any_of(link.replaced.begin(), link.replaced.end(), [&](const std::string& hash) {
    return !hash.empty() && !kept.query_one(sql, {tenant_id, hash, uid, link.issuer}).is_null();
  });
}

// Whether the hub holds an invoice of the issuer and series of `link` other than `uid`.
bool series_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const InvoiceLink& link, const std::string& uid) {
  // The keys of a series lie between "issuer|series|" and "issuer|series}".
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key >= ? AND "
      "doc_key < ? AND op = 'upsert' AND sync_uid != ? LIMIT 1";
  const std::string prefix = link.issuer + "|" + link.series + "|";
  const std::string end = link.issuer + "|" + link.series + "}";
  return !kept.query_one(sql, {tenant_id, prefix, end, uid}).is_null();
}

// The chain an invoice belongs to: the installation that issued it (the device whose records
// these are at the hub, the one in its place after a claim), its issuer and its environment.
// An installation links each record it issues to the last one of its own chain, whatever the
// series, and never to another installation's; numbers are wider, one per issuer and series
// over every installation (number_held).
struct RecordChain {
  std::string installation;
  std::string issuer;
  std::string environment;
};

RecordChain chain_of(const std::string& owner, const InvoiceLink& link) {
  return {owner, link.issuer, link.environment};
}

// A row of the chain bound as ?3 (installation) and ?4 (issuer) that meets `condition`, other
// than the invoice ?2, in tenant ?1.
std::string chain_row_sql(const std::string& condition = "") {
  return "SELECT 1 FROM records WHERE tenant_id = ?1 AND " +
         (condition.empty() ? std::string() : condition + " AND ") +
         "table_name = 'invoices' AND op = 'upsert' AND sync_uid != ?2 AND origin_device_id = ?3 "
         "AND " +
         stored_member("issuer_nif") + " = ?4 LIMIT 1";
}

// The refused records in a row a record may follow through.
constexpr int MAX_REFUSED_LINKS = 64;

// Whether the invoice `link` names extends its chain at the hub: it follows a record of that
// chain the hub holds; or it is the chain's first record (in its environment); or the hub holds
// nothing of its chain nor of its series yet (a chain that began before the hub, after a seed).
bool extends_chain(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                   const RecordChain& chain, const InvoiceLink& link, const std::string& uid,
                   int through_refused = 0) {
  static const std::string refused_sql =
      "SELECT device_id, follows FROM refused_links WHERE tenant_id = ? AND issuer_nif = ? AND "
      "hash_value = ?";
  const auto refused = [&](const std::string& hash) {
    return !kept.query_one(refused_sql, {tenant_id, chain.issuer, hash}).is_null();
  };
  // A record the hub refused for what it bills stays a link of its installation's chain, where
  // the agency may hold it: what follows it extends the chain where it would have.
  if (!link.previous.empty() && through_refused < MAX_REFUSED_LINKS) {
    const json linked = kept.query_one(refused_sql, {tenant_id, chain.issuer, link.previous});
    if (!linked.is_null() && linked[1].is_string() && linked[0] == chain.installation) {
      InvoiceLink past = link;
      past.previous = linked[1].get<std::string>();
      walk_past_own_versions(past);
      past.first_previous = past.previous;
      return extends_chain(kept, tenant_id, chain, past, uid, through_refused + 1);
    }
  }
  // A corrected invoice holds its first version's place too: the records between that one and
  // the correction may reach the hub after it, but not one the hub refused.
  if (link.first_previous != link.previous && !refused(link.previous)) {
    InvoiceLink first = link;
    first.previous = link.first_previous;
    if (extends_chain(kept, tenant_id, chain, first, uid)) return true;
  }
  if (link.previous.empty()) {
    static const std::string first_sql = chain_row_sql(
        "(" + stored_member("previous_hash") + " = '' OR " + stored_member("previous_hash") +
        " IS NULL) AND COALESCE(" + stored_member("environment") + ", '') = ?5");
    return kept
        .query_one(first_sql, {tenant_id, uid, chain.installation, chain.issuer, chain.environment})
        .is_null();
  }
  static const std::string after_sql = chain_row_sql(stored_member("hash_value") + " = ?5");
  static const std::string any_sql = chain_row_sql();
  return !kept.query_one(after_sql,
                         {tenant_id, uid, chain.installation, chain.issuer, link.previous})
              .is_null() ||
         superseded_holds(kept, tenant_id, "hash_value", link.previous, uid, chain.issuer,
                          chain.installation) ||
         (!series_held(kept, tenant_id, link, uid) &&
          kept.query_one(any_sql, {tenant_id, uid, chain.installation, chain.issuer}).is_null() &&
          !refused(link.previous));
}

// An invoice of the chains of `link`'s issuer and environment at the hub, over every
// installation, by the key its number reads as (an annulment record excepted).
struct ChainInvoice {
  std::string type;
  std::string corrects_key;
  int64_t cents = 0;
  bool annulled = false;
};

std::optional<ChainInvoice> chain_invoice(utils::sqlite::KeptStatements& kept,
                                          const std::string& tenant_id, const InvoiceLink& link,
                                          const std::string& uid, const std::string& number_key) {
  static const std::string sql =
      "SELECT COALESCE(" + stored_member("invoice_type") + ", ''), COALESCE(" +
      stored_member("corrects_key") + ", ''), CAST(ROUND(COALESCE(" +
      stored_member("total_amount") + ", 0) * 100) AS INTEGER), COALESCE(" +
      stored_member("annulled") +
      ", 0) FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND op = 'upsert' AND "
      "sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? AND COALESCE(" + stored_member("environment") +
      ", '') = ? AND " + stored_member("number_key") + " = ? AND COALESCE(" +
      stored_member("invoice_type") + ", '') != 'ANUL' LIMIT 1";
  const json row = kept.query_one(sql, {tenant_id, uid, link.issuer, link.environment, number_key});
  if (row.is_null()) return std::nullopt;
  return ChainInvoice{utils::to_str(row[0]), utils::to_str(row[1]),
                      utils::to_int(row[2]).value_or(0), utils::truthy(row[3])};
}

// What the standing rectificatives below the invoice `number_key` at the hub add to what it
// bills, in cents: those naming it, those naming them, however deep, over every installation of
// the issuer; one annulled or refused by the agency adds nothing, those naming it still do.
int64_t chain_below_cents(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                          const InvoiceLink& link, const std::string& uid,
                          const std::string& number_key) {
  static const std::string sql =
      "WITH RECURSIVE rows AS (SELECT sync_uid, " + stored_member("number_key") +
      " AS number_key, " + stored_member("corrects_key") + " AS corrects_key, " +
      stored_member("total_amount") + " AS total_amount, " + stored_member("annulled") +
      " AS annulled, " + stored_member("aeat_status") +
      " AS aeat_status FROM records WHERE tenant_id = ?1 AND table_name = 'invoices' AND op = "
      "'upsert' AND sync_uid != ?2 AND " +
      stored_member("issuer_nif") + " = ?3 AND COALESCE(" + stored_member("environment") +
      ", '') = ?4 AND " + stored_member("invoice_type") +
      " LIKE 'R%'), below AS (SELECT * FROM rows WHERE corrects_key = ?5 UNION SELECT rows.* FROM "
      "rows JOIN below ON rows.corrects_key = below.number_key) SELECT "
      "COALESCE(SUM(CAST(ROUND(COALESCE(total_amount, 0) * 100) AS INTEGER)), 0) FROM below "
      "WHERE COALESCE(annulled, 0) = 0" +
      services::not_rejected_sql();
  return utils::to_int(
             kept.query_one(sql, {tenant_id, uid, link.issuer, link.environment, number_key})[0])
      .value_or(0);
}

// Why the new rectificative `payload` (of `link`) may not stand beside what the hub holds of
// its chain from every installation of its issuer: "rectifies_annulled" when the invoice it
// names is annulled, "past_zero" when with it the invoice at the top of its chain would bill
// past zero (a positive one's below zero, a negative one's above), further than without it.
// None for a rectificative the agency refused or whose chain the hub does not hold.
std::optional<std::string> rectification_refusal(utils::sqlite::KeptStatements& kept,
                                                 const std::string& tenant_id,
                                                 const InvoiceLink& link, const std::string& uid,
                                                 const std::string& payload) {
  if (!link.type.starts_with('R')) return std::nullopt;
  static const std::string own_sql =
      "SELECT COALESCE(json_extract(?1, '$.corrects_key'), ''), CAST(ROUND(COALESCE("
      "json_extract(?1, '$.total_amount'), 0) * 100) AS INTEGER) FROM (SELECT json_extract(?1, "
      "'$.aeat_status') AS aeat_status) WHERE json_valid(?1) AND COALESCE(json_extract(?1, "
      "'$.annulled'), 0) = 0" +
      services::not_rejected_sql();
  const json own = kept.query_one(own_sql, {payload});
  if (own.is_null() || utils::to_str(own[0]).empty()) return std::nullopt;
  std::string top_key = utils::to_str(own[0]);
  std::optional<ChainInvoice> top = chain_invoice(kept, tenant_id, link, uid, top_key);
  if (!top) return std::nullopt;
  if (top->annulled) return "rectifies_annulled";
  std::set<std::string> seen = {top_key};
  while (top->type.starts_with('R') && !top->corrects_key.empty() &&
         seen.insert(top->corrects_key).second) {
    std::optional<ChainInvoice> above =
        chain_invoice(kept, tenant_id, link, uid, top->corrects_key);
    if (!above) break;
    top_key = top->corrects_key;
    top = std::move(above);
  }
  const int64_t cents = utils::to_int(own[1]).value_or(0);
  const int64_t without =
      (top->annulled ? 0 : top->cents) + chain_below_cents(kept, tenant_id, link, uid, top_key);
  const int64_t with = without + cents;
  const bool past = top->cents >= 0 ? with < 0 && cents < 0 : with > 0 && cents > 0;
  return past ? std::optional<std::string>("past_zero") : std::nullopt;
}

// Whether rectificatives that stand at the hub (neither annulled nor refused by the agency), of
// any installation of `issuer` in `environment`, name the invoice `number_key` (other than `uid`):
// that invoice is neither annulled nor removed on its own.
bool rectified_at_hub(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const std::string& issuer, const std::string& environment,
                      const std::string& uid, const std::string& number_key) {
  if (number_key.empty()) return false;
  static const std::string sql =
      "SELECT 1 FROM (SELECT " + stored_member("annulled") + " AS annulled, " +
      stored_member("aeat_status") +
      " AS aeat_status FROM records WHERE tenant_id = ?1 AND table_name = 'invoices' AND op = "
      "'upsert' AND sync_uid != ?2 AND " +
      stored_member("issuer_nif") + " = ?3 AND COALESCE(" + stored_member("environment") +
      ", '') = ?4 AND " + stored_member("invoice_type") + " LIKE 'R%' AND " +
      stored_member("corrects_key") + " = ?5) WHERE COALESCE(annulled, 0) = 0" +
      services::not_rejected_sql() + " LIMIT 1";
  return !kept.query_one(sql, {tenant_id, uid, issuer, environment, number_key}).is_null();
}

// "already_rectified" for an annulment the rectificatives at the hub leave no room for: the
// cancellation record of an invoice they name, or a version of that invoice that marks it
// annulled when the hub holds it unannulled (`stored_annulled`: none for a new record).
std::optional<std::string> annulment_refusal(utils::sqlite::KeptStatements& kept,
                                             const std::string& tenant_id, const InvoiceLink& link,
                                             const std::string& uid, const std::string& payload,
                                             std::optional<bool> stored_annulled) {
  const bool cancellation = link.type == "ANUL" && !stored_annulled;
  if (!cancellation && (link.type == "ANUL" || stored_annulled.value_or(true))) return std::nullopt;
  const json own = kept.query_one(
      "SELECT COALESCE(json_extract(?1, '$.number_key'), ''), COALESCE(json_extract(?1, "
      "'$.annulled'), 0) WHERE json_valid(?1)",
      {payload});
  if (own.is_null() || (!cancellation && !utils::truthy(own[1]))) return std::nullopt;
  if (!rectified_at_hub(kept, tenant_id, link.issuer, link.environment, uid,
                        utils::to_str(own[0]))) {
    return std::nullopt;
  }
  return "already_rectified";
}

// The same for the removal of the stored invoice `uid`.
bool removal_rectified(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                       const std::string& uid) {
  static const std::string sql = "SELECT COALESCE(" + stored_member("issuer_nif") +
                                 ", ''), COALESCE(" + stored_member("environment") +
                                 ", ''), COALESCE(" + stored_member("number_key") +
                                 ", ''), COALESCE(" + stored_member("invoice_type") +
                                 ", '') FROM records WHERE tenant_id = ? AND table_name = "
                                 "'invoices' AND sync_uid = ? AND op = 'upsert'";
  const json row = kept.query_one(sql, {tenant_id, uid});
  if (row.is_null() || utils::to_str(row[3]) == "ANUL") return false;
  return rectified_at_hub(kept, tenant_id, utils::to_str(row[0]), utils::to_str(row[1]), uid,
                          utils::to_str(row[2]));
}

// The refusal a retired device gets for anything but sending what it still holds, or, once
// that delivery ended (`ended_at`), for anything at all.
HubError retired_error(const std::string& device_id, const json& retired,
                       const std::string& ended_at = "") {
  const std::string code = retired["store_code"].get<std::string>();
  const std::string place = code.empty() ? "the manager role" : "store code " + code;
  const std::string rest =
      ended_at.empty()
          ? "what it has not sent yet is still taken once, and a number the new device used too "
            "is refused by name"
          : "what it held was delivered at " + ended_at +
                ", and nothing it sends is taken any more";
  return HubError(403, "device_retired",
                  "device " + device_id + " was replaced by device " +
                      retired["replaced_by"].get<std::string>() + " at " +
                      retired["retired_at"].get<std::string>() + " and holds " + place +
                      " no more: it issues nothing more there; " + rest);
}

// An instant as the hub writes its time stamps.
std::string stamp_at(std::chrono::system_clock::time_point instant) {
  utils::DateTime time = utils::utc_datetime(instant);
  time.microsecond = 0;
  return utils::isoformat(time);
}

// A retired device's one delivery of what it held when it was retired: begun by its first push,
// open while each page says more follow and comes before `delivery_until`, and no longer than
// RETIRED_DELIVERY_SPAN from its first page (so no device holds it open); ended by a page that
// says none follow. A push after it ended is refused.
void deliver(Connection& conn, const std::string& tenant_id, const std::string& device_id,
             const json& retired, bool more, std::chrono::system_clock::time_point instant) {
  const std::string at = stamp_at(instant);
  const std::string delivered_at = retired["delivered_at"].get<std::string>();
  if (!delivered_at.empty()) throw retired_error(device_id, retired, delivered_at);
  const std::string open_until = retired["delivery_until"].get<std::string>();
  if (!open_until.empty() && open_until <= at) throw retired_error(device_id, retired, open_until);
  std::string ends = retired["delivery_ends"].get<std::string>();
  if (ends.empty()) ends = stamp_at(instant + RETIRED_DELIVERY_SPAN);
  if (ends <= at) throw retired_error(device_id, retired, ends);
  const std::string until = more ? std::min(stamp_at(instant + RETIRED_DELIVERY_WAIT), ends) : "";
  conn.execute(
      "UPDATE retired_devices SET delivery_until = ?, delivery_ends = ?, delivered_at = ? WHERE "
      "tenant_id = ? AND device_id = ?",
      {until, ends, more ? std::string() : at, tenant_id, device_id});
}

// The device the request's secret belongs to: {role, store_code, recovered_through}. A device
// registered before devices had secrets must register again. A retired device is refused, but
// with `retired_ok` answers what it held, with "retired".
json require_device(Connection& conn, const std::string& tenant_id, const DeviceCredentials& who,
                    bool retired_ok = false) {
  if (who.device_id.empty()) {
    throw HubError(401, "device_id_required", "X-Device-Id header missing");
  }
  const json row = conn.query_one(
      "SELECT role, store_code, secret_hash, recovered_through FROM devices WHERE tenant_id = ? "
      "AND device_id = ?",
      {tenant_id, who.device_id});
  if (row.is_null()) {
    json retired = retired_device(conn, tenant_id, who.device_id, who.secret);
    if (retired.is_null()) throw HubError(403, "device_not_registered");
    if (!retired_ok) throw retired_error(who.device_id, retired);
    return json{{"role", retired["role"]},
                {"store_code", retired["store_code"]},
                {"recovered_through", 0},
                {"retired", std::move(retired)}};
  }
  if (!secret_matches(who.secret, row[2].get<std::string>())) {
    throw HubError(401, "bad_device_secret", "X-Device-Secret does not match the device");
  }
  return json{{"role", row[0]}, {"store_code", row[1]}, {"recovered_through", row[3]}};
}

// A new claim code: 160 random bits in base32, in groups of four ("ABCD-EFGH-...").
std::string new_claim_code() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = utils::secure_random_bytes(20);
  std::string code;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char byte : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(byte);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      if (!code.empty() && code.size() % 5 == 4) code += '-';
      code += ALPHABET[(buffer >> bits) & 31];
    }
  }
  return code;
}

// What a hand-over names: the device, what it takes, and the device whose place it takes
// (empty: none named).
struct HandOverRequest {
  std::string device_id;
  std::string role;
  std::string store_code;
  std::string replaces;
};

HandOverRequest read_hand_over(const json& body) {
  if (!body.is_object()) throw HubError(400, "bad_request", "JSON object expected");
  HandOverRequest request{
      s_(body.value("device_id", json()), 128), s_(body.value("role", json()), 16),
      store_code_of(body.value("store_code", json())), s_(body.value("replaces", json()), 128)};
  if (request.role.empty()) request.role = "store";
  if (request.device_id.empty()) throw HubError(400, "device_id_required");
  if (std::find(ROLES.begin(), ROLES.end(), request.role) == ROLES.end()) {
    throw HubError(400, "bad_role", "role must be store or manager");
  }
  if (request.role == "store" && request.store_code.empty()) {
    throw HubError(400, "store_code_required");
  }
  return request;
}

void touch_device(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                  std::optional<int64_t> seq = std::nullopt) {
  if (seq) {
    conn.execute(
        "UPDATE devices SET last_seen = ?, last_push_seq = ? WHERE tenant_id = ? AND "
        "device_id = ?",
        {now(), *seq, tenant_id, device_id});
  } else {
    conn.execute("UPDATE devices SET last_seen = ? WHERE tenant_id = ? AND device_id = ?",
                 {now(), tenant_id, device_id});
  }
}

json device_row(Connection& conn, const std::string& tenant_id, const std::string& device_id) {
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT * FROM devices WHERE tenant_id = ? AND device_id = ?", {tenant_id, device_id});
  if (rows.empty()) return json::object();
  json entry = rows.object(0);
  entry.erase("tenant_id");
  entry.erase("secret_hash");
  entry.erase("recovered_through");
  json counts = json::object();
  for (const json& row : conn.execute("SELECT table_name, COUNT(*) AS n FROM records WHERE "
                                      "tenant_id = ? AND origin_device_id = ? AND op = 'upsert' "
                                      "GROUP BY table_name",
                                      {tenant_id, device_id})
                             .rows) {
    counts[row[0].get<std::string>()] = row[1];
  }
  entry["counts"] = std::move(counts);
  return entry;
}

json devices(Connection& conn, const std::string& tenant_id, int64_t offset, int64_t limit) {
  json out = json::array();
  for (const json& row : conn.execute("SELECT device_id FROM devices WHERE tenant_id = ? ORDER "
                                      "BY role DESC, store_code, registered_at, device_id LIMIT ? "
                                      "OFFSET ?",
                                      {tenant_id, limit, offset})
                             .rows) {
    out.push_back(device_row(conn, tenant_id, row[0].get<std::string>()));
  }
  return out;
}

bool has_manager(Connection& conn, const std::string& tenant_id) {
  return !conn.query_one("SELECT 1 FROM devices WHERE tenant_id = ? AND role = 'manager' LIMIT 1",
                         {tenant_id})
              .is_null();
}

// Refuses a registration, hand-over or claim that gives `device_id` a role other than manager
// and retires `retired` (empty: none) when that would leave a tenant that has a manager without
// one.
void keep_a_manager(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                    const std::string& role, const std::string& retired) {
  if (role == "manager" || !has_manager(conn, tenant_id)) return;
  const bool another =
      !conn.query_one(
               "SELECT 1 FROM devices WHERE tenant_id = ? AND role = 'manager' AND "
               "device_id != ? AND device_id != ? LIMIT 1",
               {tenant_id, device_id, retired})
           .is_null();
  if (another) return;
  throw HubError(409, "last_manager",
                 "this would leave the hub without a manager: hand the manager role to another "
                 "device first, or hand the place over as a manager");
}

std::string handed_what(const std::string& role, const std::string& store_code) {
  if (role != "manager") return "store code " + store_code;
  return store_code.empty() ? "the manager role" : "the manager role with store code " + store_code;
}

// Whether `device_id` holds `role` with `store_code`; none when no such device is registered.
std::optional<bool> holds(Connection& conn, const std::string& tenant_id,
                          const std::string& device_id, const std::string& role,
                          const std::string& store_code) {
  const json row =
      conn.query_one("SELECT role, store_code FROM devices WHERE tenant_id = ? AND device_id = ?",
                     {tenant_id, device_id});
  if (row.is_null()) return std::nullopt;
  return row[0] == role && row[1] == store_code;
}

// Whether records of `store_code` are at the hub: a code a device held or a manager filed
// records under.
bool store_has_records(Connection& conn, const std::string& tenant_id,
                       const std::string& store_code) {
  return !conn.query_one("SELECT 1 FROM records WHERE tenant_id = ? AND store_id = ? LIMIT 1",
                         {tenant_id, store_code})
              .is_null();
}

// What a manager must be asked for, said in the refusal so the page can pass it on.
std::string ask_manager(const std::string& device_id, const std::string& role,
                        const std::string& store_code) {
  return "ask a manager to hand " + handed_what(role, store_code) + " over to device " + device_id +
         " and register with the claim code it gives";
}

// The columns of a pulled record, in the order envelope_text reads them.
constexpr std::string_view PULLED_COLUMNS =
    "table_name, sync_uid, op, version, origin_device_id, store_id, doc_key, updated_at, seq, "
    "payload";

// One pulled record (a row of PULLED_COLUMNS) as JSON text. The stored payload goes in as it
// is: it is the hub's own column, the text push took from a body read through the bounded
// reader.
void append_envelope_text(std::string& text, const utils::sqlite::RowView& row) {
  const json head = {
      {"table", row.text(0)},      {"sync_uid", row.text(1)},         {"op", row.text(2)},
      {"version", row.integer(3)}, {"origin_device_id", row.text(4)}, {"store_id", row.text(5)},
      {"doc_key", row.text(6)},    {"updated_at", row.text(7)},       {"seq", row.integer(8)}};
  text += head.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string_view payload = row.text(9);
  text.pop_back();
  text += ",\"payload\":";
  text += payload.empty() || payload.front() != '{' ? std::string_view("{}") : payload;
  text += '}';
}

}  // namespace

HubError::HubError(int status_code, std::string reason_code, std::string text)
    : std::runtime_error(text.empty() ? reason_code : text),
      status(status_code),
      reason(std::move(reason_code)),
      message(text.empty() ? reason : std::move(text)) {}

json HubError::to_dict() const {
  return json{{"ok", false}, {"error", reason}, {"message", message}};
}

std::optional<RequestBody> parse_body(std::string_view text) {
  try {
    RequestBody body;
    body.value =
        utils::parse_json_sparing(text, {.max_bytes = static_cast<size_t>(MAX_PUSH_BYTES)},
                                  {.array = "records", .member = "payload"}, body.payload_texts);
    return body;
  } catch (const json::exception&) {
  } catch (const utils::JsonLimitError&) {
  }
  return std::nullopt;
}

std::string now() {
  utils::DateTime time = utils::now_utc_datetime();
  time.microsecond = 0;
  return utils::isoformat(time);
}

std::string store_code_of(const json& value) {
  return utils::normalise_store_code(s_(value, STORE_CODE_MAX));
}

std::string claim_code_form(std::string_view typed) {
  std::string form;
  for (const char c : typed) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const char up = utils::is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    form += up == '0' ? 'O' : up == '1' ? 'I' : up == '8' ? 'B' : up;
  }
  return form;
}

std::string s_(const json& value, size_t limit) {
  if (!utils::truthy(value)) return "";
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  return utils::first_chars(utils::strip(text), limit);
}

template <class F>
auto HubCore::unit_of_work(F&& work) {
  std::lock_guard guard(lock_);
  // A connection kept open between units: the log is checkpointed as it grows, not folded back
  // into the file at every close.
  utils::sqlite::PooledConnection lease(db_path_);
  Connection& conn = lease.get();
  // What the hub acknowledged is on its disk: a device does not send it again.
  const utils::sqlite::DurableCommits durable(conn);
  const utils::sqlite::FoldingLeftTo folding(conn, checkpoints_);
  // Immediate: two hub processes on one file take turns for the whole unit, so one push reads
  // the highest seq and writes its rows without another push in between.
  conn.begin_immediate();
  return utils::sqlite::in_scope(conn, std::forward<F>(work));
}

HubCore::HubCore(std::string db_path, std::string mode, RegistrationLimits limits,
                 HandOverRules hand_overs)
    : db_path_(std::move(db_path)),
      mode_(std::move(mode)),
      registrations_(std::move(limits)),
      hand_overs_(std::move(hand_overs)),
      checkpoints_(db_path_) {
  // Before anything opens them: a write gate or a companion that is no regular file of this
  // user would refuse every commit as a restore under way, or wait.
  std::vector<std::string> files = {utils::sqlite::gate_of(db_path_)};
  for (const std::string_view suffix : utils::sqlite::COMPANION_SUFFIXES) {
    files.push_back(db_path_ + std::string(suffix));
  }
  for (const std::string& file : files) {
    if (std::optional<utils::UnusableFile> why = utils::unusable_file(file)) {
      throw utils::UnusableLockFile(file, *why);
    }
  }
  {
    Connection conn = Connection::open(db_path_);
    try {
      utils::sqlite::use_write_ahead_log(conn);
    } catch (const utils::sqlite::DatabaseError&) {
    }
  }
  unit_of_work([](Connection& conn) {
    for (const std::string_view sql : SCHEMA) conn.execute(sql);
    // A hub.db of an earlier version: devices from before device secrets are claimed with a
    // claim code.
    for (const auto& [table, column, definition] : ADDED_COLUMNS) {
      const std::vector<std::string> columns = utils::sqlite::table_columns(conn, table);
      if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
        conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                     " " + std::string(definition));
      }
    }
    // A hand-over from before claim codes can never be claimed: the manager hands over again.
    conn.execute("DELETE FROM handovers WHERE claim_hash = ''");
    // Store codes pushed before they were normalised, or upper-cased by another rule than the
    // one devices register under: each read as the store-code rule reads it.
    for (const json& row : conn.execute("SELECT DISTINCT tenant_id, store_id FROM records").rows) {
      const std::string stored = row[1].get<std::string>();
      const std::string code = store_code_of(stored);
      if (code != stored) {
        conn.execute("UPDATE records SET store_id = ? WHERE tenant_id = ? AND store_id = ?",
                     {code, row[0], stored});
      }
    }
    return 0;
  });
}

void HubCore::ensure_tenant(const std::string& tenant_id) {
  unit_of_work([&](Connection& conn) {
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, now()});
    return 0;
  });
}

json HubCore::register_device(const std::string& tenant_id, const json& body,
                              const DeviceCredentials& caller, const std::string& source) {
  std::optional<RegistrationLimiter::Admission> admitted;
  try {
    return register_once(tenant_id, body, caller, source, admitted);
  } catch (const HubError& error) {
    if (admitted) {
      registrations_.give_back(tenant_id, admitted->at);
    } else if (error.status != 429 && error.reason != "device_retired") {
      // A retired device proved its own secret: its asking again is no guess.
      const bool claimed = body.is_object() && !s_(body.value("claim_code", json()), 128).empty();
      registrations_.note_refusal(tenant_id, source, claimed);
    }
    throw;
  } catch (...) {
    if (admitted) registrations_.give_back(tenant_id, admitted->at);
    throw;
  }
}

json HubCore::register_once(const std::string& tenant_id, const json& body,
                            const DeviceCredentials& caller, const std::string& source,
                            std::optional<RegistrationLimiter::Admission>& admitted) {
  if (!body.is_object()) throw HubError(400, "bad_request", "JSON object expected");
  const auto field = [&](const char* key) { return body.value(key, json()); };
  const std::string device_id = s_(field("device_id"), 128);
  const std::string role = s_(field("role"), 16);
  const std::string store_code = store_code_of(field("store_code"));
  if (device_id.empty()) throw HubError(400, "device_id_required");
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) {
    throw HubError(400, "bad_role", "role must be store or manager");
  }
  if (role == "store" && store_code.empty()) throw HubError(400, "store_code_required");
  const bool code_fits = store_code.empty() || utils::valid_store_code(store_code);
  const std::string typed_claim = s_(field("claim_code"), 128);
  // Each claim code compared costs a lookup and a digest: an address that brought too many
  // refused ones waits before its next is looked at.
  if (!typed_claim.empty()) {
    if (const int64_t wait = registrations_.claim_wait(tenant_id, source); wait > 0) {
      throw HubError(429, "too_many_registrations",
                     "too many refused claim codes; try again in " + std::to_string(wait) + " s");
    }
  }
  const bool replace = utils::truthy(field("replace"));
  const std::string stamp = now();
  // The device's own secret when it offers one (so an answer lost on the way never locks it
  // out), else a new one.
  const std::string offered = caller.device_id == device_id ? caller.secret : "";
  const std::string secret = offered.size() >= MIN_DEVICE_SECRET
                                 ? offered
                                 : utils::sha256_hex(utils::secure_random_bytes(32));
  return unit_of_work([&](Connection& conn) {
    const json held = conn.query_one(
        "SELECT role, secret_hash, store_code, registered_at, last_push_seq, recovered_through "
        "FROM devices WHERE tenant_id = ? AND device_id = ?",
        {tenant_id, device_id});
    const std::string held_secret = held.is_null() ? "" : held[1].get<std::string>();
    const bool own_secret = secret_matches(offered, held_secret);
    // A claim code counts only for the device, role and store code it was handed over for,
    // once and in time.
    const std::string claim_time = stamp_at(hand_overs_.clock());
    bool claimed = false;
    // The device the hand-over names as the one this device replaces.
    std::string replaces;
    if (!typed_claim.empty()) {
      const json handed = conn.query_one(
          "SELECT role, store_code, claim_hash, expires_at, used_at, replaces FROM handovers "
          "WHERE tenant_id = ? AND device_id = ?",
          {tenant_id, device_id});
      if (handed.is_null() ||
          !secret_matches(claim_code_form(typed_claim), handed[2].get<std::string>())) {
        throw HubError(403, "bad_claim_code",
                       "the claim code is not one handed over to device " + device_id);
      }
      const std::string used_at = handed[4].get<std::string>();
      const std::string expires_at = handed[3].get<std::string>();
      const bool as_handed = handed[0] == role && handed[1] == store_code;
      if (!used_at.empty()) {
        // The device that claimed it, with the secret it claimed with, asks again because the
        // answer was lost: it registers as the device it now is.
        if (!own_secret || !as_handed) {
          throw HubError(403, "claim_code_used",
                         "the claim code was used at " + used_at + "; " +
                             ask_manager(device_id, role, store_code));
        }
      } else {
        if (expires_at <= claim_time) {
          throw HubError(403, "claim_code_expired",
                         "the claim code ran out at " + expires_at + "; " +
                             ask_manager(device_id, role, store_code));
        }
        if (!as_handed) {
          throw HubError(
              403, "bad_claim_code",
              "the claim code hands " +
                  handed_what(handed[0].get<std::string>(), handed[1].get<std::string>()) +
                  " over to device " + device_id + ", not " + handed_what(role, store_code));
        }
        claimed = true;
        replaces = handed[5].get<std::string>();
      }
    }
    // A retired device is told so, with what to do, rather than taken for a stranger.
    if (!claimed && held.is_null()) {
      const json retired = retired_device(conn, tenant_id, device_id, offered);
      if (!retired.is_null()) throw retired_error(device_id, retired);
    }
    if (!own_secret && !claimed) {
      admitted = registrations_.take(tenant_id, source);
      if (const int64_t wait = admitted->wait; wait > 0) {
        admitted.reset();
        throw HubError(429, "too_many_registrations",
                       "too many registrations; try again in " + std::to_string(wait) + " s");
      }
    }
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, stamp});
    if (!held_secret.empty() && !own_secret && !claimed) {
      throw HubError(403, "device_taken",
                     "device " + device_id + " is registered with a secret; " +
                         ask_manager(device_id, role, store_code));
    }
    if (!held.is_null() && held_secret.empty() && !claimed) {
      throw HubError(403, "claim_code_required",
                     "device " + device_id + " was registered before devices had secrets; " +
                         ask_manager(device_id, role, store_code));
    }
    // A code from before the rule stays with the device that holds it.
    if (!code_fits && !claimed && (held.is_null() || held[2] != store_code)) {
      throw HubError(400, "bad_store_code", BAD_STORE_CODE);
    }
    const bool was_manager = own_secret && held[0] == "manager";
    if (role == "manager" && !was_manager && !claimed && has_manager(conn, tenant_id)) {
      throw HubError(403, "manager_needs_manager",
                     "only a manager's device admits another manager; " +
                         ask_manager(device_id, role, store_code));
    }
    // The device a claim replaces: the holder of its store code, else the one its hand-over
    // names, which must still hold what is handed over (one moved or retired since keeps its
    // new place, and the device that took it keeps it).
    std::string retired;
    if (!replaces.empty()) {
      const std::optional<bool> in_place = holds(conn, tenant_id, replaces, role, store_code);
      if (!in_place || !*in_place) {
        throw HubError(409, "bad_replaces",
                       "device " + replaces +
                           (in_place ? " no longer holds " + handed_what(role, store_code)
                                     : std::string(" was retired already")) +
                           "; " + ask_manager(device_id, role, store_code));
      }
      retired = replaces;
    }
    if (!store_code.empty()) {
      const json holder = conn.query_value(
          "SELECT device_id FROM devices WHERE tenant_id = ? AND store_code = ? AND device_id "
          "!= ?",
          {tenant_id, store_code, device_id});
      if (!holder.is_null()) {
        if (!claimed) {
          if (!replace) {
            throw HubError(409, "store_code_taken",
                           "store code " + store_code + " belongs to another device; " +
                               ask_manager(device_id, role, store_code));
          }
          throw HubError(403, "replace_needs_manager",
                         "only a manager's device can hand store code " + store_code + " over; " +
                             ask_manager(device_id, role, store_code));
        }
        retired = holder.get<std::string>();
      }
    }
    // A device's own request keeps its store code, and takes no code whose records are at the
    // hub: those are a manager's to hand over.
    if (!claimed && !held.is_null() && held[2] != store_code) {
      throw HubError(403, "store_code_needs_manager",
                     "device " + device_id + " holds " +
                         (held[2] == "" ? std::string("no store code")
                                        : "store code " + held[2].get<std::string>()) +
                         "; only a manager's hand-over changes it; " +
                         ask_manager(device_id, role, store_code));
    }
    if (!claimed && held.is_null() && !store_code.empty() &&
        store_has_records(conn, tenant_id, store_code)) {
      throw HubError(403, "store_code_needs_manager",
                     "store code " + store_code + " has records at the hub; " +
                         ask_manager(device_id, role, store_code));
    }
    // Whatever the road, the hub keeps a manager.
    keep_a_manager(conn, tenant_id, device_id, role, retired);
    // A device claimed back holds its place again.
    if (claimed) {
      conn.execute("DELETE FROM retired_devices WHERE tenant_id = ? AND device_id = ?",
                   {tenant_id, device_id});
    }
    if (claimed && !retired.empty()) {
      // The replaced device leaves the roster, and its records follow to the device that takes
      // its place; the stores learn the move at their next pull, and the retired device at
      // its next request.
      conn.execute(
          "INSERT OR REPLACE INTO retired_devices (tenant_id, device_id, role, store_code, "
          "secret_hash, replaced_by, retired_at, after_seq) SELECT tenant_id, device_id, role, "
          "store_code, secret_hash, ?, ?, ? FROM devices WHERE tenant_id = ? AND device_id = ?",
          {device_id, claim_time, max_seq(conn, tenant_id), tenant_id, retired});
      conn.execute(
          "UPDATE retired_devices SET replaced_by = ? WHERE tenant_id = ? AND replaced_by = ?",
          {device_id, tenant_id, retired});
      conn.execute("DELETE FROM devices WHERE tenant_id = ? AND device_id = ?",
                   {tenant_id, retired});
      conn.execute(
          "UPDATE records SET origin_device_id = ? WHERE tenant_id = ? AND origin_device_id = ?",
          {device_id, tenant_id, retired});
      conn.execute("UPDATE refused_links SET device_id = ? WHERE tenant_id = ? AND device_id = ?",
                   {device_id, tenant_id, retired});
    }
    if (claimed) {
      conn.execute(
          "UPDATE handovers SET used_at = ?, used_from = ? WHERE tenant_id = ? AND device_id = ?",
          {claim_time, source, tenant_id, device_id});
    }
    // A claimed registration starts the device anew, so the roster shows it, and its pulls
    // carry once what it holds at the hub so far (a new installation gets its store back).
    const bool kept = !held.is_null() && !claimed;
    conn.execute(
        "INSERT OR REPLACE INTO devices (tenant_id, device_id, role, store_code, store_name, "
        "app_version, registered_at, last_seen, last_push_seq, secret_hash, recovered_through) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {tenant_id, device_id, role, store_code, s_(field("store_name"), 120),
         s_(field("app_version"), 32), kept ? held[3] : json(stamp), stamp,
         held.is_null() ? json(0) : held[4], secret_digest(secret),
         claimed ? json(max_seq(conn, tenant_id))
         : kept  ? held[5]
                 : json(0)});
    return json{{"ok", true},
                {"tenant", tenant_id},
                {"device_secret", secret},
                {"device", device_row(conn, tenant_id, device_id)}};
  });
}

json HubCore::grant(Connection& conn, const std::string& tenant_id, const std::string& grantor,
                    const std::string& device_id, const std::string& role,
                    const std::string& store_code, const std::string& replaces) {
  // A code from before the store-code rule is handed over only while a device holds it.
  if (!store_code.empty() && !utils::valid_store_code(store_code) &&
      conn.query_one("SELECT 1 FROM devices WHERE tenant_id = ? AND store_code = ?",
                     {tenant_id, store_code})
          .is_null()) {
    throw HubError(400, "bad_store_code", BAD_STORE_CODE);
  }
  // The device whose place is taken holds exactly what is handed over.
  if (!replaces.empty()) {
    if (replaces == device_id ||
        !holds(conn, tenant_id, replaces, role, store_code).value_or(false)) {
      throw HubError(400, "bad_replaces",
                     "device " + replaces + " is no other registered device with " +
                         handed_what(role, store_code));
    }
  }
  std::string retired = replaces;
  if (retired.empty() && !store_code.empty()) {
    const json holder = conn.query_value(
        "SELECT device_id FROM devices WHERE tenant_id = ? AND store_code = ? AND device_id != ?",
        {tenant_id, store_code, device_id});
    if (!holder.is_null()) retired = holder.get<std::string>();
  }
  keep_a_manager(conn, tenant_id, device_id, role, retired);
  const auto at = hand_overs_.clock();
  const std::string granted_at = stamp_at(at);
  const std::string expires_at = stamp_at(at + hand_overs_.claim_lifetime);
  const std::string claim_code = new_claim_code();
  conn.execute(
      "INSERT OR REPLACE INTO handovers (tenant_id, device_id, role, store_code, granted_by, "
      "granted_at, claim_hash, expires_at, used_at, used_from, replaces) VALUES (?, ?, ?, ?, ?, "
      "?, ?, ?, '', '', ?)",
      {tenant_id, device_id, role, store_code, grantor, granted_at,
       secret_digest(claim_code_form(claim_code)), expires_at, replaces});
  return json{{"ok", true},
              {"handover",
               {{"device_id", device_id},
                {"role", role},
                {"store_code", store_code},
                {"granted_by", grantor},
                {"granted_at", granted_at},
                {"expires_at", expires_at},
                {"replaces", replaces}}},
              {"claim_code", claim_code}};
}

json HubCore::hand_over(const std::string& tenant_id, const DeviceCredentials& manager,
                        const json& body) {
  const HandOverRequest request = read_hand_over(body);
  return unit_of_work([&](Connection& conn) {
    if (require_device(conn, tenant_id, manager)["role"] != "manager") {
      throw HubError(403, "manager_only", "only a manager's device hands over");
    }
    json answer = grant(conn, tenant_id, manager.device_id, request.device_id, request.role,
                        request.store_code, request.replaces);
    touch_device(conn, tenant_id, manager.device_id);
    return answer;
  });
}

json HubCore::hand_over_locally(const std::string& tenant_id, const json& body) {
  const HandOverRequest request = read_hand_over(body);
  return unit_of_work([&](Connection& conn) {
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, now()});
    return grant(conn, tenant_id, std::string(COMMAND_LINE_GRANTOR), request.device_id,
                 request.role, request.store_code, request.replaces);
  });
}

json HubCore::list_devices(const std::string& tenant_id, const DeviceCredentials& device,
                           const json& offset, const json& limit) {
  const int64_t from = std::max<int64_t>(0, query_int(offset, 0, "offset/limit"));
  const int64_t page =
      std::clamp<int64_t>(query_int(limit, DEVICES_PAGE, "offset/limit"), 1, MAX_DEVICES_PAGE);
  return unit_of_work([&](Connection& conn) {
    const bool manager = require_device(conn, tenant_id, device)["role"] == "manager";
    touch_device(conn, tenant_id, device.device_id);
    const int64_t total =
        conn.query_value("SELECT COUNT(*) FROM devices WHERE tenant_id = ?", {tenant_id})
            .get<int64_t>();
    // Compared without adding, so no offset overflows.
    json answer = {{"ok", true},
                   {"devices", devices(conn, tenant_id, from, page)},
                   {"total", total},
                   {"more", from < total - page}};
    if (manager) {
      const std::string at = stamp_at(hand_overs_.clock());
      json listed = json::array();
      for (const json& row :
           conn.execute("SELECT device_id, role, store_code, granted_by, granted_at, expires_at, "
                        "used_at, used_from, replaces FROM handovers WHERE tenant_id = ? ORDER "
                        "BY granted_at DESC, device_id LIMIT ?",
                        {tenant_id, LISTED_HANDOVERS})
               .rows) {
        const std::string used_at = row[6].get<std::string>();
        const char* state = !used_at.empty()                  ? "used"
                            : row[5].get<std::string>() <= at ? "expired"
                                                              : "open";
        listed.push_back(json{{"device_id", row[0]},
                              {"role", row[1]},
                              {"store_code", row[2]},
                              {"granted_by", row[3]},
                              {"granted_at", row[4]},
                              {"expires_at", row[5]},
                              {"state", state},
                              {"used_at", row[6]},
                              {"used_from", row[7]},
                              {"replaces", row[8]}});
      }
      answer["handovers"] = std::move(listed);
    }
    return answer;
  });
}

std::optional<std::string> HubCore::validate_envelope(const json& rec) {
  if (!rec.is_object()) return "not_an_object";
  if (!is_sync_table(rec.value("table", json()))) return "bad_table";
  if (s_(rec.value("sync_uid", json()), 64).empty()) return "sync_uid_required";
  const json op = rec.value("op", json("upsert"));
  if (op != "upsert" && op != "delete") return "bad_op";
  const auto version = envelope_version(rec);
  if (!version || *version < 1) return "bad_version";
  if (op == "upsert" && !rec.value("payload", json::object()).is_object()) return "bad_payload";
  return std::nullopt;
}

json HubCore::push(const std::string& tenant_id, const DeviceCredentials& device, const json& body,
                   int64_t body_size, const std::vector<std::string_view>& payload_texts) {
  const std::string& device_id = device.device_id;
  if (body_size > MAX_PUSH_BYTES) throw HubError(413, "payload_too_large");
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) {
    throw HubError(400, "bad_request", "records[] expected");
  }
  const json& records = body["records"];
  const bool more = body.value("more", json(false)) == true;
  if (static_cast<int64_t>(records.size()) > MAX_PUSH_RECORDS) {
    throw HubError(413, "too_many_records",
                   "max " + std::to_string(MAX_PUSH_RECORDS) + " records per push");
  }
  json accepted = json::array();
  json stale = json::array();
  json rejected = json::array();
  json warnings = json::array();
  json retired_info;
  const int64_t cursor = unit_of_work([&](Connection& conn) {
    const json pusher = require_device(conn, tenant_id, device, true);
    // A retired device still sends what it held: its new records become those of the device in
    // its place, but a number or a chain that device's records took on is refused.
    const auto retired = pusher.find("retired");
    const bool from_retired = retired != pusher.end();
    if (from_retired) deliver(conn, tenant_id, device_id, *retired, more, hand_overs_.clock());
    const std::string owner =
        from_retired ? (*retired)["replaced_by"].get<std::string>() : device_id;
    // A store speaks for its own store code alone; the head office for every store, but a
    // retired one only for the code it held.
    const std::optional<std::string> own_store =
        pusher["role"] == "store" || from_retired
            ? std::optional(pusher["store_code"].get<std::string>())
            : std::nullopt;
    int64_t seq = max_seq(conn, tenant_id);
    utils::sqlite::KeptStatements kept(conn);
    for (size_t index = 0; index < records.size(); ++index) {
      const json& rec = records[index];
      std::optional<std::string> reason = validate_envelope(rec);
      const std::string uid = rec.is_object() ? s_(rec.value("sync_uid", json()), 64) : "";
      // The store code the row belongs to. A removal names none (its row is gone where it was
      // made): it is of the store of the record it removes, or, for one the hub never held, of
      // the device's own.
      std::string row_store;
      if (!reason) {
        row_store = store_code_of(rec.value("store_id", json()));
        if (rec.value("op", json("upsert")) == "delete") {
          const json held = kept.query_one(
              "SELECT store_id FROM records WHERE tenant_id = ? AND table_name = ? AND sync_uid = "
              "?",
              {tenant_id, rec["table"], uid});
          row_store = !held.is_null() ? utils::to_str(held[0]) : own_store.value_or(row_store);
        }
      }
      if (!reason) {
        const std::string origin = s_(rec.value("origin_device_id", json()), 128);
        if (!origin.empty() && origin != device_id) {
          reason = "foreign_origin";
        } else if (own_store && row_store != *own_store) {
          reason = "foreign_store";
        } else if (own_store && rec["table"] == "app_users") {
          // The user roster is the head office's: a store's user would reach every store, and a
          // retired head office's user or password would outlive its place.
          reason = from_retired ? "users_retired" : "users_need_manager";
        }
      }
      if (reason) {
        // Named by its number or user name where it has one, as the device shows it.
        json refusal = {{"sync_uid", uid}, {"reason", *reason}};
        if (const std::string key = rec.is_object() ? s_(rec.value("doc_key", json()), 200) : "";
            !key.empty()) {
          refusal["doc_key"] = key;
        }
        rejected.push_back(std::move(refusal));
        continue;
      }
      const std::string table = rec["table"].get<std::string>();
      const int64_t version = *envelope_version(rec);
      const std::string op = rec.value("op", std::string("upsert"));
      static const std::string stored_sql =
          "SELECT origin_device_id, version, op, " + stored_member("annulled") + ", doc_key, " +
          stored_member("hash_value") +
          " FROM records WHERE tenant_id = ? AND table_name = ? AND sync_uid = ?";
      const json stored = kept.query_one(stored_sql, {tenant_id, table, uid});
      if (!stored.is_null() && stored[0].get<std::string>() != owner) {
        rejected.push_back(json{{"sync_uid", uid}, {"reason", "not_owner"}});
        continue;
      }
      // A record at the hub is the new device's to change now: a change of the retired one
      // would never reach it, which pulls its own records as its own copies.
      if (from_retired && !stored.is_null()) {
        rejected.push_back(json{{"sync_uid", uid}, {"reason", "record_taken_over"}});
        continue;
      }
      if (!stored.is_null() && version < stored[1].get<int64_t>()) {
        stale.push_back(uid);
        continue;
      }
      // A payload kept as text is stored as it came; any other is written from the value.
      const std::string_view sent =
          index < payload_texts.size() ? payload_texts[index] : std::string_view();
      const auto payload = rec.find("payload");
      std::string payload_text = "{}";
      if (!sent.empty()) {
        payload_text = std::string(sent);
      } else if (payload != rec.end() && utils::truthy(*payload)) {
        payload_text = payload->dump(-1, ' ', false, json::error_handler_t::replace);
      }
      // An invoice is known by its record's own issuer, series and number, whatever its envelope
      // says.
      std::optional<InvoiceLink> link = table == "invoices" && op == "upsert"
                                            ? std::optional(invoice_link(kept, payload_text))
                                            : std::nullopt;
      // A correction holds its first version's place only while the hub holds no other version
      // of it: the records between a version it holds and the correction came before it.
      if (link && !stored.is_null() && stored[2] == "upsert" &&
          stored[5] != kept.query_one("SELECT CASE WHEN json_valid(?1) THEN json_extract(?1, "
                                      "'$.hash_value') END",
                                      {payload_text})[0]) {
        link->first_previous = link->previous;
      }
      const std::string key = link ? s_(link->key(), 200) : s_(rec.value("doc_key", json()), 200);
      // Another quote with the number, whoever holds it (a retired device's included).
      const json other_quote =
          op == "upsert" && !key.empty() && table == "budgets"
              ? kept.query_one(
                    "SELECT origin_device_id FROM records WHERE tenant_id = ? AND table_name = "
                    "'budgets' AND doc_key = ? AND op = 'upsert' AND sync_uid != ? LIMIT 1",
                    {tenant_id, key, uid})
              : json();
      // One number once and one record after each record, whoever brings the invoice, each
      // following a record of its installation's chain at the hub. Once the device in a retired
      // one's place pulled all it held, that device continues the chain: the retired one's
      // invoices come too late, and it never issues their numbers again (refused_deliveries).
      std::optional<std::string> chain_reason;
      // Refused for what it bills, after its number and place passed.
      bool in_place = false;
      if (link) {
        if (!key.empty() && holds_a_number(link->type) && number_held(kept, tenant_id, key, uid)) {
          chain_reason = "number_taken";
        } else if (claims_another_record(kept, tenant_id, *link, uid) ||
                   link_held(kept, tenant_id, *link, uid) ||
                   !extends_chain(kept, tenant_id, chain_of(owner, *link), *link, uid) ||
                   (from_retired &&
                    !(*retired)["successor_recovered_at"].get<std::string>().empty())) {
          chain_reason = "chain_continued";
        } else if (stored.is_null() && link->type.starts_with('R')) {
          // A rectificative another installation's acts at the hub leave no room for.
          chain_reason = rectification_refusal(kept, tenant_id, *link, uid, payload_text);
          in_place = true;
        } else {
          // An annulment of an invoice that rectificatives of any installation stand under.
          const std::optional<bool> stored_annulled = stored.is_null() || stored[2] != "upsert"
                                                          ? std::nullopt
                                                          : std::optional(utils::truthy(stored[3]));
          chain_reason =
              annulment_refusal(kept, tenant_id, *link, uid, payload_text, stored_annulled);
          in_place = true;
        }
      } else if (from_retired && !other_quote.is_null()) {
        chain_reason = "number_taken";
      } else if (table == "invoices" && op == "delete" && !stored.is_null() &&
                 record_followed(kept, tenant_id, uid)) {
        // Only the head of a chain goes; a record another follows stays its link.
        chain_reason = "chain_continued";
      } else if (table == "invoices" && op == "delete" && !stored.is_null() &&
                 removal_rectified(kept, tenant_id, uid)) {
        // An invoice rectificatives name stays: without it their chain bills past zero, and its
        // number would be issued again.
        chain_reason = "already_rectified";
      }
      if (chain_reason) {
        // A removal is named by the key the hub holds its record under.
        const std::string named = key.empty() && !stored.is_null() ? utils::to_str(stored[4]) : key;
        // Whether the hub holds a version of the row: one it never held leaves its installation's
        // chain where nothing else holds it there, or stays a link of it (refused_links).
        const bool held = !stored.is_null() && stored[2] == "upsert";
        rejected.push_back(
            json{{"sync_uid", uid}, {"reason", *chain_reason}, {"doc_key", named}, {"held", held}});
        if (link && !held && !from_retired) {
          // The latest refusal says whether it holds its place; one that does is kept whole.
          json record;
          if (in_place) {
            std::string text = json{
                {"table", table},
                {"sync_uid", uid},
                {"op", op},
                {"version", version},
                {"store_id", row_store},
                {"doc_key", named},
                {"updated_at", s_(rec.value("updated_at", json()), 40)},
                {"reason",
                 *chain_reason}}.dump(-1, ' ', false, json::error_handler_t::replace);
            text.pop_back();
            record = text + ",\"payload\":" + payload_text + '}';
          }
          kept.run(
              "INSERT OR REPLACE INTO refused_links (tenant_id, issuer_nif, hash_value, "
              "device_id, follows, sync_uid, record) SELECT ?1, ?2, json_extract(?3, "
              "'$.hash_value'), ?4, ?5, ?6, ?7 WHERE json_valid(?3) AND "
              "COALESCE(json_extract(?3, '$.hash_value'), '') != ''",
              {tenant_id, link->issuer, payload_text, owner,
               in_place ? json(link->previous) : json(nullptr), uid, record});
        }
        // A real invoice of the retired device: the device in its place is told too.
        if (from_retired && table == "invoices") {
          kept.run(
              "INSERT OR REPLACE INTO refused_deliveries (tenant_id, device_id, from_device_id, "
              "table_name, sync_uid, doc_key, reason, after_seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {tenant_id, owner, device_id, table, uid, key, *chain_reason, seq});
        }
        continue;
      }
      std::string updated_at = s_(rec.value("updated_at", json()), 40);
      if (updated_at.empty()) updated_at = now();
      ++seq;
      kept.run(
          "INSERT INTO records (tenant_id, table_name, sync_uid, origin_device_id, store_id, "
          "doc_key, version, op, payload, seq, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?) ON CONFLICT(tenant_id, table_name, sync_uid) DO UPDATE SET store_id = "
          "excluded.store_id, doc_key = excluded.doc_key, version = excluded.version, op = "
          "excluded.op, payload = excluded.payload, seq = excluded.seq, updated_at = "
          "excluded.updated_at",
          {tenant_id, table, uid, owner, row_store, key, version, op, std::move(payload_text), seq,
           updated_at});
      accepted.push_back(uid);
      if (!other_quote.is_null()) {
        warnings.push_back(json{{"sync_uid", uid},
                                {"code", "duplicate_number"},
                                {"doc_key", key},
                                {"other_device_id", other_quote[0]}});
      }
    }
    if (from_retired) {
      // The device in its place pulls them as its own.
      if (!accepted.empty()) {
        conn.execute(
            "UPDATE devices SET recovered_through = ? WHERE tenant_id = ? AND device_id = ?",
            {seq, tenant_id, owner});
      }
      retired_info = *retired;
    } else {
      touch_device(conn, tenant_id, device_id, seq);
    }
    return seq;
  });
  json answer = {{"ok", true},
                 {"accepted", std::move(accepted)},
                 {"stale", std::move(stale)},
                 {"rejected", std::move(rejected)},
                 {"warnings", std::move(warnings)},
                 {"cursor", cursor}};
  if (!retired_info.is_null()) answer["retired"] = std::move(retired_info);
  return answer;
}

std::string HubCore::pull_text(const std::string& tenant_id, const DeviceCredentials& device,
                               const json& since, const json& scope, const json& limit,
                               const json& own) {
  const std::string& device_id = device.device_id;
  const int64_t after = std::max<int64_t>(0, query_int(since, 0));
  const int64_t page = std::clamp<int64_t>(query_int(limit, MAX_PULL_LIMIT), 1, MAX_PULL_LIMIT);
  std::string scope_text = s_(scope, 48);
  if (scope_text.empty()) scope_text = "all";
  // A device's own records come back only up to where a claimed registration left it.
  std::string where = "tenant_id = ? AND seq > ? AND (origin_device_id != ? OR seq <= ?)";
  utils::sqlite::Params params{tenant_id, after, device_id, 0};
  std::optional<std::string> store;
  if (scope_text.rfind("store:", 0) == 0) {
    store = store_code_of(scope_text.substr(6));
    if (store->empty()) throw HubError(400, "bad_scope");
    // A store's users are the ones the head office wrote.
    where +=
        " AND (store_id = ? OR (table_name = 'app_users' AND origin_device_id IN (SELECT "
        "device_id FROM devices WHERE tenant_id = ? AND role = 'manager')))";
    params.push_back(*store);
    params.push_back(tenant_id);
  } else if (scope_text != "all") {
    throw HubError(400, "bad_scope");
  }
  params.push_back(page + 1);
  std::string text = "{\"ok\":true,\"records\":[";
  int64_t cursor = after;
  int64_t count = 0;
  bool more = false;
  json moves = json::array();
  json refused = json::array();
  std::string links;
  unit_of_work([&](Connection& conn) {
    const json puller = require_device(conn, tenant_id, device);
    if (puller["role"] == "store" && store != puller["store_code"].get<std::string>()) {
      throw HubError(
          403, "scope_not_allowed",
          "a store's device pulls only store:" + puller["store_code"].get<std::string>());
    }
    params[3] = own == "all" ? json(std::numeric_limits<int64_t>::max())
                             : puller["recovered_through"];
    touch_device(conn, tenant_id, device_id);
    conn.for_each_row("SELECT " + std::string(PULLED_COLUMNS) + " FROM records WHERE " + where +
                          " ORDER BY seq LIMIT ?",
                      params, [&](const utils::sqlite::RowView& row) {
                        if (count == page) {
                          more = true;
                          return false;
                        }
                        if (count++ > 0) text += ',';
                        append_envelope_text(text, row);
                        cursor = row.integer(8);
                        return true;
                      });
    // The records of the puller's chain the hub refused and holds as links only come back with
    // its own ones, at the end of its pull.
    if (!more && (own == "all" || puller["recovered_through"].get<int64_t>() > 0)) {
      const std::string origin =
          "{\"origin_device_id\":" +
          json(device_id).dump(-1, ' ', false, json::error_handler_t::replace);
      conn.for_each_row(
          "SELECT l.record FROM refused_links l WHERE l.tenant_id = ? AND l.device_id = ? AND "
          "l.record IS NOT NULL AND NOT EXISTS (SELECT 1 FROM records r WHERE r.tenant_id = "
          "l.tenant_id AND r.table_name = 'invoices' AND r.sync_uid = l.sync_uid) ORDER BY "
          "l.rowid",
          {tenant_id, device_id}, [&](const utils::sqlite::RowView& row) {
            const std::string_view record = row.text(0);
            if (record.size() < 2 || record.front() != '{') return true;
            links += (links.empty() ? origin : "," + origin) + "," + std::string(record.substr(1));
            return true;
          });
    }
    // The puller now holds all the devices it replaced held: it issues their chain from here.
    if (!more) {
      conn.execute(
          "UPDATE retired_devices SET successor_recovered_at = ? WHERE tenant_id = ? AND "
          "replaced_by = ? AND successor_recovered_at = ''",
          {now(), tenant_id, device_id});
    }
    // The devices retired since the puller's cursor, and who holds their records now: the
    // puller's copies of them change hands too.
    conn.for_each_row(
        "SELECT device_id, replaced_by FROM retired_devices WHERE tenant_id = ? AND after_seq >= "
        "? ORDER BY after_seq, device_id",
        {tenant_id, after}, [&](const utils::sqlite::RowView& row) {
          moves.push_back(json{{"from", row.text(0)}, {"to", row.text(1)}});
          return true;
        });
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
    return 0;
  });
  text += "],\"cursor\":" + std::to_string(cursor) + ",\"more\":" + (more ? "true" : "false");
  if (!moves.empty())
    text += ",\"moves\":" + moves.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!refused.empty()) {
    text +=
        ",\"refused_deliveries\":" + refused.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (!links.empty()) text += ",\"refused_links\":[" + links + ']';
  text += '}';
  return text;
}

json HubCore::pull(const std::string& tenant_id, const DeviceCredentials& device, const json& since,
                   const json& scope, const json& limit, const json& own) {
  return utils::parse_trusted_json(pull_text(tenant_id, device, since, scope, limit, own));
}

json HubCore::health() const {
  return json{{"ok", true},
              {"service", "quorvanta-hub"},
              {"version", std::string(HUB_VERSION)},
              {"mode", mode_}};
}

json HubCore::stats(const std::string& tenant_id) {
  return unit_of_work([&](Connection& conn) {
    return json{{"records",
                 conn.query_value("SELECT COUNT(*) FROM records WHERE tenant_id = ?", {tenant_id})},
                {"devices",
                 conn.query_value("SELECT COUNT(*) FROM devices WHERE tenant_id = ?", {tenant_id})},
                {"cursor", max_seq(conn, tenant_id)}};
  });
}

void HubCore::check_device(const std::string& tenant_id, const DeviceCredentials& device,
                           bool retired_ok) {
  unit_of_work(
      [&](Connection& conn) { return require_device(conn, tenant_id, device, retired_ok); });
}

Authenticator token_authenticator(std::string secret, std::string tenant_id) {
  // Digests of equal length, so the comparison's time says nothing about the offered token.
  const std::string expected = secret.empty() ? std::string() : utils::sha256(secret);
  return [expected, tenant_id](const HeaderMap& headers) {
    const auto it = headers.find("authorization");
    const std::string value = it == headers.end() ? std::string() : it->second;
    if (value.rfind("Bearer ", 0) != 0) {
      throw HubError(401, "unauthorized", "Bearer token required");
    }
    const std::string offered = utils::sha256(utils::strip(value.substr(7)));
    if (expected.empty() || CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) != 0) {
      throw HubError(401, "unauthorized", "invalid token");
    }
    return tenant_id;
  };
}

namespace {

// The roads that take a body.
constexpr std::array<std::string_view, 3> POSTED_PATHS = {"/v1/hub/register", "/v1/hub/handover",
                                                          "/v1/hub/push"};

// What `work` answers, or the answer of the error it throws.
template <class F>
auto answered(const HubRequest& request, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const HubError& error) {
    return HubAnswer{error.status, error.to_dict()};
  } catch (const std::exception& error) {
    logger()->error("hub: unhandled error on {} {}: {}", request.method, request.path,
                    error.what());
    return HubAnswer{500, json{{"ok", false}, {"error", "internal_error"}}};
  }
}

}  // namespace

HubDispatcher::HubDispatcher(HubCore& core, Authenticator authenticate)
    : core_(core), authenticate_(std::move(authenticate)) {}

HubAnswer HubDispatcher::handle(const HubRequest& request) const {
  return answered(request, [&] { return route(request); });
}

std::optional<HubAnswer> HubDispatcher::refuse_by_headers(const HubRequest& request) const {
  return answered(request, [&]() -> std::optional<HubAnswer> {
    const Caller caller = admit(request);
    if (!caller.tenant || request.method != "POST") return std::nullopt;
    // A body no road reads is never read.
    if (std::find(POSTED_PATHS.begin(), POSTED_PATHS.end(), caller.path) == POSTED_PATHS.end()) {
      throw HubError(404, "not_found");
    }
    if (caller.path == "/v1/hub/push" || caller.path == "/v1/hub/handover") {
      // A retired device still sends what it held.
      core_.check_device(*caller.tenant, caller.device, caller.path == "/v1/hub/push");
    }
    return std::nullopt;
  });
}

HubDispatcher::Caller HubDispatcher::admit(const HubRequest& request) const {
  Caller caller;
  caller.path = request.path;
  std::string& path = caller.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  if (request.method == "GET" && path == "/v1/hub/health") return caller;
  if (path.rfind("/v1/hub/", 0) != 0) throw HubError(404, "not_found");
  HeaderMap headers;
  for (const auto& [name, value] : request.headers) headers[utils::lower(name)] = value;
  caller.tenant = authenticate_(headers);
  const auto header = [&](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : s_(it->second, 128);
  };
  caller.device = {header("x-device-id"), header("x-device-secret")};
  return caller;
}

HubAnswer HubDispatcher::route(const HubRequest& request) const {
  const Caller caller = admit(request);
  const std::string& path = caller.path;
  const std::string& method = request.method;
  if (!caller.tenant) return {200, core_.health()};
  const std::string& tenant = *caller.tenant;
  const DeviceCredentials& device = caller.device;
  const json body = request.body ? *request.body : json::object();
  if (method == "POST" && path == "/v1/hub/register") {
    return {200, core_.register_device(tenant, body, device, request.remote_addr)};
  }
  if (method == "POST" && path == "/v1/hub/handover") {
    return {200, core_.hand_over(tenant, device, body)};
  }
  if (method == "POST" && path == "/v1/hub/push") {
    return {200, core_.push(tenant, device, body, request.body_size, request.payload_texts)};
  }
  const auto param = [&](const char* name, json fallback) {
    const auto it = request.query.find(name);
    return it == request.query.end() ? fallback : json(it->second);
  };
  if (method == "GET" && path == "/v1/hub/pull") {
    return {200, nullptr,
            core_.pull_text(tenant, device, param("since", 0), param("scope", "all"),
                            param("limit", MAX_PULL_LIMIT), param("own", json()))};
  }
  if (method == "GET" && path == "/v1/hub/devices") {
    return {200,
            core_.list_devices(tenant, device, param("offset", 0), param("limit", DEVICES_PAGE))};
  }
  throw HubError(404, "not_found");
}

}  // namespace qv::hub
