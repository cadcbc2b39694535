/*
 * Turns an agent's loose arguments into the complete payload of the invoicing form. build_payload
 * drives the work: it settles the active issuer first, then the invoice type, the recipient, the
 * banking details and the lines, reading saved records through the bridge. Problems leave in two
 * ways: a refusal object for what the agent or user can correct, and an exception for arguments of
 * the wrong JSON type or for no active issuer. The schema fragments that describe these arguments
 * are built once and shared by reference.
 */
#include "mcp_server/tools/invoice_args.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mcp_server/registry.h"
#include "mcp_server/tools/schema.h"
#include "mcp_server/tools/tool_bridge.h"
#include "utils/amount_input.h"
#include "utils/datetime.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// The members a saved customer may lend to an invoice. Other stored members, such as notes, are
// not copied.
constexpr std::array<const char*, 11> RECIPIENT_FILL = {
    "name",         "nif",   "address", "postal_code", "town",      "province",
    "country_code", "email", "phone",   "id_type",     "id_country"};
constexpr std::array<const char*, 9> ISSUER_KEYS = {
    "name", "nif", "address", "email", "phone", "postal_code", "town", "province", "country_code"};

// Presence here means a truthy value, not just an existing key: a member that holds null or empty
// text counts as missing and gets the caller's default. Where an explicit 0 must survive, this
// test is the wrong one; payload_line uses kept for that.
bool present(const json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && utils::truthy(*it);
}

json payload_line(const json& item) {
  if (!item.is_object()) throw std::invalid_argument("each line must be an object");
  // Falls back only when the key is missing. An explicit vat_rate of 0 stays 0 and does not turn
  // into 21, and an explicit null is passed on as null.
  auto kept = [&item](const char* key, json fallback) {
    auto it = item.find(key);
    return it == item.end() ? fallback : *it;
  };
  // Falls back for blank values too, so an operation_type of "" becomes "S1" just as a missing one
  // does.
  auto text_or = [&item](const char* key, const char* fallback) {
    return present(item, key) ? item[key] : json(fallback);
  };
  // The numeric members are passed on as given, without conversion or range check; only the
  // description is turned into text and trimmed.
  return {{"description", present(item, "description")
                              ? utils::strip(utils::to_str(item["description"]))
                              : std::string()},
          {"quantity", kept("quantity", 1)},
          {"unit_price", kept("unit_price", 0)},
          {"vat_rate", kept("vat_rate", 21)},
          {"discount", kept("discount", 0)},
          {"product_code", text_or("product_code", "")},
          {"operation_type", text_or("operation_type", "S1")}};
}

// Only U+0020 goes: an IBAN is printed in groups of four.
std::string without_blanks(std::string text) {
  // "AB12 3456" becomes "AB123456". Tabs and other kinds of space remain in the text.
  std::erase(text, ' ');
  return text;
}

// Taken from local time, so an invoice made just after local midnight gets the new day even where
// UTC is still on the previous one.
std::string today_iso() { return utils::format_iso_date(utils::date_of(utils::now_local())); }

}  // namespace

// The lambda runs once, on the first call; later calls return the same object.
const json& customer() {
  static const json schema = [] {
    json fragment = obj(
        {{"name", string("Legal name.")},
         {"nif", string("Spanish NIF/CIF/NIE, or the foreign ID when id_type is set.")},
         {"address", string("Street address.")},
         {"postal_code", string("Postal code.")},
         {"town", string("Town.")},
         {"province", string("Province.")},
         {"country_code", string("ISO-3166 alpha-3, e.g. ESP (default), FRA, DEU.")},
         {"email", string("Email.")},
         {"phone", string("Phone.")},
         {"id_type", string("Foreign ID type (AEAT IDOtro): 02 VAT-ID, 03 passport, 04 official "
                            "ID, 05 residence cert, 06 other. Empty for Spanish NIF.")},
         {"id_country", string("ISO-3166 alpha-2 country of a foreign ID, e.g. FR.")}});
    // The description sits after the type, as the other fragments have it.
    json ordered = {{"type", "object"},
                    {"description",
                     "Invoice recipient. Give at least name + nif; missing fields are filled from "
                     "the saved customer (search_customers). Not needed for F2."}};
    // update overwrites the value of a key that is already there without moving it. So type stays
    // first and description second, and the remaining members of the fragment follow.
    ordered.update(fragment);
    return ordered;
  }();
  return schema;
}

