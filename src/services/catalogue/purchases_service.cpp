/*
 * Stands between loosely typed JSON input and PurchasesStorage: input is read and checked here,
 * and the store then runs the SQL. Input that fails a business rule comes back as a refusal
 * object, while a wrong JSON shape or an unreadable identifier throws std::invalid_argument. The
 * parsers in purchases_service settle which figures count as numbers, and validate_lines uses them
 * to build the clean lines that save_delivery_note passes on. Whether a note may be changed,
 * posted or voided is left to the store, which tests the status under its write lock. Stock rows
 * and expiring lines travel the other way: the store reads them and this code adds states, values
 * and totals.
 */
#include "services/catalogue/purchases_service.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "services/catalogue/purchases_io_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/decimal.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.purchases_service"); }

json refusal(std::string_view reason) { return json{{"ok", false}, {"reason", reason}}; }

// The index is the zero-based place in the list the caller sent. Checking ends at the first
// failure, so one bad line is reported at a time.
json bad_line(int64_t index, std::string_view field) {
  return json{{"ok", false}, {"reason", "bad_line"}, {"index", index}, {"field", field}};
}

// The trimmed text of a key; "" when absent or null, an error for a value that is not text.
std::string trimmed(const json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return "";
  const json& value = object.at(key);
  if (!value.is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return utils::strip(value.get_ref<const std::string&>());
}

bool truthy_key(const json& object, const char* key) {
  // Presence is tested first because at() throws for a missing key; an absent key thus counts as
  // false.
  return object.contains(key) && utils::truthy(object.at(key));
}

// An identifier read as an integer; an error when it does not read as one.
int64_t identifier(const json& value) {
  const auto id = utils::to_int(value);
  if (!id) throw std::invalid_argument("not an integer identifier: " + utils::to_str(value));
  return *id;
}

std::chrono::year_month_day local_today() { return utils::date_of(utils::now_local()); }

// Passes a computed quantity through stock_qty again, so that a sum has the same form as a
// quantity read from a row.
models::Number normalised(const models::Number& value) {
  return models::stock_qty(value.to_json(), 0);
}

}  // namespace

namespace purchases_service {

// "out" is tested before "low", so an empty shelf is not also reported as low. With a minimum of
// 5, a stock of 0 is "out", 5 is "low" and 6 is "ok"; with a minimum of 0 nothing is "low".
std::string stock_state(const json& quantity, const json& minimum) {
  // The second argument is the fallback for a value that does not read as a quantity: it counts as
  // 0 and gives "out".
  const double on_hand = models::stock_qty(quantity, 0).as_double();
  const double floor = models::stock_qty(minimum, 0).as_double();
  if (on_hand <= 0) return "out";
  if (floor > 0 && on_hand <= floor) return "low";
  return "ok";
}

double stock_value(const json& quantity, const json& cost_price) {
  const models::Number on_hand = models::stock_qty(quantity, 0);
  const auto cost = cost_price.is_null() ? std::nullopt : utils::to_float(cost_price);
  // Stock at or below 0 is worth 0, not a negative amount, so an oversold product does not lower
  // the total of the overview.
  if (!cost || *cost == 0.0 || on_hand.as_double() <= 0) return 0.0;
  // Exact, so the value is rounded once, at its cent.
  const utils::Decimal product = utils::Decimal::exact_product(
      on_hand.is_integer() ? utils::Decimal(on_hand.as_integer())
                           : utils::Decimal::from_double(on_hand.as_double()),
      utils::Decimal::from_double(*cost));
  // Half a cent goes up: 3 units at 0.125 make 0.375, which becomes 0.38.
  return product.quantize(-2, utils::Rounding::half_up).to_double();
}

std::optional<int64_t> int_or_none(const json& value) {
  // Refused here because a boolean is no JSON number and would otherwise fall through to the text
  // branch below.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 7.0 passes and becomes 7; 7.5 differs from its truncated value and is refused rather than
    // cut.
    if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  const std::string text = value.is_null() ? "" : utils::strip(utils::to_str(value));
  // Underscores are refused before parsing, so "1_000" does not count as a number whatever
  // parse_int accepts.
  if (text.find('_') != std::string::npos) return std::nullopt;
  return utils::parse_int(text);
}

std::optional<models::Number> qty_or_none(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  // NaN as the fallback marks an unreadable value. A fallback of 0 could not be told apart from a
  // real 0, which is a valid figure in a stock count.
  const models::Number quantity =
      models::stock_qty(value, std::numeric_limits<double>::quiet_NaN());
  if (!quantity.is_integer() && !std::isfinite(quantity.as_double())) return std::nullopt;
  return quantity;
}

std::optional<double> float_or_none(const json& value) {
  // Just the exactly empty text counts as 0; text made of spaces goes on to parse_float.
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return 0.0;
  }
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional(number) : std::nullopt;
  }
  std::string text = utils::to_str(value);
  // Each comma becomes a point, so "12,50" reads as 12.50. Thousands separators are not
  // understood: "1.234,50" turns into "1.234.50", which is no decimal.
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  return utils::parse_float(text);
}

}  // namespace purchases_service

