// Product catalogue, stock and price-list tools. Every price they show or take is a net amount
// in euros, VAT excluded.
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// The members of a product an agent sees, in this order.
constexpr std::array<std::string_view, 14> PUBLIC = {
    "code",     "name", "price",         "vat_rate",       "cost_price",          "active",
    "category", "unit", "stock_enabled", "stock_quantity", "low_stock_threshold", "allergens",
    "traces",   "notes"};
// The members the bridge rewrites on every save: an update carries them over from the stored
// product before the arguments are laid over it.
constexpr std::array<std::string_view, 5> CARRIED = {"code", "name", "price", "vat_rate", "notes"};
// get_product takes the first this many movements in the order the bridge returns them; nothing
// here sorts them.
constexpr std::size_t MOVEMENTS_SHOWN = 20;

// `args` must be a JSON object: `value` throws on other types. A missing key and a null one both
// give null.
json arg(const json& args, const char* key) { return args.value(key, json(nullptr)); }

// Missing or null as "", any other value as given (the bridge reads it as text).
json text_arg(const json& args, const char* key) {
  json value = arg(args, key);
  return value.is_null() ? json("") : value;
}

// Gives codes one comparable form: null, empty and zero become "", a number becomes its text, and
// the ends are trimmed. So " A1 " equals "A1", and the number 12 equals "12".
std::string code_text(const json& value) {
  if (!utils::truthy(value)) return "";
  return utils::strip(value.is_string() ? value.get<std::string>() : utils::to_str(value));
}

// An answer without `ok` counts as failed.
bool succeeded(const json& answer) { return answer.is_object() && answer.value("ok", false); }

// Copies only the listed members, so whatever else the stored row holds stays out of the answer. A
// member the row lacks is left out, while one stored as null is shown as null.
json public_view(const json& row) {
  json view = json::object();
  for (std::string_view name : PUBLIC) {
    auto it = row.find(name);
    if (it != row.end()) view[std::string(name)] = *it;
  }
  return view;
}

// The listing is kept beside the row because a null `row` alone does not tell an unknown code from
// a catalogue that could not be read.
struct Lookup {
  json listing;        // the catalogue answer
  json row = nullptr;  // the first product whose trimmed code equals the trimmed code, or null
};

// Codes match whole and with their case, after trimming.
Lookup by_code(const ToolBridge& bridge, const json& code) {
  // Each lookup reads the whole catalogue and walks it in order. If two rows share a trimmed code,
  // the first one wins.
  Lookup found{.listing = bridge.call("get_all_products")};
  const std::string wanted = code_text(code);
  for (const json& row : ok_rows(found.listing)) {
    if (code_text(row.value("code", json(nullptr))) == wanted) {
      found.row = row;
      break;
    }
  }
  return found;
}

// The text filter runs on the public views, not on the stored rows, so a member can be searched
// only while it is listed in PUBLIC. Filtering comes before paging, so the pages are cut from the
// matches.
json search_products(const ToolContext& ctx, const json& args) {
  const json listing = ToolBridge::of(ctx).call("get_all_products");
  if (!succeeded(listing)) return listing;
  json views = json::array();
  for (const json& row : ok_rows(listing)) views.push_back(public_view(row));
  return paginate(text_filter(views, arg(args, "query"), {"code", "name", "category"}), args);
}

json get_product(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  // `at` throws when "code" is absent, so the handler relies on the schema's `required` entry for
  // it.
  const Lookup found = by_code(bridge, args.at("code"));
  if (found.row.is_null()) return error("not_found", {{"records", json::array({args.at("code")})}});
  json answer = {{"ok", true}, {"product", public_view(found.row)}};
  // The movements are an extra. If reading them fails, the product is still answered with `ok` and
  // without `recent_movements`; an empty list means the read worked and found none.
  if (utils::truthy(found.row.value("stock_enabled", json(nullptr)))) {
    // The stored code is sent, not the argument, since the argument may carry spaces that the
    // lookup ignored.
    const json movements =
        bridge.call("get_stock_movements", {{"code", found.row.value("code", json(""))}});
    if (succeeded(movements)) {
      json recent = json::array();
      for (const json& movement : ok_rows(movements)) {
        // Tested before the append, so a list of 25 movements stops at exactly 20.
        if (recent.size() == MOVEMENTS_SHOWN) break;
        recent.push_back(movement);
      }
      answer["recent_movements"] = std::move(recent);
    }
  }
  return answer;
}

json list_stock(const ToolContext& ctx, const json& args) {
  const json stock = ToolBridge::of(ctx).call(
      "list_stock_rows", {{"query", text_arg(args, "query")}, {"state", text_arg(args, "state")}});
  if (!succeeded(stock)) return stock;
  json page = paginate(ok_rows(stock), args);
  // The totals are the bridge's own and are passed on untouched, so they do not depend on which
  // page is asked.
  if (stock.contains("totals")) page["totals"] = stock["totals"];
  return page;
}

