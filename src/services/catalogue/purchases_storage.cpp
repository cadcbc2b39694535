/*
 * Keeps suppliers, delivery notes, their lines and product stock in SQLite, and reads invoices and
 * payments for accounting. Work runs inside storage_.with_connection, except in move, which is
 * handed a connection, and in get_invoice_for_accounting when the caller passes one. Writes that
 * depend on a check take the write lock with begin_immediate, test, write and commit once, and a
 * refusal returns before the commit. A note must be a draft to be edited, deleted or posted, and
 * posted to be voided. Posting, voiding and counting change stock through move, which pairs each
 * new balance with a stock movement.
 */
#include "services/catalogue/purchases_storage.h"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "services/store/storage_service.h"
#include "services/store/storage_stock_ledger.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;
namespace cols = purchases_storage;

namespace {

// The record of the first values of `row` under the names of `names`.
json row_record(std::span<const std::string_view> names, const json& row) {
  json record = json::object();
  // Stops at the shorter of the two, so a query may select further columns after the named ones.
  // Callers read those by position, starting at the size of the name list.
  const size_t count = std::min(names.size(), row.size());
  for (size_t i = 0; i < count; ++i) record[std::string(names[i])] = row[i];
  return record;
}

// "a.id, a.name, ..." of a column list.
std::string select_list(std::span<const std::string_view> names, std::string_view alias) {
  // Building the SELECT from the same list that row_record reads keeps names and positions in
  // step: a column added to the list shows up in both.
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += std::string(alias) + "." + std::string(name);
  }
  return out;
}

// Meant to be bound as a parameter, not joined into the SQL. By default SQLite's LIKE ignores case
// for ASCII letters.
std::string contains_pattern(const std::string& query) { return "%" + query + "%"; }

// A text field of a supplier: absent, null or empty give ""; other text trimmed.
std::string supplier_text(const json& data, const char* key) {
  if (!data.contains(key)) return "";
  const json& value = data.at(key);
  if (value.is_null()) return "";
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return utils::strip(value.get_ref<const std::string&>());
}

// Unlike supplier_text this keeps outer spaces: note fields are stored as they are passed in, so
// trimming is up to the caller.
std::string optional_text(const json& data, const char* key) {
  if (!data.contains(key) || data.at(key).is_null()) return "";
  const json& value = data.at(key);
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return value.get<std::string>();
}

int64_t required_int(const json& value, const char* what) {
  // A float is refused even when whole, so 7.0 throws, and no fraction can be cut down to the id
  // of another record. Booleans are refused as well.
  const auto read = value.is_number_float() ? std::nullopt : utils::to_int(value);
  if (!read || value.is_boolean())
    throw std::invalid_argument(std::string(what) + " is not an integer");
  return *read;
}

// A line's unit cost: a number, or text holding one with a decimal point; absent, null or
// empty give 0.
double line_cost(const json& line) {
  if (!line.contains("unit_cost")) return 0.0;
  const json& value = line.at("unit_cost");
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return 0.0;
  }
  const auto cost = utils::to_float(value);
  if (!cost) throw std::invalid_argument("unit_cost is not a number");
  return *cost;
}

// A missing quantity is an error, while the 0 is the fallback for a value that stock_qty cannot
// read.
models::Number line_quantity(const json& line) {
  if (!line.is_object() || !line.contains("quantity")) {
    throw std::invalid_argument("a line has no quantity");
  }
  return models::stock_qty(line.at("quantity"), 0);
}

// Applied to the results of adding and subtracting, so that balances and differences take the form
// of a stock quantity before they are stored or compared with 0.
models::Number normalised(const models::Number& value) {
  return models::stock_qty(value.to_json(), 0);
}

json refusal(std::string_view reason) { return json{{"ok", false}, {"reason", reason}}; }

// The note's status and reason text ("<prefix><number or id>"), read under the write lock.
struct NoteHead {
  std::string status;
  std::string label;
};

