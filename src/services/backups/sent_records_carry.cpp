#include "services/backups/sent_records_carry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "services/backups/split_archives.h"
#include "services/issuing/recurring_schedule.h"
#include "services/store/aeat_in_flight.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/dropped_records.h"
#include "services/store/issuer_commitment.h"
#include "services/store/own_removals.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/record_states.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/superseded_versions.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace fs = std::filesystem;
using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// A status under which the agency holds the record, or the queue's mark that it may.
bool held_at_agency(const std::optional<std::string>& status, bool in_flight) {
  const std::string text = status.value_or("");
  return in_flight || is_status_among(text, {"Correcto", "AceptadoConErrores"}) ||
         is_duplicate_status(text);
}

// One record of an own chain: an invoice row, or a version a correction replaced. Kept lean: a
// restore holds every record of both stores' chains at once.
struct OwnRecord {
  size_t source = 0;  // the store that holds it, among those read
  bool superseded = false;
  int64_t id = 0;
  int64_t invoice_id = 0;  // the row itself, or the row whose version it was
  std::string issuer;
  std::string hash;
  std::string number;
  std::string type;
  std::optional<std::string> status;  // none when it is no text
  bool in_flight = false;
  bool held = false;
};

// In chain order; a deque, so that a long chain grows without a copy of itself.
using Chain = std::deque<OwnRecord>;
using Chains = std::map<std::string, Chain>;

// Visits the own records of the store of `conn` (source `source`), by issuer, each chain in its
// order, the records withdrawn from it passed over.
template <class Visit>
void for_each_own_record(Connection& conn, size_t source, const Visit& visit) {
  const std::string in_flight =
      conn.has_table("aeat_in_flight") ? "id IN (SELECT invoice_id FROM aeat_in_flight)" : "0";
  const std::string replaced =
      conn.has_table("superseded_records")
          ? " UNION ALL SELECT 1, s.id, s.invoice_id, COALESCE(s.issuer_nif, ''), s.hash_value, "
            "s.aeat_status, s.full_invoice_number, i.invoice_type, 0, "
            "s.chain_seq FROM superseded_records s LEFT JOIN invoices i ON i.id = s.invoice_id"
          : "";
  const std::set<int64_t> withdrawn =
      conn.has_table("sync_state") ? withdrawn_invoice_ids(conn) : std::set<int64_t>();
  // Row by row: a store's whole chain is never held as read rows beside its records.
  conn.for_each_row(
      "SELECT 0, id, id, COALESCE(issuer_nif, ''), hash_value, aeat_status, "
      "full_invoice_number, invoice_type, " +
          in_flight +
          ", COALESCE(chain_seq, id) FROM invoices WHERE origin_device_id = '' AND "
          "COALESCE(hash_value, '') != ''" +
          replaced + " ORDER BY 4, 10, 1",
      {}, [&](const utils::sqlite::RowView& row) {
        const json status = row.value(5);
        OwnRecord record{
            source,
            row.integer(0) == 1,
            row.integer(1),
            row.integer(2),
            text_or_empty(row.value(3)),
            text_or_empty(row.value(4)),
            text_or_empty(row.value(6)),
            text_or_empty(row.value(7)),
            status.is_string() ? std::optional(status.get<std::string>()) : std::nullopt,
            row.integer(8) == 1,
            false};
        if (!record.superseded && withdrawn.contains(record.id)) return true;
        record.held = held_at_agency(record.status, record.in_flight);
        visit(std::move(record));
        return true;
      });
}

// Whether `record`, an anchor, stands for the record its chain already ends with, `last`.
bool repeats_its_chain(const OwnRecord& record, const std::string* last) {
  return record.type.starts_with("SEED") && last != nullptr && *last == record.hash;
}

// Appends the own chains of the store of `conn` (source `source`) to `chains`, by issuer, each in
// chain order; an anchor that stands for the record its chain already ends with passed over.
void read_own_chains(Connection& conn, size_t source, Chains& chains) {
  for_each_own_record(conn, source, [&](OwnRecord&& record) {
    Chain& chain = chains[record.issuer];
    if (!repeats_its_chain(record, chain.empty() ? nullptr : &chain.back().hash)) {
      chain.push_back(std::move(record));
    }
  });
}

// An answer of the live store kept for a record of the candidate: the record marked in flight,
// or given the refusal.
struct KeptAnswer {
  int64_t id = 0;  // the candidate's row
  bool annulment = false;
  std::optional<std::string> refusal;  // none: in flight
};