namespace ps = purchases_service;

// Members are initialised in the order the class declares them, so storage_ must stay declared
// before db_, which is built from *storage_. The shared pointer also keeps the StorageService
// alive for as long as this object exists.
PurchasesService::PurchasesService(std::shared_ptr<StorageService> storage)
    : storage_(std::move(storage)), db_(*storage_) {}

// --- suppliers ---

json PurchasesService::list_suppliers(bool include_inactive, const std::string& query) const {
  return db_.list_suppliers(include_inactive, utils::strip(query));
}

json PurchasesService::save_supplier(const json& payload) const {
  const std::string name = trimmed(payload, "name");
  if (name.empty()) return refusal("name_required");
  const std::string email = trimmed(payload, "email");
  // An empty email is allowed; a given one is tested just for an "@".
  if (!email.empty() && email.find('@') == std::string::npos) return refusal("bad_email");
  // A truthy id means an update and must name an existing supplier; without one the store inserts
  // a new record.
  if (truthy_key(payload, "id") && db_.get_supplier(identifier(payload.at("id"))).is_null()) {
    return refusal("not_found");
  }
  // The copy carries the keys not handled here, such as phone, notes and active, through to the
  // store.
  json record = payload;
  record["name"] = name;
  record["email"] = email;
  // Inner spaces go as well as outer ones, so "b 123 456" is stored as "B123456" and one number is
  // not kept in several spellings.
  record["nif"] = utils::remove_spaces(utils::upper(trimmed(payload, "nif")));
  const std::optional<int64_t> id = db_.save_supplier(record);
  // The supplier may be gone between the check and the update.
  if (!id) return refusal("not_found");
  return json{{"ok", true}, {"id", *id}};
}

json PurchasesService::delete_supplier(const json& supplier_id) const {
  // The store removes the supplier or, when delivery notes refer to it, switches it to inactive;
  // `deactivated` in the answer tells which.
  return db_.delete_supplier(identifier(supplier_id));
}

// --- delivery notes ---

json PurchasesService::list_delivery_notes(const json& filters) const {
  const json given = filters.is_null() ? json::object() : filters;
  if (!given.is_object()) throw std::invalid_argument("the filters are not an object");
  const json page_value = given.value("page", json(nullptr));
  // Pages count from 0: page 2 starts at row 100. A missing or negative page gives the first one.
  int64_t page = utils::truthy(page_value) ? identifier(page_value) : 0;
  if (page < 0) page = 0;
  const json supplier = given.value("supplier_id", json(nullptr));
  const std::optional<int64_t> supplier_id =
      utils::truthy(supplier) ? std::optional(identifier(supplier)) : std::nullopt;
  const json status = given.value("status", json(nullptr));
  const json stored =
      db_.list_delivery_notes(status.is_null() ? "" : status.get<std::string>(), supplier_id,
                              trimmed(given, "query"), ps::PAGE_SIZE, page * ps::PAGE_SIZE);
  json answer = {{"ok", true}, {"page", page}, {"page_size", ps::PAGE_SIZE}};
  // Adds the store's total and rows to the paging keys already in the answer.
  answer.update(stored);
  return answer;
}

json PurchasesService::get_delivery_note(const json& note_id) const {
  json note = db_.get_delivery_note(identifier(note_id));
  if (note.is_null()) return refusal("not_found");
  return json{{"ok", true}, {"note", std::move(note)}};
}

// Checks run in the order supplier, date, inactive supplier, lines, and the first failure is the
// answer. The store is asked to write after all of them have passed.
json PurchasesService::save_delivery_note(const json& payload) const {
  if (!payload.is_object()) throw std::invalid_argument("the note is not an object");
  const std::optional<int64_t> supplier_id =
      ps::int_or_none(payload.value("supplier_id", json(nullptr)));
  // An id of 0 is treated as no supplier without a query. An unknown supplier gets the same
  // refusal as a missing one.
  const json supplier =
      supplier_id && *supplier_id != 0 ? db_.get_supplier(*supplier_id) : json(nullptr);
  if (supplier.is_null()) return refusal("supplier_required");
  const json date_value = payload.value("date", json(nullptr));
  const bool no_date =
      date_value.is_null() || (date_value.is_string() && date_value.get<std::string>().empty());
  // A note without a date gets today's local date, which takes the same path through parse_date as
  // a given one.
  const std::optional<std::string> date =
      parse_date(no_date ? json(utils::format_iso_date(local_today())) : date_value);
  if (!date) return refusal("bad_date");
  // An inactive supplier blocks new notes alone: a payload with an id can still be saved, so a
  // draft begun earlier stays editable.
  if (!utils::truthy(supplier.at("active")) && !truthy_key(payload, "id")) {
    return refusal("supplier_inactive");
  }
  const json given_lines = payload.value("lines", json(nullptr));
  json clean;
  // Missing lines count as an empty list, so a draft can be saved before it has any. Posting such
  // a note is what the store refuses, with "empty".
  const json failure =
      validate_lines(utils::truthy(given_lines) ? given_lines : json::array(), clean);
  if (!failure.is_null()) return failure;
  const json header = {{"id", payload.value("id", json(nullptr))},
                       {"supplier_id", *supplier_id},
                       {"number", trimmed(payload, "number")},
                       {"date", *date},
                       {"notes", trimmed(payload, "notes")}};
  return db_.save_delivery_note(header, clean);
}