// Takes the write lock, then reads the note's head: so no other writer changes the status between
// this test and the write. The refusal when the note is missing or not in `status`, else null.
json lock_note(Connection& conn, int64_t note_id, std::string_view status, std::string_view refused,
               NoteHead& head) {
  conn.begin_immediate();
  const json row =
      conn.query_one("SELECT status, number FROM delivery_notes WHERE id = ?", {note_id});
  if (row.is_null()) return refusal("not_found");
  head.status = row[0].is_string() ? row[0].get<std::string>() : "";
  // A note without a number is labelled by its id: note 12 with an empty number gives "12", and
  // posting it writes the reason "albaran:12".
  head.label = row[1].is_string() && !row[1].get_ref<const std::string&>().empty()
                   ? row[1].get<std::string>()
                   : std::to_string(note_id);
  // The head is already filled here, but callers use it only after a null result.
  if (head.status != status) return refusal(refused);
  return nullptr;
}

// One entry per line of the note that names an existing product: code, quantity, unit cost,
// stock flag, in line order.
struct StockLine {
  std::string code;
  // Quantity and cost stay as the database returned them; posting and voiding check them in their
  // own way.
  json quantity;
  json unit_cost;
  bool stock_enabled = false;
};

std::vector<StockLine> note_lines_for_stock(Connection& conn, int64_t note_id) {
  std::vector<StockLine> lines;
  // The inner join leaves out free-text lines and codes that match no product; they stay on the
  // note but move no stock. A product on two lines comes back twice, so lines of 2 and 3 make two
  // movements. The rows are collected in full before the caller starts to update products.
  for (const json& row :
       conn.execute("SELECT l.product_code, l.quantity, l.unit_cost, p.stock_enabled "
                    "FROM delivery_note_lines l JOIN products p ON p.code = l.product_code "
                    "WHERE l.note_id = ? AND l.product_code != '' ORDER BY l.sort_order, l.id",
                    {note_id})
           .rows) {
    lines.push_back({row[0].get<std::string>(), row[1], row[2], utils::truthy(row[3])});
  }
  return lines;
}

}  // namespace

// --- suppliers ---

json PurchasesStorage::list_suppliers(bool include_inactive, const std::string& query) const {
  // "WHERE 1 = 1" lets each filter be appended with AND without asking whether it is the first.
  std::string sql = "SELECT " + select_list(cols::SUPPLIER_COLS, "s") +
                    ", (SELECT COUNT(*) FROM delivery_notes d WHERE d.supplier_id = s.id) "
                    "FROM suppliers s WHERE 1 = 1";
  utils::sqlite::Params params;
  if (!include_inactive) sql += " AND s.active = 1";
  if (!query.empty()) {
    sql += " AND (s.name LIKE ? OR s.nif LIKE ?)";
    // Two placeholders, for name and nif, so the pattern is bound twice.
    params = {contains_pattern(query), contains_pattern(query)};
  }
  sql += " ORDER BY s.name COLLATE NOCASE";
  return storage_.with_connection([&](Connection& conn) {
    json list = json::array();
    for (const json& row : conn.execute(sql, params).rows) {
      json record = row_record(cols::SUPPLIER_COLS, row);
      // The count stands right after the listed columns, so its position is the size of the list.
      record["note_count"] = row[cols::SUPPLIER_COLS.size()];
      list.push_back(std::move(record));
    }
    return list;
  });
}

json PurchasesStorage::get_supplier(int64_t supplier_id) const {
  return storage_.with_connection([&](Connection& conn) {
    const json row = conn.query_one(
        "SELECT " + select_list(cols::SUPPLIER_COLS, "s") + " FROM suppliers s WHERE s.id = ?",
        {supplier_id});
    return row.is_null() ? json(nullptr) : row_record(cols::SUPPLIER_COLS, row);
  });
}

std::optional<int64_t> PurchasesStorage::save_supplier(const json& data) const {
  // All fields are read before a connection is used, so bad input throws before any SQL runs.
  const std::string name = supplier_text(data, "name");
  const std::string nif = supplier_text(data, "nif");
  const std::string phone = supplier_text(data, "phone");
  const std::string email = supplier_text(data, "email");
  const std::string notes = supplier_text(data, "notes");
  // A record that does not mention `active` is saved as active.
  const int64_t active = !data.contains("active") || utils::truthy(data.at("active")) ? 1 : 0;
  const bool update = data.contains("id") && utils::truthy(data.at("id"));
  const int64_t id = update ? required_int(data.at("id"), "id") : 0;
  return storage_.with_connection([&](Connection& conn) -> std::optional<int64_t> {
    if (update) {
      // Writes the whole record: a text key left out of `data` is stored as "", not kept from the
      // old row. Callers should send all fields.
      conn.execute(
          "UPDATE suppliers SET name = ?, nif = ?, phone = ?, email = ?, notes = ?, active = ?, "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          {name, nif, phone, email, notes, active, id});
      // SQLite counts the rows an UPDATE matches even if their values stay the same, so 0 here
      // means that the id does not exist.
      if (conn.rowcount() == 0) return std::nullopt;
      conn.commit();
      return id;
    }
    conn.execute(
        "INSERT INTO suppliers (name, nif, phone, email, notes, active) VALUES (?, ?, ?, ?, ?, ?)",
        {name, nif, phone, email, notes, active});
    // Read straight after the INSERT, because a later insert on the same connection would replace
    // the value.
    const int64_t new_id = conn.last_insert_rowid();
    conn.commit();
    return new_id;
  });
}

