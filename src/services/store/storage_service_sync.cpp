// The sync side of hub replication: reading and acknowledging the outbox, the payload of one
// row, applying pulled pages as mirrors, the enrolment back-fill, the purge and the mirror
// counts.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "services/store/billed_release.h"
#include "services/store/chain_stops.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/hub_sync_service.h"
#include "services/store/issuer_commitment.h"
#include "services/store/own_removals.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/superseded_versions.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_bulk_write.h"
#include "utils/sqlite_kept.h"
#include "utils/sqlite_wal.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The page cache of the connection while it applies a pulled page.
constexpr int64_t APPLY_PAGE_CACHE_KIB = 64 * 1024;

const auto& logger() {
  static const auto log = utils::get_logger("services.storage_service");
  return log;
}

// Our own constant for a table name, or none: SQL never carries the caller's text.
std::optional<std::string> known_table(std::string_view table) {
  const auto it = std::find(SYNC_TABLES.begin(), SYNC_TABLES.end(), table);
  if (it == SYNC_TABLES.end()) return std::nullopt;
  return std::string(*it);
}

bool stripped(std::string_view column) {
  return std::find(SYNC_STRIP_COLUMNS.begin(), SYNC_STRIP_COLUMNS.end(), column) !=
         SYNC_STRIP_COLUMNS.end();
}

bool ref_id_column(std::string_view table, std::string_view column) {
  return std::any_of(
      SYNC_REF_COLUMNS.begin(), SYNC_REF_COLUMNS.end(),
      [&](const SyncRefColumn& ref) { return ref.table == table && ref.id_column == column; });
}

// A stored version as the rules read it: null or 0 counts as 1.
int64_t stored_version(const json& value) {
  const int64_t v = value.is_number_integer() ? value.get<int64_t>() : 0;
  return v == 0 ? 1 : v;
}

std::string text_of(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

// The record's version as a whole number; absent, null and 0 give 1. None for anything the hub
// never hands out (a fraction, a text, a boolean, a value beyond 64 bits).
std::optional<int64_t> pulled_version(const json& rec) {
  const auto it = rec.find("version");
  if (it == rec.end() || it->is_null()) return 1;
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  if (!it->is_number_integer()) return std::nullopt;
  const int64_t v = it->get<int64_t>();
  return v == 0 ? 1 : v;
}

const std::vector<std::string>& live_columns(
    Connection& conn, const std::string& table,
    std::map<std::string, std::vector<std::string>>& cache) {
  auto it = cache.find(table);
  if (it == cache.end()) it = cache.emplace(table, utils::sqlite::table_columns(conn, table)).first;
  return it->second;
}

bool roster_has_admin(Connection& conn) {
  const json total = conn.query_value("SELECT COUNT(*) FROM app_users");
  if (total.is_number_integer() && total.get<int64_t>() == 0) return true;
  return !conn.query_one("SELECT 1 FROM app_users WHERE role = 'admin' AND is_active = 1 LIMIT 1")
              .is_null();
}

// Whether `rec` comes back to the installation that wrote it (or whose place it took).
bool own_record(const json& rec, const std::string& own_device_id) {
  return !own_device_id.empty() && text_of(rec.value("origin_device_id", json())) == own_device_id;
}

// A cancellation record and a seed carry the number of the invoice they belong to, and take
// none of their own.
bool takes_a_number(const json& payload) {
  const std::string type = text_of(payload.value("invoice_type", json()));
  return type != "ANUL" && type.rfind("SEED", 0) != 0;
}

// The own invoice, other than `uid`, that holds the number `payload` takes; empty when none
// does or it takes none.
std::string own_number_holder(utils::sqlite::KeptStatements& kept, const json& payload,
                              const std::string& uid) {
  if (!takes_a_number(payload)) return "";
  const json found = kept.query_one(
      "SELECT sync_uid FROM invoices WHERE issuer_nif = ? AND invoice_series = ? AND "
      "invoice_number = ? AND origin_device_id = '' AND invoice_type NOT LIKE 'SEED%' AND "
      "invoice_type != 'ANUL' AND COALESCE(sync_uid, '') != ? LIMIT 1",
      {payload.value("issuer_nif", json()), payload.value("invoice_series", json()),
       payload.value("invoice_number", json()), uid});
  return found.is_null() ? "" : text_of(found[0]);
}

// An own invoice of the issuer of `payload` when `payload` is a first record of its chain (no
// previous fingerprint) that no own invoice follows: "series number" of the first record of this
// installation's chain of it, which the record would fork; empty when there is none. The first
// record of a chain coming back after its followers is its start, no fork, and so it is while
// the own records held start after a record still to come.
std::string own_chain_beside(utils::sqlite::KeptStatements& kept, const json& payload,
                             const std::string& uid) {
  if (!text_of(payload.value("previous_hash", json())).empty()) return "";
  const json issuer = payload.value("issuer_nif", json());
  if (const std::string hash = text_of(payload.value("hash_value", json())); !hash.empty()) {
    const json follower = kept.query_one(
        "SELECT 1 FROM invoices WHERE issuer_nif = ? AND previous_hash = ? AND origin_device_id "
        "= '' LIMIT 1",
        {issuer, hash});
    if (!follower.is_null()) return "";
  }
  const json found = kept.query_one(
      "SELECT invoice_series, invoice_number FROM invoices WHERE issuer_nif = ? AND "
      "origin_device_id = '' AND COALESCE(hash_value, '') != '' AND COALESCE(previous_hash, '') "
      "= '' AND COALESCE(sync_uid, '') != ? ORDER BY COALESCE(chain_seq, id) LIMIT 1",
      {issuer, uid});
  return found.is_null() ? "" : text_of(found[0]) + " " + text_of(found[1]);
}

// Puts the own invoices of `issuer` and the versions their corrections replaced in the order of
// their links, whatever order they came in: each after the record it follows, the others where
// they stood. The places are those the rows held, handed out again.
void order_own_chain(Connection& conn, const json& issuer) {
  struct Row {
    int64_t id;
    int64_t place;
    std::string hash;
    std::string previous;
    bool superseded;
  };
  std::vector<Row> rows;
  conn.for_each_row(
      "SELECT id, COALESCE(chain_seq, id) AS place, COALESCE(hash_value, ''), "
      "COALESCE(previous_hash, ''), 0 AS replaced FROM invoices WHERE issuer_nif = ?1 AND "
      "origin_device_id = '' UNION ALL SELECT s.id, s.chain_seq, s.hash_value, "
      "COALESCE(s.previous_hash, ''), 1 FROM superseded_records s JOIN invoices i ON i.id = "
      "s.invoice_id WHERE i.issuer_nif = ?1 AND i.origin_device_id = '' ORDER BY place, "
      "replaced, id",
      {issuer}, [&](const utils::sqlite::RowView& row) {
        rows.push_back({row.integer(0), row.integer(1), std::string(row.text(2)),
                        std::string(row.text(3)), row.integer(4) != 0});
        return true;
      });
  std::map<std::string, size_t> held;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].hash.empty()) held.emplace(rows[i].hash, i);
  }
  std::vector<size_t> order;
  std::vector<bool> placed(rows.size(), false);
  std::map<std::string, std::vector<size_t>> waiting;
  const auto place = [&](size_t first) {
    std::vector<size_t> next{first};
    while (!next.empty()) {
      const size_t i = next.back();
      next.pop_back();
      order.push_back(i);
      placed[i] = true;
      const auto after = waiting.find(rows[i].hash);
      if (rows[i].hash.empty() || after == waiting.end()) continue;
      next.insert(next.end(), after->second.rbegin(), after->second.rend());
      waiting.erase(after);
    }
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto before = held.find(rows[i].previous);
    if (rows[i].previous.empty() || before == held.end() || placed[before->second] ||
        before->second == i) {
      place(i);
    } else {
      waiting[rows[i].previous].push_back(i);
    }
  }
  // Records that follow one another in a ring keep their order.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!placed[i]) place(i);
  }
  for (size_t at = 0; at < order.size(); ++at) {
    const Row& row = rows[order[at]];
    if (row.place != rows[at].place) {
      conn.execute(row.superseded ? "UPDATE superseded_records SET chain_seq = ? WHERE id = ?"
                                  : "UPDATE invoices SET chain_seq = ? WHERE id = ?",
                   {rows[at].place, row.id});
    }
  }
}