// On a refusal `clean` holds just the lines before the bad one, so it may be used only when the
// result is null. Whatever it held before the call is dropped.
json PurchasesService::validate_lines(const json& lines, json& clean) const {
  clean = json::array();
  int64_t index = 0;
  for (const json& line : lines) {
    if (!line.is_object()) throw std::invalid_argument("a line is not an object");
    const std::string code = trimmed(line, "product_code");
    json product = nullptr;
    // A line without a code is free text and needs no product; a code that is given must exist.
    if (!code.empty()) {
      product = storage_->get_product(code);
      if (product.is_null()) return bad_line(index, "product_code");
    }
    std::string description = trimmed(line, "description");
    // The product's name stands in for an empty description, so a line is refused here only when
    // neither gives any text.
    if (description.empty() && !product.is_null()) {
      description = utils::strip(product.value("name", ""));
    }
    if (description.empty()) return bad_line(index, "description");
    const auto quantity = ps::qty_or_none(line.value("quantity", json(nullptr)));
    if (!quantity || quantity->as_double() <= 0) return bad_line(index, "quantity");
    // A cost that is not finite (nan, inf) would reach the total and the cost price.
    const auto cost = ps::float_or_none(line.value("unit_cost", json(nullptr)));
    // A missing cost was read as 0 and passes, as goods may arrive without a price; a negative one
    // is refused.
    if (!cost || *cost < 0) return bad_line(index, "unit_cost");
    json expiry = nullptr;
    // The expiry is optional and stays null when not given, but one that is given must parse.
    if (truthy_key(line, "expiry")) {
      const auto read = parse_date(line.at("expiry"));
      if (!read) return bad_line(index, "expiry");
      expiry = *read;
    }
    clean.push_back({{"product_code", code},
                     {"description", description},
                     {"quantity", quantity->to_json()},
                     {"unit_cost", *cost},
                     {"lot", trimmed(line, "lot")},
                     {"expiry", expiry}});
    ++index;
  }
  return nullptr;
}

json PurchasesService::delete_delivery_note(const json& note_id) const {
  return db_.delete_delivery_note(identifier(note_id));
}

json PurchasesService::post_delivery_note(const json& note_id) const {
  json answer = db_.post_delivery_note(identifier(note_id));
  // `moved` is read after the test of `ok` because the store's refusals do not carry that key.
  if (answer.at("ok").get<bool>()) {
    logger()->info("delivery note {} posted ({} stock lines)", utils::to_str(note_id),
                   answer.at("moved").dump());
  }
  return answer;
}

json PurchasesService::void_delivery_note(const json& note_id) const {
  json answer = db_.void_delivery_note(identifier(note_id));
  if (answer.at("ok").get<bool>()) {
    logger()->info("ALBARAN_ANULADO note={} stock_lines={}", utils::to_str(note_id),
                   answer.at("moved").dump());
  }
  return answer;
}

// --- stock ---