json PurchasesStorage::delete_supplier(int64_t supplier_id) const {
  return storage_.with_connection([&](Connection& conn) {
    // The lock comes before the count, so no other connection can add a note for this supplier
    // between the count and the delete.
    conn.begin_immediate();
    const int64_t notes =
        conn.query_value("SELECT COUNT(*) FROM delivery_notes WHERE supplier_id = ?", {supplier_id})
            .get<int64_t>();
    // Notes of any status count. A supplier in use is kept and made inactive, because the note
    // queries join suppliers with an inner join: without the supplier row its notes would vanish
    // from the lists.
    if (notes > 0) {
      conn.execute("UPDATE suppliers SET active = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                   {supplier_id});
    } else {
      conn.execute("DELETE FROM suppliers WHERE id = ?", {supplier_id});
    }
    // Tests whichever of the two statements ran, so an unknown id is refused in both cases.
    if (conn.rowcount() <= 0) return refusal("not_found");
    conn.commit();
    return json{{"ok", true}, {"deactivated", notes > 0}};
  });
}

// --- delivery notes ---

json PurchasesStorage::list_delivery_notes(const std::string& status,
                                           std::optional<int64_t> supplier_id,
                                           const std::string& query, int64_t limit,
                                           int64_t offset) const {
  // The condition text and its parameters grow side by side. Placeholders are bound by position,
  // so each new condition must add its values in the same step.
  std::string where = " WHERE 1 = 1";
  utils::sqlite::Params params;
  if (!status.empty()) {
    where += " AND d.status = ?";
    params.push_back(status);
  }
  // An id of 0 means no supplier filter, the same as none.
  if (supplier_id && *supplier_id != 0) {
    where += " AND d.supplier_id = ?";
    params.push_back(*supplier_id);
  }
  if (!query.empty()) {
    where +=
        " AND (d.number LIKE ? OR d.notes LIKE ? OR s.name LIKE ? OR EXISTS (SELECT 1 FROM "
        "delivery_note_lines q WHERE q.note_id = d.id AND (q.description LIKE ? OR "
        "q.product_code LIKE ? OR q.lot LIKE ?)))";
    // One pattern for each of the six LIKE tests: number, notes, supplier name, line description,
    // product code and lot. The lines are searched through EXISTS, not a join, so a note with
    // three matching lines is still listed and counted once.
    for (int i = 0; i < 6; ++i) params.push_back(contains_pattern(query));
  }
  const std::string from = " FROM delivery_notes d JOIN suppliers s ON s.id = d.supplier_id";
  return storage_.with_connection([&](Connection& conn) {
    // Counts with the same joins and conditions as the page query but without its limit, so the
    // total covers all matching notes.
    const json total = conn.query_value("SELECT COUNT(*)" + from + where, params);
    // Limit and offset go into a copy, after the filter values, because their placeholders come
    // last in the page query.
    utils::sqlite::Params page = params;
    page.push_back(limit);
    page.push_back(offset);
    json rows = json::array();
    // Notes of the same date are ordered by id as well; without that tie-break a note could turn
    // up on two pages or on none.
    for (const json& row :
         conn.execute("SELECT " + select_list(cols::NOTE_COLS, "d") +
                          ", s.name, (SELECT COUNT(*) FROM delivery_note_lines l WHERE "
                          "l.note_id = d.id)" +
                          from + where + " ORDER BY d.date DESC, d.id DESC LIMIT ? OFFSET ?",
                      page)
             .rows) {
      json record = row_record(cols::NOTE_COLS, row);
      record["supplier_name"] = row[cols::NOTE_COLS.size()];
      // Follows the supplier name, in the order in which the SELECT appends the two extra columns.
      record["line_count"] = row[cols::NOTE_COLS.size() + 1];
      rows.push_back(std::move(record));
    }
    return json{{"total", total}, {"rows", rows}};
  });
}

json PurchasesStorage::get_delivery_note(int64_t note_id) const {
  return storage_.with_connection([&](Connection& conn) -> json {
    const json row = conn.query_one("SELECT " + select_list(cols::NOTE_COLS, "d") +
                                        ", s.name FROM delivery_notes d JOIN suppliers s ON "
                                        "s.id = d.supplier_id WHERE d.id = ?",
                                    {note_id});
    if (row.is_null()) return nullptr;
    json note = row_record(cols::NOTE_COLS, row);
    note["supplier_name"] = row[cols::NOTE_COLS.size()];
    json lines = json::array();
    // The left join keeps lines without a matching product: they come back with a null
    // product_name and a stock_enabled of 0. Sorting by sort_order restores the order in which the
    // lines were saved.
    for (const json& line :
         conn.execute("SELECT " + select_list(cols::LINE_COLS, "l") +
                          ", p.name, COALESCE(p.stock_enabled, 0) FROM delivery_note_lines l "
                          "LEFT JOIN products p ON p.code = l.product_code AND "
                          "l.product_code != '' WHERE l.note_id = ? ORDER BY l.sort_order, l.id",
                      {note_id})
             .rows) {
      json record = row_record(cols::LINE_COLS, line);
      record["product_name"] = line[cols::LINE_COLS.size()];
      record["stock_enabled"] = line[cols::LINE_COLS.size() + 1];
      lines.push_back(std::move(record));
    }
    note["lines"] = std::move(lines);
    return note;
  });
}

// Saves the note as a whole. An update rewrites the head and replaces all lines, so line ids do
// not survive an edit and should not be kept elsewhere. All values are converted before the lock
// is taken, which keeps it short and lets bad input throw before anything is written.
json PurchasesStorage::save_delivery_note(const json& header, const json& lines) const {
  if (!header.is_object() || !header.contains("supplier_id") || !header.contains("date")) {
    throw std::invalid_argument("a note header needs supplier_id and date");
  }
  struct Line {
    std::string product_code, description, lot;
    // Held as JSON so that the quantity can be bound as an integer or a decimal, and the expiry as
    // text or NULL.
    json quantity, expiry;
    double unit_cost = 0.0;
  };
  std::vector<Line> clean;
  // The total is the figures' sum of the lines, each line's cost rounded to the cent.
  std::vector<models::InvoiceItem> costs;
  for (const json& line : lines) {
    Line out;
    const models::Number quantity = line_quantity(line);
    out.quantity = quantity.to_json();
    out.unit_cost = line_cost(line);
    out.product_code = optional_text(line, "product_code");
    out.description = optional_text(line, "description");
    out.lot = optional_text(line, "lot");
    const std::string expiry = optional_text(line, "expiry");
    // An empty expiry is stored as NULL, which the expiry list leaves out.
    out.expiry = expiry.empty() ? json(nullptr) : json(expiry);
    // The VAT rate is 0 because just the subtotal is taken from these figures.
    costs.push_back(models::InvoiceItem(models::InvoiceItemFields{
        .quantity = quantity, .unit_price = out.unit_cost, .vat_rate = 0.0}));
    clean.push_back(std::move(out));
  }
  // Two lines of one unit at 0.333 give 0.33 + 0.33 = 0.66, not the 0.67 that rounding the sum
  // once would give.
  const double total_cost = models::compute_figures(costs, {}).subtotal.to_double();
  const int64_t supplier_id = required_int(header.at("supplier_id"), "supplier_id");
  const std::string number = optional_text(header, "number");
  const std::string notes = optional_text(header, "notes");
  const json& date = header.at("date");
  const bool update = header.contains("id") && utils::truthy(header.at("id"));
  const int64_t id = update ? required_int(header.at("id"), "id") : 0;

  return storage_.with_connection([&](Connection& conn) {
    int64_t note_id = id;
    NoteHead head;
    if (update) {
      // Must pass before the first write: the lines are deleted below, and those of a posted note
      // are the record of the stock it moved.
      if (json refused = lock_note(conn, id, cols::NOTE_DRAFT, "not_draft", head);
          !refused.is_null()) {
        return refused;
      }
      conn.execute(
          "UPDATE delivery_notes SET supplier_id = ?, number = ?, date = ?, notes = ?, "
          "total_cost = ? WHERE id = ?",
          {supplier_id, number, date, notes, total_cost, id});
      // The old lines go first, so the insert below can number the new ones from 0 without mixing
      // with them.
      conn.execute("DELETE FROM delivery_note_lines WHERE note_id = ?", {id});
    } else {
      conn.begin_immediate();
      // The status is not named, so a new note gets the default of the table.
      conn.execute(
          "INSERT INTO delivery_notes (supplier_id, number, date, notes, total_cost) VALUES "
          "(?, ?, ?, ?, ?)",
          {supplier_id, number, date, notes, total_cost});
      note_id = conn.last_insert_rowid();
    }
    // Skipped for a note without lines, since an INSERT with nothing after VALUES is not valid
    // SQL.
    if (!clean.empty()) {
      std::string sql =
          "INSERT INTO delivery_note_lines (note_id, product_code, description, quantity, "
          "unit_cost, lot, expiry, sort_order) VALUES ";
      utils::sqlite::Params params;
      for (size_t i = 0; i < clean.size(); ++i) {
        // One statement inserts all lines, with eight placeholders for each: three lines bind 24
        // values. The group of placeholders, the column list and the values below must change
        // together.
        sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?)";
        const Line& line = clean[i];
        // The loop index becomes sort_order, which keeps the order of the given list.
        params.insert(params.end(), {note_id, line.product_code, line.description, line.quantity,
                                     line.unit_cost, line.lot, line.expiry, int64_t(i)});
      }
      conn.execute(sql, params);
    }
    // Head and lines are committed together, so no reader sees the new head with the old lines.
    conn.commit();
    return json{{"ok", true}, {"id", note_id}, {"total_cost", total_cost}};
  });
}