// Builds the payload in layers whose order matters: the carried members of the stored product,
// then the arguments, then defaults for what is still absent. For a stored price of 10 and VAT of
// 10, passing only price 12 saves 12 and 10. A new product with just a code and a name gets price
// 0 and VAT 21.
json save_product(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const Lookup found = by_code(bridge, args.at("code"));
  // Without the catalogue an update cannot carry the stored name, price, VAT rate and notes,
  // and the bridge would blank them: nothing is saved.
  if (!succeeded(found.listing)) return found.listing;
  // Only a new product must bring a name; an update may omit it, because the stored one is carried
  // over.
  if (found.row.is_null() && !utils::truthy(arg(args, "name"))) {
    return error("validation_failed",
                 {{"errors", json::array({"name"})},
                  {"hint", "A new product needs 'name' (and normally 'price')."}});
  }
  json payload = json::object();
  if (!found.row.is_null()) {
    for (std::string_view name : CARRIED) {
      auto it = found.row.find(name);
      if (it != found.row.end() && !it->is_null()) payload[std::string(name)] = *it;
    }
  }
  for (const auto& [key, value] : args.items()) {
    // A null argument counts as not given and leaves the carried value alone. An empty string is a
    // value and replaces it.
    if (!value.is_null()) payload[key] = value;
  }
  // The defaults test for presence, not for truth, so a price or VAT rate given as 0 stays 0. A
  // stored null was not carried over, so it is filled here as well.
  if (!payload.contains("price")) payload["price"] = 0;
  if (!payload.contains("vat_rate")) payload["vat_rate"] = 21;
  json saved = bridge.call("save_product", {{"payload", payload}});
  if (!succeeded(saved)) return saved;
  // Finding a row does not settle that it was updated: the ids are compared too, and a saved id
  // different from the found one is reported as a creation.
  saved["created"] = found.row.is_null() ||
                     saved.value("id", json(nullptr)) != found.row.value("id", json(nullptr));
  return saved;
}

json list_price_lists(const ToolContext& ctx, const json&) {
  return ToolBridge::of(ctx).call("list_price_lists");
}

// The agent's `customer_nif` travels as the bridge's `customer_key`. Both members are sent even
// when empty, and the answer is returned unchanged.
json get_customer_prices(const ToolContext& ctx, const json& args) {
  return ToolBridge::of(ctx).call(
      "get_customer_prices",
      {{"customer_key", text_arg(args, "customer_nif")}, {"name", text_arg(args, "name")}});
}

}  // namespace

void register_products_tools(ToolRegistry& registry) {
  // Shared by search_products and list_stock, and declared before the table because the rows are
  // built from it. Both are static, so they are built once, on the first call.
  static const json query = {{"query", string("Text in code or name.")}};
  static const ToolRow rows[] = {
      {.name = "search_products",
       .description = "Search the product/service catalogue by code or name. Prices are net EUR "
                      "(VAT excluded).",
       .permission = "invoices_view",
       .properties = merged({query, page()}),
       .handler = search_products},
      {.name = "get_product",
       .description =
           "One product by code, with its last stock movements when stock control is enabled.",
       .permission = "invoices_view",
       .properties = {{"code", string("Product code.")}},
       .required = {"code"},
       .handler = get_product},
      {.name = "list_stock",
       .description = "Stock overview: quantity, value and state per product, plus totals.",
       .permission = "invoices_view",
       .properties =
           merged({query, {{"state", string("Optional state filter: low, out, ok.")}}, page()}),
       .handler = list_stock},
      {.name = "save_product",
       .description = "Create a product, or update one by code. Only the fields you pass change. "
                      "price is the net sale price EUR (VAT excluded).",
       .kind = WRITE,
       .permission = "crm_manage",
       .properties = {{"code", string("Product code (unique).")},
                      {"name", string("Product name.")},
                      {"price", number("Net sale price EUR.")},
                      {"vat_rate", number("VAT %. Default 21.")},
                      {"cost_price", number("Net cost price EUR (optional).")},
                      {"active", boolean("Product is active (default true).")},
                      {"category", string("Category / family.")},
                      {"unit", string("Sale unit, e.g. ud, kg, h.")},
                      {"notes", string("Notes.")}},
       .required = {"code"},
       .handler = save_product},
      {.name = "list_price_lists",
       .description =
           "Customer price lists (tarifas) with their discount, item and customer counts.",
       .permission = "invoices_view",
       .handler = list_price_lists},
      {.name = "get_customer_prices",
       .description =
           "The price list assigned to a customer and its fixed prices {code: net price}.",
       .permission = "invoices_view",
       .properties = {{"customer_nif", string("Customer NIF (or internal key).")},
                      {"name", string("Customer name, for a customer without NIF.")}},
       .handler = get_customer_prices},
  };
  add_rows(registry, rows);
}

}  // namespace qv::mcp::tools