// The own invoice, other than `uid`, that follows the record `payload` follows: "series number"
// of it; empty when none does or `payload` is a first record. One withdrawn from the chain
// follows nothing.
std::string own_link_holder(utils::sqlite::KeptStatements& kept, const json& payload,
                            const std::string& uid) {
  const std::string previous = text_of(payload.value("previous_hash", json()));
  if (previous.empty()) return "";
  static const std::string sql =
      "SELECT invoice_series, invoice_number FROM invoices WHERE issuer_nif = ? AND "
      "previous_hash = ? AND origin_device_id = '' AND COALESCE(sync_uid, '') != ?" +
      not_withdrawn_sql() + " LIMIT 1";
  const json found = kept.query_one(sql, {payload.value("issuer_nif", json()), previous, uid});
  return found.is_null() ? "" : text_of(found[0]) + " " + text_of(found[1]);
}

// Another invoice held here, own or mirrored, that a pulled mirror would double: "the number of
// invoice U" when it holds the mirror's number, "the place of invoice U" when it follows the
// record the mirror follows; empty when none does. An own record withdrawn from the chain, which
// the hub never held, holds neither.
std::string mirror_double(utils::sqlite::KeptStatements& kept, const json& payload,
                          const std::string& uid) {
  const json issuer = payload.value("issuer_nif", json());
  if (takes_a_number(payload)) {
    static const std::string sql =
        "SELECT sync_uid FROM invoices WHERE invoice_series = ? AND invoice_number = ? AND "
        "issuer_nif = ? AND COALESCE(sync_uid, '') != ? AND invoice_type NOT LIKE 'SEED%' AND "
        "invoice_type != 'ANUL'" +
        not_withdrawn_sql() + " LIMIT 1";
    const json number = kept.query_one(sql, {payload.value("invoice_series", json()),
                                             payload.value("invoice_number", json()), issuer, uid});
    if (!number.is_null()) return "the number of invoice " + text_of(number[0]);
  }
  const std::string previous = text_of(payload.value("previous_hash", json()));
  if (previous.empty()) return "";
  static const std::string sql =
      "SELECT sync_uid FROM invoices WHERE issuer_nif = ? AND previous_hash = ? AND "
      "COALESCE(sync_uid, '') != ?" +
      not_withdrawn_sql() + " LIMIT 1";
  const json link = kept.query_one(sql, {issuer, previous, uid});
  return link.is_null() ? "" : "the place of invoice " + text_of(link[0]);
}

