/*
 * Reads stored invoices in two ways. invoice_record_of_row turns one row, selected with
 * INVOICE_RECORD_COLUMNS, into the full dictionary plus the values of its columns.
 * for_each_invoice_terms puts the caller's SQL terms, such as those stored_value builds, into one
 * SELECT and passes each row's values to a callback, with excerpt_value turning each JSON text
 * into a value.
 */
#include "services/store/invoice_record_pages.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using storage_rows::text_or_empty;

// invoice_record_of_row reads these by position, from row[0] for id to row[8] for
// full_invoice_number, so a change of order here needs the same change there.
const char* const INVOICE_RECORD_COLUMNS =
    "id, invoice_data, hash_value, previous_hash, aeat_status, origin_device_id, store_id, "
    "annulled, full_invoice_number";

namespace {

// A value of the stored dictionary from its own JSON text: the plain texts, whole numbers and
// literals most values are without building them, any other value by the reader.
json excerpt_value(std::string_view token) {
  if (const std::optional<std::string_view> text = utils::plain_json_string(token)) {
    return std::string(*text);
  }
  if (token == "null") return nullptr;
  if (token == "true") return true;
  if (token == "false") return false;
  // A whole number as the reader keeps it: unsigned unless negative.
  const char* end = token.data() + token.size();
  if (!token.empty() && token.front() == '-') {
    int64_t whole = 0;
    const auto read = std::from_chars(token.data(), end, whole);
    // The whole token must be consumed: "12.5" stops at the point and goes on to the decimal case,
    // and a whole number too large for 64 bits ends up with the full reader.
    if (read.ec == std::errc() && read.ptr == end) return whole;
  } else {
    uint64_t whole = 0;
    const auto read = std::from_chars(token.data(), end, whole);
    if (read.ec == std::errc() && read.ptr == end) return whole;
  }
  if (token.find_first_of(".eE") != std::string_view::npos) {
    if (const std::optional<double> number = utils::plain_json_number(token)) return *number;
  }
  return utils::parse_trusted_json(token);
}

}  // namespace

json invoice_record_of_row(const json& row) {
  if (no_invoice_data(row[1])) return nullptr;
  json record = stored_invoice_data(row[1], text_or_empty(row[8]));
  // The column values are set after the dictionary is read, so they replace entries of the same
  // name in it.
  record["db_id"] = row[0];
  record["hash_value"] = row[2];
  record["previous_hash"] = text_or_empty(row[3]);
  record["aeat_status"] = row[4];
  record["store_id"] = text_or_empty(row[6]);
  record["mirrored"] = !text_or_empty(row[5]).empty();
  record["annulled"] = utils::truthy(row[7]);
  return record;
}

void for_each_invoice_terms(const StorageService& store, std::span<const std::string> terms,
                            const std::function<void(std::span<const json>)>& visit,
                            const ExcerptRows& rows) {
  std::string sql;
  for (const std::string& term : terms) sql += (sql.empty() ? "SELECT " : ", ") + term;
  // Without terms the query still needs a column; the callback then gets an empty span for each
  // row.
  if (sql.empty()) sql = "SELECT NULL";
  sql += " FROM invoices WHERE COALESCE(invoice_data, '') <> ''";
  utils::sqlite::Params params;
  if (!rows.store_id.empty()) {
    sql += " AND store_id = ?";
    params.emplace_back(rows.store_id);
  }
  if (rows.ids) {
    json ids = json::array();
    for (const int64_t id : *rows.ids) ids.push_back(id);
    // The ids travel as one JSON array, so one placeholder serves any number of them. An empty
    // list selects no rows, whereas an absent one sets no condition.
    sql += " AND id IN (SELECT value FROM json_each(?)) ORDER BY id";
    params.emplace_back(ids.dump());
  } else {
    sql += " ORDER BY generation_timestamp DESC, id DESC";
  }
  if (rows.limit > 0) {
    sql += " LIMIT ?";
    params.emplace_back(rows.limit);
  }
  // One buffer serves all rows and is overwritten by the next, so the callback must copy what it
  // wants to keep.
  std::vector<json> values(terms.size());
  store.with_connection([&](utils::sqlite::Connection& conn) {
    conn.for_each_row(sql, params, [&](const utils::sqlite::RowView& row) {
      for (std::size_t i = 0; i < terms.size(); ++i) {
        const auto text = row.optional_text(static_cast<int>(i));
        // SQL NULL becomes a discarded value, which keeps a missing key apart from a stored JSON
        // null, read as null.
        values[i] = text ? excerpt_value(*text) : json(json::value_t::discarded);
      }
      visit(values);
      return true;
    });
  });
}

std::string stored_value(std::string_view key) {
  // "->" answers the value's own JSON text, so it reads back exactly as the whole would.
  return "invoice_data -> '$." + std::string(key) + "'";
}

}  // namespace qv::services
