/*
 * Builds and runs the SQL behind sales delivery notes and shapes the rows into JSON through the
 * NOTE_COLS and LINE_COLS lists. A note goes from draft to delivered, and from there to invoiced
 * or voided; each move tests the status the row has at that moment. A broken rule comes back as
 * {ok: false, reason}, while malformed input throws. Saving, deleting, delivering and voiding
 * start with lock_note, so their status test and their writes share one transaction. Delivery and
 * voiding both walk stock_lines, with opposite signs.
 */
#include "services/sales/sales_notes_storage.h"

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "services/catalogue/purchases_storage.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
namespace notes = sales_notes_storage;

namespace {

// With the alias "n", the names id and series give "n.id, n.series"; with an empty alias, "id,
// series". The names enter the SQL text as they are, so they must come from the column constants
// and not from input.
std::string select_list(std::span<const std::string_view> names, std::string_view alias) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += std::string(alias) + ".";
    out += std::string(name);
  }
  return out;
}

json refusal(std::string_view reason) { return json{{"ok", false}, {"reason", reason}}; }

// Only a JSON string counts: null or a number gives "", with no conversion.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string label_of(const json& series, const json& number) {
  return notes::note_label(text_of(series), text_of(number));
}

// Absent, null, empty text, zero or false.
bool not_given(const json& data, const char* key) {
  return !data.contains(key) || !utils::truthy(data.at(key));
}

// A given value keeps its JSON type, so a number is bound as a number. 0 and false become "" just
// as null does.
json text_or_empty(const json& data, const char* key) {
  return not_given(data, key) ? json("") : data.at(key);
}

// The default serves only an absent key: a key present with null gives 0 even where when_absent is
// true.
json flag(const json& data, const char* key, bool when_absent) {
  if (!data.contains(key)) return when_absent ? 1 : 0;
  return utils::truthy(data.at(key)) ? 1 : 0;
}

// The fifteen header values in column order; std::out_of_range for a missing required key.
std::vector<json> header_values(const json& header, const json& totals) {
  // save_note binds these by position in both its UPDATE and its INSERT, so a value added or moved
  // here must change in both statements. A customer_id of 0 is stored as NULL, not as a reference
  // to a customer 0.
  return {text_or_empty(header, "series"),
          header.at("note_number"),
          header.at("issue_date"),
          not_given(header, "customer_id") ? json(nullptr) : header.at("customer_id"),
          text_or_empty(header, "customer_nif"),
          header.at("customer_name"),
          text_or_empty(header, "customer_address"),
          text_or_empty(header, "customer_email"),
          text_or_empty(header, "delivery_address"),
          flag(header, "show_prices", true),
          text_or_empty(header, "notes"),
          totals.at("subtotal"),
          totals.at("iva_total"),
          totals.at("total_amount"),
          flag(header, "show_allergens", false)};
}

// The eleven values follow the column order of the line INSERT in save_note. They are worked out
// while that transaction is open, so a price or rate that cannot be read throws before the commit,
// and a draft being replaced keeps its old header and lines.
std::vector<json> line_values(const json& line, int64_t note_id, int64_t position) {
  // stock_lines passes the stored quantity through the same stock_qty, so a line is saved and
  // later moved under one rule.
  const json quantity = models::stock_qty(line.at("quantity"), 0).to_json();
  double price = 0.0;
  if (!not_given(line, "unit_price")) {
    const auto read = utils::to_float(line.at("unit_price"));
    if (!read) throw std::invalid_argument("unit_price is not a number");
    price = *read;
  }
  // Only an absent or null rate means 21. A rate of 0 is a real rate and must stay 0, which is why
  // not_given, which would take it for missing, is not used here.
  double rate = 21.0;
  if (line.contains("vat_rate") && !line.at("vat_rate").is_null()) {
    const auto read = utils::to_float(line.at("vat_rate"));
    if (!read) throw std::invalid_argument("vat_rate is not a number");
    rate = *read;
  }
  return {note_id,
          text_or_empty(line, "product_code"),
          text_or_empty(line, "description"),
          quantity,
          price,
          rate,
          not_given(line, "regime_code") ? json("01") : line.at("regime_code"),
          not_given(line, "operation_type") ? json("S1") : line.at("operation_type"),
          position,
          text_or_empty(line, "lot"),
          not_given(line, "best_before") ? json(nullptr) : line.at("best_before")};
}

