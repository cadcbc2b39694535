#include "services/backups/sent_records_carry.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/backups/split_archives.h"
#include "services/store/aeat_in_flight.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/record_states.h"
#include "services/store/restored_under_hub.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/superseded_versions.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace fs = std::filesystem;
using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// A status under which the agency holds the record, or the queue's mark that it may.
bool held_at_agency(const json& status, bool in_flight) {
  const std::string text = status.is_string() ? status.get<std::string>() : std::string();
  return in_flight || is_status_among(text, {"Correcto", "AceptadoConErrores"}) ||
         is_duplicate_status(text);
}

// One record of an own chain: an invoice row, or a version a correction replaced.
struct ChainRecord {
  size_t source = 0;  // the store that holds it, among those read
  bool superseded = false;
  int64_t id = 0;
  int64_t invoice_id = 0;  // the row itself, or the row whose version it was
  std::string issuer;
  std::string hash;
  std::string sync_uid;
  std::string number;
  std::string type;
  json status;
  bool in_flight = false;
  bool held = false;
};

using Chains = std::map<std::string, std::vector<ChainRecord>>;

// Appends the own chains of the store of `conn` (source `source`) to `chains`, by issuer, each in
// chain order; the records withdrawn from it passed over, and an anchor that stands for the
// record its chain already ends with.
void read_own_chains(Connection& conn, size_t source, Chains& chains) {
  const std::string in_flight =
      conn.has_table("aeat_in_flight") ? "id IN (SELECT invoice_id FROM aeat_in_flight)" : "0";
  const std::string replaced =
      conn.has_table("superseded_records")
          ? " UNION ALL SELECT 1, s.id, s.invoice_id, COALESCE(s.issuer_nif, ''), s.hash_value, "
            "s.aeat_status, COALESCE(i.sync_uid, ''), s.full_invoice_number, i.invoice_type, 0, "
            "s.chain_seq FROM superseded_records s LEFT JOIN invoices i ON i.id = s.invoice_id"
          : "";
  const std::set<int64_t> withdrawn =
      conn.has_table("sync_state") ? withdrawn_invoice_ids(conn) : std::set<int64_t>();
  for (const json& row :
       conn.execute("SELECT 0, id, id, COALESCE(issuer_nif, ''), hash_value, aeat_status, "
                    "COALESCE(sync_uid, ''), full_invoice_number, invoice_type, " +
                    in_flight +
                    ", COALESCE(chain_seq, id) FROM invoices WHERE origin_device_id = '' AND "
                    "COALESCE(hash_value, '') != ''" +
                    replaced + " ORDER BY 4, 11, 1")
           .rows) {
    ChainRecord record{source,
                       row[0] == 1,
                       row[1].get<int64_t>(),
                       row[2].get<int64_t>(),
                       text_or_empty(row[3]),
                       text_or_empty(row[4]),
                       text_or_empty(row[6]),
                       text_or_empty(row[7]),
                       text_or_empty(row[8]),
                       row[5],
                       row[9] == 1,
                       false};
    if (!record.superseded && withdrawn.contains(record.id)) continue;
    std::vector<ChainRecord>& chain = chains[record.issuer];
    if (record.type.starts_with("SEED") && !chain.empty() && chain.back().hash == record.hash) {
      continue;
    }
    record.held = held_at_agency(record.status, record.in_flight);
    chain.push_back(std::move(record));
  }
}

Chains own_chains(Connection& conn) {
  Chains chains;
  read_own_chains(conn, 0, chains);
  return chains;
}

struct Carry {
  std::vector<ChainRecord> records;  // in chain order
  std::string withheld;
};

