// Product records: the upsert with its stock ledger row, the reads and searches, the bulk
// change and the delete.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "config/allergens.h"
#include "models/invoice_item.h"
#include "models/record_values.h"
#include "services/store/product_prices.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/storage_stock_ledger.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// product_row reads cells by position, so the reads here take their column list from
// PRODUCT_COLUMNS through this one function. The argument is joined into the SQL as it stands:
// pass fixed clauses only and bind values through their marks.
std::string select_products(std::string_view where_and_order) {
  return "SELECT " + std::string(StorageService::PRODUCT_COLUMNS) + " FROM products " +
         std::string(where_and_order);
}

// Lets a lookup without a match reach the caller as JSON null instead of indexing into a missing
// row.
json product_or_null(const json& row) {
  return row.is_null() ? json(nullptr) : StorageService::product_row(row);
}

json product_list(Connection& conn, const std::string& sql, const Params& params = {}) {
  json list = json::array();
  for (const json& row : conn.execute(sql, params).rows)
    list.push_back(StorageService::product_row(row));
  return list;
}

// Only a stored 0 means inactive. A NULL cell is not equal to 0, so a product that never had the
// flag set counts as active.
int active_flag(const json& stored) { return stored == 0 ? 0 : 1; }

// Changes the bytes A to Z only, so the bytes of accented UTF-8 letters stay intact: "CAFÉ"
// becomes "cafÉ".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Runs the upsert, the ledger row and the optional columns under one lock with a single commit at
// the end. Name, price, vat_rate and notes are overwritten on each save, while an optional field
// that is not given keeps its stored value. Returns the row id, for new and existing codes alike.
int64_t StorageService::save_product(const ProductSave& product) const {
  return with_connection([&](Connection& conn) {
    // Taken before the read of the stock fields, so no other stock change falls in between.
    conn.begin_immediate();
    json stored = conn.query_one(
        "SELECT stock_enabled, stock_quantity, low_stock_threshold FROM products WHERE code = ?",
        {product.code});
    const bool exists = !stored.is_null();
    // A new code starts from 0, so its opening stock shows up as a change: saving a new product
    // with quantity 5 gives a change of 5.
    const models::Number old_quantity =
        exists ? checked_stock_qty(stored[1], "stored stock_quantity") : models::Number(0);
    // A given flag wins, then the stored one; a new product without the flag starts with stock
    // control off.
    int enabled = 0;
    if (product.stock_enabled) {
      enabled = utils::truthy(*product.stock_enabled) ? 1 : 0;
    } else if (exists) {
      enabled = static_cast<int>(utils::to_int(stored[0]).value_or(0));
    }
    // An omitted quantity repeats the stored one, which makes the change below 0 and leaves the
    // ledger alone.
    const models::Number quantity =
        product.stock_quantity ? checked_stock_qty(*product.stock_quantity, "stock_quantity")
                               : old_quantity;
    models::Number threshold = 0;
    if (product.low_stock_threshold) {
      threshold = models::stock_qty(*product.low_stock_threshold, 0);
    } else if (exists) {
      threshold = models::stock_qty(stored[2], 0);
    }

    // DO UPDATE keeps the existing row, so its id survives, and so do the columns that are not
    // listed, such as cost_price, category and active. Those are written further down, and only
    // when given.
    conn.execute(
        "INSERT INTO products (code, name, price, vat_rate, notes, stock_enabled, "
        "stock_quantity, low_stock_threshold, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(code) DO UPDATE SET "
        "name = excluded.name, price = excluded.price, vat_rate = excluded.vat_rate, "
        "notes = excluded.notes, stock_enabled = excluded.stock_enabled, "
        "stock_quantity = excluded.stock_quantity, "
        "low_stock_threshold = excluded.low_stock_threshold, updated_at = CURRENT_TIMESTAMP",
        {product.code, product.name, product.price, product.vat_rate, product.notes, enabled,
         quantity.to_json(), threshold.to_json()});
    // The row id of the code, also when the upsert updated an existing row.
    const int64_t id =
        conn.query_value("SELECT id FROM products WHERE code = ?", {product.code}).get<int64_t>();

    // The change is new minus old: stored 10 and given 7 records -3 with 7 as the resulting
    // quantity. With stock control off the quantity is still saved, but no movement is written.
    const models::Number change = models::stock_qty((quantity - old_quantity).to_json(), 0);
    if (enabled == 1 && !(change == models::Number(0))) {
      insert_stock_movement(conn, product.code, change.to_json(), product.stock_reason, "manual",
                            "", quantity.to_json());
    }

    // The text and the bound values grow together in assign, so the n-th mark always belongs to
    // the n-th value. The column names are literals from the calls below.
    std::string assignments;
    Params params;
    auto assign = [&](std::string_view column, json value) {
      if (!assignments.empty()) assignments += ", ";
      assignments += std::string(column) + " = ?";
      params.push_back(std::move(value));
    };
    // Three cases: not given keeps the stored cost, an explicit null clears it, and anything else
    // must convert to a number.
    if (product.cost_price) {
      if (product.cost_price->is_null()) {
        assign("cost_price", nullptr);
      } else {
        std::optional<double> cost = utils::to_float(*product.cost_price);
        // Thrown after the upsert has run but before conn.commit() is reached.
        if (!cost) throw std::invalid_argument("cost_price is not a number");
        assign("cost_price", *cost);
      }
    }
    if (product.category) assign("category", utils::strip(models::text_value(*product.category)));
    if (product.unit) assign("unit", utils::strip(models::text_value(*product.unit)));
    if (product.active) assign("active", utils::truthy(*product.active) ? 1 : 0);
    // The two lists are normalized as a pair, so when only one is given the other is read back
    // from the row, which exists by now because of the upsert. Both columns are then written, even
    // if one was not given.
    if (product.allergens || product.traces) {
      json pair =
          conn.query_one("SELECT allergens, traces FROM products WHERE code = ?", {product.code});
      config::AllergenPair normalized =
          config::normalize_pair(product.allergens.value_or(rows::null_or(pair[0], "")),
                                 product.traces.value_or(rows::null_or(pair[1], "")));
      assign("allergens", normalized.allergens);
      assign("traces", normalized.traces);
    }
    // Skipped without optional fields, since an UPDATE with an empty SET list is not valid SQL.
    // The code is added last because its mark in WHERE comes after those of the assignments.
    if (!params.empty()) {
      params.push_back(product.code);
      conn.execute("UPDATE products SET " + assignments + " WHERE code = ?", params);
    }
    conn.commit();
    return id;
  });
}