// One pulled record inside the page's transaction. A user's two writes go under a savepoint of
// their own so a refused one takes back both (the displaced user comes back); any other record
// is one statement, which a refusal takes back whole. A constraint refusal is "rejected"; any
// other database error goes up to the page. A record of `own_device_id` is written as an own row;
// "collision" when it is an invoice whose number an own invoice holds, "fork" when it is the
// first record of an issuer this installation chains already, "link" when it follows a record
// an own invoice follows already; a mirrored invoice that would double a number or a link held
// here is "rejected". With `restored_copy` (restored_under_hub.h) an own row takes the hub's later
// version.
std::string apply_one(Connection& conn, utils::sqlite::KeptStatements& kept, const json& rec,
                      std::map<std::string, std::vector<std::string>>& cache,
                      const std::string& own_device_id, bool restored_copy) {
  if (!rec.is_object()) return "rejected";
  const auto table = known_table(text_of(rec.value("table", json())));
  const std::string uid = text_of(rec.value("sync_uid", json()));
  const std::string origin = text_of(rec.value("origin_device_id", json()));
  if (!table || uid.empty() || origin.empty()) return "rejected";
  std::string op = text_of(rec.value("op", json()));
  if (op.empty()) op = "upsert";
  const auto version = pulled_version(rec);
  if (!version) return "rejected";

  static const json no_payload = json::object();
  const auto given = rec.find("payload");
  const json& payload = given == rec.end() || given->is_null() ? no_payload : *given;
  const json existing = kept.query_one(
      "SELECT id, origin_device_id, sync_version FROM " + *table + " WHERE sync_uid = ?", {uid});
  const bool user = *table == "app_users";
  bool later_own = false;
  // An own invoice this installation deleted after the copy it was restored from was taken: the
  // hub's tombstone, later than the row, removes it here too, so the chain goes on as the hub
  // holds it.
  bool own_removed = false;
  if (!existing.is_null()) {
    const bool own = text_of(existing[1]).empty();
    own_removed = own && op == "delete" && *table == "invoices" && own_record(rec, own_device_id) &&
                  *version > stored_version(existing[2]);
    // A store restored from an older copy takes back the later versions of its own rows. A
    // change of a row other than an invoice made here since the restore goes out over the hub's;
    // an invoice's later version is the record the chain goes on from.
    later_own = own && restored_copy && op != "delete" && own_record(rec, own_device_id) &&
                *version > stored_version(existing[2]);
    if (later_own) {
      if (*table != "invoices" && keep_pending_own_change(kept, *table, uid, *version)) {
        return "skipped";
      }
    } else if (own_removed) {
      const int64_t id = existing[0].get<int64_t>();
      release_annulled(conn, id);
      if (is_withdrawn(conn, id)) end_withdrawal(conn, id);
    } else if (own) {
      // An own row is kept as it is; the versions its corrections replaced come with it when
      // it was a mirror made own by a claim's move.
      const bool restored = *table == "invoices" && own_record(rec, own_device_id) &&
                            superseded_versions::restore(kept, uid, payload) > 0;
      return restored ? "applied" : "skipped";
    } else {
      // A user is replaced only by its own origin's later versions.
      if (user && text_of(existing[1]) != origin) return "rejected";
      if (*version < stored_version(existing[2])) return "stale";
    }
  }
  if (op == "delete") {
    if (existing.is_null()) return "skipped";
    // What a removed invoice billed is billable again, in the page's transaction.
    if (*table == "invoices" && (!text_of(existing[1]).empty() || own_removed)) {
      release_billed(conn, existing[0].get<int64_t>());
    }
    kept.run("DELETE FROM " + *table + " WHERE sync_uid = ? AND (origin_device_id != '' OR ?)",
             {uid, own_removed ? 1 : 0});
    return "deleted";
  }
  if (!payload.is_object()) return "rejected";

  const auto& columns = live_columns(conn, *table, cache);
  const auto live = [&](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  std::vector<std::string> names;
  utils::sqlite::Params values;
  const auto set = [&](const std::string& name, json value) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at != names.end()) {
      values[static_cast<size_t>(at - names.begin())] = std::move(value);
    } else {
      names.push_back(name);
      values.push_back(std::move(value));
    }
  };
  for (const std::string& column : columns) {
    if (stripped(column)) continue;
    const auto it = payload.find(column);
    if (it != payload.end()) set(column, *it);
  }
  // The documents of an own row stay where this installation made them.
  for (const std::string_view path : {"pdf_path", "docx_path", "signed_pdf_path"}) {
    if (live(path) && !later_own) set(std::string(path), "");
  }
  for (const SyncRefColumn& ref : SYNC_REF_COLUMNS) {
    if (ref.table != *table) continue;
    const std::string source = text_of(payload.value("source_type", json()));
    const std::string target = *table != "payments" || source == "invoice" ? "invoices"
                               : source == "budget"                        ? "budgets"
                                                                           : "spendings";
    const std::string ref_uid = text_of(payload.value(std::string(ref.uid_column), json()));
    json id = *table == "payments" ? json(0) : json(nullptr);
    if (!ref_uid.empty()) {
      const json found =
          kept.query_one("SELECT id FROM " + target + " WHERE sync_uid = ?", {ref_uid});
      if (!found.is_null()) id = found[0];
    }
    set(std::string(ref.uid_column), ref_uid);
    set(std::string(ref.id_column), id);
  }
  set("sync_uid", uid);
  const bool becomes_own = own_record(rec, own_device_id);
  // A mirror that becomes an own row (a claim's records) takes the same checks as a new one.
  if (becomes_own && *table == "invoices") {
    if (!own_number_holder(kept, payload, uid).empty()) return "collision";
    // One withdrawn from the chain where it was made holds no place in it.
    static const std::string in_chain_sql = "SELECT 1 WHERE 1" + not_withdrawn_sql("?");
    const bool in_chain = !kept.query_one(in_chain_sql, {uid}).is_null();
    if (in_chain && !own_chain_beside(kept, payload, uid).empty()) return "fork";
    if (in_chain && !own_link_holder(kept, payload, uid).empty()) return "link";
  }
  // A mirror takes no number and no place in a chain that another invoice held here has.
  if (!becomes_own && *table == "invoices") {
    if (const std::string held = mirror_double(kept, payload, uid); !held.empty()) {
      logger()->warn("apply_remote invoices/{} rejected: it would double {}", uid, held);
      return "rejected";
    }
  }
  set("origin_device_id", becomes_own ? "" : origin);
  set("store_id", text_of(rec.value("store_id", json())));
  set("sync_version", *version);
  set("sync_updated_at", text_of(rec.value("updated_at", json())));

  // A mirror already here is updated in place, a new one inserted.
  std::string sql;
  if (existing.is_null()) {
    std::string column_list;
    std::string marks;
    for (const std::string& name : names) {
      if (!column_list.empty()) {
        column_list += ", ";
        marks += ", ";
      }
      column_list += utils::sqlite::quote_identifier(name);
      marks += "?";
    }
    if (*table == "invoices" && live("chain_seq")) {
      // The place in the chain order the insert trigger would give a new row (it fires only
      // on a missing value), without writing the row a second time.
      column_list += ", chain_seq";
      marks += ", " + std::string(superseded_versions::NEXT_CHAIN_PLACE);
    }
    sql = "INSERT INTO " + *table + " (" + column_list + ") VALUES (" + marks + ")";
  } else {
    std::string updates;
    utils::sqlite::Params changed;
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "sync_uid") continue;
      if (!updates.empty()) updates += ", ";
      updates += utils::sqlite::quote_identifier(names[i]) + " = ?";
      changed.push_back(std::move(values[i]));
    }
    changed.push_back(uid);
    values = std::move(changed);
    sql = "UPDATE " + *table + " SET " + updates + " WHERE sync_uid = ?";
  }
  if (user) {
    // A name held by a user of this installation or of another origin stays theirs.
    const std::string username = text_of(payload.value("username", json()));
    if (!kept.query_one("SELECT 1 FROM app_users WHERE username = ? COLLATE NOCASE AND "
                        "sync_uid != ? AND origin_device_id != ? LIMIT 1",
                        {username, uid, origin})
             .is_null()) {
      logger()->warn("apply_remote app_users/{} rejected: the name belongs to another origin", uid);
      return "rejected";
    }
    kept.run("SAVEPOINT apply_record", {});
  }
  try {
    if (user) {
      kept.run(
          "DELETE FROM app_users WHERE username = ? COLLATE NOCASE AND sync_uid != ? AND "
          "origin_device_id = ?",
          {text_of(payload.value("username", json())), uid, origin});
    }
    kept.run(sql, values);
  } catch (const utils::sqlite::IntegrityError& error) {
    if (user) {
      kept.run("ROLLBACK TO apply_record", {});
      kept.run("RELEASE apply_record", {});
    }
    if (becomes_own && *table == "invoices" && !own_number_holder(kept, payload, uid).empty()) {
      return "collision";
    }
    logger()->warn("apply_remote {}/{} rejected: {}", *table, uid, error.what());
    return "rejected";
  }
  if (user) kept.run("RELEASE apply_record", {});
  // An own invoice coming back brings the versions its corrections replaced; a mirror keeps
  // none.
  if (becomes_own && *table == "invoices") superseded_versions::restore(kept, uid, payload);
  return "applied";
}