// The candidate's chain of one issuer as a carry needs it, read record by record beside the live
// chain: only its records past the shared start are held.
struct CopyChain {
  // The live records the chains' shared start holds, an anchor of the candidate covering all
  // live records up to the one it stands for.
  size_t shared = 0;
  std::optional<std::string> last;  // the fingerprint of its last record
  Chain parted;                     // its records from where the live chain parts from it
};

// The candidate's chains, walked along the live chains `live`; into `kept`, the live store's
// answers kept for the candidate's records of the shared start that it holds as never answered:
// one the agency holds or may is to be marked in flight, and one it refused takes the refusal.
std::map<std::string, CopyChain> walk_candidate(Connection& copy, const Chains& live,
                                                std::vector<KeptAnswer>& kept) {
  static const Chain none;
  std::map<std::string, CopyChain> chains;
  for_each_own_record(copy, 0, [&](OwnRecord&& record) {
    CopyChain& chain = chains[record.issuer];
    if (repeats_its_chain(record, chain.last ? &*chain.last : nullptr)) return;
    chain.last = record.hash;
    const auto found_live = live.find(record.issuer);
    const Chain& theirs = found_live == live.end() ? none : found_live->second;
    size_t& at = chain.shared;
    if (!chain.parted.empty()) {
      chain.parted.push_back(std::move(record));
    } else if (record.type.starts_with("SEED")) {
      if (at > 0 && theirs[at - 1].hash == record.hash) return;
      const auto found =
          std::find_if(theirs.begin() + static_cast<std::ptrdiff_t>(at), theirs.end(),
                       [&](const OwnRecord& r) { return r.hash == record.hash; });
      if (found == theirs.end()) {
        chain.parted.push_back(std::move(record));
        return;
      }
      at = static_cast<size_t>(found - theirs.begin()) + 1;
    } else if (at < theirs.size() && theirs[at].hash == record.hash) {
      const OwnRecord& answered = theirs[at];
      const bool refused = is_rejected_status(answered.status.value_or("")) && !answered.held;
      if (!record.superseded && !answered.superseded && !record.held &&
          !is_rejected_status(record.status.value_or("")) && (answered.held || refused)) {
        kept.push_back(
            {record.id, record.type == "ANUL", answered.held ? std::nullopt : answered.status});
      }
      ++at;
    } else {
      chain.parted.push_back(std::move(record));
    }
  });
  return chains;
}

struct Carry {
  std::vector<OwnRecord> records;  // in chain order
  std::vector<OwnRecord> dropped;  // the candidate's, its chain's last first
  std::vector<OwnRecord> lost;     // what a refused carry would lose
  std::vector<OwnRecord> left;     // the live records after the carried ones, which go
  std::string withheld;
};

// What of the live chain of one issuer follows the candidate's, up to the last record the agency
// holds or may, with the versions a correction replaced before their rows. Where the candidate's
// chain goes on past the point where the live one parts from it, its records from there are
// dropped when `deleted_live` says the live store deleted each; else none is carried and why is
// said, with the records lost. The live records past the carried ones are left out.
template <class DeletedLive>
Carry carry_of_chain(const Chain& live, const CopyChain& copy, const DeletedLive& deleted_live) {
  Carry carry;
  const size_t shared = copy.shared;
  size_t end = shared;
  for (size_t at = shared; at < live.size(); ++at) {
    if (live[at].held) end = at + 1;
  }
  if (end == shared) {
    carry.left.assign(live.begin() + static_cast<std::ptrdiff_t>(shared), live.end());
    return carry;
  }
  if (!copy.parted.empty()) {
    if (!std::all_of(copy.parted.begin(), copy.parted.end(), deleted_live)) {
      carry.withheld = "the backup's chain of records of " + live.front().issuer +
                       " is not the start of the live store's";
      for (size_t at = shared; at < end; ++at) {
        if (live[at].held && !live[at].superseded) carry.lost.push_back(live[at]);
      }
      return carry;
    }
    carry.dropped.assign(copy.parted.rbegin(), copy.parted.rend());
  }
  // A replaced version comes with its row, which follows it.
  for (size_t at = shared; at < end; ++at) {
    if (!live[at].superseded) continue;
    for (size_t row = at + 1; row < live.size(); ++row) {
      if (!live[row].superseded && live[row].source == live[at].source &&
          live[row].id == live[at].invoice_id) {
        end = std::max(end, row + 1);
      }
    }
  }
  carry.records.assign(live.begin() + static_cast<std::ptrdiff_t>(shared),
                       live.begin() + static_cast<std::ptrdiff_t>(end));
  carry.left.assign(live.begin() + static_cast<std::ptrdiff_t>(end), live.end());
  return carry;
}