// Holds copies of the customer and items fragments. The allowed invoice types are taken from
// INVOICE_TYPES, the array build_payload checks against, so the schema and the check change
// together.
const json& invoice_input() {
  static const json properties = {
      {"invoice_type",
       string("F1 standard invoice (default), F2 simplified ticket (no customer needed, max 400 "
              "EUR / 3000 EUR in some sectors), F3 replaces F2s.",
              {INVOICE_TYPES.begin(), INVOICE_TYPES.end()})},
      {"customer", customer()},
      {"items", items()},
      {"invoice_date", string("Issue date YYYY-MM-DD. Default today.")},
      {"due_date", string("Due date YYYY-MM-DD (optional).")},
      {"description", string("General concept of the invoice (optional, max 500 chars).")},
      {"payment_type",
       string("01 bank transfer (default; uses the issuer's saved IBAN), 02 cash, 03 card, 04 "
              "direct debit, 05 online.",
              {"01", "02", "03", "04", "05"})},
      {"iban",
       string("IBAN to print for bank transfer. Default: the issuer's first saved bank account.")},
      {"irpf_rate", number("IRPF withholding % (e.g. 15 for professionals). Default 0.")},
      {"series", string("Custom series. Default: the standard series of the type and year.")},
      {"recipient_type", string("company (default) or individual.", {"company", "individual"})},
      {"issuer_nif", string("Optional safety check: must equal the active issuer's NIF.")}};
  return properties;
}