// "invoice N of series S of NIF (store X, uid) " as a refused record is named.
std::string pulled_invoice_name(const json& number, const json& series, const json& issuer,
                                const json& store, const json& uid) {
  return "invoice " + text_of(number) + " of series " + text_of(series) + " of " + text_of(issuer) +
         " (store " + text_of(store) + ", " + text_of(uid) + ") ";
}

// The first mirrored invoice of device ?1 that would break a chain as an own row: "number" when
// an own invoice holds its number, "fork" when it starts a second chain of an issuer or follows
// a record an own invoice follows already; then its number, series, issuer, store, uid and
// what it meets.
constexpr std::string_view MOVED_CLASH_SQL =
    "SELECT kind, invoice_number, invoice_series, issuer_nif, store_id, sync_uid, beside FROM ("
    "SELECT 'number' AS kind, m.invoice_number, m.invoice_series, m.issuer_nif, m.store_id, "
    "m.sync_uid, 'with the number of an invoice of this installation' AS beside, 1 AS rank "
    "FROM invoices m JOIN invoices o ON o.issuer_nif = m.issuer_nif AND o.invoice_series = "
    "m.invoice_series AND o.invoice_number = m.invoice_number AND o.origin_device_id = '' AND "
    "o.invoice_type NOT LIKE 'SEED%' AND o.invoice_type != 'ANUL' WHERE m.origin_device_id = ?1 "
    "AND m.invoice_type NOT LIKE 'SEED%' AND m.invoice_type != 'ANUL' "
    "UNION ALL SELECT 'fork', m.invoice_number, m.invoice_series, m.issuer_nif, m.store_id, "
    "m.sync_uid, 'as the first record of a chain of its issuer, beside the chain this "
    "installation issued from ' || o.invoice_series || ' ' || o.invoice_number, 2 FROM invoices m "
    "JOIN invoices o ON o.issuer_nif = m.issuer_nif AND o.origin_device_id = '' AND "
    "COALESCE(o.hash_value, '') != '' WHERE m.origin_device_id = ?1 AND COALESCE(m.previous_hash, "
    "'') = '' AND COALESCE(m.hash_value, '') != '' "
    "UNION ALL SELECT 'fork', m.invoice_number, m.invoice_series, m.issuer_nif, m.store_id, "
    "m.sync_uid, 'after the record that invoice ' || o.invoice_series || ' ' || "
    "o.invoice_number || ' of this installation follows', 3 FROM invoices m JOIN invoices o ON "
    "o.issuer_nif = m.issuer_nif AND o.previous_hash = m.previous_hash AND o.origin_device_id = "
    "'' WHERE m.origin_device_id = ?1 AND COALESCE(m.previous_hash, '') != '') ORDER BY rank "
    "LIMIT 1";