// The live store and the archives its splits emptied it into, newest first, open for reading.
struct Sources {
  std::vector<Connection> stores;
};

// The replication id of the invoice row `id` of the store of `conn`; empty when it has none.
std::string sync_uid_of(Connection& conn, int64_t id) {
  return text_or_empty(conn.query_value("SELECT sync_uid FROM invoices WHERE id = ?", {id}));
}

// The live store and the archives of its splits that its folder holds, opened for reading; none
// when the live store is missing or cannot be read. An archive that cannot be read ends the
// trail.
std::optional<Sources> open_sources(const fs::path& live) {
  std::error_code absent;
  if (!fs::exists(live, absent)) return std::nullopt;
  Sources sources;
  try {
    sources.stores.push_back(Connection::open_read_only(live.string()));
    sources.stores.back().query_value("SELECT COUNT(*) FROM sqlite_master");
  } catch (const utils::sqlite::DatabaseError& error) {
    utils::get_logger("services.backup_service")
        ->warn("The live store cannot be read, no record is carried back: {}", error.what());
    return std::nullopt;
  }
  const fs::path folder = fs::absolute(live).parent_path();
  const ArchiveTrail trail = follow_archives(live, [&](const std::string& name) {
    std::error_code missing;
    return fs::is_regular_file(folder / name, missing) ? std::optional(folder / name)
                                                       : std::optional<fs::path>();
  });
  for (const fs::path& archive : trail.found) {
    try {
      sources.stores.push_back(Connection::open_read_only(archive.string()));
    } catch (const utils::sqlite::DatabaseError& error) {
      utils::get_logger("services.backup_service")
          ->warn("The archive {} cannot be read: {}", archive.filename().string(), error.what());
      break;
    }
  }
  return sources;
}

json named(const OwnRecord& record) {
  return {{"issuer_nif", record.issuer},
          {"full_invoice_number", record.number},
          {"invoice_type", record.type},
          {"aeat_status", record.status ? json(*record.status) : json()},
          {"hash_value", record.hash}};
}

json named_all(const std::vector<OwnRecord>& records) {
  json out = json::array();
  for (const OwnRecord& record : records) {
    if (!record.superseded) out.push_back(named(record));
  }
  return out;
}

// The refusal of a carry that would lose `lost`, for the reasons `why`.
std::string refusal_of(const std::vector<OwnRecord>& lost, const std::set<std::string>& why) {
  constexpr size_t LISTED = 20;
  std::string names;
  for (size_t i = 0; i < lost.size() && i < LISTED; ++i) {
    names += (i == 0 ? "" : ", ") + lost[i].issuer + " " + lost[i].number;
  }
  if (lost.size() > LISTED) names += " and " + std::to_string(lost.size() - LISTED) + " more";
  std::string reasons;
  for (const std::string& reason : why) reasons += (reasons.empty() ? "" : "; ") + reason;
  return "The restore would lose records the agency holds or may hold, which it cannot carry back "
         "(" +
         names + "): " + reasons +
         ". Restore a backup taken after them, or keep the live store as it is";
}

// Writes row `id` of `from` into the same table of `copy`, the columns both hold, with `given`
// values in place of the stored ones (a null one left to the table's default); with `over`, the
// copy's row of that id is rewritten instead.
void copy_row(Connection& copy, Connection& from, const std::string& table, int64_t id,
              const std::map<std::string, json>& given, std::optional<int64_t> over = {}) {
  const utils::sqlite::Rows row = from.execute("SELECT * FROM " + table + " WHERE id = ?", {id});
  if (row.empty()) return;
  const std::vector<std::string> held = utils::sqlite::table_columns(copy, table);
  std::string columns;
  std::string marks;
  std::string sets;
  utils::sqlite::Params values;
  for (size_t c = 0; c < row.columns.size(); ++c) {
    const std::string& name = row.columns[c];
    if (std::find(held.begin(), held.end(), name) == held.end()) continue;
    const auto replaced = given.find(name);
    if (replaced != given.end() && replaced->second.is_null()) continue;
    const std::string column = utils::sqlite::quote_identifier(name);
    columns += (columns.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
    sets += (sets.empty() ? "" : ", ") + column + " = ?";
    values.push_back(replaced != given.end() ? replaced->second : row.rows[0][c]);
  }
  if (over) {
    values.push_back(*over);
    copy.execute("UPDATE " + table + " SET " + sets + " WHERE id = ?", values);
  } else {
    copy.execute("INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", values);
  }
}

// The highest id `table` of `copy` ever handed out.
int64_t highest_id(Connection& copy, const std::string& table) {
  const json used = copy.query_value(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = ?), 0), "
      "COALESCE((SELECT MAX(id) FROM " +
          table + "), 0))",
      {table});
  return used.is_number_integer() ? used.get<int64_t>() : 0;
}