json PurchasesService::stock_overview(const std::string& query, const std::string& state) const {
  // Works in two passes. The first marks and sums every row, since the totals must not follow the
  // filter; the second picks the rows to return.
  json rows = db_.list_stock_rows();
  models::Number units = 0;
  double value = 0.0;
  int64_t low = 0, out = 0, no_cost = 0;
  for (json& row : rows) {
    row["state"] = ps::stock_state(row.at("stock_quantity"), row.at("low_stock_threshold"));
    row["value"] = ps::stock_value(row.at("stock_quantity"), row.at("cost_price"));
    const models::Number on_hand = models::stock_qty(row.at("stock_quantity"), 0);
    // Negative stock is left out, so it cannot hide units held elsewhere: stocks of 10 and -3
    // count as 10 units.
    if (on_hand.as_double() > 0) units = units + on_hand;
    value += row.at("value").get<double>();
    low += row.at("state") == "low";
    out += row.at("state") == "out";
    const auto cost = utils::to_float(row.at("cost_price"));
    no_cost += !cost || *cost == 0.0;
  }
  // The values are already in cents, but adding them as doubles can leave a binary remainder,
  // which round2 takes off the sum.
  const json totals = {{"products", int64_t(rows.size())},
                       {"units", normalised(units).to_json()},
                       {"value", utils::round2(value)},
                       {"low", low},
                       {"out", out},
                       {"no_cost", no_cost}};
  const std::string needle = utils::casefold(utils::strip(query));
  json kept = json::array();
  for (json& row : rows) {
    if (!needle.empty()) {
      const std::string code = utils::casefold(utils::to_str(row.at("code")));
      const std::string name =
          row.at("name").is_null() ? "" : utils::casefold(utils::to_str(row.at("name")));
      if (code.find(needle) == std::string::npos && name.find(needle) == std::string::npos) {
        continue;
      }
    }
    // The state is compared as it stands, so an unknown one returns no rows while the totals stay
    // complete.
    if (!state.empty() && row.at("state") != state) continue;
    kept.push_back(std::move(row));
  }
  return json{{"ok", true}, {"rows", std::move(kept)}, {"totals", totals}};
}

json PurchasesService::apply_stock_count(const json& counts) const {
  const json lines = counts.is_null() ? json::array() : counts;
  json clean = json::array();
  // Remembers where each kept line stood. With figures 5, blank and 7 the store gets two lines and
  // positions holds 0 and 2, so its index 1 is reported back as 2.
  std::vector<int64_t> positions;
  int64_t index = 0;
  for (const json& line : lines) {
    if (!line.is_object()) throw std::invalid_argument("a count line is not an object");
    const json counted = line.value("counted", json(nullptr));
    const json code = line.value("code", json(""));
    // Blank means not counted and leaves the stock alone, whereas a figure of 0 is a real count
    // that empties it.
    const bool blank = counted.is_null() ||
                       (counted.is_string() && utils::strip(counted.get<std::string>()).empty());
    if (!blank) {
      const auto figure = ps::qty_or_none(counted);
      if (!figure || figure->as_double() < 0) {
        return json{{"ok", false}, {"reason", "bad_line"}, {"index", index}, {"code", code}};
      }
      clean.push_back({{"code", code.is_string() ? code.get<std::string>() : utils::to_str(code)},
                       {"counted", figure->to_json()}});
      positions.push_back(index);
    }
    ++index;
  }
  // Refused when no line has a figure, so an unfilled count sheet does not pass as a successful
  // count.
  if (clean.empty()) return refusal("empty");
  json answer = db_.apply_stock_count(clean);
  if (!answer.at("ok").get<bool>()) {
    // The caller knows its lines by their place in its own list.
    answer["index"] = positions.at(answer.at("index").get<size_t>());
    return answer;
  }
  logger()->info("RECUENTO_STOCK counted={} changed={}", answer.at("counted").dump(),
                 answer.at("changed").dump());
  return answer;
}

json PurchasesService::expiring(const json& days,
                                std::optional<std::chrono::year_month_day> today) const {
  std::optional<int64_t> window;
  if (!days.is_null()) {
    window = ps::int_or_none(days);
    // Just the listed windows are accepted: 30, 30.0 and "30" pass, 45 does not. Null skips this
    // test and leaves the list without a limit.
    if (!window || std::find(ps::EXPIRY_WINDOWS.begin(), ps::EXPIRY_WINDOWS.end(), *window) ==
                       ps::EXPIRY_WINDOWS.end()) {
      return refusal("bad_window");
    }
  }
  // One reference day serves both the query and days_left, so the two agree even if midnight
  // passes in between.
  const std::chrono::year_month_day reference = today ? *today : local_today();
  json rows = db_.list_expiring_lines(window, reference);
  for (json& row : rows) {
    // Ten characters hold a full YYYY-MM-DD date; the cut drops a time part that may follow it.
    const std::string expiry = utils::first_chars(utils::to_str(row.at("expiry")), 10);
    const auto date = utils::parse_iso_date(expiry);
    if (!date) throw std::invalid_argument("a stored expiry is not an ISO date: " + expiry);
    const int64_t days_left =
        (std::chrono::sys_days(*date) - std::chrono::sys_days(reference)).count();
    row["days_left"] = days_left;
    // Expiring on the reference day gives 0 and counts as "week", as do 1 to 7 days; -1 is
    // "overdue" and 8 is "later".
    row["severity"] = days_left < 0 ? "overdue" : days_left <= 7 ? "week" : "later";
  }
  return json{{"ok", true}, {"rows", std::move(rows)}};
}

}  // namespace qv::services
