/*
 * Writes one invoice as a Facturae XML tree, built from the root down and turned into text at the
 * end. generate_facturae_xml first runs the refusals that concern the whole invoice (address
 * fields, currency, lines, line amounts); the build_ methods then append header, parties and
 * invoice. The schema fixes the sequence of elements, so the order of the calls is the order of
 * the document. The helpers checked and amount vet text and numbers, throwing
 * std::invalid_argument with the field's name. Nothing is kept between calls: builders that write
 * sums take them from models::invoice_figures, so the batch header, tax blocks, totals and lines
 * rest on the same figures.
 */
#include "services/einvoice/facturae_service.h"

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "utils/amount_input.h"
#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/xml_writer.h"

namespace qv::services {

namespace {

using utils::XmlElement;

// First letters of a Spanish tax ID that mark an entity. K, L, M, X, Y and Z are left out because
// they begin the IDs of individuals.
constexpr std::string_view LEGAL_ENTITY_LETTERS = "ABCDEFGHJNPQRSUVW";
constexpr std::string_view VAT_CODE = "01";
constexpr std::string_view WITHHOLDING_CODE = "04";  // IRPF

// The party fields this document reads, from an issuer or a recipient.
struct Party {
  std::string role;  // "issuer" or "recipient": the prefix of field names in errors
  std::string nif, name, person_type, first_surname, second_surname;
  std::string address, postal_code, town, province, country_code;
  // Worked out from the texts above, so a field that is present but empty counts as missing, just
  // like one never stored.
  bool has_postal_code = false, has_town = false, has_province = false;
};

// A template because issuer and recipient are separate types with the same field names; from here
// on one set of helpers serves both. Absent optionals become "", so later code tests emptiness
// only.
template <typename P>
Party party_of(const P& p, std::string role) {
  Party party;
  party.role = std::move(role);
  party.nif = p.nif;
  party.name = p.name;
  party.person_type = p.person_type.value_or("");
  party.first_surname = p.first_surname.value_or("");
  party.second_surname = p.second_surname.value_or("");
  party.address = p.address;
  party.postal_code = p.postal_code.value_or("");
  party.town = p.town.value_or("");
  party.province = p.province.value_or("");
  party.country_code = p.country_code;
  party.has_postal_code = !party.postal_code.empty();
  party.has_town = !party.town.empty();
  party.has_province = !party.province.empty();
  return party;
}

[[noreturn]] void refuse(const std::string& field, const std::string& why) {
  throw std::invalid_argument("Invalid FacturaE field " + field + ": " + why);
}

// Text for an element, refused (naming the field) when XML 1.0 cannot carry it or it is
// longer than the schema allows, in characters.
std::string checked(const std::string& field, const std::string& value, size_t max_chars,
                    size_t min_chars = 0) {
  try {
    // Called only for its exception; the escaped text is dropped. The value is returned unescaped
    // because the XML writer escapes it, and escaping here as well would turn "&" into
    // "&amp;amp;".
    utils::escape_xml_text(value);
  } catch (const std::invalid_argument&) {
    refuse(field, "holds characters an XML document cannot carry");
  }
  // The limits count characters, not bytes: "Muñoz" is 5 characters but 6 bytes in UTF-8, so
  // value.size() would refuse accented names that fit.
  const size_t chars = utils::decode_utf8(value).size();
  if (chars > max_chars) refuse(field, "longer than " + std::to_string(max_chars) + " characters");
  if (chars < min_chars) refuse(field, "shorter than " + std::to_string(min_chars) + " characters");
  return value;
}

// Returns the new child, so calls nest: add(add(inv, "TaxesWithheld"), "Tax") makes both levels
// and gives back the inner one to be filled.
XmlElement& add(XmlElement& parent, const std::string& name, std::string text = {}) {
  return parent.add(name, std::move(text));
}

// The number with `decimals` decimals, refused (naming the field) when it is not finite: a NaN
// or an infinity read in, or a product or sum too large for a double.
std::string amount(const std::string& field, double value, int decimals = 2) {
  if (!std::isfinite(value)) refuse(field, "not a finite amount");
  return utils::format_fixed(value, decimals);
}

// Each line's figures and what is computed from them, checked before anything is written, so
// the refusal names the line's own field rather than a total it spoils.
void check_line_amounts(const models::Invoice& invoice) {
  for (size_t i = 0; i < invoice.items.size(); ++i) {
    const models::InvoiceItem& item = invoice.items[i];
    const std::string field = "items[" + std::to_string(i) + "]";
    // Entered figures come before computed ones, since the first bad value throws. An infinite
    // unit price on the first line is reported as items[0].unit_price, not as the
    // items[0].TotalCost it would spoil.
    const std::pair<const char*, double> figures[] = {
        {".quantity", item.quantity.as_double()},
        {".unit_price", item.unit_price},
        {".discount", item.discount},
        {".vat_rate", item.vat_rate},
        {".recargo_rate", item.recargo_rate},
        {".TotalCost", item.gross_amount()},
        {".GrossAmount", item.sum_no_vat()},
        {".TaxAmount", item.vat_amount()},
        {".EquivalenceSurchargeAmount", item.recargo_amount()},
    };
    // The formatted text is discarded; only the refusal of a non-finite value matters here.
    for (const auto& [name, value] : figures) amount(field + name, value);
  }
}

// Writes an amount in the nested form <name><TotalAmount>; the error path joins both parts, as in
// "Batch.TotalInvoicesAmount". Amounts the schema wants directly in their element, such as those
// of InvoiceTotals, use amount alone.
void add_total(XmlElement& parent, const std::string& field, const std::string& name,
               double value) {
  add(add(parent, name), "TotalAmount", amount(field + "." + name, value));
}

// Shared by both parties and by the administrative centres, so a refusal names the party's role
// even when the address is being written for a centre.
void build_address(XmlElement& parent, const Party& party) {
  XmlElement& address = add(parent, "AddressInSpain");
  add(address, "Address", checked(party.role + ".address", party.address, 80));
  // The length is tested apart from the digits because the loop passes on an empty string. The
  // postcode stays text, which keeps a leading zero: "08001" is written as it is, while "8001" is
  // refused.
  bool five_digits = party.postal_code.size() == 5;
  for (const char c : party.postal_code) five_digits = five_digits && utils::is_ascii_digit(c);
  if (!five_digits) refuse(party.role + ".postal_code", "a Spanish postcode has five digits");
  add(address, "PostCode", party.postal_code);
  add(address, "Town", checked(party.role + ".town", party.town, 50));
  add(address, "Province", checked(party.role + ".province", party.province, 20));
  // An empty code means Spain. A stored one must already be three capital letters: "ES" and "esp"
  // are both refused rather than converted.
  const std::string country = party.country_code.empty() ? "ESP" : party.country_code;
  bool alpha3 = country.size() == 3;
  for (const char c : country) alpha3 = alpha3 && utils::is_ascii_upper(c);
  if (!alpha3) refuse(party.role + ".country_code", "not an ISO 3166 alpha-3 code");
  add(address, "CountryCode", country);
}

void build_tax_id(XmlElement& parent, const Party& party) {
  XmlElement& tax_id = add(parent, "TaxIdentification");
  add(tax_id, "PersonTypeCode",
      FacturaeXMLService::detect_person_type(party.nif, party.person_type));
  add(tax_id, "ResidenceTypeCode", "R");
  add(tax_id, "TaxIdentificationNumber", checked(party.role + ".nif", party.nif, 30, 3));
}

// Must choose between entity and individual by the same detect_person_type call as build_tax_id,
// or PersonTypeCode would contradict the element that follows it.
void build_party_details(XmlElement& parent, const Party& party) {
  if (FacturaeXMLService::detect_person_type(party.nif, party.person_type) == "J") {
    XmlElement& entity = add(parent, "LegalEntity");
    add(entity, "CorporateName", checked(party.role + ".name", party.name, 80));
    build_address(entity, party);
    return;
  }
  XmlElement& person = add(parent, "Individual");
  add(person, "Name", checked(party.role + ".name", party.name, 40));
  // An individual's FirstSurname is mandatory in the schema, so without a stored surname the full
  // name is written in both Name and FirstSurname. The optional SecondSurname is left out when
  // empty.
  const std::string first = party.first_surname.empty() ? party.name : party.first_surname;
  add(person, "FirstSurname", checked(party.role + ".first_surname", first, 40));
  if (!party.second_surname.empty()) {
    add(person, "SecondSurname", checked(party.role + ".second_surname", party.second_surname, 40));
  }
  build_address(person, party);
}

// Gives "" for null, numbers and other kinds, where get<std::string>() on its own would throw a
// JSON type error instead of an error that names a field.
std::string json_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

void build_administrative_centres(XmlElement& buyer, const Party& recipient,
                                  const models::FacturaeData& data) {
  // Ties each centre's role code to its value, to the key used in error messages and to the
  // Spanish label written as its description. All three centres repeat the recipient's address.
  struct Centre {
    const char* role;
    std::string code;
    const char* field;
    const char* description;
  };
  const Centre centres[] = {
      {"01", json_text(data.oficina_contable), "oficina_contable", "Oficina Contable"},
      {"02", json_text(data.organo_gestor), "organo_gestor", "Organo Gestor"},
      {"03", json_text(data.unidad_tramitadora), "unidad_tramitadora", "Unidad Tramitadora"},
  };
  XmlElement& list = add(buyer, "AdministrativeCentres");
  for (const Centre& centre : centres) {
    XmlElement& element = add(list, "AdministrativeCentre");
    add(element, "CentreCode",
        checked(std::string("facturae_data.") + centre.field, centre.code, 10));
    add(element, "RoleTypeCode", centre.role);
    build_address(element, recipient);
    add(element, "CentreDescription", centre.description);
  }
}

// One Tax of a TaxesOutputs block: VAT, with the equivalence surcharge of the same base.
void add_output_tax(XmlElement& parent, const std::string& field, double vat_rate, double base,
                    double vat, double surcharge_rate, double surcharge) {
  XmlElement& tax = add(parent, "Tax");
  add(tax, "TaxTypeCode", std::string(VAT_CODE));
  add(tax, "TaxRate", amount(field + ".TaxRate", vat_rate));
  add_total(tax, field, "TaxableBase", base);
  add_total(tax, field, "TaxAmount", vat);
  // The rate decides, not the amount, so a surcharge that rounds to 0.00 is still declared with
  // its rate. At rate 0 both surcharge elements are absent.
  if (surcharge_rate > 0) {
    add(tax, "EquivalenceSurcharge", amount(field + ".EquivalenceSurcharge", surcharge_rate));
    add_total(tax, field, "EquivalenceSurchargeAmount", surcharge);
  }
}

std::string issue_date_text(const utils::DateTime& date) {
  return utils::format_iso_date(std::chrono::year_month_day{
      std::chrono::year{date.year}, std::chrono::month{static_cast<unsigned>(date.month)},
      std::chrono::day{static_cast<unsigned>(date.day)}});
}

}  // namespace

// A stored type is returned as it is. Otherwise the first character decides, after trimming and
// upper-casing: " b12345678" gives "J", while "12345678Z", "X1234567L" and an empty ID give "F".
std::string FacturaeXMLService::detect_person_type(const std::string& nif,
                                                   const std::string& stored_person_type) {
  if (!stored_person_type.empty()) return stored_person_type;
  const std::string key = utils::ascii_upper(utils::strip(nif));
  if (!key.empty() && utils::is_ascii_letter(key[0]) &&
      LEGAL_ENTITY_LETTERS.find(key[0]) != std::string_view::npos) {
    return "J";
  }
  return "F";
}

// Gathers the gaps of both parties before throwing, so one message lists them all, for example
// "issuer.town, recipient.province", and the user need not fix them one at a time.
void FacturaeXMLService::validate_facturae_fields(const models::Invoice& invoice) const {
  std::vector<std::string> missing;
  for (const Party& party :
       {party_of(invoice.issuer, "issuer"), party_of(invoice.recipient, "recipient")}) {
    if (!party.has_postal_code) missing.push_back(party.role + ".postal_code");
    if (!party.has_town) missing.push_back(party.role + ".town");
    if (!party.has_province) missing.push_back(party.role + ".province");
  }
  if (missing.empty()) return;
  std::string message = "Missing required FacturaE fields: ";
  for (size_t i = 0; i < missing.size(); ++i) message += (i ? ", " : "") + missing[i];
  throw std::invalid_argument(message);
}

std::string FacturaeXMLService::generate_facturae_xml(const models::Invoice& invoice) const {
  // Has to come first: build_address would also refuse an empty postcode, but as a malformed one,
  // and it would stop at the first field.
  validate_facturae_fields(invoice);
  const std::string currency = doc_locale::locale_for(invoice.issuer).currency;
  if (currency != "EUR") {
    refuse("issuer.currency", "FacturaE invoices are in euros, not " + currency);
  }
  if (invoice.items.empty()) refuse("items", "the invoice has no lines");
  // Must precede the builders. They sum, group by rate and format the quantity without a
  // finiteness test of its own, relying on the lines having passed here.
  check_line_amounts(invoice);

  XmlElement root("fe:Facturae");
  root.attributes.emplace_back("xmlns:fe", std::string(FACTURAE_NS));
  build_file_header(root, invoice);
  build_parties(root, invoice);
  build_invoices(root, invoice);
  utils::XmlWriteOptions options;
  options.declaration_quote = '\'';
  options.escape_quot_in_text = false;
  std::string text = utils::write_xml(root, options);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void FacturaeXMLService::build_file_header(XmlElement& root, const models::Invoice& invoice) const {
  XmlElement& header = add(root, "FileHeader");
  add(header, "SchemaVersion", "3.2.2");
  add(header, "Modality", "I");
  add(header, "InvoiceIssuerType", "EM");
  XmlElement& batch = add(header, "Batch");
  add(batch, "BatchIdentifier",
      checked("batch_identifier", invoice.issuer.nif + invoice.full_invoice_number(), 70));
  add(batch, "InvoicesCount", "1");
  // The batch holds this one invoice, so the batch totals are the invoice's own total, the figure
  // build_totals writes as InvoiceTotal.
  const double total = models::invoice_figures(invoice).total.to_double();
  add_total(batch, "Batch", "TotalInvoicesAmount", total);
  add_total(batch, "Batch", "TotalOutstandingAmount", total);
  add_total(batch, "Batch", "TotalExecutableAmount", total);
  add(batch, "InvoiceCurrencyCode", "EUR");
}

// Within a party the schema wants the tax identification first, then any administrative centres,
// then the entity or individual; hence the centres are added between the two calls for the buyer.
void FacturaeXMLService::build_parties(XmlElement& root, const models::Invoice& invoice) const {
  const Party issuer = party_of(invoice.issuer, "issuer");
  const Party recipient = party_of(invoice.recipient, "recipient");
  XmlElement& parties = add(root, "Parties");
  XmlElement& seller = add(parties, "SellerParty");
  build_tax_id(seller, issuer);
  build_party_details(seller, issuer);
  XmlElement& buyer = add(parties, "BuyerParty");
  build_tax_id(buyer, recipient);
  const auto& data = invoice.facturae_data;
  // The type is tested before get, which would throw on a null channel. Without facturae_data, or
  // with a channel other than "public", the centres are left out.
  if (data && data->shipping_channel.is_string() &&
      data->shipping_channel.get<std::string>() == "public") {
    build_administrative_centres(buyer, recipient, *data);
  }
  build_party_details(buyer, recipient);
}

void FacturaeXMLService::build_invoices(XmlElement& root, const models::Invoice& invoice) const {
  XmlElement& inv = add(add(root, "Invoices"), "Invoice");
  XmlElement& header = add(inv, "InvoiceHeader");
  add(header, "InvoiceNumber", checked("invoice_number", invoice.full_invoice_number(), 20));
  add(header, "InvoiceSeriesCode", checked("invoice_series", invoice.invoice_series, 20));
  add(header, "InvoiceDocumentType", "FC");
  add(header, "InvoiceClass", "OO");
  XmlElement& issue = add(inv, "InvoiceIssueData");
  add(issue, "IssueDate", issue_date_text(invoice.issue_date));
  add(issue, "InvoiceCurrencyCode", "EUR");
  add(issue, "TaxCurrencyCode", "EUR");
  add(issue, "LanguageName", "es");
  // These four follow the schema's sequence. Taxes withheld may add nothing, but must keep its
  // place between the output taxes and the totals.
  build_taxes(inv, invoice);
  build_taxes_withheld(inv, invoice);
  build_totals(inv, invoice);
  build_items(inv, invoice);
}

void FacturaeXMLService::build_taxes(XmlElement& inv, const models::Invoice& invoice) const {
  struct Sums {
    utils::Decimal base, vat, surcharge;
  };
  // One group per VAT rate and surcharge rate, ascending: sums of the invoice's rate rows.
  std::map<std::pair<double, double>, Sums> groups;
  for (const models::RateRow& row : models::invoice_figures(invoice).rows) {
    // The surcharge rate is part of the key, so 21% without surcharge and 21% with 5.2% give two
    // Tax elements, in that order. Keys are compared as doubles, and a NaN would break the map's
    // ordering; check_line_amounts has refused those rates. Sums stay Decimal until written, so
    // double rounding cannot build up.
    Sums& sums = groups[{row.vat_rate, row.surcharge_rate}];
    sums.base += row.base;
    sums.vat += row.vat;
    sums.surcharge += row.surcharge;
  }
  XmlElement& outputs = add(inv, "TaxesOutputs");
  for (const auto& [rates, sums] : groups) {
    add_output_tax(outputs, "TaxesOutputs", rates.first, sums.base.to_double(),
                   sums.vat.to_double(), rates.second, sums.surcharge.to_double());
  }
}

void FacturaeXMLService::build_taxes_withheld(XmlElement& inv,
                                              const models::Invoice& invoice) const {
  // The whole block is omitted when no withholding applies, rather than written with zeros;
  // build_totals still writes TotalTaxesWithheld in every case.
  if (!invoice.irpf_applies()) return;
  XmlElement& tax = add(add(inv, "TaxesWithheld"), "Tax");
  add(tax, "TaxTypeCode", std::string(WITHHOLDING_CODE));
  add(tax, "TaxRate", amount("irpf_rate", invoice.irpf_rate));
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  add_total(tax, "TaxesWithheld", "TaxableBase", figures.subtotal.to_double());
  add_total(tax, "TaxesWithheld", "TaxAmount", figures.irpf.to_double());
}

void FacturaeXMLService::build_totals(XmlElement& inv, const models::Invoice& invoice) const {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const double subtotal = figures.subtotal.to_double();
  const double outputs = figures.cuota_total.to_double();
  const double total = figures.total.to_double();
  XmlElement& totals = add(inv, "InvoiceTotals");
  const auto add_amount = [&](const std::string& name, double value) {
    add(totals, name, amount("InvoiceTotals." + name, value));
  };
  // The gross amount before and after general discounts and surcharges is the same figure because
  // both are written as 0.00; discounts appear on the lines instead. Adding a general discount
  // would mean changing all of these together.
  add_amount("TotalGrossAmount", subtotal);
  add(totals, "TotalGeneralDiscounts", "0.00");
  add(totals, "TotalGeneralSurcharges", "0.00");
  add_amount("TotalGrossAmountBeforeTaxes", subtotal);
  add_amount("TotalTaxOutputs", outputs);
  add_amount("TotalTaxesWithheld", figures.irpf.to_double());
  add_amount("InvoiceTotal", total);
  add_amount("TotalOutstandingAmount", total);
  add_amount("TotalExecutableAmount", total);
}

void FacturaeXMLService::build_items(XmlElement& inv, const models::Invoice& invoice) const {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  XmlElement& items = add(inv, "Items");
  for (size_t i = 0; i < invoice.items.size(); ++i) {
    const models::InvoiceItem& item = invoice.items[i];
    const std::string field = "items[" + std::to_string(i) + "]";
    XmlElement& line = add(items, "InvoiceLine");
    add(line, "ItemDescription", checked(field + ".description", item.description, 2500));
    // As entered (found finite by check_line_amounts), so that Quantity x UnitPriceWithoutTax
    // gives TotalCost to the cent.
    add(line, "Quantity",
        utils::format_as_entered(item.quantity.as_double(), utils::QUANTITY_DECIMALS));
    add(line, "UnitPriceWithoutTax", amount(field + ".unit_price", item.unit_price, 6));
    // Relies on figures.lines holding one entry per item in the order of invoice.items.
    const models::LineFigures& amounts = figures.lines[i];
    const double total_cost = amounts.gross.to_double();
    // The names cross here: Facturae's GrossAmount is the line after its discount, which the
    // figures call net, while TotalCost is the amount before discount, which they call gross.
    const double gross = amounts.net.to_double();
    add(line, "TotalCost", amount(field + ".TotalCost", total_cost));
    if (item.discount > 0) {
      XmlElement& discount = add(add(line, "DiscountsAndRebates"), "Discount");
      add(discount, "DiscountReason", "Descuento");
      add(discount, "DiscountRate", amount(field + ".discount", item.discount, 4));
      add(discount, "DiscountAmount",
          amount(field + ".DiscountAmount", amounts.discount.to_double()));
    }
    add(line, "GrossAmount", amount(field + ".GrossAmount", gross));
    // The taxable base is the discounted amount, the same value just written as GrossAmount.
    add_output_tax(add(line, "TaxesOutputs"), field + ".TaxesOutputs", item.vat_rate, gross,
                   amounts.vat.to_double(), item.recargo_rate, amounts.surcharge.to_double());
  }
}

}  // namespace qv::services