// Takes the write lock, then reads the note's status, series and number: no other writer changes
// them between this read and the writes that depend on it. Null when there is no such note.
json lock_note(Connection& conn, int64_t note_id, std::string_view columns) {
  conn.begin_immediate();
  // The row is read by position: callers list status first and rely on finding it in head[0].
  return conn.query_one("SELECT " + std::string(columns) + " FROM sales_notes WHERE id = ?",
                        {note_id});
}

// The outer parentheses keep the ORs together when another filter is joined with AND. EXISTS is
// used instead of a join so that a note with several matching lines is listed and counted once.
constexpr std::string_view QUERY_CLAUSE =
    "(n.note_number LIKE ? OR n.series LIKE ? OR n.customer_name LIKE ? OR n.customer_nif LIKE ? "
    "OR n.invoice_ref LIKE ? OR n.source_ref LIKE ? OR EXISTS (SELECT 1 FROM sales_note_lines l "
    "WHERE l.note_id = n.id AND (l.description LIKE ? OR l.product_code LIKE ?)))";

}  // namespace

// Each filter adds its clause and its values together, which keeps placeholders and params in
// step; an empty filter adds neither. The count and the page share the same WHERE, so total covers
// the matches on all pages, not just the rows returned.
json SalesNotesStorage::list_notes(const std::string& status, const std::string& query,
                                   const std::string& customer_nif, int64_t limit,
                                   int64_t offset) const {
  std::vector<std::string> clauses;
  utils::sqlite::Params params;
  if (!status.empty()) {
    clauses.emplace_back("n.status = ?");
    params.emplace_back(status);
  }
  if (!customer_nif.empty()) {
    clauses.emplace_back("n.customer_nif = ?");
    params.emplace_back(customer_nif);
  }
  if (!query.empty()) {
    clauses.emplace_back(QUERY_CLAUSE);
    const std::string pattern = "%" + query + "%";
    // One value for each placeholder in QUERY_CLAUSE: six on the note and two on its lines. A
    // column added to the search must raise this count too.
    for (int i = 0; i < 8; ++i) params.emplace_back(pattern);
  }
  std::string where;
  // A status and a customer_nif together give " WHERE n.status = ? AND n.customer_nif = ?"; with
  // no filter the text stays empty and the query covers the whole table.
  for (const std::string& clause : clauses) where += (where.empty() ? " WHERE " : " AND ") + clause;

  return storage_->with_connection([&](Connection& conn) {
    const json total = conn.query_value("SELECT COUNT(*) FROM sales_notes n" + where, params);
    // Limit and offset go into a copy because the count query has no placeholders for them.
    utils::sqlite::Params page_params = params;
    page_params.emplace_back(limit);
    page_params.emplace_back(offset);
    json rows = json::array();
    // The id settles the order of notes with the same issue date. Without it their order would be
    // undefined, and a note could show up on two pages or on none.
    for (const json& values :
         conn.execute("SELECT " + select_list(notes::NOTE_COLS, "n") +
                          ", (SELECT COUNT(*) FROM sales_note_lines l WHERE l.note_id = n.id) "
                          "FROM sales_notes n" +
                          where + " ORDER BY n.issue_date DESC, n.id DESC LIMIT ? OFFSET ?",
                      page_params)
             .rows) {
      json record = notes::row(notes::NOTE_COLS, values);
      // The line count is selected after the NOTE_COLS columns, so it is the last value of the
      // row.
      record["line_count"] = values.back();
      record["full_number"] = label_of(record["series"], record["note_number"]);
      storage_rows::resolve_paths(record, {"pdf_path"});
      rows.push_back(std::move(record));
    }
    return json{{"total", total}, {"rows", std::move(rows)}};
  });
}