// The ids the carried rows take in `copy`, by (source, id): the copy's own row of the same
// replication id, which the carried version rewrites; else their own id where the copy never
// used it; else the next ones after every id it or they use.
using CarriedIds = std::map<std::pair<size_t, int64_t>, int64_t>;
CarriedIds carried_ids(Connection& copy, Sources& sources, const std::vector<OwnRecord>& records,
                       std::set<int64_t>& rewritten) {
  const int64_t high = highest_id(copy, "invoices");
  CarriedIds ids;
  std::set<int64_t> taken;
  int64_t next = high;
  for (const OwnRecord& record : records) {
    if (record.superseded || ids.contains({record.source, record.id})) continue;
    const std::string uid = sync_uid_of(sources.stores[record.source], record.id);
    const json own =
        uid.empty()
            ? json()
            : copy.query_value(
                  "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = ''", {uid});
    if (own.is_number_integer()) {
      ids[{record.source, record.id}] = own.get<int64_t>();
      rewritten.insert(own.get<int64_t>());
    } else if (record.id > high && taken.insert(record.id).second) {
      ids[{record.source, record.id}] = record.id;
      next = std::max(next, record.id);
    }
  }
  for (const OwnRecord& record : records) {
    if (!record.superseded && !ids.contains({record.source, record.id})) {
      ids[{record.source, record.id}] = ++next;
    }
  }
  return ids;
}

CarriedIds carry_records(Connection& copy, Sources& sources,
                         const std::vector<OwnRecord>& records) {
  std::set<int64_t> rewritten;
  const CarriedIds ids = carried_ids(copy, sources, records, rewritten);
  const json first =
      copy.query_value("SELECT " + std::string(superseded_versions::NEXT_CHAIN_PLACE));
  int64_t place = first.is_number_integer() ? first.get<int64_t>() : 1;
  std::vector<int64_t> marked;
  for (const OwnRecord& record : records) {
    Connection& from = sources.stores[record.source];
    if (record.superseded) {
      copy_row(copy, from, "superseded_records", record.id,
               {{"id", nullptr},
                {"invoice_id", ids.at({record.source, record.invoice_id})},
                {"chain_seq", place++}});
      continue;
    }
    const int64_t id = ids.at({record.source, record.id});
    if (rewritten.contains(id)) {
      // The copy's version of the row stays in the chain where it stood, as replaced.
      const json mine = copy.query_one(
          "SELECT hash_value, COALESCE(chain_seq, id) FROM invoices WHERE id = ?", {id});
      const json kept = from.has_table("superseded_records")
                            ? from.query_value(
                                  "SELECT id FROM superseded_records WHERE invoice_id = ? AND "
                                  "hash_value = ?",
                                  {record.id, mine[0]})
                            : json();
      if (kept.is_number_integer()) {
        copy_row(copy, from, "superseded_records", kept.get<int64_t>(),
                 {{"id", nullptr}, {"invoice_id", id}, {"chain_seq", mine[1]}});
      }
      copy_row(copy, from, "invoices", record.id, {{"id", id}, {"chain_seq", place++}}, id);
    } else {
      copy_row(copy, from, "invoices", record.id, {{"id", id}, {"chain_seq", place++}});
    }
    if (record.in_flight) hold_in_flight(copy, id);
    if (record.type != "ANUL") marked.push_back(id);
  }
  // Their annulled marks follow the annulments that stand in the copy now.
  for (const int64_t id : marked)
    copy.execute("UPDATE invoices SET annulled = 0 WHERE id = ?", {id});
  for (const json& annulment :
       copy.execute("SELECT id FROM invoices WHERE invoice_type = 'ANUL' AND origin_device_id = "
                    "'' AND (COALESCE(aeat_status, '') LIKE '%:3000' OR (1" +
                    not_rejected_sql() + "))")
           .rows) {
    hold_annulled(copy, annulment[0].get<int64_t>());
  }
  return ids;
}

// Writes the kept answers into the candidate: a refused annulment no longer marks its invoice.
void keep_answers(Connection& copy, const std::vector<KeptAnswer>& answers) {
  for (const KeptAnswer& answer : answers) {
    if (!answer.refusal) {
      hold_in_flight(copy, answer.id);
      continue;
    }
    copy.execute("UPDATE invoices SET aeat_status = ? WHERE id = ?", {*answer.refusal, answer.id});
    if (answer.annulment) release_annulled(copy, answer.id);
  }
}

