/*
 * Keeps price lists, each a percentage discount plus fixed prices by product code, and works out
 * what a customer on a list pays. Input passes through the normalize functions before a write
 * transaction opens; they throw PriceListValidationError, which the service methods turn into an
 * {ok: false, reason} answer. An id that does not read as an integer throws std::invalid_argument
 * instead, except when assigning a customer. Customers point at a list through price_list_id, and
 * customer_prices follows that link to the list and applies its rule to the whole catalogue.
 */
#include "services/catalogue/price_list_service.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "services/store/product_prices.h"
#include "services/store/storage_service.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// Applied to fixed prices when they are normalized and to discounted prices when they are worked
// out, so both kinds carry the same precision. A price of 0.1234567 less 10% is 0.11111103, which
// becomes 0.111111.
constexpr int PRICE_DECIMALS = 6;

// The id of a list as int() reads it; throws std::invalid_argument for one that does not read.
int64_t list_id_of(const json& list_id) {
  const std::optional<int64_t> id = utils::to_int(list_id);
  if (!id) throw std::invalid_argument("invalid price list id: " + utils::to_str(list_id));
  return *id;
}

// str() of a field, trimmed; absent or null give "".
std::string text_field(const json& record, const char* key) {
  const json value = record.is_object() ? record.value(key, json()) : json();
  return value.is_null() ? "" : utils::strip(utils::to_str(value));
}

// Null, or text that is blank once trimmed.
bool blank(const json& value) {
  return value.is_null() || (value.is_string() && utils::strip(value.get<std::string>()).empty());
}

double as_double(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// The price rule of one list, its fixed prices indexed by code for a pass over a catalogue.
class ListPrices {
 public:
  // Null, an empty object or anything that is not an object leaves listed_ false, and price() then
  // answers the product's own price.
  explicit ListPrices(const json& price_list) {
    if (!price_list.is_object() || price_list.empty()) return;
    listed_ = true;
    const json items = price_list.value("items", json::object());
    if (items.is_object()) {
      for (const auto& [code, price] : items.items()) fixed_[code] = stored_number(price, "price");
    }
    pct_ = stored_number(price_list.value("discount_pct", json()), "discount_pct");
  }

  // A fixed price wins and is not discounted further; the percentage is for the other products.
  // With 15% off, a product at 20 costs 20 * (1 - 0.15) = 17, but one with a fixed price of 18
  // costs 18.
  double price(const json& product) const {
    const double base = stored_number(product.value("price", json()), "price");
    if (!listed_) return base;
    const json code = product.value("code", json());
    if (code.is_string()) {
      const auto fixed = fixed_.find(code.get_ref<const std::string&>());
      if (fixed != fixed_.end()) return fixed->second;
    }
    // The base is returned unrounded, so under a list without a discount it equals the stored
    // price exactly and customer_prices leaves the product out.
    if (pct_ == 0) return base;
    return utils::round_to(base * (1 - pct_ / 100), PRICE_DECIMALS);
  }

 private:
  bool listed_ = false;
  std::unordered_map<std::string, double> fixed_;
  double pct_ = 0;
};

}  // namespace

// Null, empty text and a numeric zero mean no list: save_list then inserts and assign_customer
// clears the link. The text "0" is not among them and goes on to be read as an id.
bool names_no_list(const json& list_id) {
  return list_id.is_null() || (list_id.is_string() && list_id.get<std::string>().empty()) ||
         (list_id.is_number() && list_id.get<double>() == 0);
}

// Indexes the list's fixed prices anew on each call. For a whole catalogue build one ListPrices
// and reuse it, as customer_prices does.
double price_for(const json& price_list, const json& product) {
  return ListPrices(price_list).price(product);
}

// A decimal comma is read as a point, so "12,5" gives 12.5. Thousands separators are not removed:
// "1.234,50" becomes "1.234.50". Booleans, null, and infinite or NaN values are refused like
// unreadable text.
double number(const json& raw) {
  std::optional<double> read;
  if (raw.is_number()) {
    read = raw.get<double>();
  } else if (raw.is_string()) {
    std::string text = utils::strip(raw.get<std::string>());
    std::replace(text.begin(), text.end(), ',', '.');
    read = utils::parse_float(text);
  }
  if (!read || !std::isfinite(*read)) {
    throw PriceListValidationError("not a number: " + utils::quoted_prefix(utils::to_str(raw)));
  }
  return *read;
}

