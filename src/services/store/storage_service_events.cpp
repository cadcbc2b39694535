// The chained event log of the local mode, one chain per issuer in insertion order.
#include <nlohmann/json.hpp>

#include <string>

#include "models/registro_evento.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/sqlite_wal.h"
#include "utils/timezone.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// The JSON text of a stored dictionary: keys in their order, non-ASCII as itself.
std::string dictionary_text(const json& value) {
  // Anything but a non-empty object, null included, is written as "{}", so the column holds an
  // object whatever came in.
  return utils::dump_json(value.is_object() && !value.empty() ? value : json::object(),
                          {.ensure_ascii = false});
}

// A stored dictionary read back: an empty one when empty, null, unreadable or not an object.
json stored_dictionary(const json& value) {
  // Falls back to an empty object at each step instead of throwing, so one damaged row does not
  // stop a whole listing.
  if (!value.is_string()) return json::object();
  json parsed = utils::parse_trusted_json_or_discarded(value.get_ref<const std::string&>());
  return parsed.is_object() ? parsed : json::object();
}

// The columns event_row reads, in its order.
constexpr const char* EVENT_COLUMNS =
    "SELECT id, issuer_nif, event_type, event_detail, hash_value, previous_hash, "
    "previous_event_id, is_first_record, generation_timestamp, timezone_offset, system_info, "
    "signed_xml, created_at, origin_device_id, store_id FROM eventos";

// Reads by position, so it must change together with EVENT_COLUMNS. The last two are used in
// swapped order: 14 is the store, and 13, the origin device, is given out only as the "mirrored"
// flag, true when it is not empty.
json event_row(const json& row) {
  return json{{"id", row[0]},
              {"issuer_nif", text_or_empty(row[1])},
              {"event_type", text_or_empty(row[2])},
              {"event_detail", stored_dictionary(row[3])},
              {"hash_value", text_or_empty(row[4])},
              {"previous_hash", text_or_empty(row[5])},
              {"previous_event_id", text_or_empty(row[6])},
              {"is_first_record", row[7].is_number() && row[7] != 0},
              {"generation_timestamp", text_or_empty(row[8])},
              {"timezone_offset", text_or_empty(row[9])},
              {"system_info", stored_dictionary(row[10])},
              {"signed_xml", text_or_empty(row[11])},
              {"created_at", row[12].is_null() ? json("") : row[12]},
              {"store_id", text_or_empty(row[14])},
              {"mirrored", !text_or_empty(row[13]).empty()}};
}

}  // namespace

// Gives the hash and id that the issuer's next event links to; an empty hash without an id means
// the chain has not begun. An empty issuer takes the newest own event of any issuer.
StorageService::EventHead StorageService::get_last_event_hash(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) -> EventHead {
    std::string sql = "SELECT hash_value, id FROM eventos WHERE origin_device_id = ''";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " AND issuer_nif = ?";
      params.emplace_back(issuer_nif);
    }
    // Ordered by id and not by timestamp, because verify_event_chain walks the chain by id: a
    // clock set back must not change which event is the head.
    const json row = conn.query_one(sql + " ORDER BY id DESC LIMIT 1", params);
    if (row.is_null()) return {"", std::nullopt};
    return {text_or_empty(row[0]), row[1].get<int64_t>()};
  });
}