// Where the candidate's chain `copy` ends in the live chain `live`: the number of live records it
// covers, an anchor covering all those up to the record it stands for; none when it is not the
// start of `live`.
std::optional<size_t> covered(const std::vector<ChainRecord>& live,
                              const std::vector<ChainRecord>& copy) {
  size_t at = 0;
  for (const ChainRecord& record : copy) {
    if (record.type.starts_with("SEED")) {
      if (at > 0 && live[at - 1].hash == record.hash) continue;
      const auto found = std::find_if(live.begin() + static_cast<std::ptrdiff_t>(at), live.end(),
                                      [&](const ChainRecord& r) { return r.hash == record.hash; });
      if (found == live.end()) return std::nullopt;
      at = static_cast<size_t>(found - live.begin()) + 1;
    } else if (at < live.size() && live[at].hash == record.hash) {
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return at;
}

// What of the live chain of one issuer follows the candidate's, up to the last record the agency
// holds or may, with the versions a correction replaced before their rows; none, with why, when
// the candidate's chain is not its start.
Carry carry_of_chain(const std::vector<ChainRecord>& live, const std::vector<ChainRecord>& copy) {
  Carry carry;
  const std::optional<size_t> from = covered(live, copy);
  size_t end = from.value_or(0);
  for (size_t at = end; at < live.size(); ++at) {
    if (live[at].held) end = at + 1;
  }
  if (!from) {
    std::set<std::string> copied;
    for (const ChainRecord& record : copy) copied.insert(record.hash);
    if (std::any_of(live.begin(), live.end(), [&](const ChainRecord& record) {
          return record.held && !copied.contains(record.hash);
        })) {
      carry.withheld = "The backup's chain of records of " + live.front().issuer +
                       " is not the start of the live store's";
    }
    return carry;
  }
  if (end == *from) return carry;
  // A replaced version comes with its row, which follows it.
  for (size_t at = *from; at < end; ++at) {
    if (!live[at].superseded) continue;
    for (size_t row = at + 1; row < live.size(); ++row) {
      if (!live[row].superseded && live[row].source == live[at].source &&
          live[row].id == live[at].invoice_id) {
        end = std::max(end, row + 1);
      }
    }
  }
  carry.records.assign(live.begin() + static_cast<std::ptrdiff_t>(*from),
                       live.begin() + static_cast<std::ptrdiff_t>(end));
  return carry;
}

// The stores the live chain is read from: the live store first, then the archives its splits
// emptied it into, newest first.
struct Sources {
  std::vector<Connection> stores;
};

// The own chains the live store and its archives hold together, oldest archive first.
Chains live_chains(Sources& sources) {
  Chains chains;
  for (size_t source = sources.stores.size(); source-- > 0;) {
    read_own_chains(sources.stores[source], source, chains);
  }
  return chains;
}

// What the candidate of `copy` takes from the live chains, read from both.
Carry plan_carry(Connection& copy, Sources& sources, bool from_hub) {
  const Chains live = live_chains(sources);
  const Chains mine = own_chains(copy);
  static const std::vector<ChainRecord> none;
  Carry plan;
  for (const auto& [issuer, chain] : live) {
    const auto held = mine.find(issuer);
    Carry one = carry_of_chain(chain, held == mine.end() ? none : held->second);
    if (!one.withheld.empty()) {
      return {{}, one.withheld + ": the records the agency holds since are not carried back"};
    }
    plan.records.insert(plan.records.end(), one.records.begin(), one.records.end());
  }
  if (from_hub && !plan.records.empty()) {
    return {{}, "The hub brings back the records it took: none is carried from the live store"};
  }
  return plan;
}

json answer_of(const Carry& carry) {
  json records = json::array();
  for (const ChainRecord& record : carry.records) {
    if (record.superseded) continue;
    records.push_back({{"issuer_nif", record.issuer},
                       {"full_invoice_number", record.number},
                       {"invoice_type", record.type},
                       {"aeat_status", record.status},
                       {"hash_value", record.hash}});
  }
  return {{"records", std::move(records)}, {"withheld", carry.withheld}};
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

// The ids the carried rows take in `copy`, by (source, id): the copy's own row of the same
// replication id, which the carried version rewrites; else their own id where the copy never
// used it; else the next ones after every id it or they use.
using CarriedIds = std::map<std::pair<size_t, int64_t>, int64_t>;
CarriedIds carried_ids(Connection& copy, const std::vector<ChainRecord>& records,
                       std::set<int64_t>& rewritten) {
  const json used = copy.query_value(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'invoices'), 0), "
      "COALESCE((SELECT MAX(id) FROM invoices), 0))");
  const int64_t high = used.is_number_integer() ? used.get<int64_t>() : 0;
  CarriedIds ids;
  std::set<int64_t> taken;
  int64_t next = high;
  for (const ChainRecord& record : records) {
    if (record.superseded || ids.contains({record.source, record.id})) continue;
    const json own = record.sync_uid.empty()
                         ? json()
                         : copy.query_value(
                               "SELECT id FROM invoices WHERE sync_uid = ? AND origin_device_id "
                               "= ''",
                               {record.sync_uid});
    if (own.is_number_integer()) {
      ids[{record.source, record.id}] = own.get<int64_t>();
      rewritten.insert(own.get<int64_t>());
    } else if (record.id > high && taken.insert(record.id).second) {
      ids[{record.source, record.id}] = record.id;
      next = std::max(next, record.id);
    }
  }
  for (const ChainRecord& record : records) {
    if (!record.superseded && !ids.contains({record.source, record.id})) {
      ids[{record.source, record.id}] = ++next;
    }
  }
  return ids;
}

void carry_records(Connection& copy, Sources& sources, const std::vector<ChainRecord>& records) {
  std::set<int64_t> rewritten;
  const CarriedIds ids = carried_ids(copy, records, rewritten);
  const json first =
      copy.query_value("SELECT " + std::string(superseded_versions::NEXT_CHAIN_PLACE));
  int64_t place = first.is_number_integer() ? first.get<int64_t>() : 1;
  std::vector<int64_t> marked;
  for (const ChainRecord& record : records) {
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
}

// The live store's answers kept for the candidate's own records, matched by fingerprint, that
// the candidate holds as never answered: one the agency holds or may is marked in flight, and
// one it refused takes the refusal, its invoice's annulled mark released for an annulment.
void keep_answers(Connection& copy, const Chains& live, const Chains& mine) {
  std::map<std::string, const ChainRecord*> answered;
  for (const auto& [issuer, chain] : live) {
    for (const ChainRecord& record : chain) {
      const bool refusal = is_rejected_status(text_or_empty(record.status)) && !record.held;
      if (!record.superseded && (record.held || refusal)) answered[record.hash] = &record;
    }
  }
  for (const auto& [issuer, chain] : mine) {
    for (const ChainRecord& record : chain) {
      const auto found = answered.find(record.hash);
      if (record.superseded || record.held || found == answered.end() ||
          is_rejected_status(text_or_empty(record.status))) {
        continue;
      }
      if (found->second->held) {
        hold_in_flight(copy, record.id);
        continue;
      }
      copy.execute("UPDATE invoices SET aeat_status = ? WHERE id = ?",
                   {found->second->status, record.id});
      if (record.type == "ANUL") release_annulled(copy, record.id);
    }
  }
}

}  // namespace

json sent_records_carried(const fs::path& candidate, const fs::path& live) {
  std::optional<Sources> sources = open_sources(live);
  if (!sources) return answer_of({});
  Connection copy = Connection::open_read_only(candidate.string());
  return answer_of(plan_carry(copy, *sources, comes_back_from_hub(candidate, live)));
}

json carry_sent_records(const fs::path& candidate, const fs::path& live) {
  std::optional<Sources> sources = open_sources(live);
  if (!sources) return answer_of({});
  const bool from_hub = comes_back_from_hub(candidate, live);
  Connection copy = Connection::open(candidate.string());
  init_aeat_in_flight_schema(copy);
  const Carry plan = plan_carry(copy, *sources, from_hub);
  copy.begin();
  keep_answers(copy, live_chains(*sources), own_chains(copy));
  carry_records(copy, *sources, plan.records);
  // What the copy's quotes' invoices bill now, answers and records carried, holds their card money.
  quote_card_money::place_every(copy);
  copy.commit();
  return answer_of(plan);
}

}  // namespace qv::services