// The rows of the live store that follow from the carried invoices of the live store itself
// (those from a split's archive bring none): read with the plan, written with the carry.
struct Follows {
  std::vector<int64_t> payments;   // ids of payments of carried invoices
  std::vector<int64_t> budgets;    // quotes billed by carried invoices
  std::vector<int64_t> notes;      // delivery notes invoiced by carried invoices
  std::vector<int64_t> histories;  // recurring history rows of carried invoices
};

// `sql` (a query of ids over the ids in the JSON array ?1) on the live store, when it has
// `table`.
std::vector<int64_t> ids_of(Connection& live, const std::string& table, const std::string& sql,
                            const std::string& among) {
  std::vector<int64_t> ids;
  if (!live.has_table(table)) return ids;
  for (const json& row : live.execute(sql, {among}).rows) {
    if (row[0].is_number_integer()) ids.push_back(row[0].get<int64_t>());
  }
  return ids;
}

Follows follows_of(Connection& live, const std::vector<OwnRecord>& records) {
  json carried = json::array();
  for (const OwnRecord& record : records) {
    if (!record.superseded && record.source == 0) carried.push_back(record.id);
  }
  Follows follows;
  if (carried.empty()) return follows;
  const std::string among = carried.dump();
  constexpr std::string_view IN = " IN (SELECT value FROM json_each(?1))";
  follows.payments = ids_of(live, "payments",
                            "SELECT id FROM payments WHERE source_type = 'invoice' AND source_id" +
                                std::string(IN) + " ORDER BY id",
                            among);
  follows.budgets = ids_of(live, "budgets",
                           "SELECT id FROM budgets WHERE initial_invoice_id" + std::string(IN) +
                               " OR final_invoice_id" + std::string(IN) + " ORDER BY id",
                           among);
  follows.notes = ids_of(
      live, "sales_notes",
      "SELECT id FROM sales_notes WHERE invoice_id" + std::string(IN) + " ORDER BY id", among);
  follows.histories = ids_of(live, "recurring_invoice_history",
                             "SELECT id FROM recurring_invoice_history WHERE generated_invoice_id" +
                                 std::string(IN) + " ORDER BY id",
                             among);
  return follows;
}

// What the answer names of the follows, read from the live store.
json follows_answer(Connection& live, const Follows& follows) {
  struct Listing {
    const char* key;
    const std::vector<int64_t>& ids;
    std::string_view sql;  // over the ids in the JSON array ?
  };
  const Listing listings[] = {
      {"payments", follows.payments,
       "SELECT i.full_invoice_number, p.amount, p.payment_date FROM payments p JOIN invoices i ON "
       "i.id = p.source_id WHERE p.id IN (SELECT value FROM json_each(?)) ORDER BY p.id"},
      {"quotes", follows.budgets,
       "SELECT CASE WHEN COALESCE(series, '') = '' THEN budget_number ELSE series || '-' || "
       "budget_number END AS budget_number, status FROM budgets WHERE id IN (SELECT value FROM "
       "json_each(?)) ORDER BY id"},
      {"notes", follows.notes,
       "SELECT CASE WHEN COALESCE(series, '') = '' THEN note_number ELSE series || '-' || "
       "note_number END AS note_number FROM sales_notes WHERE id IN (SELECT value FROM "
       "json_each(?)) ORDER BY id"},
      {"recurring", follows.histories,
       "SELECT DISTINCT r.name FROM recurring_invoices r JOIN recurring_invoice_history h ON "
       "h.recurring_invoice_id = r.id WHERE h.id IN (SELECT value FROM json_each(?)) ORDER BY "
       "r.id"},
  };
  json answer = json::object();
  for (const Listing& listing : listings) {
    answer[listing.key] =
        listing.ids.empty() ? json::array()
                            : json(live.execute(listing.sql, {json(listing.ids).dump()}).objects());
  }
  return answer;
}

// The id a row of `table` of the live store keeps in `copy`: its own when the copy never handed
// it out; else none, for the copy's next.
json kept_id(Connection& copy, const std::string& table, int64_t id) {
  return id > highest_id(copy, table) ? json(id) : json();
}