json SalesNotesStorage::get_note(int64_t note_id) const {
  return storage_->with_connection([&](Connection& conn) -> json {
    const json header = conn.query_one(
        "SELECT " + select_list(notes::NOTE_COLS, "") + " FROM sales_notes WHERE id = ?",
        {note_id});
    if (header.is_null()) return nullptr;
    json note = notes::row(notes::NOTE_COLS, header);
    note["full_number"] = label_of(note["series"], note["note_number"]);
    storage_rows::resolve_paths(note, {"pdf_path"});
    json lines = json::array();
    // The LEFT JOIN keeps lines that match no product, and the test on '' stops a line without a
    // code from matching a product whose code is empty. For such lines COALESCE supplies 0 and ''
    // in place of NULL, and the name is handled below.
    for (const json& values :
         conn.execute("SELECT " + select_list(notes::LINE_COLS, "l") +
                          ", p.name, COALESCE(p.stock_enabled, 0), COALESCE(p.allergens, ''), "
                          "COALESCE(p.traces, '') FROM sales_note_lines l LEFT JOIN products p "
                          "ON p.code = l.product_code AND l.product_code != '' "
                          "WHERE l.note_id = ? ORDER BY l.sort_order, l.id",
                      {note_id})
             .rows) {
      json line = notes::row(notes::LINE_COLS, values);
      if (line["lot"].is_null()) line["lot"] = "";
      // The product's columns come after those of LINE_COLS, so their positions are counted from
      // its size and stay right when a column is added to that list.
      const size_t extra = notes::LINE_COLS.size();
      line["product_name"] = values[extra].is_null() ? json("") : values[extra];
      line["stock_enabled"] = utils::to_int(values[extra + 1]).value_or(0);
      line["allergens"] = values[extra + 2];
      line["traces"] = values[extra + 3];
      lines.push_back(std::move(line));
    }
    note["lines"] = std::move(lines);
    return note;
  });
}

// Nothing reserves the number: two callers can be given the same one before either of them saves.
// CAST reads the leading digits of the text, so "0000041" counts as 41, "12-B" as 12 and a number
// starting with a letter as 0.
std::string SalesNotesStorage::get_next_number(const std::string& series) const {
  const json last = storage_->with_connection([&](Connection& conn) {
    return conn.query_value(
        "SELECT MAX(CAST(note_number AS INTEGER)) FROM sales_notes WHERE series = ?", {series});
  });
  // MAX over no rows is NULL, so a new series counts from 0 and its first number is "0000001".
  const int64_t highest = last.is_number_integer() ? last.get<int64_t>() : 0;
  // CAST saturates at the 64-bit limit: a number there has no next one.
  if (highest == std::numeric_limits<int64_t>::max()) {
    throw std::overflow_error("no next note number after " + std::to_string(highest));
  }
  std::string number = std::to_string(highest + 1);
  // A highest of 41 gives "0000042". The test also keeps the unsigned subtraction from wrapping
  // round: 12345678 already has eight digits and is left as it is.
  if (number.size() < 7) number.insert(0, 7 - number.size(), '0');
  return number;
}

std::vector<std::string> SalesNotesStorage::list_series() const {
  return storage_->with_connection([&](Connection& conn) {
    std::vector<std::string> series;
    for (const json& values :
         conn.execute(
                 "SELECT DISTINCT series FROM sales_notes WHERE series != '' ORDER BY series DESC")
             .rows) {
      series.push_back(text_of(values[0]));
    }
    return series;
  });
}

