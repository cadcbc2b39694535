/*
 * Measures the texts of an invoice against the lengths its record may hold and throws
 * RecordRefused at the first one too long. A registration runs both checks before its first
 * element is written, an annulment the number check alone. Optional fields are measured only under
 * the conditions tested here, so a long but unused text does not block a record.
 */
#include "services/verifactu/record_field_limits.h"

#include <string>
#include <string_view>

#include "config/series_names.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

constexpr std::size_t NAME_LIMIT = 120;         // NombreRazonEmisor, NombreRazon
constexpr std::size_t DESCRIPTION_LIMIT = 500;  // DescripcionOperacion
constexpr std::size_t OTHER_ID_LIMIT = 20;      // IDOtro/ID

void check_length(std::string_view what, std::string_view element, std::string_view text,
                  std::size_t limit) {
  // The limit itself still fits: a name of 120 characters passes, one of 121 is refused.
  if (utils::char_count(text) > limit) {
    throw RecordRefused(std::string(what) + " (" + std::string(element) + ") is longer than " +
                        std::to_string(limit) + " characters");
  }
}

}  // namespace

void check_record_number_length(const models::Invoice& invoice) {
  check_length("The invoice number", "NumSerieFactura", invoice.full_invoice_number(),
               config::RECORD_NUMBER_LIMIT);
}

void check_record_texts(const models::Invoice& invoice) {
  check_length("The issuer name", "NombreRazonEmisor", invoice.issuer.name, NAME_LIMIT);
  if (XMLService::needs_destinatarios(invoice)) {
    check_length("The recipient name", "NombreRazon", invoice.recipient.name, NAME_LIMIT);
    if (!invoice.recipient.id_type.empty()) {
      check_length("The recipient's identifier", "IDOtro/ID", invoice.recipient.nif,
                   OTHER_ID_LIMIT);
    }
  }
  // Letter case and outer blanks do not matter, so " Tercero" counts too. A missing name is
  // measured as empty and passes.
  if (utils::ascii_lower(utils::strip(invoice.emitter_source)) == "tercero") {
    check_length("The third party's name", "Tercero/NombreRazon",
                 utils::strip(invoice.tercero_name.value_or("")), NAME_LIMIT);
  }
  check_length("The description", "DescripcionOperacion", invoice.description, DESCRIPTION_LIMIT);
  // Linked invoices are measured for types such as "R1" and for "F3"; with other types their
  // numbers are ignored.
  if (invoice.invoice_type.starts_with('R') || invoice.invoice_type == "F3") {
    for (const models::InvoiceReference& linked : invoice.linked_invoices()) {
      check_length("The number of a rectified or replaced invoice", "NumSerieFactura",
                   linked.number, config::RECORD_NUMBER_LIMIT);
    }
  }
}

}  // namespace qv::services