json PurchasesStorage::delete_delivery_note(int64_t note_id) const {
  return storage_.with_connection([&](Connection& conn) {
    NoteHead head;
    // Just drafts can be deleted. A posted note has already changed stock and is taken back by
    // voiding instead.
    if (json refused = lock_note(conn, note_id, cols::NOTE_DRAFT, "not_draft", head);
        !refused.is_null()) {
      return refused;
    }
    // Lines go before the note, so that no line is left pointing at a note that is gone.
    conn.execute("DELETE FROM delivery_note_lines WHERE note_id = ?", {note_id});
    conn.execute("DELETE FROM delivery_notes WHERE id = ?", {note_id});
    conn.commit();
    return json{{"ok", true}};
  });
}

// --- stock ---

json PurchasesStorage::move(Connection& conn, const std::string& code, const json& delta,
                            const std::string& reason, const std::string& source_type,
                            const std::string& source_id, bool clamp) {
  // The new balance is worked out from this read and then written, so the caller must already hold
  // the write lock; otherwise a change made in between would be overwritten. Nothing is committed
  // here: that is left to the caller, which ends its whole operation with one commit.
  const json stored = conn.query_one("SELECT stock_quantity FROM products WHERE code = ?", {code});
  // An unknown code returns null, with neither a balance nor a movement written.
  if (stored.is_null()) return nullptr;
  const models::Number current = checked_stock_qty(stored[0], "stored stock_quantity");
  models::Number balance = normalised(current + checked_stock_qty(delta, "delta", false));
  // The clamped balance is never below 0: one already below it (left by sales) is set to 0.
  if (clamp && balance.as_double() < 0) balance = models::Number(0);
  // Taken from the final balance and not from `delta`, so the movement shows what really changed.
  // With a clamp, stock 3 and delta -5 give balance 0 and change -3; stock -2 and delta -5 give
  // balance 0 and change +2.
  const models::Number change = normalised(balance - current);
  conn.execute(
      "UPDATE products SET stock_quantity = ?, updated_at = CURRENT_TIMESTAMP WHERE code = ?",
      {balance.to_json(), code});
  // The movement stores the change and the balance after it, next to the product's own update, so
  // that history and current stock agree.
  insert_stock_movement(conn, code, change.to_json(), reason, source_type, source_id,
                        balance.to_json());
  return balance.to_json();
}