// The indexes 0 to 14 follow the order of PRODUCT_COLUMNS; moving or inserting a column there
// means changing them here too.
json StorageService::product_row(const json& row) {
  json record = json::object();
  record["id"] = row[0];
  record["code"] = row[1];
  record["name"] = row[2];
  record["price"] = row[3];
  record["vat_rate"] = row[4];
  record["notes"] = rows::or_fallback(row[5], "");
  // A flag that does not convert to an integer reads as 0, that is, stock control off.
  record["stock_enabled"] = utils::to_int(row[6]).value_or(0);
  record["stock_quantity"] = models::stock_qty(row[7], 0).to_json();
  record["low_stock_threshold"] = models::stock_qty(row[8], 0).to_json();
  record["cost_price"] = row[9];
  record["category"] = rows::null_or(row[10], "");
  record["unit"] = rows::null_or(row[11], "");
  record["active"] = active_flag(row[12]);
  record["allergens"] = rows::null_or(row[13], "");
  record["traces"] = rows::null_or(row[14], "");
  return record;
}

json StorageService::get_product(const std::string& code) const {
  return with_connection([&](Connection& conn) {
    return product_or_null(conn.query_one(select_products("WHERE code = ?"), {code}));
  });
}

json StorageService::get_all_products() const {
  return with_connection(
      [&](Connection& conn) { return product_list(conn, select_products("ORDER BY name ASC")); });
}

// Several products may carry the same name; the one with the lowest id is returned.
json StorageService::get_product_by_name(const std::string& name) const {
  return with_connection([&](Connection& conn) {
    json record = product_or_null(
        conn.query_one(select_products("WHERE name = ? ORDER BY id ASC LIMIT 1"), {name}));
    // The null test matters: indexing a null JSON value with a key turns it into an object, and a
    // missing product would look like a found one.
    if (!record.is_null()) record["description"] = record["name"];
    return record;
  });
}