// The issuers whose invoices the doubles are looked for in: those with mirrored invoices, or
// only ?1 when it is not empty.
constexpr std::string_view MIRRORED_ISSUERS_SQL =
    "issuer_nif IN (SELECT issuer_nif FROM invoices WHERE origin_device_id != '' AND (?1 = '' OR "
    "issuer_nif = ?1))";

json zero_counters() {
  return json{{"applied", 0}, {"stale", 0},    {"skipped", 0},
              {"deleted", 0}, {"rejected", 0}, {"roster_rejected", 0}};
}

}  // namespace

std::vector<OutboxEntry> StorageService::get_outbox_batch(int64_t limit) const {
  std::vector<OutboxEntry> out;
  try {
    with_connection([&](Connection& conn) {
      conn.for_each_row(
          "SELECT id, table_name, sync_uid, op, version FROM sync_outbox ORDER BY id ASC LIMIT ?",
          {limit}, [&](const utils::sqlite::RowView& row) {
            out.push_back({row.integer(0), std::string(row.text(1)), std::string(row.text(2)),
                           std::string(row.text(3)), row.integer(4)});
            return true;
          });
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("get_outbox_batch failed: {}", error.what());
    out.clear();
  }
  return out;
}

int64_t StorageService::count_outbox() const {
  try {
    const json n = with_connection(
        [](Connection& conn) { return conn.query_value("SELECT COUNT(*) FROM sync_outbox"); });
    return n.is_number_integer() ? n.get<int64_t>() : 0;
  } catch (const utils::sqlite::DatabaseError&) {
    return 0;
  }
}

int64_t StorageService::clear_outbox(const std::vector<OutboxEntry>& entries) const {
  if (entries.empty()) return 0;
  try {
    return with_connection([&](Connection& conn) {
      int64_t removed = 0;
      utils::sqlite::KeptStatements kept(conn);
      for (const OutboxEntry& entry : entries) {
        removed += kept.run("DELETE FROM sync_outbox WHERE id = ? AND op = ? AND version = ?",
                            {entry.id, entry.op, entry.version});
      }
      return removed;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("clear_outbox failed: {}", error.what());
    return 0;
  }
}

int64_t StorageService::drop_outbox_entries(std::string_view table,
                                            const std::vector<std::string>& uids) const {
  const auto name = known_table(table);
  if (uids.empty() || !name) return 0;
  try {
    return with_connection([&](Connection& conn) {
      std::string marks;
      utils::sqlite::Params params{*name};
      for (const std::string& uid : uids) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(uid);
      }
      conn.execute("DELETE FROM sync_outbox WHERE table_name = ? AND sync_uid IN (" + marks + ")",
                   params);
      return conn.rowcount();
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("drop_outbox_entries failed: {}", error.what());
    return 0;
  }
}

std::string StorageService::doc_key(std::string_view table, const json& data) {
  const auto part = [&](const char* column) { return text_of(data.value(column, json())); };
  if (table == "invoices") {
    return part("issuer_nif") + "|" + part("invoice_series") + "|" + part("invoice_number");
  }
  if (table == "budgets") return part("series") + "|" + part("budget_number");
  if (table == "app_users") return part("username");
  return "";
}

json StorageService::get_sync_payload(std::string_view table, const std::string& sync_uid) const {
  if (sync_uid.empty()) return nullptr;
  const std::optional<json> page = get_sync_payloads(table, {sync_uid});
  if (!page || !page->contains(sync_uid)) return nullptr;
  return (*page)[sync_uid];
}

std::optional<json> StorageService::get_sync_payloads(
    std::string_view table, const std::vector<std::string>& sync_uids) const {
  const auto name = known_table(table);
  if (!name) return std::nullopt;
  try {
    return with_connection(
        [&](Connection& conn) { return sync_payloads_on(conn, *name, sync_uids); });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("get_sync_payloads({}, {} rows) failed: {}", *name, sync_uids.size(),
                    error.what());
    return std::nullopt;
  }
}

json StorageService::sync_payloads_on(Connection& conn, std::string_view table,
                                      const std::vector<std::string>& sync_uids) {
  json out = json::object();
  const auto name = known_table(table);
  if (!name || sync_uids.empty()) return out;
  json superseded = json::object();
  const std::string uids = json(sync_uids).dump();
  utils::sqlite::Rows rows = conn.execute(
      "SELECT * FROM " + *name + " WHERE sync_uid IN (SELECT value FROM json_each(?))", {uids});
  // Read after the rows: a correction stored in between adds a version the row does not
  // follow, which the hub's reading passes over.
  if (*name == "invoices") superseded = superseded_versions::of_invoices(conn, uids);
  for (json& values : rows.rows) {
    // The columns that travel move into the payload (the record XML is copied no more); the
    // others stay in `local`.
    json local = json::object();
    json payload = json::object();
    for (size_t c = 0; c < rows.columns.size(); ++c) {
      const std::string& column = rows.columns[c];
      const bool travels = !stripped(column) && !ref_id_column(*name, column);
      (travels ? payload : local)[column] = std::move(values[c]);
    }
    for (const SyncRefColumn& ref : SYNC_REF_COLUMNS) {
      if (ref.table == *name) {
        payload[std::string(ref.uid_column)] =
            text_of(payload.value(std::string(ref.uid_column), json()));
      }
    }
    const std::string uid = text_of(local.value("sync_uid", json()));
    if (const auto links = superseded.find(uid); links != superseded.end()) {
      payload["superseded"] = std::move(*links);
    }
    out[uid] = json{{"table", *name},
                    {"sync_uid", uid},
                    {"version", stored_version(local.value("sync_version", json()))},
                    {"store_id", text_of(local.value("store_id", json()))},
                    {"doc_key", doc_key(*name, payload)},
                    {"updated_at", text_of(local.value("sync_updated_at", json()))},
                    {"payload", std::move(payload)}};
  }
  return out;
}

json StorageService::apply_remote_batch(const std::vector<json>& records, bool accept_users) const {
  return apply_remote_page(records, accept_users).counters;
}

RemotePage StorageService::apply_remote_page(const std::vector<json>& records, bool accept_users,
                                             utils::sqlite::BackgroundCheckpoints* folds,
                                             const std::string& own_device_id) const {
  json counters = zero_counters();
  if (records.empty()) return {RemotePage::State::committed, counters};
  const auto whole_page = [&](const char* counter) {
    json out = zero_counters();
    out[counter] = static_cast<int64_t>(records.size());
    return out;
  };
  // An annulment, a rectificative or an own record's later answer the page brought: the quotes'
  // card money is placed again in the page's transaction.
  bool standing = false;
  RemotePage page;
  try {
    // A page of invoices changes tens of megabytes of pages (rows, their indexes and the
    // figures the triggers keep), and each row's statement journals the pages it touches.
    utils::sqlite::PooledConnection lease(db_path_);
    // What another installation wrote is not queued back to the hub.
    std::optional<utils::sqlite::UnqueuedWrites> pulled(std::in_place, lease.get());
    const utils::sqlite::BulkWriteScope bulk(lease.get(), APPLY_PAGE_CACHE_KIB);
    std::optional<utils::sqlite::FoldingLeftTo> folding;
    if (folds != nullptr) folding.emplace(lease.get(), *folds);
    page = utils::sqlite::in_scope(lease.get(), [&](Connection& conn) -> RemotePage {
      conn.begin_immediate();
      // The page's rows are put in their periods' figures by one fold at the commit.
      const utils::sqlite::FoldedWrites folded(conn);
      std::map<std::string, std::vector<std::string>> cache;
      utils::sqlite::KeptStatements kept(conn);
      bool roster_touched = false;
      json refused = json::array();
      // The issuers of the own invoices the page brought back, put in chain order at its end.
      std::vector<json> own_issuers;
      // Whether the page brought back an own row, which the hub holds as this installation's.
      bool own_back = false;
      const bool restored_copy = restored_under_hub(kept);
      for (const json& rec : records) {
        const bool user = rec.is_object() && rec.value("table", json()) == "app_users";
        if (user && !accept_users && !own_record(rec, own_device_id)) {
          counters["skipped"] = counters["skipped"].get<int64_t>() + 1;
          continue;
        }
        const std::string status = apply_one(conn, kept, rec, cache, own_device_id, restored_copy);
        if (status == "collision" || status == "fork" || status == "link") {
          // Nothing of the page stays: the pull stops here until the number or the chain is
          // sorted out.
          const json payload = rec.value("payload", json::object());
          const std::string which =
              pulled_invoice_name(payload.value("invoice_number", json()),
                                  payload.value("invoice_series", json()),
                                  payload.value("issuer_nif", json()),
                                  rec.value("store_id", json()), rec.value("sync_uid", json())) +
              "comes back from the hub ";
          const std::string uid = text_of(rec.value("sync_uid", json()));
          if (status == "fork") {
            const std::string beside = own_chain_beside(kept, payload, uid);
            conn.rollback();
            return {RemotePage::State::chain_fork, whole_page("rejected"),
                    which +
                        "as the first record of a chain of its issuer, beside the chain "
                        "this installation issued from " +
                        beside + ": the issuer would have two chains"};
          }
          if (status == "link") {
            const std::string beside = own_link_holder(kept, payload, uid);
            conn.rollback();
            return {RemotePage::State::chain_fork, whole_page("rejected"),
                    which + "after the record that invoice " + beside +
                        " of this installation follows: the record would have two after it"};
          }
          conn.rollback();
          return {RemotePage::State::number_collision, whole_page("rejected"),
                  which + "with the number of an invoice of this installation"};
        }
        counters[status] = counters[status].get<int64_t>() + 1;
        if (status == "rejected") refused.push_back(rec);
        own_back = own_back || (status == "applied" && own_record(rec, own_device_id));
        if (status == "applied" && !user && own_record(rec, own_device_id) &&
            rec.value("table", json()) == "invoices") {
          const json issuer = rec.value("payload", json::object()).value("issuer_nif", json());
          if (std::find(own_issuers.begin(), own_issuers.end(), issuer) == own_issuers.end()) {
            own_issuers.push_back(issuer);
          }
          // An own production record coming back binds its issuer as its issue did.
          const json id = kept.query_one("SELECT id FROM invoices WHERE sync_uid = ?",
                                         {rec.value("sync_uid", json())});
          if (!id.is_null()) issuer_commitment::bind_first_production(conn, id[0].get<int64_t>());
        }
        if (user && (status == "applied" || status == "deleted")) roster_touched = true;
        if ((status == "applied" || status == "deleted") &&
            rec.value("table", json()) == "invoices") {
          const json payload = rec.value("payload", json());
          const std::string type =
              payload.is_object() ? text_of(payload.value("invoice_type", json())) : "";
          standing = standing || status == "deleted" || type == "ANUL" || type.starts_with("R") ||
                     own_record(rec, own_device_id);
        }
      }
      if (roster_touched && !roster_has_admin(conn)) {
        conn.rollback();
        return {RemotePage::State::roster_rejected, whole_page("roster_rejected")};
      }
      if (!refused.empty()) counters["refused"] = std::move(refused);
      for (const json& issuer : own_issuers) order_own_chain(conn, issuer);
      if (own_back) note_own_rows_at_hub(conn);
      if (standing) {
        // The card money's rows are this installation's own writes, queued as any other.
        pulled.reset();
        quote_card_money::place_every(conn);
      }
      return {RemotePage::State::committed, counters};
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("apply_remote_batch failed: {}", error.what());
    return {RemotePage::State::database_error, whole_page("rejected")};
  }
  return page;
}

std::string StorageService::apply_remote_record(const json& record) const {
  const json counters = apply_remote_batch({record}, true);
  for (const char* status :
       {"roster_rejected", "applied", "deleted", "stale", "skipped", "rejected"}) {
    if (counters[status].get<int64_t>() != 0) return status;
  }
  return "rejected";
}

int64_t StorageService::resolve_pending_refs() const {
  static constexpr std::string_view STATEMENTS[] = {
      "UPDATE payments SET source_id = (SELECT i.id FROM invoices i WHERE i.sync_uid = "
      "payments.source_uid) WHERE source_type = 'invoice' AND source_id = 0 AND "
      "COALESCE(source_uid, '') != '' AND EXISTS (SELECT 1 FROM invoices i WHERE i.sync_uid = "
      "payments.source_uid)",
      "UPDATE payments SET source_id = (SELECT s.id FROM spendings s WHERE s.sync_uid = "
      "payments.source_uid) WHERE source_type = 'spending' AND source_id = 0 AND "
      "COALESCE(source_uid, '') != '' AND EXISTS (SELECT 1 FROM spendings s WHERE s.sync_uid = "
      "payments.source_uid)",
      "UPDATE budgets SET initial_invoice_id = (SELECT i.id FROM invoices i WHERE i.sync_uid = "
      "budgets.initial_invoice_uid) WHERE initial_invoice_id IS NULL AND "
      "COALESCE(initial_invoice_uid, '') != '' AND EXISTS (SELECT 1 FROM invoices i WHERE "
      "i.sync_uid = budgets.initial_invoice_uid)",
      "UPDATE budgets SET final_invoice_id = (SELECT i.id FROM invoices i WHERE i.sync_uid = "
      "budgets.final_invoice_uid) WHERE final_invoice_id IS NULL AND "
      "COALESCE(final_invoice_uid, '') != '' AND EXISTS (SELECT 1 FROM invoices i WHERE "
      "i.sync_uid = budgets.final_invoice_uid)"};
  try {
    return with_connection([&](Connection& conn) {
      int64_t linked = 0;
      for (const std::string_view sql : STATEMENTS) {
        conn.execute(sql);
        linked += conn.rowcount();
      }
      return linked;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("resolve_pending_refs failed: {}", error.what());
    return 0;
  }
}

std::string first_double_record(const StorageService& store, const std::string& issuer_nif) {
  utils::sqlite::PooledConnection lease(store.db_path());
  Connection& conn = lease.get();
  const std::string issuers(MIRRORED_ISSUERS_SQL);
  const json number = conn.query_one(
      "SELECT issuer_nif, invoice_series, invoice_number FROM invoices WHERE invoice_type NOT "
      "LIKE 'SEED%' AND invoice_type != 'ANUL' AND " +
          issuers + not_withdrawn_sql() +
          " GROUP BY issuer_nif, invoice_series, invoice_number HAVING COUNT(*) > 1 LIMIT 1",
      {issuer_nif});
  if (!number.is_null()) {
    return text_of(number[0]) + " " + text_of(number[1]) + " " + text_of(number[2]);
  }
  const json link = conn.query_one(
      "SELECT issuer_nif, previous_hash FROM invoices WHERE COALESCE(previous_hash, '') != '' "
      "AND " +
          issuers + not_withdrawn_sql() +
          " GROUP BY issuer_nif, previous_hash HAVING COUNT(*) > 1 LIMIT 1",
      {issuer_nif});
  return link.is_null() ? "" : text_of(link[0]) + " after " + text_of(link[1]);
}

void StorageService::move_mirrors(const std::string& from, const std::string& to,
                                  const std::string& own_device_id) const {
  if (from.empty() || to.empty()) return;
  const bool becomes_own = to == own_device_id;
  with_connection([&](Connection& conn) {
    // Invoices that become own rows take the checks a pulled own invoice takes: one number
    // once, one chain of the issuer, one record after each record.
    if (becomes_own) {
      const json clash = conn.query_one(std::string(MOVED_CLASH_SQL), {from});
      if (!clash.is_null()) {
        throw MirrorsRefused(text_of(clash[0]) == "number" ? RemotePage::State::number_collision
                                                           : RemotePage::State::chain_fork,
                             pulled_invoice_name(clash[1], clash[2], clash[3], clash[4], clash[5]) +
                                 "moves from device " + from + " to this installation " +
                                 text_of(clash[6]));
      }
    }
    conn.begin_immediate();
    try {
      std::vector<json> issuers;
      if (becomes_own) {
        conn.for_each_row("SELECT DISTINCT issuer_nif FROM invoices WHERE origin_device_id = ?",
                          {from}, [&](const utils::sqlite::RowView& row) {
                            issuers.emplace_back(std::string(row.text(0)));
                            return true;
                          });
      }
      bool moved_own = false;
      for (const std::string_view name : SYNC_TABLES) {
        conn.execute(
            "UPDATE " + std::string(name) + " SET origin_device_id = ? WHERE origin_device_id = ?",
            {becomes_own ? std::string() : to, from});
        moved_own = moved_own || (becomes_own && conn.rowcount() > 0);
      }
      // The hub holds the moved rows as this installation's own.
      if (moved_own) note_own_rows_at_hub(conn);
      for (const json& issuer : issuers) {
        order_own_chain(conn, issuer);
        // Its first production record, own now, binds the issuer as its issue did.
        const json first = conn.query_value(
            "SELECT id FROM invoices WHERE origin_device_id = '' AND issuer_nif = ? AND "
            "environment = 'production' AND invoice_type NOT LIKE 'SEED%' ORDER BY " +
                std::string(CHAIN_ORDER) + " LIMIT 1",
            {issuer});
        if (first.is_number_integer()) {
          issuer_commitment::bind_first_production(conn, first.get<int64_t>());
        }
      }
      conn.commit();
    } catch (const utils::sqlite::IntegrityError& error) {
      conn.rollback();
      throw MirrorsRefused(RemotePage::State::number_collision,
                           "the records of device " + from +
                               " move to this installation with the number of an invoice of this "
                               "installation: " +
                               error.what());
    } catch (...) {
      conn.rollback();
      throw;
    }
  });
}

bool StorageService::move_own_row_store(std::string_view table, const std::string& sync_uid,
                                        const std::string& store_code) const {
  const auto name = known_table(table);
  if (!name || sync_uid.empty()) return false;
  try {
    return with_connection([&](Connection& conn) {
      conn.execute(
          "UPDATE " + *name + " SET store_id = ? WHERE sync_uid = ? AND origin_device_id = ''",
          {store_code, sync_uid});
      return conn.rowcount() > 0;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("move_own_row_store({}, {}) failed: {}", *name, sync_uid, error.what());
    return false;
  }
}

json StorageService::enqueue_all_local_rows(const std::string& store_code,
                                            const SyncStates& marks) const {
  const std::string now = hub_sync::utc_now_iso();
  try {
    return with_connection([&](Connection& conn) {
      // Every row is queued below at the version it holds: the stamp is no change of its own.
      const utils::sqlite::UnqueuedWrites backfill(conn);
      json out = json::object();
      conn.begin_immediate();
      try {
        for (const std::string_view name : SYNC_TABLES) {
          if (name == "app_users" && !SYNC_USERS_OUTBOX.load()) continue;
          const std::string table(name);
          const std::string filter = name == "invoices" ? " AND invoice_type NOT LIKE 'SEED%'" : "";
          conn.execute("UPDATE " + table +
                           " SET store_id = ? WHERE origin_device_id = '' AND store_id = ''" +
                           filter,
                       {store_code});
          const std::string own = " WHERE origin_device_id = '' AND sync_uid IS NOT NULL" + filter;
          // The removals of own rows the hub may still hold go first: the record that follows a
          // removed chain head's link is taken only once the head is gone. The own rows already
          // queued are queued again behind them.
          if (queue_own_removals(conn, table, now) > 0) {
            conn.execute("DELETE FROM sync_outbox WHERE table_name = ? AND op = 'upsert' AND "
                         "sync_uid IN (SELECT sync_uid FROM " +
                             table + own + ")",
                         {table});
          }
          conn.execute(
              "INSERT INTO sync_outbox (table_name, sync_uid, op, version, queued_at) "
              "SELECT ?, sync_uid, 'upsert', sync_version, ? FROM " +
                  table + own +
                  " ON CONFLICT(table_name, sync_uid) DO UPDATE SET op = 'upsert', "
                  "version = excluded.version, queued_at = excluded.queued_at",
              {table, now});
          out[table] = conn.rowcount();
        }
        write_sync_states(conn, marks);
        conn.commit();
      } catch (...) {
        conn.rollback();
        throw;
      }
      return out;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("enqueue_all_local_rows failed: {}", error.what());
    return json::object();
  }
}

json StorageService::purge_mirrored_rows() const {
  try {
    return with_connection([&](Connection& conn) {
      json out = json::object();
      for (auto it = SYNC_TABLES.rbegin(); it != SYNC_TABLES.rend(); ++it) {
        const std::string table(*it);
        conn.execute("DELETE FROM " + table + " WHERE origin_device_id != ''");
        out[table] = conn.rowcount();
      }
      // The records removed must come again from the hub: the cursor starts over.
      conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, '0')",
                   {std::string(HUB_CURSOR_KEY)});
      return out;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("purge_mirrored_rows failed: {}", error.what());
    return json::object();
  }
}

std::vector<std::string> StorageService::list_store_ids() const {
  std::vector<std::string> out;
  try {
    with_connection([&](Connection& conn) {
      conn.for_each_row(
          "SELECT DISTINCT store_id FROM invoices WHERE store_id != '' ORDER BY store_id", {},
          [&](const utils::sqlite::RowView& row) {
            out.emplace_back(row.text(0));
            return true;
          });
    });
  } catch (const utils::sqlite::DatabaseError&) {
    out.clear();
  }
  return out;
}

json StorageService::count_mirrored_by_table() const {
  json out = json::object();
  try {
    with_connection([&](Connection& conn) {
      for (const std::string_view name : SYNC_TABLES) {
        const std::string table(name);
        out[table] =
            conn.query_value("SELECT COUNT(*) FROM " + table + " WHERE origin_device_id != ''");
      }
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("count_mirrored_by_table failed: {}", error.what());
  }
  return out;
}

bool StorageService::set_invoice_store(int64_t invoice_id, const std::string& store_code) const {
  try {
    return with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET store_id = ? WHERE id = ? AND origin_device_id = ''",
                   {store_code, invoice_id});
      return conn.rowcount() > 0;
    });
  } catch (const utils::sqlite::DatabaseError& error) {
    logger()->error("set_invoice_store({}) failed: {}", invoice_id, error.what());
    return false;
  }
}

}  // namespace qv::services