// Stores the event with the hashes and first-record mark it carries; the link is neither computed
// nor checked here. The caller takes the previous hash from get_last_event_hash beforehand, and an
// event saved in between would leave two events with the same predecessor.
int64_t StorageService::save_event(const models::RegistroEvento& record,
                                   const std::string& signed_xml) const {
  std::string stamp;
  std::string offset;
  // Without a timestamp both texts stay empty. One that has text but no parsed date keeps its text
  // and gets an empty offset.
  if (record.generation_timestamp) {
    stamp = record.generation_timestamp->text();
    if (const auto& value = record.generation_timestamp->date_time()) {
      offset = utils::madrid_offset_string(*value);
    }
  }
  const std::string detail = dictionary_text(record.event_detail);
  const std::string system =
      dictionary_text(record.system_info ? record.system_info->to_dict() : json::object());
  const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
  return with_connection([&](Connection& conn) {
    // A chained event is on the disk before it is answered, as a stored record is.
    const utils::sqlite::DurableCommits durable(conn);
    conn.execute(
        "INSERT INTO eventos (issuer_nif, event_type, event_detail, hash_value, previous_hash, "
        "previous_event_id, is_first_record, generation_timestamp, timezone_offset, system_info, "
        "signed_xml, sync_uid, store_id, sync_updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {record.issuer_nif, record.event_type, detail, record.hash_value, record.previous_hash,
         record.previous_event_id, record.is_first_record ? 1 : 0, stamp, offset, system,
         signed_xml, identity.sync_uid, sync_store_code(), identity.sync_updated_at});
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

// Builds the WHERE text and its params in matching order for get_events and count_events. The text
// starts with its own space and WHERE, or is empty, so it can be appended straight after the table
// name.
SqlFilter StorageService::event_filter(const EventFilter& filter) {
  storage_rows::OptionalConditions conditions;
  conditions.add(filter.issuer_nif, "issuer_nif = ?");
  conditions.add(filter.event_type, "event_type = ?");
  conditions.add(filter.date_from, "generation_timestamp >= ?");
  conditions.add(filter.date_to, "generation_timestamp <= ?");
  // Naming a store drops the own-events condition, so another store's mirrored events can be read
  // even when include_mirrored is off. Without a store, only own events are returned unless
  // mirrored ones are asked for.
  if (!filter.store_id.empty()) {
    conditions.add(filter.store_id, "store_id = ?");
  } else if (!filter.include_mirrored) {
    // The earlier conditions may all be absent, in which case this one has to open the WHERE
    // itself.
    conditions.where += conditions.where.empty() ? " WHERE " : " AND ";
    conditions.where += "origin_device_id = ''";
  }
  return {std::move(conditions.where), std::move(conditions.params)};
}

// Newest first by timestamp, with the id deciding between equal ones. A limit of zero or less
// means 500, not unlimited. The limit is added to the params last because its mark ends the
// statement.
std::vector<json> StorageService::get_events(const EventFilter& filter, int64_t limit) const {
  SqlFilter where = event_filter(filter);
  where.params.emplace_back(limit > 0 ? limit : 500);
  return with_connection([&](Connection& conn) {
    std::vector<json> out;
    for (const json& row : conn.execute(EVENT_COLUMNS + where.where +
                                            " ORDER BY generation_timestamp DESC, id DESC LIMIT ?",
                                        where.params)
                               .rows) {
      out.push_back(event_row(row));
    }
    return out;
  });
}

// Shares the filter of get_events but not its limit, so it gives the full total behind a shortened
// list.
int64_t StorageService::count_events(const EventFilter& filter) const {
  const SqlFilter where = event_filter(filter);
  return with_connection([&](Connection& conn) {
    const json count = conn.query_value("SELECT COUNT(*) FROM eventos" + where.where, where.params);
    return count.is_number_integer() ? count.get<int64_t>() : int64_t{0};
  });
}

// A mirrored event gives null, just as a missing id does.
json StorageService::get_own_event(int64_t event_id) const {
  return with_connection([&](Connection& conn) {
    const json row = conn.query_one(
        std::string(EVENT_COLUMNS) + " WHERE id = ? AND origin_device_id = ''", {event_id});
    return row.is_null() ? json(nullptr) : event_row(row);
  });
}

// Latest by generation timestamp, while get_last_event_hash goes by id. The two can differ when
// the clock was set back, so this row is for showing and not for chaining.
json StorageService::get_last_event_row(const std::string& issuer_nif) const {
  const std::vector<json> rows = get_events({.issuer_nif = issuer_nif}, 1);
  return rows.empty() ? json(nullptr) : rows.front();
}

// Checks the links only: each event must name the hash of the one before it, and the hashes
// themselves are not recomputed. An empty log passes. An empty issuer walks all own events as a
// single sequence.
bool StorageService::verify_event_chain(const std::string& issuer_nif) const {
  const utils::sqlite::Rows rows = with_connection([&](Connection& conn) {
    std::string sql = "SELECT hash_value, previous_hash FROM eventos WHERE origin_device_id = ''";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " AND issuer_nif = ?";
      params.emplace_back(issuer_nif);
    }
    return conn.execute(sql + " ORDER BY id ASC", params);
  });
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const std::string previous = text_or_empty(rows.rows[i][1]);
    // The first event must name no predecessor. Hashes A, B, C need previous hashes "", A, B; if
    // A's row were gone, B would come first still naming A, and the check fails.
    const std::string expected = i == 0 ? "" : text_or_empty(rows.rows[i - 1][0]);
    if (previous != expected) return false;
  }
  return true;
}

}  // namespace qv::services
