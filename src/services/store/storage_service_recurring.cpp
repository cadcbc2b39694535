// Recurring templates: the invoice templates with their generation history, and the
// replicated spending templates.
#include <nlohmann/json.hpp>

#include <array>

#include "services/store/hub_sync_service.h"
#include "services/store/recurring_generations.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// template_record reads positions 0 to 11 and recurring_invoice_record reads group_id at 12. A new
// column belongs at the end, or the indexes have to move with it.
constexpr std::string_view RECURRING_INVOICE_COLUMNS =
    "id, name, customer_nif, schedule_type, custom_days, day_of_month, next_generation_date, "
    "last_generated_date, is_active, template_data, created_at, updated_at, group_id";

// The columns a caller may change. id and created_at are not among them, and updated_at is set by
// the UPDATE statement itself.
constexpr std::array<std::string_view, 10> RECURRING_INVOICE_UPDATABLE = {"name",
                                                                          "customer_nif",
                                                                          "schedule_type",
                                                                          "custom_days",
                                                                          "day_of_month",
                                                                          "next_generation_date",
                                                                          "last_generated_date",
                                                                          "is_active",
                                                                          "template_data",
                                                                          "group_id"};

// As for invoices but with the supplier's key and without a group. The store and origin fields are
// absent, so an update cannot move a template to another store.
constexpr std::array<std::string_view, 9> RECURRING_SPENDING_UPDATABLE = {
    "name",         "supplier_nif",         "schedule_type",       "custom_days",
    "day_of_month", "next_generation_date", "last_generated_date", "is_active",
    "template_data"};

// NULL and empty text both read as an empty object, so callers can look up keys without a test.
// Any other cell must hold text: get_ref throws on another type.
json parse_template_data(const json& stored) {
  if (stored.is_null() || (stored.is_string() && stored.get_ref<const std::string&>().empty())) {
    return json::object();
  }
  return utils::parse_trusted_json(stored.get_ref<const std::string&>());
}

// The fields the two kinds of template share, from columns 0 to 11 of their select lists;
// column 2 is the customer's or the supplier's key.
json template_record(const json& row, std::string_view party_key, const json& party_value) {
  // The caller passes the party value already prepared, because the two kinds treat NULL
  // differently: an invoice template keeps it as null, a spending template turns it into an empty
  // text.
  json record = json::object();
  record["id"] = row[0];
  record["name"] = row[1];
  record[std::string(party_key)] = party_value;
  record["schedule_type"] = row[3];
  record["custom_days"] = row[4];
  record["day_of_month"] = row[5];
  record["next_generation_date"] = row[6];
  record["last_generated_date"] = row[7];
  record["is_active"] = rows::flag(row[8]);
  record["template_data"] = parse_template_data(row[9]);
  record["created_at"] = row[10];
  record["updated_at"] = row[11];
  return record;
}

// Position 12 is the group here but the mirrored flag in the spending select, which is why it is
// not read in template_record.
json recurring_invoice_record(const json& row) {
  json record = template_record(row, "customer_nif", row[2]);
  record["group_id"] = row[12];
  return record;
}

// The assignments of the accepted keys of `updates`, in the order given, each to a bound value
// (template_data as its JSON text); the column names come from `accepted` only.
template <size_t N>
std::pair<std::string, Params> template_updates(const json& updates,
                                                const std::array<std::string_view, N>& accepted) {
  // Each assignment ends in a comma and a space, as both callers append "updated_at = ..." to it.
  // With day_of_month 5, foo 1 and name "A", the result is "day_of_month = ?, name = ?, " with the
  // values 5 and "A"; the unknown foo is dropped without an error.
  std::string assignments;
  Params params;
  // Anything but an object yields no values, which both callers answer with false.
  if (!updates.is_object()) return {assignments, params};
  for (const auto& [key, value] : updates.items()) {
    for (std::string_view column : accepted) {
      if (key != column) continue;
      assignments += std::string(column) + " = ?, ";
      // The column holds JSON text, which parse_template_data reads back. The other values are
      // bound as given.
      params.push_back(column == "template_data" ? json(utils::dump_json(value)) : value);
    }
  }
  return {assignments, params};
}

std::string select_recurring_invoices(std::string_view where_and_order) {
  return "SELECT " + std::string(RECURRING_INVOICE_COLUMNS) + " FROM recurring_invoices " +
         std::string(where_and_order);
}

// The column list is the class's own RECURRING_SPENDING_COLS, and row_to_recurring_spending reads
// it by position up to 13.
std::string select_recurring_spendings(std::string_view where_and_order) {
  return "SELECT " + std::string(StorageService::RECURRING_SPENDING_COLS) +
         " FROM recurring_spendings " + std::string(where_and_order);
}

