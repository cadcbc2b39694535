/*
 * Turns a Facturae tree into invoice records, one for each invoice in the batch. The parties and
 * the batch currency are read once from the root and handed to every invoice, which adds its own
 * header, taxes, totals, lines, payment details and attachments. Order matters within an invoice:
 * the totals fall back on the tax rows and withholding read before them, and the arithmetic check
 * comes last to see the finished record. Missing elements mostly become blanks or zeros through
 * the tree helpers, while an amount that cannot be read throws and ends the whole file.
 */
#include "services/received/spending_import_facturae.h"

#include <array>
#include <utility>

#include "utils/countries.h"
#include "utils/unicode_text.h"

namespace qv::services::spending_import::facturae {
namespace {

constexpr std::array<std::string_view, 2> CORRECTIVE_CLASSES = {"OR", "CR"};

// Facturae tax codes of the VAT-type taxes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SCHEMES = {{
    {"01", "VAT"},
    {"02", "IPSI"},
    {"03", "IGIC"},
}};

// The pointer returned leads into the constant table, so it stays valid; null marks a code outside
// the three VAT-type taxes.
const std::string_view* scheme_of(std::string_view code) {
  for (const auto& [key, scheme] : SCHEMES) {
    if (key == code) return &scheme;
  }
  return nullptr;
}