// The candidate's id of the live store's invoice `live_id`, once the carry wrote it: the carried
// row's, else the candidate's own row of the same replication id.
std::optional<int64_t> copy_invoice(Connection& copy, Connection& live, const CarriedIds& ids,
                                    const json& live_id) {
  if (!live_id.is_number_integer()) return std::nullopt;
  if (const auto carried = ids.find({0, live_id.get<int64_t>()}); carried != ids.end()) {
    return carried->second;
  }
  const json uid = live.query_value("SELECT sync_uid FROM invoices WHERE id = ?", {live_id});
  if (!uid.is_string() || uid.get<std::string>().empty()) return std::nullopt;
  const json own = copy.query_value(
      "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id = ''", {uid});
  return own.is_number_integer() ? std::optional(own.get<int64_t>()) : std::nullopt;
}

// The candidate's row of the live store's row `id` of `table`: the same replication id where
// the table has one, else the same id.
json copy_row_id(Connection& copy, Connection& live, const std::string& table, int64_t id) {
  const std::vector<std::string> columns = utils::sqlite::table_columns(live, table);
  if (std::find(columns.begin(), columns.end(), "sync_uid") == columns.end()) {
    return copy.query_value("SELECT id FROM " + table + " WHERE id = ?", {id});
  }
  const json uid = live.query_value("SELECT sync_uid FROM " + table + " WHERE id = ?", {id});
  if (!uid.is_string()) return json();
  return copy.query_value("SELECT id FROM " + table + " WHERE sync_uid = ?", {uid});
}

// The payments of the carried invoices that the candidate lacks, against the rows they came
// back as.
void carry_payments(Connection& copy, Connection& live, const CarriedIds& ids,
                    const std::vector<int64_t>& payments) {
  for (const int64_t payment : payments) {
    if (!copy_row_id(copy, live, "payments", payment).is_null()) continue;
    const json invoice = live.query_value("SELECT source_id FROM payments WHERE id = ?", {payment});
    const std::optional<int64_t> into = copy_invoice(copy, live, ids, invoice);
    if (!into) continue;
    copy_row(copy, live, "payments", payment,
             {{"id", kept_id(copy, "payments", payment)}, {"source_id", *into}});
  }
}

// The links of the quotes the carried invoices bill, as the live store holds them, and the
// quote's status and ceiling with them: its status only when every invoice it names stands in
// the candidate, so a quote whose final invoice did not come back keeps what the candidate
// says of it.
void carry_quotes(Connection& copy, Connection& live, const CarriedIds& ids,
                  const std::vector<int64_t>& budgets) {
  for (const int64_t budget : budgets) {
    const json into = copy_row_id(copy, live, "budgets", budget);
    if (!into.is_number_integer()) continue;
    const json row = live.query_one(
        "SELECT initial_invoice_id, final_invoice_id, status, billing_ceiling FROM budgets "
        "WHERE id = ?",
        {budget});
    bool whole = true;
    for (const auto& [slot, link] :
         {std::pair{"initial_invoice_id", row[0]}, std::pair{"final_invoice_id", row[1]}}) {
      if (link.is_null()) continue;
      const std::optional<int64_t> invoice = copy_invoice(copy, live, ids, link);
      if (!invoice) {
        whole = false;
        continue;
      }
      const std::string id_column(slot);
      const std::string uid_column = id_column.substr(0, id_column.size() - 2) + "uid";
      copy.execute("UPDATE budgets SET " + id_column + " = ?, " + uid_column +
                       " = (SELECT sync_uid FROM invoices WHERE id = ?) WHERE id = ?",
                   {*invoice, *invoice, into});
    }
    copy.execute("UPDATE budgets SET billing_ceiling = ? WHERE id = ?", {row[3], into});
    if (whole) copy.execute("UPDATE budgets SET status = ? WHERE id = ?", {row[2], into});
  }
}

// The invoiced marks of the delivery notes the carried invoices invoice.
void carry_notes(Connection& copy, Connection& live, const CarriedIds& ids,
                 const std::vector<int64_t>& notes) {
  for (const int64_t note : notes) {
    const json row = live.query_one(
        "SELECT series, note_number, invoice_id, status, invoice_ref, invoiced_at FROM "
        "sales_notes WHERE id = ?",
        {note});
    const std::optional<int64_t> invoice = copy_invoice(copy, live, ids, row[2]);
    if (!invoice) continue;
    copy.execute(
        "UPDATE sales_notes SET invoice_id = ?, status = ?, invoice_ref = ?, invoiced_at = ? "
        "WHERE id = ? AND series IS ? AND note_number IS ?",
        {*invoice, row[3], row[4], row[5], note, row[0], row[1]});
  }
}