json PurchasesStorage::post_delivery_note(int64_t note_id) const {
  return storage_.with_connection([&](Connection& conn) {
    NoteHead head;
    // Just a draft passes, which is what stops a note from being posted twice.
    if (json refused = lock_note(conn, note_id, cols::NOTE_DRAFT, "not_draft", head);
        !refused.is_null()) {
      return refused;
    }
    // Counts all lines, free text included. A note with nothing but free text can therefore be
    // posted, and answers with a `moved` of 0.
    if (conn.query_value("SELECT COUNT(*) FROM delivery_note_lines WHERE note_id = ?", {note_id})
            .get<int64_t>() == 0) {
      return refusal("empty");
    }
    const std::string reason = "albaran:" + head.label;
    int64_t moved = 0;
    for (const StockLine& line : note_lines_for_stock(conn, note_id)) {
      const double cost = line.unit_cost.is_number() ? line.unit_cost.get<double>() : 0.0;
      // Comes before the stock test, so products without stock control get the new cost price too.
      // If a product is on several lines, the cost of the last one stays.
      conn.execute("UPDATE products SET cost_price = ? WHERE code = ?", {cost, line.code});
      if (!line.stock_enabled) continue;
      move(conn, line.code, line.quantity, reason, "delivery_note", std::to_string(note_id));
      // Counts lines, not products: one product on two lines adds 2.
      ++moved;
    }
    // The status changes in the same transaction as the stock. If they were committed apart, a
    // failure in between could leave stock moved on a note that still counts as a draft and could
    // be posted again.
    conn.execute("UPDATE delivery_notes SET status = ?, posted_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {std::string(cols::NOTE_POSTED), note_id});
    conn.commit();
    return json{{"ok", true}, {"moved", moved}};
  });
}

json PurchasesStorage::void_delivery_note(int64_t note_id) const {
  return storage_.with_connection([&](Connection& conn) {
    NoteHead head;
    // Just a posted note can be voided. The status becomes NOTE_VOIDED below, so a second call is
    // refused and the stock is taken back once.
    if (json refused = lock_note(conn, note_id, cols::NOTE_POSTED, "not_posted", head);
        !refused.is_null()) {
      return refused;
    }
    const std::string reason = "anulacion_albaran:" + head.label;
    int64_t moved = 0;
    for (const StockLine& line : note_lines_for_stock(conn, note_id)) {
      if (!line.stock_enabled) continue;
      const models::Number quantity = checked_stock_qty(line.quantity, "line quantity");
      // Applies the opposite of the line's quantity: a line of 5 moves -5. The final `true` asks
      // for the clamp, as part of the goods may have been sold since. Just stock is taken back
      // here; the cost price set by posting stays.
      move(conn, line.code, (models::Number(0) - quantity).to_json(), reason, "delivery_note_void",
           std::to_string(note_id), true);
      ++moved;
    }
    conn.execute("UPDATE delivery_notes SET status = ?, voided_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {std::string(cols::NOTE_VOIDED), note_id});
    // Stock, movements and status take effect together with this one commit.
    conn.commit();
    return json{{"ok", true}, {"moved", moved}};
  });
}

json PurchasesStorage::apply_stock_count(const json& counts) const {
  return storage_.with_connection([&](Connection& conn) {
    // The lock is taken before the stored figures are read, so the differences planned below are
    // still right when they are written.
    conn.begin_immediate();
    struct Planned {
      std::string code;
      models::Number change;
    };
    // All lines are checked and planned before the first write, so a bad line ends the count while
    // nothing has changed.
    std::vector<Planned> plan;
    std::set<std::string> seen;
    int64_t index = 0;
    for (const json& line : counts) {
      const std::string code = line.at("code").get<std::string>();
      const json row = conn.query_one(
          "SELECT stock_quantity, stock_enabled FROM products WHERE code = ?", {code});
      // A product counted twice would have its second figure planned against a stale stock.
      if (row.is_null() || !utils::truthy(row[1]) || !seen.insert(code).second) {
        return json{{"ok", false}, {"reason", "bad_line"}, {"index", index}, {"code", code}};
      }
      const models::Number counted = checked_stock_qty(line.at("counted"), "counted");
      const models::Number stored = checked_stock_qty(row[0], "stored stock_quantity");
      // Keeps the difference, because move takes a change and not a target: 12 stored and 10
      // counted plan -2, which move turns into a balance of 10.
      plan.push_back({code, normalised(normalised(counted) - stored)});
      ++index;
    }
    int64_t changed = 0;
    for (const Planned& entry : plan) {
      // A figure that matches the stock writes no movement. It is still part of `counted` but not
      // of `changed`, so 5 lines with 2 differences answer 5 and 2.
      if (entry.change == models::Number(0)) continue;
      move(conn, entry.code, entry.change.to_json(), "recuento", "count", "");
      ++changed;
    }
    conn.commit();
    return json{{"ok", true}, {"counted", int64_t(plan.size())}, {"changed", changed}};
  });
}

json PurchasesStorage::list_stock_rows() const {
  return storage_.with_connection([&](Connection& conn) {
    json rows = json::array();
    // Products without stock control are left out here, so the totals built on these rows do not
    // include them either.
    for (const json& row :
         conn.execute("SELECT code, name, stock_quantity, low_stock_threshold, cost_price, "
                      "price, vat_rate FROM products WHERE stock_enabled = 1 ORDER BY name "
                      "COLLATE NOCASE")
             .rows) {
      // Both quantities pass through stock_qty, with 0 for an unreadable one, while cost and price
      // are handed on as stored.
      rows.push_back({{"code", row[0]},
                      {"name", row[1]},
                      {"stock_quantity", models::stock_qty(row[2], 0).to_json()},
                      {"low_stock_threshold", models::stock_qty(row[3], 0).to_json()},
                      {"cost_price", row[4]},
                      {"price", row[5]},
                      {"vat_rate", row[6]}});
    }
    return rows;
  });
}

json PurchasesStorage::list_expiring_lines(std::optional<int64_t> days,
                                           std::chrono::year_month_day today) const {
  std::string sql =
      "SELECT l.id, l.product_code, l.description, l.quantity, l.lot, l.expiry, d.id, "
      "d.number, d.date, s.name, p.name FROM delivery_note_lines l JOIN delivery_notes d ON "
      "d.id = l.note_id JOIN suppliers s ON s.id = d.supplier_id LEFT JOIN products p ON "
      "p.code = l.product_code AND l.product_code != '' WHERE d.status = ? AND l.expiry IS NOT "
      "NULL AND l.expiry != ''";
  // Just posted notes are listed, so goods on a draft or voided note raise no expiry warning.
  utils::sqlite::Params params = {std::string(cols::NOTE_POSTED)};
  if (days) {
    // Compares text, which works because ISO dates sort in calendar order. There is no lower
    // limit, so lines that have already expired stay in the list.
    sql += " AND l.expiry <= ?";
    // The last day is included: with a window of 7, goods expiring exactly seven days after
    // `today` are listed.
    params.push_back(utils::format_iso_date(
        std::chrono::year_month_day(std::chrono::sys_days(today) + std::chrono::days(*days))));
  }
  sql += " ORDER BY l.expiry, l.id";
  // Names are matched to columns by position, so this order must follow the SELECT above. The
  // line, note, supplier and product columns need distinct names here because several share theirs
  // in the tables.
  static constexpr std::array<std::string_view, 11> names = {
      "line_id", "product_code", "description", "quantity",      "lot",         "expiry",
      "note_id", "note_number",  "note_date",   "supplier_name", "product_name"};
  return storage_.with_connection([&](Connection& conn) {
    json rows = json::array();
    // Taken by value, not by reference, because the product name may be replaced before the record
    // is built.
    for (json row : conn.execute(sql, params).rows) {
      // A line without a matching product has a null name from the left join; readers get ""
      // instead.
      if (row[10].is_null()) row[10] = "";
      rows.push_back(row_record(names, row));
    }
    return rows;
  });
}

// --- accounting reads ---

namespace {

// The own invoices the reports count (REPORTABLE_SQL, over the invoice's columns: the customer
// holds none of its names).
const std::string ACCOUNTING_SELECT =
    "SELECT i.id, i.full_invoice_number, i.invoice_series, i.invoice_number, "
    "substr(i.issue_date, 1, 10), i.invoice_type, i.recipient_nif, i.recipient_name, i.subtotal, "
    "i.total_vat, i.total_amount, i.invoice_data, c.id, c.accounting_account, i.issuer_nif, "
    "i.xml_content FROM invoices i LEFT JOIN customers c ON c.nif = i.recipient_nif AND "
    "i.recipient_nif != '' WHERE i.origin_device_id = '' AND " +
    REPORTABLE_SQL + " AND ";

// A value that is not text is given as its JSON form, so an account stored as the number 430 comes
// back as "430".
std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.is_null() ? "" : value.dump();
}

// Reads the columns of ACCOUNTING_SELECT by position, from 0 for the invoice id to 15 for the XML,
// so a column added or moved there must be followed here.
json accounting_row(const json& row, bool with_issuer) {
  json data = json::object();
  if (row[11].is_string() && !row[11].get_ref<const std::string&>().empty()) {
    try {
      // Invoice data that does not parse, or is not an object, becomes an empty object. One
      // unreadable invoice therefore does not stop the list, and readers can look up keys without
      // testing the type first.
      data = utils::parse_json(row[11].get_ref<const std::string&>());
    } catch (const std::exception&) {
      data = json::object();
    }
    if (!data.is_object()) data = json::object();
  }
  json out = {{"id", row[0]},
              {"full_invoice_number", row[1]},
              {"invoice_series", row[2]},
              {"invoice_number", row[3]},
              {"issue_date", row[4]},
              {"invoice_type", text_or_empty(row[5])},
              {"recipient_nif", text_or_empty(row[6])},
              {"recipient_name", text_or_empty(row[7])},
              {"subtotal", row[8]},
              {"total_vat", row[9]},
              {"total_amount", row[10]},
              {"data", std::move(data)},
              {"customer_id", row[12]},
              {"customer_account", text_or_empty(row[13])},
              {"xml_content", text_or_empty(row[15])}};
  // Added just for the single lookup; in the list all rows have the issuer that was asked for.
  if (with_issuer) out["issuer_nif"] = text_or_empty(row[14]);
  return out;
}

}  // namespace

json PurchasesStorage::get_invoices_for_accounting(const std::string& issuer_nif,
                                                   const std::string& date_from,
                                                   const std::string& date_to) const {
  return storage_.with_connection([&](Connection& conn) {
    json out = json::array();
    // ACCOUNTING_SELECT ends in "AND ", so each use must add a condition. Both ends of the period
    // are included, and comparing the first ten characters keeps an invoice of the last day in the
    // period even if its date carries a time.
    for (const json& row :
         conn.execute(ACCOUNTING_SELECT +
                          "i.issuer_nif = ? AND substr(i.issue_date, 1, 10) BETWEEN ? AND ? "
                          "ORDER BY substr(i.issue_date, 1, 10), i.id",
                      {issuer_nif, date_from, date_to})
             .rows) {
      out.push_back(accounting_row(row, false));
    }
    return out;
  });
}

json PurchasesStorage::get_invoice_for_accounting(int64_t invoice_id, Connection* conn) const {
  // One reader serves both ways of calling, so the result does not depend on where the connection
  // comes from.
  const auto read = [&](Connection& c) -> json {
    const auto result = c.execute(ACCOUNTING_SELECT + "i.id = ?", {invoice_id});
    // Null also covers an invoice that exists but is ruled out by the conditions in
    // ACCOUNTING_SELECT, not just an unknown id.
    if (result.rows.empty()) return nullptr;
    return accounting_row(result.rows.front(), true);
  };
  // On the caller's own connection the read is part of its open transaction and sees changes not
  // yet committed there.
  if (conn != nullptr) return read(*conn);
  return storage_.with_connection(read);
}

json PurchasesStorage::get_payments_for_accounting(const std::string& issuer_nif,
                                                   const std::string& date_from,
                                                   const std::string& date_to) const {
  return storage_.with_connection([&](Connection& conn) {
    json out = json::array();
    // The period applies to the date of the payment, not of the invoice, so a payment can belong
    // to an invoice issued outside it. The join ties each payment to its invoice, which supplies
    // the issuer and limits the list to invoices with an empty origin_device_id.
    for (const json& row :
         conn.execute(
                 "SELECT p.id, p.source_id, p.amount, substr(p.payment_date, 1, 10), p.method, "
                 "p.reference FROM payments p JOIN invoices i ON i.id = p.source_id "
                 "WHERE p.source_type = 'invoice' AND p.direction = 'in' AND "
                 "i.issuer_nif = ? AND i.origin_device_id = '' AND "
                 "substr(p.payment_date, 1, 10) BETWEEN ? AND ? ORDER BY p.payment_date, p.id",
                 {issuer_nif, date_from, date_to})
             .rows) {
      out.push_back({{"id", row[0]},
                     {"invoice_id", row[1]},
                     {"amount", row[2]},
                     {"payment_date", row[3]},
                     {"method", row[4]},
                     {"reference", row[5]}});
    }
    return out;
  });
}

}  // namespace qv::services
