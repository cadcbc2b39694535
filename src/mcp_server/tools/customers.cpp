// Customer (CRM) tools.
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "mcp_server/tools/tool_table.h"
#include "utils/json_values.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// The members of a customer row an agent may see, in this order.
// clang-format off
constexpr std::array<std::string_view, 20> PUBLIC = {
    "id", "name", "nif", "key", "address", "postal_code", "town", "province", "country_code",
    "email", "phone", "notes", "id_type", "id_country", "default_irpf_rate",
    "recargo_equivalencia", "tax_exempt", "price_list_id", "accounting_account",
    "buyer_reference"};
// clang-format on

const std::vector<std::string> SEARCH_FIELDS = {"name", "nif", "email", "town", "phone"};

// Copies by allowlist: a stored member that PUBLIC does not name stays out. Null values are copied
// as they are. Anything but an object gives {}, which save_customer relies on when find returned
// null.
json public_view(const json& row) {
  json view = json::object();
  if (!row.is_object()) return view;
  for (std::string_view name : PUBLIC) {
    const std::string member(name);
    // Looked up with find because operator[] on a const object must not be given a missing key.
    auto it = row.find(member);
    if (it != row.end()) view[member] = *it;
  }
  return view;
}

// " b123 " and "B123" both fold to "B123". An empty result means there is no tax ID to compare,
// and find skips that pass.
std::string folded_nif(const json& value) {
  return utils::upper(utils::strip(utils::text_or_empty(value)));
}

std::string folded_name(const json& value) {
  return utils::lower(utils::strip(utils::text_or_empty(value)));
}

// The row the tax ID designates, else the one of the exact name (first in listing order), else
// null. Matching folds case and surrounding space only.
json find(const json& rows, const json& nif, const json& name) {
  // The tax ID pass runs over all rows before names are considered. A tax ID that matches nothing
  // falls through to the name, so the returned row can carry another NIF than the one asked for;
  // save_customer checks for that case.
  const std::string wanted_nif = folded_nif(nif);
  if (!wanted_nif.empty()) {
    for (const json& row : rows) {
      if (folded_nif(utils::field(row, "nif")) == wanted_nif) return row;
    }
  }
  // A blank name skips the pass, since it would otherwise equal the first row that has no name.
  const std::string wanted_name = folded_name(name);
  if (!wanted_name.empty()) {
    for (const json& row : rows) {
      if (folded_name(utils::field(row, "name")) == wanted_name) return row;
    }
  }
  return nullptr;
}

// A listing that is not ok is returned as it came, so the agent gets the bridge's own reason and
// not an empty result.
json search_customers(const ToolContext& ctx, const json& args) {
  const json listing = ToolBridge::of(ctx).call("get_all_customers");
  if (utils::field(listing, "ok") != true) return listing;
  json views = json::array();
  // Rows are reduced before they are filtered, so the text search runs on what the agent may see.
  // A field added to SEARCH_FIELDS must also be in PUBLIC or it cannot match. Paging comes last
  // and cuts pages from the matches, not from the full listing.
  for (const json& row : ok_rows(listing)) views.push_back(public_view(row));
  return paginate(text_filter(views, utils::field(args, "query"), SEARCH_FIELDS), args);
}

// Finds the row by tax ID or name, then makes a second bridge call for its prices. The lookup uses
// the raw row, because the name and key sent on come from there.
json get_customer(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json row = find(ok_rows(bridge.call("get_all_customers")), utils::field(args, "nif"),
                        utils::field(args, "name"));
  // The asked tax ID is added to the refusal as records when asked_tax_id yields something; a
  // search by name alone can give a plain not_found.
  if (row.is_null()) {
    const json asked = asked_tax_id(utils::field(args, "nif"));
    return asked.empty() ? error("not_found") : error("not_found", {{"records", asked}});
  }
  json answer = {{"ok", true}, {"customer", public_view(row)}};
  // Prices are looked up by the stored NIF, and by the row's key member when the customer has
  // none.
  std::string key = utils::text_or_empty(utils::field(row, "nif"));
  if (key.empty()) key = utils::text_or_empty(utils::field(row, "key"));
  const json prices =
      bridge.call("get_customer_prices",
                  {{"customer_key", key}, {"name", utils::text_or_empty(utils::field(row, "name"))}});
  // A price answer that is not ok does not fail the call: the customer is returned without
  // price_list.
  if (utils::field(prices, "ok") == true) answer["price_list"] = utils::field(prices, "list");
  return answer;
}