// A given id means replacing that draft, otherwise a new note is inserted; the lines are then
// written the same way for both. Totals and header values are worked out before a connection is
// opened, so a header without a required key throws before any lock is taken.
json SalesNotesStorage::save_note(const json& header, const json& lines) const {
  // The stored totals come from the lines; any totals in the header are ignored.
  const json totals = notes::compute_totals(lines);
  const std::vector<json> values = header_values(header, totals);
  return storage_->with_connection([&](Connection& conn) -> json {
    try {
      int64_t note_id = 0;
      if (!not_given(header, "id")) {
        const auto id = utils::to_int(header.at("id"));
        if (!id) throw std::invalid_argument("note id is not an integer");
        note_id = *id;
        const json head = lock_note(conn, note_id, "status");
        if (head.is_null()) return refusal("not_found");
        if (text_of(head[0]) != notes::NOTE_DRAFT) return refusal("not_draft");
        utils::sqlite::Params params(values.begin(), values.end());
        params.emplace_back(note_id);
        // The source columns are not in the list: a replaced draft keeps the origin it was
        // inserted with, whatever the header says.
        conn.execute(
            "UPDATE sales_notes SET series = ?, note_number = ?, issue_date = ?, customer_id = ?, "
            "customer_nif = ?, customer_name = ?, customer_address = ?, customer_email = ?, "
            "delivery_address = ?, show_prices = ?, notes = ?, subtotal = ?, iva_total = ?, "
            "total_amount = ?, show_allergens = ? WHERE id = ?",
            params);
        // The lines are replaced as a whole, not compared one by one, so a line's id need not
        // survive a save.
        conn.execute("DELETE FROM sales_note_lines WHERE note_id = ?", {note_id});
      } else {
        utils::sqlite::Params params(values.begin(), values.end());
        params.push_back(text_or_empty(header, "source_type"));
        params.push_back(header.contains("source_id") ? header.at("source_id") : json(nullptr));
        params.push_back(text_or_empty(header, "source_ref"));
        // No status is given, so a new note starts with the column's default.
        conn.execute(
            "INSERT INTO sales_notes (series, note_number, issue_date, customer_id, "
            "customer_nif, customer_name, customer_address, customer_email, delivery_address, "
            "show_prices, notes, subtotal, iva_total, total_amount, show_allergens, source_type, "
            "source_id, source_ref) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            params);
        // Must be read before the lines are inserted, since each of those inserts changes the
        // connection's last rowid.
        note_id = conn.last_insert_rowid();
      }
      // sort_order counts from 0 in the order of the array, and get_note and stock_lines read the
      // lines back by it.
      int64_t position = 0;
      // Anything but an array saves a note without lines, which deliver_note later refuses as
      // "empty".
      if (lines.is_array()) {
        for (const json& line : lines) {
          conn.execute(
              "INSERT INTO sales_note_lines (note_id, product_code, description, quantity, "
              "unit_price, vat_rate, regime_code, operation_type, sort_order, lot, best_before) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              line_values(line, note_id, position++));
        }
      }
      conn.commit();
      return json{{"ok", true},
                  {"id", note_id},
                  {"subtotal", totals["subtotal"]},
                  {"iva_total", totals["iva_total"]},
                  {"total_amount", totals["total_amount"]}};
    } catch (const utils::sqlite::IntegrityError&) {
      // The exception ends here and the caller gets an ordinary result, so the rollback is
      // explicit and undoes whatever part of the header and lines was already written. An
      // integrity error from a line insert gets this same reason.
      conn.rollback();
      return refusal("duplicate_number");
    }
  });
}

json SalesNotesStorage::delete_note(int64_t note_id) const {
  return storage_->with_connection([&](Connection& conn) -> json {
    // The source and number are read along with the status because the row is gone by the time the
    // result is built.
    const json head =
        lock_note(conn, note_id, "status, source_type, source_id, source_ref, series, note_number");
    if (head.is_null()) return refusal("not_found");
    // A draft has not been through deliver_note, so deleting it leaves no stock to put back.
    if (text_of(head[0]) != notes::NOTE_DRAFT) return refusal("not_draft");
    // Lines go before their note, so at no point does a line refer to a missing note.
    conn.execute("DELETE FROM sales_note_lines WHERE note_id = ?", {note_id});
    conn.execute("DELETE FROM sales_notes WHERE id = ?", {note_id});
    conn.commit();
    return json{{"ok", true},
                {"source_type", text_of(head[1])},
                {"source_id", head[2]},
                {"source_ref", text_of(head[3])},
                {"full_number", label_of(head[4], head[5])}};
  });
}

void SalesNotesStorage::set_pdf_path(int64_t note_id, const std::string& path,
                                     const DocumentHashes& hashes) const {
  storage_->with_connection([&](Connection& conn) {
    // Path and hashes change in one statement, so a row never pairs the path of one PDF with the
    // hashes of another.
    conn.execute(
        "UPDATE sales_notes SET pdf_path = ?, pdf_sha256 = ?, html_sha256 = ? WHERE id = ?",
        {storage_rows::stored_path(path), hashes.pdf, hashes.html, note_id});
  });
}

DocumentHashes SalesNotesStorage::pdf_hashes(int64_t note_id) const {
  return storage_->with_connection([&](Connection& conn) {
    const json row =
        conn.query_one("SELECT pdf_sha256, html_sha256 FROM sales_notes WHERE id = ?", {note_id});
    // An unknown note gives the same empty hashes as a note without a PDF; the caller cannot tell
    // the two apart.
    if (row.is_null()) return DocumentHashes{};
    return DocumentHashes{storage_rows::text_or_empty(row[0]), storage_rows::text_or_empty(row[1])};
  });
}

bool SalesNotesStorage::pdf_path_taken(const std::string& path, int64_t note_id) const {
  return storage_->with_connection([&](Connection& conn) {
    // set_pdf_path stores the path through stored_path, so the comparison must use that form as
    // well; the path as given might not match.
    return !conn.query_one("SELECT 1 FROM sales_notes WHERE pdf_path = ? AND id != ?",
                           {storage_rows::stored_path(path), note_id})
                .is_null();
  });
}

// Runs on the caller's connection, so the lines are read inside the transaction that goes on to
// move the stock. The inner join leaves out lines without a code or with an unknown one, and
// stock_enabled is read as it stands at the time of the call. A product on two lines gives two
// entries, each moved on its own.
std::vector<SalesNotesStorage::StockLine> SalesNotesStorage::stock_lines(Connection& conn,
                                                                         int64_t note_id) {
  std::vector<StockLine> out;
  for (const json& values :
       conn.execute("SELECT l.product_code, l.quantity FROM sales_note_lines l JOIN products p "
                    "ON p.code = l.product_code WHERE l.note_id = ? AND l.product_code != '' "
                    "AND p.stock_enabled = 1 ORDER BY l.sort_order, l.id",
                    {note_id})
           .rows) {
    out.push_back({text_of(values[0]), models::stock_qty(values[1], 0)});
  }
  return out;
}

// Takes each stock line out of stock and marks the note delivered in one transaction. Too little
// stock does not stop the delivery: the codes concerned are only reported in "short".
json SalesNotesStorage::deliver_note(int64_t note_id) const {
  return storage_->with_connection([&](Connection& conn) -> json {
    const json head = lock_note(conn, note_id, "status, series, note_number");
    if (head.is_null()) return refusal("not_found");
    if (text_of(head[0]) != notes::NOTE_DRAFT) return refusal("not_draft");
    // Any line is enough, stock-controlled or not: a note with only free-text lines is delivered
    // with moved at 0.
    if (conn.query_one("SELECT 1 FROM sales_note_lines WHERE note_id = ?", {note_id}).is_null()) {
      return refusal("empty");
    }
    const std::string reason = "albaran_venta:" + label_of(head[1], head[2]);
    int64_t moved = 0;
    json short_codes = json::array();
    for (const StockLine& line : stock_lines(conn, note_id)) {
      // A quantity of 3 moves -3, and a negative quantity of -2 moves +2.
      const json delta = (models::Number(0) - line.quantity).to_json();
      const json balance = PurchasesStorage::move(conn, line.code, delta, reason, "sales_note",
                                                  std::to_string(note_id));
      ++moved;
      // Each code is listed once. If move answers 2 and then -1 for two lines with the same code,
      // the second adds the code, and a later -4 for it adds nothing. An answer that is not a
      // number is passed over.
      if (balance.is_number() && balance.get<double>() < 0 &&
          std::find(short_codes.begin(), short_codes.end(), json(line.code)) == short_codes.end()) {
        short_codes.push_back(line.code);
      }
    }
    // Shares the transaction with the moves above: if one of them throws, neither the moves nor
    // the new status are kept.
    conn.execute("UPDATE sales_notes SET status = ?, delivered_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {std::string(notes::NOTE_DELIVERED), note_id});
    conn.commit();
    return json{{"ok", true}, {"moved", moved}, {"short", std::move(short_codes)}};
  });
}

// The counterpart of deliver_note: the moves carry the quantity with its own sign, and the note
// keeps its row and number. Since the status must be delivered, a second call finds the note
// voided and cannot return the stock twice.
json SalesNotesStorage::void_note(int64_t note_id) const {
  // The lock an invoicing holds from reading its notes to linking them: a note is never voided
  // between the two.
  const utils::ChainLock lock(storage_->db_path());
  // The chain lock is taken before the database's write lock. In the reverse order, this call
  // would wait for an invoicing while holding the lock that the invoicing needs to link its notes.
  return storage_->with_connection([&](Connection& conn) -> json {
    const json head = lock_note(conn, note_id, "status, series, note_number");
    if (head.is_null()) return refusal("not_found");
    const std::string status = text_of(head[0]);
    // The next test would refuse an invoiced note too; this one gives it a reason of its own.
    if (status == notes::NOTE_INVOICED) return refusal("invoiced");
    if (status != notes::NOTE_DELIVERED) return refusal("not_delivered");
    const std::string reason = "anulacion_albaran_venta:" + label_of(head[1], head[2]);
    int64_t moved = 0;
    for (const StockLine& line : stock_lines(conn, note_id)) {
      PurchasesStorage::move(conn, line.code, line.quantity.to_json(), reason, "sales_note_void",
                             std::to_string(note_id));
      ++moved;
    }
    conn.execute("UPDATE sales_notes SET status = ?, voided_at = CURRENT_TIMESTAMP WHERE id = ?",
                 {std::string(notes::NOTE_VOIDED), note_id});
    conn.commit();
    return json{{"ok", true}, {"moved", moved}};
  });
}

int64_t SalesNotesStorage::mark_invoiced(const json& note_ids, int64_t invoice_id,
                                         const std::string& invoice_ref) const {
  return storage_->with_connection([&](Connection& conn) {
    const int64_t linked = mark_invoiced(conn, note_ids, invoice_id, invoice_ref);
    // The overload that takes a connection leaves the commit to its caller, which here is this
    // method.
    conn.commit();
    return linked;
  });
}

// Every id is read before the UPDATE, so one that is not an integer links nothing. The result
// counts rows changed, not ids given: [4, 4, 7] links two notes at most, and a lower count than
// expected means some were unknown, not delivered or already linked.
int64_t SalesNotesStorage::mark_invoiced(Connection& conn, const json& note_ids, int64_t invoice_id,
                                         const std::string& invoice_ref) {
  utils::sqlite::Params ids;
  if (note_ids.is_array()) {
    for (const json& value : note_ids) {
      const auto id = value.is_boolean() ? std::nullopt : utils::to_int(value);
      if (!id) throw std::invalid_argument("note id is not an integer");
      ids.emplace_back(*id);
    }
  }
  // Covers an empty array and a value that is not an array; no statement is run.
  if (ids.empty()) return 0;
  std::string marks;
  // Three ids give "?, ?, ?".
  for (size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ", ?";
  // The order follows the placeholders: three values for SET, then the ids, then the status the
  // notes must still have.
  utils::sqlite::Params params{std::string(notes::NOTE_INVOICED), invoice_id, invoice_ref};
  params.insert(params.end(), ids.begin(), ids.end());
  params.emplace_back(std::string(notes::NOTE_DELIVERED));
  // The status test and the write are one statement, so no change can slip in between. Repeating
  // the call with the same ids matches nothing and leaves the first invoice's link in place.
  conn.execute(
      "UPDATE sales_notes SET status = ?, invoice_id = ?, invoice_ref = ?, "
      "invoiced_at = CURRENT_TIMESTAMP WHERE id IN (" +
          marks + ") AND status = ? AND invoice_id IS NULL",
      params);
  return conn.rowcount();
}

}  // namespace qv::services
