// The product catalogue of the invoicing forms: the whole list, the checked upsert by code, the
// categories, a bulk change over a selection, the CSV export and the delete.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/invoice_payload.h"
#include "api/serializers.h"
#include "models/invoice_item.h"
#include "services/sheets/csv_service.h"
#include "services/store/product_prices.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Serves the catalogue calls of the invoicing forms: the registered methods turn loosely typed
// JSON arguments into checked values, and storage_service_ does the reading and writing. Input a
// user can get wrong comes back as ok false with a reason, while an argument of the wrong shape,
// such as a product that is not an object, throws std::invalid_argument. save_product collects its
// values in one ProductSave and stores it only after the last check has passed.
// bulk_update_products reduces the codes first, then normalizes the change, and hands both to the
// store with the preview flag.
constexpr std::size_t BULK_CODES_MAX = 5000;
constexpr double DEFAULT_VAT_RATE = 21.0;

json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

// str() of a value, null giving "".
std::string as_text(const json& value) { return value.is_null() ? "" : utils::to_str(value); }

// float() of the value's text with every comma read as a point; none for anything that is not
// a finite number (null, "", letters, "nan", "inf").
std::optional<double> decimal_number(const json& value) {
  // The value becomes text first, so the number 12.5 and the text "12,5" take the same way and
  // both give 12.5. There is no thousands separator: "1.234,50" turns into "1.234.50", which is no
  // number and gives none.
  std::string text = utils::to_str(value);
  std::replace(text.begin(), text.end(), ',', '.');
  return utils::parse_float(text);
}

// A present catalogue text, trimmed and cut to `limit` characters.
std::string catalogue_text(const json& value, std::size_t limit) {
  return utils::first_chars(utils::strip(as_text(value)), limit);
}

// Codes keep the order of the request, trimmed and without blanks or repeats: [" A1", "A1", null,
// "B2"] gives A1, B2. A falsy argument gives an empty selection, which the caller refuses; any
// other value that is not a list throws.
std::vector<std::string> selected_codes(const json& codes) {
  if (!utils::truthy(codes)) return {};
  if (!codes.is_array()) throw std::invalid_argument("codes must be a list");
  std::vector<std::string> selection;
  std::unordered_set<std::string> seen;
  for (const json& element : codes) {
    std::string code = utils::truthy(element) ? utils::strip(utils::to_str(element)) : "";
    // The set takes its own copy of the code, so the string can still be moved into the selection
    // afterwards.
    if (!code.empty() && seen.insert(code).second) selection.push_back(std::move(code));
  }
  return selection;
}

}  // namespace

json AppApi::save_product(const json& given) {
  // A falsy argument counts as an empty object, so the throw below is left for non-empty values of
  // another type.
  const json payload = utils::truthy(given) ? given : json::object();
  if (!payload.is_object()) throw std::invalid_argument("the product must be an object");
  services::StorageService::ProductSave save;
  save.code = payload_text(payload, "code");
  if (save.code.empty()) return refusal("code_required");
  save.name = payload_text(payload, "name");
  if (save.name.empty()) return refusal("name_required");
  // A missing price means 0, but a price that is present and unreadable, null included, is
  // refused.
  const std::optional<double> price =
      payload.contains("price") ? decimal_number(payload["price"]) : 0.0;
  if (!price) return refusal("price_invalid");
  save.price = *price;
  // Unlike the price, an unreadable rate is not refused but becomes 21. A rate of 0 is a readable
  // number and stays 0.
  save.vat_rate = payload.contains("vat_rate")
                      ? decimal_number(payload["vat_rate"]).value_or(DEFAULT_VAT_RATE)
                      : DEFAULT_VAT_RATE;
  // Optional fields are set only when the payload has their key, so an absent key leaves the field
  // of ProductSave as it was constructed.
  if (payload.contains("stock_enabled")) {
    save.stock_enabled = utils::truthy(payload["stock_enabled"]) ? 1 : 0;
  }
  for (auto [key, field] : {std::pair{"stock_quantity", &save.stock_quantity},
                            std::pair{"low_stock_threshold", &save.low_stock_threshold}}) {
    // Unreadable or not finite: 0, as the catalogue's stock reading has it.
    if (payload.contains(key)) *field = models::stock_qty(payload[key], 0).to_json();
  }
  // Three cases are kept apart: no key leaves the cost unset, null or blank text sets it to null,
  // and a number of 0 or more sets that number. Anything else, a negative number included, is
  // refused.
  if (payload.contains("cost_price")) {
    const json& cost = payload["cost_price"];
    if (cost.is_null() || utils::strip(utils::to_str(cost)).empty()) {
      save.cost_price = nullptr;
    } else {
      const std::optional<double> number = decimal_number(cost);
      if (!number || *number < 0) return refusal("cost_invalid");
      save.cost_price = *number;
    }
  }
  if (payload.contains("category")) {
    save.category = catalogue_text(payload["category"], services::CATEGORY_MAX);
  }
  if (payload.contains("unit")) save.unit = catalogue_text(payload["unit"], services::UNIT_MAX);
  if (payload.contains("active")) save.active = utils::truthy(payload["active"]) ? 1 : 0;
  for (auto [key, field] :
       {std::pair{"allergens", &save.allergens}, std::pair{"traces", &save.traces}}) {
    // A falsy value, such as null, is stored as empty text; any other value goes on in the shape
    // the page sent.
    if (payload.contains(key)) *field = utils::truthy(payload[key]) ? payload[key] : json("");
  }
  // Notes have no key check: a payload without them sets empty text.
  save.notes = utils::strip(as_text(payload.value("notes", json())));
  return {{"ok", true}, {"id", storage_service_->save_product(save)}};
}