// A null payload counts as an empty object and so fails with name_required, while another type
// that is not an object throws std::invalid_argument, which save_list lets through. A name that is
// too long is refused, but long notes are cut without an error.
json normalize_list(const json& payload) {
  const json given = payload.is_null() ? json::object() : payload;
  if (!given.is_object()) throw std::invalid_argument("the price list must be an object");
  const std::string name = text_field(given, "name");
  if (name.empty()) throw PriceListValidationError("name_required");
  if (utils::char_count(name) > LIST_NAME_MAX) throw PriceListValidationError("name_too_long");
  double discount = 0.0;
  const json raw_discount = given.value("discount_pct", json());
  if (!blank(raw_discount)) {
    try {
      discount = number(raw_discount);
    } catch (const PriceListValidationError&) {
      // The message of number() holds free text and a colon, which reason() would split; callers
      // get this fixed code instead.
      throw PriceListValidationError("discount_invalid");
    }
  }
  // Zero is allowed and 100 is not: 99.5 passes, while a negative value, which would raise prices,
  // is refused.
  if (discount < 0 || discount >= 100) throw PriceListValidationError("discount_invalid");
  return {{"name", name},
          {"discount_pct", discount},
          {"notes", utils::first_chars(text_field(given, "notes"), LIST_NOTES_MAX)}};
}

// Takes either an object of code to price or an array of {code, price} records, and answers one
// object of code to rounded price. {"A1": "12,50", "B2": ""} gives {"A1": 12.5}. One bad price
// refuses the whole set.
json normalize_items(const json& items) {
  struct Entry {
    json code;
    json price;
  };
  std::vector<Entry> entries;
  if (items.is_object()) {
    for (const auto& [code, price] : items.items()) entries.push_back({code, price});
  } else if (items.is_array()) {
    for (const json& record : items) {
      if (!record.is_object()) throw PriceListValidationError("items_invalid");
      entries.push_back({record.value("code", json()), record.value("price", json())});
    }
  } else {
    throw PriceListValidationError("items_invalid");
  }
  // Counts the entries as given, before those with a blank code or price are skipped.
  if (entries.size() > LIST_ITEMS_MAX) throw PriceListValidationError("too_many");
  json prices = json::object();
  for (const Entry& entry : entries) {
    const std::string code = entry.code.is_null() ? "" : utils::strip(utils::to_str(entry.code));
    // A blank price means no fixed price. Because set_items replaces the whole set, sending one
    // removes the price the list had for that code.
    if (code.empty() || blank(entry.price)) continue;
    double price = 0.0;
    try {
      price = number(entry.price);
    } catch (const PriceListValidationError&) {
      throw PriceListValidationError("price_invalid:" + code);
    }
    if (price < 0) throw PriceListValidationError("price_invalid:" + code);
    // Codes are compared after trimming, so when "A1" and " A1" are both given, the later entry
    // wins. Zero is a valid fixed price.
    prices[code] = utils::round_to(price, PRICE_DECIMALS);
  }
  return prices;
}

// Splits at the first colon only, so a code that holds colons itself stays whole:
// "price_invalid:A:1" gives reason price_invalid and code A:1. A message without a colon gives no
// code field.
json reason(const PriceListValidationError& refusal) {
  const std::string text = refusal.what();
  const std::size_t colon = text.find(':');
  json answer = {{"ok", false}, {"reason", text.substr(0, colon)}};
  if (colon != std::string::npos && colon + 1 < text.size()) {
    answer["code"] = text.substr(colon + 1);
  }
  return answer;
}

PriceListService::PriceListService(std::shared_ptr<const StorageService> storage)
    : storage_(std::move(storage)) {}

// The counts come from subqueries, not joins, so a list with no items or customers still appears,
// with 0, and the two counts do not multiply each other.
json PriceListService::list_lists() const {
  return storage_->with_connection([&](Connection& conn) {
    json rows = json::array();
    conn.for_each_row(
        "SELECT l.id, l.name, l.discount_pct, l.notes, "
        "(SELECT COUNT(*) FROM price_list_items i WHERE i.list_id = l.id), "
        "(SELECT COUNT(*) FROM customers c WHERE c.price_list_id = l.id) "
        "FROM price_lists l ORDER BY l.name COLLATE NOCASE",
        {}, [&](const utils::sqlite::RowView& row) {
          rows.push_back({{"id", row.integer(0)},
                          {"name", std::string(row.text(1))},
                          {"discount_pct", row.is_null(2) ? 0.0 : row.real(2)},
                          {"notes", std::string(row.text(3))},
                          {"items", row.integer(4)},
                          {"customers", row.integer(5)}});
          return true;
        });
    return rows;
  });
}

