// Checks run before a VERI*FACTU record is built, foreseeing refusals of the AEAT: the VAT
// regime key, the tax breakdown and a foreign recipient's identifier. Each answers a Spanish
// message that refuses the invoice, or the empty text when the AEAT would accept.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::config {

// A VAT rate as given: nothing, a number, or a text that should read as a number.
using VatRate = std::variant<std::monostate, double, std::string>;

// One invoice line as the breakdown check sees it.
struct DesgloseLine {
  std::string clave_regimen;   // taken unchanged
  std::string operation_type;  // empty counts as "S1"
  VatRate vat_rate;            // nothing or the empty text count as 0
};

// `vat_rates`: the rates of the invoice's S1 lines under `code`. A rate that does not read as a
// number gives a message too.
std::string clave_regimen_error(std::string_view code, const std::vector<VatRate>& vat_rates);

// `lines`: one per invoice line, in order.
std::string desglose_error(std::string_view invoice_type, const std::vector<DesgloseLine>& lines);

// `id_type` empty for a Spanish tax ID; `country` that of the document carrying the identifier.
std::string recipient_id_error(std::string_view invoice_type, std::string_view id_type,
                               std::string_view country, std::string_view identifier);

}  // namespace qv::config