// Returns trimmed, distinct categories without the blank ones. Spellings that differ only in case
// both stay: "Bar" and "bar" are two entries.
std::vector<std::string> StorageService::get_product_categories() const {
  return with_connection([&](Connection& conn) {
    std::vector<std::string> categories;
    for (const json& row : conn.execute("SELECT DISTINCT TRIM(category) FROM products "
                                        "WHERE TRIM(COALESCE(category, '')) != ''")
                               .rows) {
      categories.push_back(models::text_value(row[0]));
    }
    // Compares ASCII letters without case; entries that are equal that way keep the order of the
    // query.
    std::stable_sort(
        categories.begin(), categories.end(),
        [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
    return categories;
  });
}

// Applies one kind of change per call: price_pct is looked for first, then category, and otherwise
// active is used. Codes without a product are missing from the result, which is ordered by name
// and not by the order of the codes. A preview takes the same path but neither locks, writes nor
// commits.
json StorageService::bulk_update_products(const std::vector<std::string>& codes, const json& change,
                                          bool preview) const {
  if (codes.empty()) return json::array();
  return with_connection([&](Connection& conn) {
    // The new values follow from the rows read, so a run that writes takes its write lock
    // before the read.
    if (!preview) conn.begin_immediate();
    const Params params(codes.begin(), codes.end());
    // One mark per code, so the codes themselves are bound and never become part of the SQL text.
    const std::string marks = rows::placeholders(codes.size());
    const auto found = conn.execute(
        "SELECT code, name, price, vat_rate, category, active FROM products WHERE code IN (" +
            marks + ") ORDER BY name COLLATE NOCASE",
        params);
    json result = json::array();
    for (const json& row : found.rows) {
      // new_price starts as the old price, so entries of a category or active change show an
      // unchanged price.
      json entry = {{"code", row[0]},
                    {"name", row[1]},
                    {"vat_rate", row[3]},
                    {"old_price", row[2]},
                    {"new_price", row[2]}};
      std::string column;
      json value;
      if (change.contains("price_pct")) {
        const json on_gross = rows::entry(change, "on_gross", false);
        // The same computed value goes into the entry and into the UPDATE, so a preview shows the
        // price that a writing run would store for the same rows.
        value =
            bulk_price(row[2], row[3], change["price_pct"].get<double>(), utils::truthy(on_gross));
        entry["new_price"] = value;
        column = "price";
      } else if (change.contains("category")) {
        value = rows::required_entry(change, "category");
        entry["old_category"] = rows::or_fallback(row[4], "");
        entry["new_category"] = value;
        column = "category";
      } else {
        value = utils::truthy(rows::required_entry(change, "active")) ? 1 : 0;
        // Read through active_flag as in product_row, so a NULL flag is reported as 1 here as
        // well.
        entry["old_active"] = active_flag(row[5]);
        entry["new_active"] = value;
        column = "active";
      }
      if (!preview) {
        // The column is one of the three literals set above, never text from the change.
        conn.execute("UPDATE products SET " + column +
                         " = ?, updated_at = CURRENT_TIMESTAMP "
                         "WHERE code = ?",
                     {value, row[0]});
      }
      result.push_back(std::move(entry));
    }
    if (!preview) conn.commit();
    return result;
  });
}

// Returns whether the product itself existed. Its price list items are removed in either case,
// also when no product has the code.
bool StorageService::delete_product(const std::string& code) const {
  return with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM products WHERE code = ?", {code});
    // Read before the next DELETE, so that it counts products and not price list items.
    const bool deleted = conn.rowcount() > 0;
    conn.execute("DELETE FROM price_list_items WHERE product_code = ?", {code});
    conn.commit();
    return deleted;
  });
}

json StorageService::search_products(const std::string& query) const {
  // The query is not escaped, so % and _ in it act as LIKE wildcards. An empty query becomes "%%",
  // which matches every text. LIKE ignores the case of ASCII letters by default in SQLite.
  const std::string pattern = "%" + query + "%";
  return with_connection([&](Connection& conn) {
    return product_list(conn, select_products("WHERE code LIKE ? OR name LIKE ? ORDER BY name ASC"),
                        {pattern, pattern});
  });
}

}  // namespace qv::services