// Answers null when no list has that id, which customer_prices relies on. The object has the
// discount_pct and items that ListPrices reads, so it can be passed to price_for as it is.
json PriceListService::get_list(const json& list_id) const {
  const int64_t id = list_id_of(list_id);
  return storage_->with_connection([&](Connection& conn) -> json {
    const json row =
        conn.query_one("SELECT id, name, discount_pct, notes FROM price_lists WHERE id = ?", {id});
    if (row.is_null()) return nullptr;
    json items = json::object();
    conn.for_each_row("SELECT product_code, price FROM price_list_items WHERE list_id = ?", {id},
                      [&](const utils::sqlite::RowView& item) {
                        // One row per code: appended without a keyed search.
                        items.get_ref<json::object_t&>().emplace_back(item.text(0), item.real(1));
                        return true;
                      });
    return {{"id", row[0]},
            {"name", row[1]},
            {"discount_pct", as_double(row[2])},
            {"notes", row[3].is_string() ? row[3] : json("")},
            {"items", std::move(items)}};
  });
}

// A non-blank key decides alone: the name is looked up only without one, and among customers of
// the same name the lowest id is taken. A code missing from prices keeps the product's own price.
// With 10% off, a product at 50 is answered as 45, while one at 0 stays 0 and is left out.
json PriceListService::customer_prices(const std::string& customer_key,
                                       const std::string& name) const {
  const std::string key = utils::strip(customer_key);
  const std::string named = utils::strip(name);
  json none = {{"ok", true}, {"list", nullptr}, {"prices", json::object()}};
  if (key.empty() && named.empty()) return none;
  const json list_id = storage_->with_connection([&](Connection& conn) {
    return key.empty()
               ? conn.query_value(
                     "SELECT price_list_id FROM customers WHERE name = ? COLLATE NOCASE "
                     "ORDER BY id LIMIT 1",
                     {named})
               : conn.query_value(
                     "SELECT price_list_id FROM customers WHERE nif = ? COLLATE NOCASE", {key});
  });
  if (list_id.is_null()) return none;
  const json list = get_list(list_id);
  // The list is read in a separate with_connection call after the customer's link, so it may be
  // gone by now; the customer is then answered as having no list.
  if (list.is_null()) return none;
  const ListPrices rule(list);
  json prices = json::object();
  for (const json& product : storage_->get_all_products()) {
    const double resolved = rule.price(product);
    // An exact comparison is enough here: both sides come from the same stored number unless the
    // rule changed it. A fixed price equal to the product's own is left out too.
    if (resolved != stored_number(product.value("price", json()), "price")) {
      // Codes are unique in the store: appended without the search of a keyed insert.
      prices.get_ref<json::object_t&>().emplace_back(product["code"].get<std::string>(), resolved);
    }
  }
  return {{"ok", true},
          {"list",
           {{"id", list["id"]}, {"name", list["name"]}, {"discount_pct", list["discount_pct"]}}},
          {"prices", std::move(prices)}};
}

// Inserts when the payload names no list and updates otherwise, answering the id in both cases.
// The header is normalized first, so a refused payload never reaches the database.
json PriceListService::save_list(const json& payload) const {
  json header;
  try {
    header = normalize_list(payload);
  } catch (const PriceListValidationError& refused) {
    return reason(refused);
  }
  const json given_id = payload.is_object() ? payload.value("id", json()) : json();
  const bool update = !names_no_list(given_id);
  const int64_t id = update ? list_id_of(given_id) : 0;
  return storage_->with_connection([&](Connection& conn) -> json {
    const utils::sqlite::Params values = {header["name"], header["discount_pct"], header["notes"]};
    try {
      if (update) {
        utils::sqlite::Params params = values;
        // The id goes last because it fills the placeholder of the WHERE clause, after the three
        // values shared with the insert.
        params.push_back(id);
        conn.execute("UPDATE price_lists SET name = ?, discount_pct = ?, notes = ? WHERE id = ?",
                     params);
        // SQLite counts the rows matched, not those whose values differ, so saving a list
        // unchanged still gives 1; 0 means the id does not exist.
        if (conn.rowcount() == 0) return {{"ok", false}, {"reason", "not_found"}};
      } else {
        conn.execute("INSERT INTO price_lists (name, discount_pct, notes) VALUES (?, ?, ?)",
                     values);
      }
    } catch (const utils::sqlite::IntegrityError&) {
      // Ends the transaction the failed statement belonged to before the refusal is answered, so
      // that nothing stays pending on the connection.
      conn.rollback();
      return {{"ok", false}, {"reason", "name_taken"}};
    }
    const int64_t saved = update ? id : conn.last_insert_rowid();
    conn.commit();
    return {{"ok", true}, {"id", saved}};
  });
}