// The lenient reader, meant for stored records and bridge answers: a number 7 is read as "7".
// Arguments from an agent go through text_arg, which refuses such a value.
std::string member_text(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

// The strict reader: {"nif": 123} throws "nif must be text". Args that are not an object read as
// empty, the same as a missing key.
std::string text_arg(const json& args, const std::string& key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(key + " must be text");
  return it->get<std::string>();
}

double irpf_arg(const json& args) {
  const json value = args.is_object() ? args.value("irpf_rate", json(nullptr)) : json(nullptr);
  // Missing, null, 0 and empty text all end here as no withholding, before the number reader could
  // object to a blank.
  if (!utils::truthy(value)) return 0.0;
  // The decimal mark is fixed to the point, so the text "15.5" reads as 15.5.
  const utils::GivenNumber rate =
      utils::read_given_number(value, utils::RATE_DECIMALS, utils::DecimalMark::point);
  if (rate.fault == utils::NumberFault::unreadable) {
    throw std::invalid_argument("irpf_rate must be a number");
  }
  if (rate.fault == utils::NumberFault::out_of_range) {
    throw std::invalid_argument("irpf_rate " + utils::fault_text(rate.fault, utils::RATE_DECIMALS));
  }
  return rate.value;
}

// Three outcomes: a usable id, nullopt for a whole number too large for 64 bits, and an exception
// for what is no number. The split lets a caller treat a huge id as a record that does not exist.
// Null and a missing key throw as well.
std::optional<int64_t> id_arg(const json& args, const std::string& key) {
  const json value = args.is_object() ? args.value(key, json(nullptr)) : json(nullptr);
  // Conversion is tried first, so what follows sees only values that did not fit or did not parse.
  // A JSON number that gets past this line is therefore taken as out of range.
  if (std::optional<int64_t> id = utils::to_int(value)) return id;
  if (value.is_number()) return std::nullopt;
  if (value.is_string()) {
    std::string digits = utils::strip(value.get<std::string>());
    // Drops one leading sign. "-99999999999999999999" leaves twenty digits, beyond 64 bits, and
    // gives nullopt; "+-5" leaves "-5" and throws.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
    // The emptiness test is needed because all_of is true for an empty range: without it, "" or a
    // lone "-" would pass for an oversized number.
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  throw std::invalid_argument(key + " must be a whole number");
}

json active_profile(const ToolBridge& bridge) {
  const json answer = bridge.call("get_issuer_profile");
  // The object test must come first, since value() throws on other JSON types. A profile not
  // marked as configured is ignored even if the answer contains one.
  if (!answer.is_object() || answer.value("configured", json(false)) != true) {
    return json::object();
  }
  const json profile = answer.value("profile", json(nullptr));
  return profile.is_object() ? profile : json::object();
}

// Returns a copy of the whole stored row, including members an agent is not shown; build_payload
// picks from it through RECIPIENT_FILL. A NIF that matches no row still leaves the name to be
// tried.
json find_customer(const ToolBridge& bridge, const std::string& name, const std::string& nif) {
  const json rows = ok_rows(bridge.call("get_all_customers"));
  const std::string nif_key = utils::upper(utils::strip(nif));
  const std::string name_key = utils::lower(utils::strip(name));
  // Blank keys skip their pass, or a blank NIF would match the first customer stored without one.
  if (!nif_key.empty()) {
    for (const json& row : rows) {
      if (utils::upper(utils::strip(member_text(row, "nif"))) == nif_key) return row;
    }
  }
  if (!name_key.empty()) {
    for (const json& row : rows) {
      if (utils::lower(utils::strip(member_text(row, "name"))) == name_key) return row;
    }
  }
  return json::object();
}

json bank_for(const ToolBridge& bridge, const std::string& issuer_nif) {
  const json rows = ok_rows(bridge.call("get_all_bank_accounts"));
  // Returns a pointer into rows, with nullptr for no match. The pointer is valid as long as rows
  // lives, so the result is built before this function returns.
  auto first_of = [&rows](const std::string& owner) -> const json* {
    for (const json& row : rows) {
      if (member_text(row, "issuer_nif") == owner) return &row;
    }
    return nullptr;
  };
  // The owner is compared exactly as stored, without trimming or case folding, so the caller has
  // to pass the NIF in its stored spelling.
  const json* account = first_of(issuer_nif);
  // Shared accounts are those with no owner: member_text reads a missing or null issuer_nif as "",
  // which equals the empty owner asked for here.
  if (account == nullptr) account = first_of("");
  if (account == nullptr) return json::object();
  return {{"bank_name", member_text(*account, "bank_name")},
          {"iban", member_text(*account, "iban")},
          {"swift", member_text(*account, "swift")}};
}

std::string ddmmyyyy(std::string_view value) {
  const std::string v = utils::strip(value);
  // Length and the two dashes decide; the digits are not examined. "2025-03-07" gives "07" from
  // position 8, "03" from 5 and "2025" from 0, so "07/03/2025". A date already in that form has no
  // dashes and passes through.
  if (v.size() == 10 && v[4] == '-' && v[7] == '-') {
    return v.substr(8, 2) + "/" + v.substr(5, 2) + "/" + v.substr(0, 4);
  }
  return v;
}

// The checks run from the issuer outwards, and the first one that does not hold returns. The
// customer and bank listings are read only after issuer and type are accepted.
json build_payload(const ToolBridge& bridge, const json& args) {
  // The invoice is issued for the issuer the call acts for: none refuses it with the cause.
  bridge.active_issuer_nif();
  const json profile = active_profile(bridge);
  const std::string profile_nif = member_text(profile, "nif");
  // Later steps depend on this NIF: the issuer comparison and the search for the bank account. A
  // NIF made of spaces counts as not configured.
  if (utils::strip(profile_nif).empty()) {
    return error("issuer_not_configured",
                 {{"hint",
                   "The issuer profile is not set up. The user must complete it in Quorvanta "
                   "Settings."}});
  }
  // A missing or blank issuer_nif means no comparison. Case and outer spaces are ignored, so "
  // b123 " agrees with a stored "B123".
  const std::string wanted = utils::upper(utils::strip(text_arg(args, "issuer_nif")));
  if (!wanted.empty() && wanted != utils::upper(utils::strip(profile_nif))) {
    return issuer_mismatch(profile.at("nif"), asked_tax_id(wanted));
  }
  // " f2 " is read as "F2". The default F1 applies when the member is missing or blank; a text of
  // spaces only counts as given, trims to "" and is refused below.
  const std::string invoice_type = present(args, "invoice_type")
                                       ? utils::upper(utils::strip(text_arg(args, "invoice_type")))
                                       : std::string("F1");
  if (std::find(INVOICE_TYPES.begin(), INVOICE_TYPES.end(), invoice_type) == INVOICE_TYPES.end()) {
    return error(
        "invalid_invoice_type",
        {{"allowed", std::vector<std::string>(INVOICE_TYPES.begin(), INVOICE_TYPES.end())}});
  }

  json recipient = json::object();
  // recipient is a copy, so filling it in later leaves the agent's arguments untouched.
  if (present(args, "customer")) {
    recipient = args["customer"];
    if (!recipient.is_object()) throw std::invalid_argument("customer must be an object");
  }
  // An F2 without customer data skips the lookup and keeps an empty recipient. An F2 that names a
  // customer is filled in like the other types.
  if (invoice_type != "F2" || !recipient.empty()) {
    const json found =
        find_customer(bridge, text_arg(recipient, "name"), text_arg(recipient, "nif"));
    // What the agent gave wins; the saved record fills blanks, empty text included. With email ""
    // in the arguments and "a" stored, the invoice gets "a".
    for (const char* key : RECIPIENT_FILL) {
      if (!present(recipient, key) && present(found, key)) recipient[key] = found[key];
    }
  }

  // Cut to two characters after trimming, so "02 cash" is taken as "02". The default is applied to
  // a missing value, not to an unknown code, which goes on as given.
  std::string payment_type = utils::strip(text_arg(args, "payment_type"));
  if (!present(args, "payment_type")) payment_type = "01";
  payment_type = utils::first_chars(payment_type, 2);

  // Payment types other than 01 keep these blanks, so the payload has the same three banking
  // members in each case.
  json banking = {{"bank_name", ""}, {"iban", ""}, {"swift", ""}};
  if (payment_type == "01") {
    const json account = bank_for(bridge, profile_nif);
    if (!account.empty()) banking = account;
    // A given IBAN replaces the saved one. The saved bank name is kept, but the SWIFT code is
    // cleared because it was stored with the other account.
    if (present(args, "iban")) {
      // Upper-cased in ASCII only: a full case mapping makes ASCII letters of others (ı, ſ, ﬀ)
      // that the IBAN rule refuses.
      banking = {{"bank_name", banking["bank_name"]},
                 {"iban", utils::ascii_upper(without_blanks(utils::to_str(args["iban"])))},
                 {"swift", ""}};
    }
    // Tested after both sources were tried, so it also catches a saved account whose IBAN is
    // empty.
    if (banking["iban"] == "") {
      return error("iban_required",
                   {{"hint",
                     "Bank transfer (payment_type 01) needs an IBAN: pass 'iban', save a bank "
                     "account in Quorvanta, or use another payment_type."}});
    }
  }

  // Missing or empty items give an empty list here, not a refusal; preview has a no_items code for
  // that. An item that is not an object throws from payload_line.
  json lines = json::array();
  if (present(args, "items")) {
    if (!args["items"].is_array()) throw std::invalid_argument("items must be a list");
    for (const json& item : args["items"]) lines.push_back(payload_line(item));
  }

  const std::string date_arg = text_arg(args, "invoice_date");
  std::string clave = member_text(profile, "default_clave_regimen");
  if (!present(profile, "default_clave_regimen")) clave = "01";
  // Each key is written, with "" where the profile has nothing, so the issuer object has the same
  // members every time.
  json issuer = json::object();
  for (const char* key : ISSUER_KEYS)
    issuer[key] = present(profile, key) ? member_text(profile, key) : "";

  // The invoice number stays empty because it is assigned on issue. irpf_arg is evaluated here, so
  // an unreadable rate throws only after the checks and lookups above.
  json payload = {
      {"invoice_type", invoice_type},
      {"invoice_series", utils::strip(text_arg(args, "series"))},
      {"invoice_number", ""},
      {"invoice_date", ddmmyyyy(date_arg.empty() ? today_iso() : date_arg)},
      {"due_date", ddmmyyyy(text_arg(args, "due_date"))},
      {"description", utils::first_chars(utils::strip(text_arg(args, "description")), 500)},
      {"payment_type", payment_type},
      {"recipient_type",
       present(args, "recipient_type") ? args["recipient_type"] : json("company")},
      {"clave_regimen", clave},
      {"emitter_source", "normal"},
      {"shipping_channel", "private"},
      {"issuer", issuer},
      {"recipient", recipient},
      {"banking", banking},
      {"items", lines},
      {"irpf_rate", irpf_arg(args)}};
  return {{"ok", true}, {"payload", payload}};
}

}  // namespace qv::mcp::tools