// The bridge rewrites address, email, phone and notes on every save, so a save without the
// stored record would blank them: a failed listing saves nothing.
json save_customer(const ToolContext& ctx, const json& args) {
  const ToolBridge bridge = ToolBridge::of(ctx);
  const json listing = bridge.call("get_all_customers");
  if (utils::field(listing, "ok") != true) return listing;
  // The same matching as in get_customer. A null result means a new customer; the steps below then
  // start from an empty payload.
  const json existing = find(ok_rows(listing), utils::field(args, "nif"), utils::field(args, "name"));

  json payload = json::object();
  const json stored = public_view(existing);
  // The stored values go in first, as the base that the arguments overwrite. The id is left out,
  // and so are null and empty text; a stored false or 0 is kept.
  for (const auto& [member, value] : stored.items()) {
    if (member == "id" || value.is_null() || value == "") continue;
    payload[member] = value;
  }
  // Null counts as not passed and leaves the stored value, while empty text is copied. With a
  // stored phone "600", a null phone keeps "600" and a phone of "" replaces it in the payload.
  // This loop must follow the stored one, or old values would win.
  for (const auto& [member, value] : args.items()) {
    if (!value.is_null()) payload[member] = value;
  }
  // The stored spelling of the matched tax ID, so the bridge updates that record.
  const json nif = utils::field(args, "nif");
  // If "b123" was passed and the row holds "B123", then "B123" is sent. When the row was found by
  // name and the passed tax ID differs, the condition fails and the passed one stays in the
  // payload.
  if (!existing.is_null() && !nif.is_null() &&
      folded_nif(nif) == folded_nif(utils::field(existing, "nif"))) {
    payload["nif"] = utils::field(existing, "nif");
  }

  json answer = bridge.call("save_customer", {{"payload", payload}});
  // A refused save goes back untouched, without a created member.
  if (utils::field(answer, "ok") != true) return answer;
  // A tax ID other than the matched one is stored as a record of its own.
  answer["created"] = existing.is_null() || utils::field(answer, "id") != utils::field(existing, "id");
  return answer;
}

}  // namespace

// The two lookups are READ under invoices_view; saving is WRITE under crm_manage. As name is
// required, an update matched by NIF also writes the given name over the stored one.
void register_customers_tools(ToolRegistry& registry) {
  static const std::array<ToolRow, 3> ROWS = {{
      {.name = "search_customers",
       .description = "Search saved customers by name, NIF, email or town. Empty query lists all.",
       .kind = READ,
       .permission = "invoices_view",
       .properties = merged({{{"query", string("Text to look for.")}}, page()}),
       .handler = search_customers},
      {.name = "get_customer",
       .description = "One customer by NIF (preferred) or exact name, including its price "
                      "list. It carries no balance: get_receivables answers what is owed.",
       .kind = READ,
       .permission = "invoices_view",
       .properties = {{"nif", string("Customer NIF/CIF.")},
                      {"name", string("Exact customer name (if no NIF).")}},
       .handler = get_customer},
      {.name = "save_customer",
       .description = "Create a customer, or update one (matched by NIF, else by exact name). "
                      "Only the fields you pass change; the rest keep their saved value. The NIF "
                      "checksum is validated.",
       .kind = WRITE,
       .permission = "crm_manage",
       .properties =
           {{"name", string("Legal name (required).")},
            {"nif", string("Spanish NIF/CIF/NIE, or foreign ID with id_type.")},
            {"address", string("Street address.")},
            {"postal_code", string("Postal code.")},
            {"town", string("Town.")},
            {"province", string("Province.")},
            {"country_code", string("ISO-3166 alpha-3, e.g. ESP.")},
            {"email", string("Email.")},
            {"phone", string("Phone.")},
            {"notes", string("Internal notes.")},
            {"id_type", string("Foreign ID type: 02 VAT-ID, 03 passport, 04 official ID, 05 "
                               "residence cert, 06 other.")},
            {"id_country", string("ISO alpha-2 country of the foreign ID.")},
            {"default_irpf_rate", number("Default IRPF % applied to this customer's invoices.")},
            {"recargo_equivalencia", boolean("Customer is under recargo de equivalencia.")},
            {"tax_exempt", boolean("Customer is VAT exempt.")}},
       .required = {"name"},
       .handler = save_customer},
  }};
  add_rows(registry, ROWS);
}

}  // namespace qv::mcp::tools