// Customers are unlinked and prices removed before the list itself goes, all in one commit, so no
// row is left pointing at a deleted list. Its customers then pay the products' own prices.
json PriceListService::delete_list(const json& list_id) const {
  const int64_t id = list_id_of(list_id);
  return storage_->with_connection([&](Connection& conn) -> json {
    conn.execute("UPDATE customers SET price_list_id = NULL WHERE price_list_id = ?", {id});
    conn.execute("DELETE FROM price_list_items WHERE list_id = ?", {id});
    conn.execute("DELETE FROM price_lists WHERE id = ?", {id});
    // Read right after the list's own delete: the count is that of the latest statement, so moving
    // this up would report the prices deleted instead.
    const bool deleted = conn.rowcount() > 0;
    conn.commit();
    if (!deleted) return {{"ok", false}, {"reason", "not_found"}};
    return {{"ok", true}};
  });
}

// Replaces all fixed prices of the list instead of merging them: an empty set clears the list and
// answers 0 items. Validation runs before the transaction, so a refused set leaves the old prices
// in place.
json PriceListService::set_items(const json& list_id, const json& items) const {
  const int64_t id = list_id_of(list_id);
  json prices;
  try {
    prices = normalize_items(items);
  } catch (const PriceListValidationError& refused) {
    return reason(refused);
  }
  return storage_->with_connection([&](Connection& conn) -> json {
    // The list must still exist when its prices are written.
    conn.begin_immediate();
    if (conn.query_one("SELECT 1 FROM price_lists WHERE id = ?", {id}).is_null()) {
      conn.rollback();
      return {{"ok", false}, {"reason", "not_found"}};
    }
    // The codes are loaded once, so each price is checked in memory instead of with a query of its
    // own.
    std::unordered_set<std::string> products;
    conn.for_each_row("SELECT code FROM products", {}, [&](const utils::sqlite::RowView& row) {
      products.emplace(row.text(0));
      return true;
    });
    conn.execute("DELETE FROM price_list_items WHERE list_id = ?", {id});
    int64_t stored = 0;
    for (const auto& [code, price] : prices.items()) {
      // A code not in the catalogue is skipped without an error and is not counted: three prices
      // with one unknown code answer items: 2. Callers can compare that number with what they
      // sent.
      if (!products.contains(code)) continue;
      conn.execute("INSERT INTO price_list_items (list_id, product_code, price) VALUES (?, ?, ?)",
                   {id, code, price});
      ++stored;
    }
    conn.commit();
    return {{"ok", true}, {"items", stored}};
  });
}

// A value that names no list clears the customer's link. An id that does not read and an id with
// no list behind it get the same refusal, price_list_invalid.
json PriceListService::assign_customer(const std::string& customer_key, const json& list_id) const {
  std::optional<int64_t> id;
  if (!names_no_list(list_id)) {
    id = utils::to_int(list_id);
    if (!id) return {{"ok", false}, {"reason", "price_list_invalid"}};
  }
  return storage_->with_connection([&](Connection& conn) -> json {
    // Takes the write lock before the check, so no other connection can delete the list between
    // finding it and linking the customer to it.
    conn.begin_immediate();
    if (id && conn.query_one("SELECT 1 FROM price_lists WHERE id = ?", {*id}).is_null()) {
      return {{"ok", false}, {"reason", "price_list_invalid"}};
    }
    conn.execute("UPDATE customers SET price_list_id = ? WHERE nif = ?",
                 {id ? json(*id) : json(nullptr), customer_key});
    conn.commit();
    return {{"ok", true}};
  });
}

}  // namespace qv::services