json AppApi::bulk_update_products(const json& codes, const json& change, const json& preview) {
  const std::vector<std::string> selection = selected_codes(codes);
  if (selection.empty()) return refusal("no_products");
  // The limit counts the codes left after trimming and removing repeats, so 5001 sent codes with
  // one repeat still pass.
  if (selection.size() > BULK_CODES_MAX) return refusal("too_many");
  json clean;
  try {
    clean = services::normalize_change(change);
  } catch (const std::invalid_argument& refused) {
    // The exception's text becomes the reason the page receives, so the messages of
    // normalize_change are part of this answer. Exceptions of other types pass through.
    return refusal(refused.what());
  }
  // A falsy flag means the store is asked for the real change; the answer repeats the flag so the
  // page can tell the two apart.
  const bool only_preview = utils::truthy(preview);
  json rows = storage_service_->bulk_update_products(selection, clean, only_preview);
  return to_jsonable(json{{"ok", true}, {"rows", std::move(rows)}, {"preview", only_preview}});
}

void AppApi::register_product_methods() {
  methods_.add(
      {.name = "get_all_products", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) { return rows_answer(storage_service_->get_all_products()); });
  methods_.add({.name = "save_product"},
               [this](const Args& args) { return save_product(args[0]); });
  methods_.add({.name = "get_product_categories",
                .failure_keys = keep_on_failure({{"rows", json::array()}})},
               [this](const Args&) {
                 // Starting from an array makes a catalogue without categories answer [] and not
                 // null.
                 json rows = json::array();
                 for (const std::string& category : storage_service_->get_product_categories()) {
                   rows.push_back(category);
                 }
                 return json{{"ok", true}, {"rows", std::move(rows)}};
               });
  methods_.add({.name = "bulk_update_products"}, [this](const Args& args) {
    return bulk_update_products(args[0], args[1], args[2]);
  });
  methods_.add({.name = "export_products_csv"}, [this](const Args& args) -> json {
    const utils::DateTime today = local_now();
    // Month and day are padded to two digits, so the suggested names sort by date.
    const std::string suggested =
        fmt::format("productos_{:04d}{:02d}{:02d}.csv", today.year, today.month, today.day);
    const SaveTarget target = resolve_save_path(utils::strip(text_or_empty(args[0])), suggested,
                                                {{"CSV (*.csv)", "*.csv"}});
    if (!target.path) return target.refusal();
    const services::WriteResult written =
        services::CSVService().export_products(*target.path, *storage_service_);
    if (!written.ok) return {{"ok", false}, {"error", written.message}};
    return {{"ok", true}, {"path", *target.path}};
  });
  methods_.add({.name = "delete_product"}, [this](const Args& args) -> json {
    // A code sent as a number is read as its text, and null becomes "", which is refused before
    // the store is asked.
    const std::string code = utils::strip(as_text(args[0]));
    if (code.empty()) return refusal("code_required");
    if (!storage_service_->delete_product(code)) return refusal("not_found");
    return {{"ok", true}};
  });
}

}  // namespace qv::api
