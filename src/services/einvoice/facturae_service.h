// Facturae 3.2.2 documents of one issued invoice, for Spanish public administrations: the file
// header, the parties with the buyer's administrative centres, and the invoice with its taxes,
// totals and lines. Unsigned; returned as text.
#pragma once

#include <string>
#include <string_view>

namespace qv::models {
struct Invoice;
struct Issuer;
struct Recipient;
}  // namespace qv::models

namespace qv::utils {
struct XmlElement;
}

namespace qv::services {

inline constexpr std::string_view FACTURAE_NS =
    "http://www.facturae.gob.es/formato/Versiones/Facturaev3_2_2.xml";

class FacturaeXMLService {
 public:
  // The whole document. Throws std::invalid_argument naming the field when a required address
  // field is missing ("Missing required FacturaE fields: ..."), when a value cannot be written
  // in a valid document (text XML cannot carry, a postcode that is not five digits, text longer
  // than the schema allows, an amount that is not finite or whose product or sum overflows, an
  // invoice without lines), and for an issuer whose currency is not the euro.
  std::string generate_facturae_xml(const models::Invoice& invoice) const;

  // "J" (legal entity) or "F" (individual); a stored person type wins.
  static std::string detect_person_type(const std::string& nif,
                                        const std::string& stored_person_type);

 private:
  void validate_facturae_fields(const models::Invoice& invoice) const;
  void build_file_header(utils::XmlElement& root, const models::Invoice& invoice) const;
  void build_parties(utils::XmlElement& root, const models::Invoice& invoice) const;
  void build_invoices(utils::XmlElement& root, const models::Invoice& invoice) const;
  void build_taxes(utils::XmlElement& inv, const models::Invoice& invoice) const;
  void build_taxes_withheld(utils::XmlElement& inv, const models::Invoice& invoice) const;
  void build_totals(utils::XmlElement& inv, const models::Invoice& invoice) const;
  void build_items(utils::XmlElement& inv, const models::Invoice& invoice) const;
};

}  // namespace qv::services
