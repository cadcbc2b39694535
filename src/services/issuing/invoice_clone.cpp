/*
 * Turns a stored invoice map into the payload of the new-invoice form. invoice_form refuses what
 * cannot be cloned, then builds the form field by field, so a stored field not named here does not
 * reach the clone. Texts pass through text_or, parties through party, dates through day and lines
 * through line_form, which tolerate missing entries by giving defaults or leaving them out.
 */
#include "services/issuing/invoice_clone.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "utils/datetime.h"
#include "utils/pyconv.h"

namespace qv::services::invoice_clone {
namespace {

// The entry's text, or `fallback` when it is missing or counts as false.
std::string text_or(const json& map, std::string_view key, const std::string& fallback = "") {
  const auto found = map.find(std::string(key));
  if (found == map.end() || !utils::truthy(*found)) return fallback;
  return utils::to_str(*found);
}

// Values keep their JSON type, and only null and empty text are left out. A numeric 0 stays, so a
// line with vat_rate 0 keeps it, whereas text_or would treat it as missing.
json line_form(const json& line) {
  json form = json::object();
  for (const std::string_view key : ITEM_KEYS) {
    const auto found = line.find(std::string(key));
    if (found == line.end() || found->is_null()) continue;
    if (found->is_string() && found->get_ref<const std::string&>().empty()) continue;
    form[std::string(key)] = *found;
  }
  return form;
}

}  // namespace

json party(const json& raw) {
  const json source = raw.is_object() ? raw : json::object();
  json out = json::object();
  for (const std::string_view key : PARTY_KEYS) out[std::string(key)] = text_or(source, key);
  return out;
}

std::string day(const json& value) {
  if (value.is_null()) return {};
  // The cut drops a time part: "2024-03-05T10:20:00" becomes "2024-03-05" and ends as
  // "05/03/2024".
  const std::string text = utils::to_str(value).substr(0, 10);
  const auto date = utils::parse_iso_date(text);
  if (!date) return {};
  const std::string iso = utils::format_iso_date(*date);
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

json invoice_form(const json& invoice) {
  // Comes first because value() below throws on anything but an object; an empty map counts as not
  // found too.
  if (!invoice.is_object() || invoice.empty()) throw CloneError("not_found");
  const json type = invoice.value("invoice_type", json(""));
  const std::string kind = type.is_string() ? type.get<std::string>() : utils::to_str(type);
  if (std::find(CLONABLE_TYPES.begin(), CLONABLE_TYPES.end(), kind) == CLONABLE_TYPES.end()) {
    throw CloneError("not_clonable");
  }
  // value() replaces a missing key only, so a stored null or other kind still needs the object
  // check.
  const json stored_banking = invoice.value("banking", json());
  const json banking = stored_banking.is_object() ? stored_banking : json::object();

  json form = json::object();
  form["invoice_type"] = kind;
  form["invoice_series"] = text_or(invoice, "invoice_series");
  // Left blank so that the clone does not carry the number of the original.
  form["invoice_number"] = "";
  form["invoice_date"] = day(invoice.value("issue_date", json()));
  form["due_date"] = day(invoice.value("due_date", json()));
  form["description"] = text_or(invoice, "description");
  form["payment_type"] = text_or(invoice, "payment_type", "01");
  form["recipient_type"] = text_or(invoice, "recipient_type", "company");
  form["clave_regimen"] = text_or(invoice, "clave_regimen", "01");
  form["emitter_source"] = text_or(invoice, "emitter_source", "normal");
  form["tercero_name"] = text_or(invoice, "tercero_name");
  form["tercero_nif"] = text_or(invoice, "tercero_nif");
  // The default channel; it becomes "public" below when the invoice holds a facturae_data map.
  form["shipping_channel"] = "private";
  form["issuer"] = party(invoice.value("issuer", json()));
  form["recipient"] = party(invoice.value("recipient", json()));
  form["banking"] = {{"bank_name", text_or(banking, "bank_name")},
                     {"iban", text_or(banking, "iban")},
                     {"swift", text_or(banking, "swift")}};
  json items = json::array();
  const json stored_items = invoice.value("items", json());
  if (stored_items.is_array()) {
    for (const json& line : stored_items) {
      // Entries that are not objects are skipped and the others keep their order; a line with
      // nothing to copy still adds an empty object.
      if (line.is_object()) items.push_back(line_form(line));
    }
  }
  form["items"] = std::move(items);
  const json irpf = invoice.value("irpf_rate", json());
  // Missing, zero or unreadable rates all give 0.0, so the form always receives a number.
  form["irpf_rate"] = utils::truthy(irpf) ? utils::to_float(irpf).value_or(0.0) : 0.0;
  form["logo_path"] = text_or(invoice, "logo_path");
  const json facturae = invoice.value("facturae_data", json());
  if (facturae.is_object()) {
    form["facturae_data"] = facturae;
    form["shipping_channel"] = "public";
  }
  return form;
}

}  // namespace qv::services::invoice_clone