// The generations of recurring templates that the carried invoices are: their history rows, and
// the template's dates as its last generation among them left them (the next date counted from
// that day by the template's schedule, as the generation counts it), unless the candidate's
// template was generated later.
void carry_generations(Connection& copy, Connection& live, const CarriedIds& ids,
                       const std::vector<int64_t>& histories) {
  std::map<int64_t, std::string> last_day;  // by template id, the last generation's day
  for (const int64_t history : histories) {
    const json row = live.query_one(
        "SELECT h.recurring_invoice_id, h.generated_invoice_id, h.generated_at, "
        "substr(i.issue_date, 1, 10) FROM recurring_invoice_history h JOIN invoices i ON i.id = "
        "h.generated_invoice_id WHERE h.id = ?",
        {history});
    if (row.is_null() ||
        copy.query_value("SELECT id FROM recurring_invoices WHERE id = ?", {row[0]}).is_null()) {
      continue;
    }
    const std::optional<int64_t> invoice = copy_invoice(copy, live, ids, row[1]);
    if (!invoice) continue;
    copy.execute(
        "INSERT INTO recurring_invoice_history (recurring_invoice_id, generated_invoice_id, "
        "generated_at) VALUES (?, ?, ?)",
        {row[0], *invoice, row[2]});
    std::string& day = last_day[row[0].get<int64_t>()];
    if (row[3].is_string()) day = std::max(day, row[3].get<std::string>());
  }
  for (const auto& [recurring, day] : last_day) {
    const json schedule = live.query_one(
        "SELECT schedule_type, custom_days, day_of_month FROM recurring_invoices WHERE id = ?",
        {recurring});
    const std::optional<std::chrono::year_month_day> from = utils::parse_iso_date(day);
    if (schedule.is_null() || !from) continue;
    const std::chrono::year_month_day next = calculate_next_date(
        text_or_empty(schedule[0]),
        schedule[1].is_number_integer() ? std::optional(schedule[1].get<int64_t>()) : std::nullopt,
        schedule[2].is_number_integer() ? schedule[2].get<int64_t>() : 1, *from);
    copy.execute(
        "UPDATE recurring_invoices SET last_generated_date = ?, next_generation_date = ? WHERE "
        "id = ? AND COALESCE(last_generated_date, '') < ?",
        {day, utils::format_iso_date(next), recurring, day});
  }
}

// The hub's queue of the carried rows as the live store holds it: a change it had not taken yet
// goes out from the candidate, and a row it took is not sent again.
void carry_queue(Connection& copy, Connection& live, const std::string& table,
                 const std::vector<std::string>& uids) {
  if (uids.empty() || !copy.has_table("sync_outbox") || !live.has_table("sync_outbox")) return;
  const std::string among = json(uids).dump();
  copy.execute(
      "DELETE FROM sync_outbox WHERE table_name = ? AND sync_uid IN (SELECT value FROM "
      "json_each(?))",
      {table, among});
  for (const json& entry :
       live.execute("SELECT sync_uid, op, version, queued_at FROM sync_outbox WHERE table_name = "
                    "? AND sync_uid IN (SELECT value FROM json_each(?))",
                    {table, among})
           .rows) {
    copy.execute(
        "INSERT INTO sync_outbox (table_name, sync_uid, op, version, queued_at) VALUES (?, ?, ?, "
        "?, ?)",
        {table, entry[0], entry[1], entry[2], entry[3]});
  }
}

void carry_follows(Connection& copy, Connection& live, const CarriedIds& ids,
                   const std::vector<OwnRecord>& records, const Follows& follows) {
  carry_payments(copy, live, ids, follows.payments);
  carry_quotes(copy, live, ids, follows.budgets);
  carry_notes(copy, live, ids, follows.notes);
  carry_generations(copy, live, ids, follows.histories);
  std::vector<std::string> invoices;
  for (const OwnRecord& record : records) {
    if (record.superseded || record.source != 0) continue;
    if (std::string uid = sync_uid_of(live, record.id); !uid.empty()) {
      invoices.push_back(std::move(uid));
    }
  }
  carry_queue(copy, live, "invoices", invoices);
  std::vector<std::string> payments;
  for (const int64_t payment : follows.payments) {
    const json uid = live.query_value("SELECT sync_uid FROM payments WHERE id = ?", {payment});
    if (uid.is_string() && !uid.get<std::string>().empty()) payments.push_back(uid);
  }
  carry_queue(copy, live, "payments", payments);
}

}  // namespace

struct SentRecordsCarry::Plan {
  fs::path candidate;
  std::optional<Sources> sources;
  Carry carry;
  std::vector<KeptAnswer> answers;
  Follows follows;
  json answer;
};