std::string join_nonempty(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

Party party_of(Element node) {
  Party party;
  if (node == nullptr) return party;
  const Element entity = child(node, {"LegalEntity"});
  const Element person = child(node, {"Individual"});
  // A legal entity wins over an individual. With neither, the holder is null and the reads below
  // give empty text.
  const Element holder = entity != nullptr ? entity : person;
  if (entity != nullptr) {
    party.name = text(entity, {"CorporateName"});
    if (party.name.empty()) party.name = text(entity, {"TradeName"});
  } else {
    party.name = join_nonempty(
        {text(person, {"Name"}), text(person, {"FirstSurname"}), text(person, {"SecondSurname"})});
  }
  Element address = child(holder, {"AddressInSpain"});
  if (address == nullptr) address = child(holder, {"OverseasAddress"});
  party.country = alpha2(text(address, {"CountryCode"}));
  // The residence code only fills a gap: a country in the address wins, even when the code is "R".
  if (party.country.empty() && text(node, {"TaxIdentification", "ResidenceTypeCode"}) == "R") {
    party.country = "ES";
  }
  // With no country known the ID is treated as Spanish, so "ESB12345678" becomes "B12345678".
  party.tax_id = normalize_tax_id(text(node, {"TaxIdentification", "TaxIdentificationNumber"}),
                                  party.country.empty() ? "ES" : party.country);
  party.address = text(address, {"Address"});
  party.city = text(address, {"Town"});
  if (party.city.empty()) party.city = text(address, {"PostCodeAndTown"});
  party.postal_code = text(address, {"PostCode"});
  party.email = text(holder, {"ContactDetails", "ElectronicMail"});
  return party;
}

// Gives one row for each tax, followed by a second row when it carries an equivalence surcharge. A
// base of 100 with 21.00 of tax and 5.20 of surcharge gives a VAT row of 21.00 and an RE row of
// 5.20, both on base 100.
std::vector<TaxSubtotal> outputs_of(Element outputs) {
  std::vector<TaxSubtotal> rows;
  for (const Element tax : children(outputs, {"Tax"})) {
    TaxSubtotal row;
    row.rate = dec(text(tax, {"TaxRate"}), std::nullopt);
    // A missing or unreadable rate is put in category "Z" together with a true zero rate.
    row.category = row.rate && !row.rate->is_zero() ? "S" : "Z";
    row.base = amount(tax, {"TaxableBase", "TotalAmount"});
    row.amount = amount(tax, {"TaxAmount", "TotalAmount"});
    const std::string_view* scheme = scheme_of(text(tax, {"TaxTypeCode"}));
    row.scheme = scheme != nullptr ? std::string(*scheme) : "VAT";
    const Decimal surcharge = amount(tax, {"EquivalenceSurchargeAmount", "TotalAmount"});
    // Copied before the row is moved into the list, as the surcharge row still needs it.
    const Decimal base = row.base;
    rows.push_back(std::move(row));
    if (!surcharge.is_zero()) {
      TaxSubtotal re;
      re.rate = dec(text(tax, {"EquivalenceSurcharge"}), std::nullopt);
      re.base = base;
      re.amount = surcharge;
      re.scheme = "RE";
      rows.push_back(std::move(re));
    }
  }
  return rows;
}

// A file that cannot be taken leaves a warning and the loop goes on, so an attachment does not
// cost the invoice. An element without data is skipped silently.
void read_attachments(Element node, ParsedInvoice& inv) {
  for (const Element attachment :
       children(node, {"AdditionalData", "RelatedDocuments", "Attachment"})) {
    const std::string data = text(attachment, {"AttachmentData"});
    if (data.empty()) continue;
    // A missing algorithm counts as "NONE"; any other value is refused before decoding, since
    // nothing here decompresses.
    if (utils::upper(text(attachment, {"AttachmentCompressionAlgorithm"}, "NONE")) != "NONE") {
      inv.warn("attachment_compressed");
      continue;
    }
    std::string bytes;
    const std::string_view problem = decode_attachment(data, bytes);
    if (!problem.empty()) {
      inv.warn(std::string(problem));
      continue;
    }
    std::string format = utils::lower(text(attachment, {"AttachmentFormat"}));
    if (format.empty()) format = "bin";
    // The name is made from the format alone: "PDF" gives "attachment.pdf", and no format gives
    // "attachment.bin".
    inv.attachments.push_back(
        {"attachment." + format, format == "pdf" ? "application/pdf" : "", std::move(bytes)});
  }
}

// Needs the tax breakdown and the withholding already on the record, as both stand in for or
// adjust totals here.
void read_totals(Element totals, ParsedInvoice& inv) {
  inv.line_total = optional_amount(totals, {"TotalGrossAmount"});
  inv.allowances = amount(totals, {"TotalGeneralDiscounts"});
  inv.charges = amount(totals, {"TotalGeneralSurcharges"});
  inv.net_total = amount(totals, {"TotalGrossAmountBeforeTaxes"});
  // A net total of zero is rebuilt from the gross: 1000 less 50 of discounts plus 10 of surcharges
  // gives 960.
  if (inv.net_total.is_zero() && inv.line_total) {
    inv.net_total = *inv.line_total - inv.allowances + inv.charges;
  }
  inv.tax_total = amount(totals, {"TotalTaxOutputs"});
  // The sum takes in the surcharge rows too, and stays zero when no tax is due.
  if (inv.tax_total.is_zero()) {
    Decimal sum = ZERO;
    for (const auto& row : inv.tax_breakdown) sum += row.amount;
    inv.tax_total = sum;
  }
  // The withheld taxes already added up take precedence over the stated total.
  if (inv.withholding.is_zero()) inv.withholding = amount(totals, {"TotalTaxesWithheld"});
  const OptDecimal stated = optional_amount(totals, {"InvoiceTotal"});
  // The stated total is net of withholding, which is added back: 1000 net, 210 tax and 150
  // withheld are stated as 1060 and give a grand total of 1210.
  inv.grand_total = stated ? *stated + inv.withholding : inv.net_total + inv.tax_total;
  inv.prepaid = amount(totals, {"TotalPaymentsOnAccount"});
  inv.payable = amount(totals, {"TotalExecutableAmount"});
  // Zero is taken as not stated, so the payable amount falls to the outstanding amount and then to
  // the invoice total, which is after withholding.
  if (inv.payable.is_zero()) inv.payable = amount(totals, {"TotalOutstandingAmount"});
  if (inv.payable.is_zero()) inv.payable = amount(totals, {"InvoiceTotal"});
}

Line line_of(Element item) {
  OptDecimal rate;
  for (const Element tax : children(item, {"TaxesOutputs", "Tax"})) {
    // The first VAT-type tax sets the line's rate; taxes with other codes are passed over.
    if (scheme_of(text(tax, {"TaxTypeCode"})) != nullptr) {
      rate = dec(text(tax, {"TaxRate"}), std::nullopt);
      break;
    }
  }
  Line line;
  line.description = text(item, {"ItemDescription"});
  line.quantity = amount(item, {"Quantity"});
  line.unit_price = amount(item, {"UnitPriceWithoutTax"});
  line.net = amount(item, {"GrossAmount"});
  if (line.net.is_zero()) line.net = amount(item, {"TotalCost"});
  line.vat_rate = rate;
  // No rate leaves the category blank, which keeps it apart from a stated zero rate.
  line.vat_category = !rate ? "" : rate->is_zero() ? "Z" : "S";
  return line;
}

ParsedInvoice invoice_of(Element node, const Party& seller, const Party& buyer,
                         const std::string& batch_currency) {
  const Element header = child(node, {"InvoiceHeader"});
  const Element issue = child(node, {"InvoiceIssueData"});
  ParsedInvoice inv;
  inv.format = "facturae";
  inv.profile = "facturae";
  inv.supplier = seller;
  inv.buyer = buyer;
  inv.number = join_number(text(header, {"InvoiceSeriesCode"}), text(header, {"InvoiceNumber"}));
  const std::string invoice_class = text(header, {"InvoiceClass"});
  const Element corrective = child(header, {"Corrective"});
  // Either sign is enough. When only the class says so, the corrective element is null and the
  // reads below find no corrected number.
  if (corrective != nullptr || invoice_class == CORRECTIVE_CLASSES[0] ||
      invoice_class == CORRECTIVE_CLASSES[1]) {
    inv.doc_type = DOC_CORRECTIVE;
    inv.corrected_number =
        join_number(text(corrective, {"InvoiceSeriesCode"}), text(corrective, {"InvoiceNumber"}));
  }
  inv.issue_date = iso_date(text(issue, {"IssueDate"}));
  inv.tax_point_date = iso_date(text(issue, {"OperationDate"}));
  std::string currency = text(issue, {"InvoiceCurrencyCode"});
  // The invoice's own currency comes first, then the batch's, then the euro.
  if (currency.empty()) currency = batch_currency;
  if (currency.empty()) currency = "EUR";
  inv.currency = utils::upper(currency);
  inv.tax_currency = utils::upper(text(issue, {"TaxCurrencyCode"}));
  inv.tax_breakdown = outputs_of(child(node, {"TaxesOutputs"}));
  for (const Element tax : children(node, {"TaxesWithheld", "Tax"})) {
    // Several withheld taxes add up, so 150 and 20 give 170, and a sum other than zero keeps the
    // stated total from being used.
    inv.withholding += amount(tax, {"TaxAmount", "TotalAmount"});
    inv.withholding_rate = dec(text(tax, {"TaxRate"}), std::nullopt);
  }
  read_totals(child(node, {"InvoiceTotals"}), inv);
  for (const Element item : children(node, {"Items", "InvoiceLine"})) {
    inv.lines.push_back(line_of(item));
  }
  inv.note = text(node, {"AdditionalData", "InvoiceAdditionalInformation"});
  // The first line's description stands in for a missing note, so the lines must be read before
  // this.
  if (inv.note.empty() && !inv.lines.empty()) inv.note = inv.lines.front().description;
  const Element installment = child(node, {"PaymentDetails", "Installment"});
  inv.due_date = iso_date(text(installment, {"InstallmentDueDate"}));
  inv.payment_means = text(installment, {"PaymentMeans"});
  inv.iban = utils::upper(utils::remove_spaces(text(installment, {"AccountToBeCredited", "IBAN"})));
  inv.bic = text(installment, {"AccountToBeCredited", "BIC"});
  read_attachments(node, inv);
  check_arithmetic(inv);
  return inv;
}

}  // namespace

std::string alpha2(std::string_view code) {
  const std::string cleaned = utils::upper(utils::strip(code));
  // Only three-character codes go to the country table: " esp " is looked up as "ESP", while "es"
  // returns as "ES" at once.
  if (utils::char_count(cleaned) != 3) return cleaned;
  return utils::to_alpha2(cleaned, "");
}

std::vector<ParsedInvoice> parse(Element root) {
  if (local(root) != ROOT) throw ImportFailure("unrecognised_format", local(root));
  const Element parties = child(root, {"Parties"});
  const Party seller = party_of(child(parties, {"SellerParty"}));
  const Party buyer = party_of(child(parties, {"BuyerParty"}));
  const std::string batch_currency = text(root, {"FileHeader", "Batch", "InvoiceCurrencyCode"});
  const std::vector<Element> invoices = children(root, {"Invoices", "Invoice"});
  if (invoices.empty()) throw ImportFailure("no_invoice_in_file");
  std::vector<ParsedInvoice> records;
  // An exception from one invoice is not caught here, so the caller gets either all the records or
  // none.
  for (const Element invoice : invoices) {
    records.push_back(invoice_of(invoice, seller, buyer, batch_currency));
  }
  return records;
}

}  // namespace qv::services::spending_import::facturae