json recurring_invoice_list(Connection& conn, const std::string& sql, const Params& params = {}) {
  // Unreadable rows are left out of the list, so one broken template does not hide the others.
  return rows::map_rows_skipping_unreadable(conn.execute(sql, params).rows,
                                            recurring_invoice_record, "recurring_invoices");
}

json recurring_spending_list(Connection& conn, const std::string& sql, const Params& params = {}) {
  return rows::map_rows_skipping_unreadable(conn.execute(sql, params).rows,
                                            StorageService::row_to_recurring_spending,
                                            "recurring_spendings");
}

}  // namespace

// --- recurring invoice templates ---

int64_t StorageService::save_recurring_invoice(const json& recurring) const {
  // The order is that of the INSERT's column list below. The values are gathered before a
  // connection is opened, so a problem with the input shows up before the database is touched.
  // Left out, day_of_month and is_active both become 1.
  const Params values = {
      rows::required_entry(recurring, "name"),
      rows::required_entry(recurring, "customer_nif"),
      rows::required_entry(recurring, "schedule_type"),
      rows::entry(recurring, "custom_days"),
      rows::entry(recurring, "day_of_month", 1),
      rows::required_entry(recurring, "next_generation_date"),
      rows::entry(recurring, "is_active", 1),
      utils::dump_json(rows::required_entry(recurring, "template_data")),
      rows::entry(recurring, "group_id"),
  };
  return with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO recurring_invoices (name, customer_nif, schedule_type, custom_days, "
        "day_of_month, next_generation_date, is_active, template_data, group_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    // Read straight after the INSERT, because a later insert on the same connection would replace
    // it.
    int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

// False means that no accepted key was given or that no row has the id. SQLite counts matched
// rows, so writing the values a row already has still gives true.
bool StorageService::update_recurring_invoice(int64_t recurring_id, const json& updates) const {
  auto update = template_updates(updates, RECURRING_INVOICE_UPDATABLE);
  const std::string& assignments = update.first;
  Params& params = update.second;
  if (params.empty()) return false;
  // The id goes last because its mark stands in the WHERE clause, after those of the assignments.
  params.push_back(recurring_id);
  return with_connection([&](Connection& conn) {
    // The text from template_updates ends in a comma, so updated_at has to follow directly; this
    // also refreshes the time of change on each update.
    conn.execute("UPDATE recurring_invoices SET " + assignments +
                     "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                 params);
    bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

json StorageService::get_recurring_invoice(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    json row = conn.query_one(select_recurring_invoices("WHERE id = ?"), {recurring_id});
    return row.is_null() ? json(nullptr) : recurring_invoice_record(row);
  });
}

json StorageService::get_all_recurring_invoices() const {
  return with_connection([&](Connection& conn) {
    return recurring_invoice_list(conn, select_recurring_invoices("ORDER BY name ASC"));
  });
}

json StorageService::get_recurring_group(const std::string& group_id) const {
  // An empty id names no group, so it must not collect templates whose group_id is an empty text.
  if (group_id.empty()) return json::array();
  return with_connection([&](Connection& conn) {
    return recurring_invoice_list(
        conn, select_recurring_invoices("WHERE group_id = ? ORDER BY id ASC"), {group_id});
  });
}

// The date is compared as text and the limit is included: a template due on 2024-03-05 is returned
// for "2024-03-05" and for later dates. check_date therefore needs the same year-first form as the
// column. Nothing is moved forward here, so a template keeps coming back until its
// next_generation_date is updated or it is deactivated.
json StorageService::get_due_recurring_invoices(const std::string& check_date) const {
  return with_connection([&](Connection& conn) {
    return recurring_invoice_list(
        conn,
        select_recurring_invoices(
            "WHERE is_active = 1 AND next_generation_date <= ? ORDER BY next_generation_date ASC"),
        {check_date});
  });
}

// Returns whether the template exists, not whether it was active: a second call still gives true.
// The row and its history stay in place.
bool StorageService::deactivate_recurring_invoice(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE recurring_invoices SET is_active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {recurring_id});
    bool exists = conn.rowcount() > 0;
    conn.commit();
    return exists;
  });
}

// Removes the history before the template, under one commit, so no history rows are left pointing
// to a deleted template. The generated invoices are not touched.
bool StorageService::delete_recurring_invoice(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM recurring_invoice_history WHERE recurring_invoice_id = ?",
                 {recurring_id});
    conn.execute("DELETE FROM recurring_invoices WHERE id = ?", {recurring_id});
    // Counts the second DELETE only; a template without any history is still reported as deleted.
    bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

int64_t StorageService::record_recurring_generation(int64_t recurring_id,
                                                    int64_t invoice_id) const {
  return with_connection([&](Connection& conn) {
    // The work happens on this method's connection and is committed here, after which the id of
    // the record is returned.
    const int64_t id = recurring_generations::record(conn, recurring_id, invoice_id);
    conn.commit();
    return id;
  });
}

// Returns the generations of one template, newest first, each with the current state of its
// invoice and not the state at generation time.
json StorageService::get_recurring_history(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    json list = json::array();
    for (const json& row :
         conn.execute("SELECT h.id, h.generated_invoice_id, h.generated_at, "
                      "i.full_invoice_number, i.total_amount, i.aeat_status "
                      "FROM recurring_invoice_history h "
                      "LEFT JOIN invoices i ON i.id = h.generated_invoice_id "
                      "WHERE h.recurring_invoice_id = ? ORDER BY h.generated_at DESC",
                      {recurring_id})
             .rows) {
      list.push_back({{"id", row[0]},
                      {"invoice_id", row[1]},
                      {"generated_at", row[2]},
                      {"invoice_number", row[3]},
                      {"total_amount", row[4]},
                      {"aeat_status", row[5]}});
    }
    return list;
  });
}