SentRecordsCarry::SentRecordsCarry(const fs::path& candidate, const fs::path& live)
    : plan_(std::make_unique<Plan>()) {
  Plan& plan = *plan_;
  plan.candidate = candidate;
  plan.sources = open_sources(live);
  json follows = json::object();
  if (plan.sources) {
    // Both chains are held only while the carry is planned.
    Chains live;
    for (size_t source = plan.sources->stores.size(); source-- > 0;) {
      read_own_chains(plan.sources->stores[source], source, live);
    }
    Connection copy = Connection::open_read_only(candidate.string());
    const std::map<std::string, CopyChain> mine = walk_candidate(copy, live, plan.answers);
    // A record of the candidate the live store deleted: no store of it holds its row, and the
    // candidate holds it as none the agency may hold, with no payment against it.
    const auto deleted_live = [&](const OwnRecord& record) {
      if (record.superseded || record.held || record.type.starts_with("SEED")) return false;
      if (!copy.query_value("SELECT 1 FROM payments WHERE source_type = 'invoice' AND source_id "
                            "= ? LIMIT 1",
                            {record.id})
               .is_null()) {
        return false;
      }
      return std::none_of(
          plan.sources->stores.begin(), plan.sources->stores.end(), [&](Connection& store) {
            return !store.query_value("SELECT 1 FROM invoices WHERE hash_value = ?", {record.hash})
                        .is_null();
          });
    };
    static const CopyChain none;
    std::set<std::string> why;
    for (const auto& [issuer, chain] : live) {
      const auto held = mine.find(issuer);
      Carry one = carry_of_chain(chain, held == mine.end() ? none : held->second, deleted_live);
      if (!one.withheld.empty()) why.insert(one.withheld);
      const auto append = [](std::vector<OwnRecord>& into, std::vector<OwnRecord>& from) {
        into.insert(into.end(), from.begin(), from.end());
      };
      append(plan.carry.records, one.records);
      append(plan.carry.dropped, one.dropped);
      append(plan.carry.lost, one.lost);
      append(plan.carry.left, one.left);
    }
    if (!why.empty()) {
      plan.carry.withheld = refusal_of(plan.carry.lost, why);
      plan.carry.records.clear();
      plan.carry.dropped.clear();
    }
    plan.follows = follows_of(plan.sources->stores[0], plan.carry.records);
    follows = follows_answer(plan.sources->stores[0], plan.follows);
  }
  plan.answer = {{"records", named_all(plan.carry.records)},
                 {"withheld", plan.carry.withheld},
                 {"lost", named_all(plan.carry.lost)},
                 {"dropped", named_all(plan.carry.dropped)},
                 {"follows", std::move(follows)}};
}

SentRecordsCarry::~SentRecordsCarry() = default;

const json& SentRecordsCarry::answer() const { return plan_->answer; }

const std::string& SentRecordsCarry::refusal() const { return plan_->carry.withheld; }

json SentRecordsCarry::carry() {
  Plan& plan = *plan_;
  if (!plan.carry.withheld.empty()) throw std::logic_error(plan.carry.withheld);
  if (!plan.sources ||
      (plan.carry.dropped.empty() && plan.carry.records.empty() && plan.answers.empty() &&
       plan.carry.left.empty() && !any_dropped(plan.sources->stores[0]) &&
       !any_own_removal(plan.sources->stores[0]))) {
    return plan.answer;
  }
  Connection copy = Connection::open(plan.candidate.string());
  init_aeat_in_flight_schema(copy);
  init_own_removals_schema(copy);
  copy.begin_immediate();
  for (const OwnRecord& record : plan.carry.dropped) {
    StorageService::delete_chain_head(copy, record.hash);
  }
  // What the live store dropped, and what the restore leaves out of it, stay known for dropped
  // here: their files left in the data folder are this store's own leftovers.
  carry_dropped(plan.sources->stores[0], copy);
  for (const OwnRecord& record : plan.carry.left) note_dropped(copy, record.hash);
  // The removals the live store queued for the hub stay known: a hub started on an older copy of
  // its folder is sent them again.
  carry_own_removals(plan.sources->stores[0], copy);
  keep_answers(copy, plan.answers);
  const CarriedIds ids = carry_records(copy, *plan.sources, plan.carry.records);
  carry_follows(copy, plan.sources->stores[0], ids, plan.carry.records, plan.follows);
  // A production record carried back binds its issuer in the copy as its issue did.
  for (const OwnRecord& record : plan.carry.records) {
    if (!record.superseded) {
      issuer_commitment::bind_first_production(copy, ids.at({record.source, record.id}));
    }
  }
  // What the copy's quotes' invoices bill now, answers and records carried, holds their card money.
  quote_card_money::place_every(copy);
  copy.commit();
  return plan.answer;
}

}  // namespace qv::services