// --- recurring spending templates ---

json StorageService::row_to_recurring_spending(const json& row) {
  json record = template_record(row, "supplier_nif", rows::null_or(row[2], ""));
  record["store_id"] = rows::null_or(row[13], "");
  record["mirrored"] = rows::flag(row[12]);
  return record;
}

// Unlike an invoice template, a spending template may lack its supplier, saved as an empty text,
// and its template_data, saved as an empty object.
int64_t StorageService::save_recurring_spending(const json& recurring) const {
  Params values = {
      rows::required_entry(recurring, "name"),
      rows::entry(recurring, "supplier_nif", ""),
      rows::required_entry(recurring, "schedule_type"),
      rows::entry(recurring, "custom_days"),
      rows::entry(recurring, "day_of_month", 1),
      rows::required_entry(recurring, "next_generation_date"),
      rows::entry(recurring, "is_active", 1),
      utils::dump_json(rows::entry(recurring, "template_data", json::object())),
  };
  // Gives the new row its identity for replication. The uid and the time come from one call and
  // are stored together with the row.
  const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
  // Appended in the order of the last three columns of the INSERT: sync_uid, store_id,
  // sync_updated_at.
  values.insert(values.end(), {identity.sync_uid, sync_store_code(), identity.sync_updated_at});
  return with_connection([&](Connection& conn) {
    // origin_device_id is not listed, so a new row gets the default of that column.
    conn.execute(
        "INSERT INTO recurring_spendings (name, supplier_nif, schedule_type, custom_days, "
        "day_of_month, next_generation_date, is_active, template_data, sync_uid, store_id, "
        "sync_updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

// Changes own rows only. A mirrored template matches no row and gives false, the same answer as
// for an unknown id.
bool StorageService::update_recurring_spending(int64_t recurring_id, const json& updates) const {
  auto update = template_updates(updates, RECURRING_SPENDING_UPDATABLE);
  const std::string& assignments = update.first;
  Params& params = update.second;
  if (params.empty()) return false;
  params.push_back(recurring_id);
  return with_connection([&](Connection& conn) {
    conn.execute("UPDATE recurring_spendings SET " + assignments +
                     "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND origin_device_id = ''",
                 params);
    const bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

// Also finds mirrored templates; the "mirrored" field of the result tells them apart from those
// that can be changed here.
json StorageService::get_recurring_spending(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    json row = conn.query_one(select_recurring_spendings("WHERE id = ?"), {recurring_id});
    return row.is_null() ? json(nullptr) : row_to_recurring_spending(row);
  });
}

json StorageService::get_all_recurring_spendings() const {
  return with_connection([&](Connection& conn) {
    return recurring_spending_list(conn, select_recurring_spendings("ORDER BY name ASC"));
  });
}

// Leaves out mirrored templates, so a template that came from another device is shown in the full
// list but never falls due here. As with invoices, the date is compared as text and the day itself
// is included.
json StorageService::get_due_recurring_spendings(const std::string& check_date) const {
  return with_connection([&](Connection& conn) {
    return recurring_spending_list(
        conn,
        select_recurring_spendings("WHERE is_active = 1 AND origin_device_id = '' AND "
                                   "next_generation_date <= ? ORDER BY next_generation_date ASC"),
        {check_date});
  });
}

// Marks the deletion for replication and then removes the row on the same connection, with one
// commit for both.
bool StorageService::delete_recurring_spending(int64_t recurring_id) const {
  return with_connection([&](Connection& conn) {
    // Has to come first, while the row still exists. If it reports false, the method ends without
    // deleting or committing anything.
    if (!hub_sync::mark_deleted(conn, "recurring_spendings", recurring_id)) return false;
    // The origin condition is repeated here, so the DELETE by itself can never remove a mirrored
    // row.
    conn.execute("DELETE FROM recurring_spendings WHERE id = ? AND origin_device_id = ''",
                 {recurring_id});
    bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
