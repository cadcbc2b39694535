/*
 * Gathers purchase invoices from spreadsheet rows and writes the template for such sheets. Each
 * row passes row_error, then row_amounts, and add_row merges it into the invoice with the same
 * supplier and number; the order matters because the later steps dereference values that row_error
 * has proved readable. Rows of one invoice need not be adjacent, so totals and the comparison with
 * the stated total wait for finish, after the last row. A row that fails is listed as an error and
 * leaves the other rows unaffected.
 */
#include "services/received/spending_import_sheet.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "services/catalogue/purchases_io_service.h"
#include "services/sheets/csv_service.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::services::spending_import::sheet {
namespace {

// Largest accepted gap between a stated and a computed total; exactly 0.02 still passes. The text
// is dereferenced during static initialisation, so it must stay a valid decimal.
const Decimal TOTAL_TOLERANCE = *Decimal::parse("0.02");

struct Aliases {
  std::string_view field;
  std::vector<std::string_view> texts;
};

// The accepted header texts of each field, in their normalised form.
const std::vector<Aliases>& aliases_raw() {
  static const std::vector<Aliases> table = {
      {"supplier_nif",
       {"supplier_nif",
        "nif proveedor",
        "nif",
        "cif",
        "nif/cif",
        "cif proveedor",
        "supplier tax id",
        "supplier vat",
        "vat number",
        "tax id",
        "nif proveidor",
        "numero tva",
        "n tva",
        "tva intracommunautaire",
        "siret",
        "ust-idnr",
        "ust-id",
        "steuernummer",
        "lieferant ust-idnr",
        "partita iva",
        "p.iva",
        "codice fiscale",
        "nif fornecedor",
        "contribuinte"}},
      {"supplier_name",
       {"supplier_name", "proveedor", "nombre proveedor", "razon social", "supplier",
        "supplier name", "vendor", "proveidor", "nom proveidor", "fournisseur", "nom fournisseur",
        "lieferant", "lieferantenname", "fornitore", "ragione sociale", "fornecedor",
        "nome fornecedor"}},
      {"number", {"number",      "numero",           "numero factura", "n factura",
                  "factura",     "invoice",          "invoice number", "invoice no",
                  "no factura",  "n° factura",       "num factura",    "numero de factura",
                  "factura num", "numero fra",       "n facture",      "numero facture",
                  "facture",     "rechnungsnummer",  "rechnung nr",    "numero fattura",
                  "fattura",     "numero da fatura", "fatura"}},
      {"issue_date",
       {"issue_date", "fecha", "fecha factura", "fecha emision", "date", "invoice date",
        "issue date", "data", "data factura", "date facture", "date d'emission", "rechnungsdatum",
        "datum", "data fattura", "data da fatura", "data emissao"}},
      {"due_date",
       {"due_date", "vencimiento", "fecha vencimiento", "due date", "due", "venciment",
        "data venciment", "echeance", "date d'echeance", "falligkeit", "faelligkeit",
        "zahlungsziel", "scadenza", "data scadenza", "vencimento", "data de vencimento"}},
      {"base",
       {"base", "base imponible", "importe", "neto", "net", "net amount", "taxable amount",
        "subtotal", "base imposable", "montant ht", "total ht", "ht", "nettobetrag", "netto",
        "imponibile", "base imponibile", "valor tributavel", "base tributavel"}},
      {"vat_rate",
       {"vat_rate", "tipo iva", "% iva", "iva %", "vat rate", "vat %", "rate", "tipus iva",
        "taux tva", "tva %", "ust-satz", "steuersatz", "mwst-satz", "aliquota iva", "aliquota",
        "taxa iva", "taxa"}},
      {"vat_amount",
       {"vat_amount", "cuota iva", "iva", "importe iva", "vat", "vat amount", "tax", "tax amount",
        "quota iva", "import iva", "tva", "montant tva", "ust", "umsatzsteuer", "mwst",
        "steuerbetrag", "imposta", "importo iva", "valor iva"}},
      {"withholding",
       {"withholding", "retencion", "retencion irpf", "irpf", "importe irpf", "withholding tax",
        "retencio", "retencio irpf", "retenue", "retenue a la source", "quellensteuer", "einbehalt",
        "ritenuta", "ritenuta d'acconto", "retencao", "retencao irs"}},
      {"withholding_rate",
       {"withholding_rate", "% irpf", "tipo irpf", "irpf %", "% retencion", "withholding rate",
        "tipus irpf", "taux retenue", "aliquota ritenuta", "taxa retencao"}},
      {"total",
       {"total", "total factura", "importe total", "total amount", "amount due", "a pagar",
        "total a pagar", "total ttc", "ttc", "montant ttc", "gesamtbetrag", "bruttobetrag",
        "brutto", "totale", "totale fattura", "importo totale", "valor total"}},
      {"currency",
       {"currency", "moneda", "divisa", "moneda factura", "devise", "monnaie", "wahrung",
        "waehrung", "valuta", "moeda"}},
      {"category",
       {"category", "categoria", "tipo de gasto", "cuenta", "account", "categorie", "kategorie",
        "konto", "categoria di spesa"}},
      {"concept",
       {"concept", "concepto", "descripcion", "description", "detalle", "concepte", "descripcio",
        "libelle", "objet", "beschreibung", "bezeichnung", "descrizione", "causale", "descricao"}},
  };
  return table;
}

// The template's headers by language, in the column order of FIELDS without withholding_rate.
const std::map<std::string_view, std::vector<std::string>>& template_headers() {
  // Each list has the 13 columns in the order of the cells in template_example_rows; a column
  // added or moved in one must be in the other, for every language.
  static const std::map<std::string_view, std::vector<std::string>> table = {
      {"es",
       {"NIF proveedor", "Proveedor", "Número", "Fecha", "Vencimiento", "Base imponible",
        "Tipo IVA", "Cuota IVA", "Retención IRPF", "Total", "Moneda", "Categoría", "Concepto"}},
      {"en",
       {"Supplier tax ID", "Supplier", "Invoice number", "Invoice date", "Due date",
        "Taxable amount", "VAT rate", "VAT amount", "Withholding", "Total", "Currency", "Category",
        "Description"}},
      {"ca",
       {"NIF proveïdor", "Proveïdor", "Número", "Data", "Venciment", "Base imposable", "Tipus IVA",
        "Quota IVA", "Retenció IRPF", "Total", "Moneda", "Categoria", "Concepte"}},
      {"fr",
       {"Numéro TVA", "Fournisseur", "Numéro facture", "Date facture", "Échéance", "Montant HT",
        "Taux TVA", "Montant TVA", "Retenue", "Total TTC", "Devise", "Catégorie", "Libellé"}},
      {"de",
       {"USt-IdNr", "Lieferant", "Rechnungsnummer", "Rechnungsdatum", "Fälligkeit", "Nettobetrag",
        "USt-Satz", "Umsatzsteuer", "Einbehalt", "Bruttobetrag", "Währung", "Kategorie",
        "Beschreibung"}},
      {"it",
       {"Partita IVA", "Fornitore", "Numero fattura", "Data fattura", "Scadenza", "Imponibile",
        "Aliquota IVA", "Importo IVA", "Ritenuta", "Totale", "Valuta", "Categoria", "Descrizione"}},
      {"pt",
       {"NIF fornecedor", "Fornecedor", "Número da fatura", "Data da fatura", "Vencimento",
        "Base tributável", "Taxa IVA", "Valor IVA", "Retenção", "Valor total", "Moeda", "Categoria",
        "Descrição"}},
  };
  return table;
}

// The first two rows share NIF and number and so form one invoice with two VAT rates: 100 + 21 +
// 50 + 5 = 176, stated on one row only. The third states 500 + 105 - 75 = 530, the amount after
// withholding, which finish accepts as well as the total before it.
const std::vector<std::vector<json>>& template_example_rows() {
  static const std::vector<std::vector<json>> rows = {
      {"B76543210", "Vororuvodavovo Vezi SL", "A-2026-118", "15/03/2026", "15/04/2026", "100,00",
       "21", "21,00", "", "", "EUR", "Compras", "Material de oficina"},
      {"B76543210", "Vororuvodavovo Vezi SL", "A-2026-118", "15/03/2026", "15/04/2026", "50,00",
       "10", "5,00", "", "176,00", "EUR", "Compras", "Alimentación"},
      {"12345678Z", "Asesoría Ventisca", "2026/07", "20/03/2026", "", "500,00", "21", "105,00",
       "75,00", "530,00", "EUR", "Profesionales", "Asesoría marzo"},
  };
  return rows;
}

std::string cell(const SheetRow& row, std::string_view key) { return utils::strip(row.get(key)); }

bool blank(const SheetRow& row, std::string_view key) { return cell(row, key).empty(); }

bool is_rate(std::string_view key) { return key == "vat_rate" || key == "withholding_rate"; }

// An amount cell: "€" and "%" ignored, zero when blank, none when it is no number. A rate in a
// workbook cell shown as a percentage holds its hundredth (0.21 for 21 %).
OptDecimal money(const SheetRow& row, std::string_view key) {
  std::string text = cell(row, key);
  for (const std::string_view sign : {"€", "%"}) {
    // Erases sign.size() bytes, as "€" takes more than one byte in UTF-8, and repeats until no
    // sign is left.
    for (std::size_t pos; (pos = text.find(sign)) != std::string::npos;)
      text.erase(pos, sign.size());
  }
  // Stripped a second time because removing the sign from "100 €" leaves a space behind.
  text = utils::strip(text);
  if (text.empty()) return ZERO;
  OptDecimal value = dec(text, std::nullopt);
  // 0.21 becomes 21.00 and is cut to 21 (exponent -2 + 2 = 0); 0.055 becomes 5.500 and is cut to
  // 5.5. A cell without the percent note keeps its number, so "21 %" as text stays 21.
  if (value && is_rate(key) && row.note(key) == utils::XlsxCellNote::percent) {
    // Exact: the hundredfold keeps the digits and drops two places, none below a whole unit.
    value = (*value * 100).quantize(std::min(0, value->exponent() + 2), utils::Rounding::half_even);
  }
  return value;
}

// One warning per cell of the row holding a formula the workbook stores no result for: it reads
// as blank, which would silently count as zero.
void warn_formulas(ParsedInvoice& inv, const SheetRow& row, int number) {
  for (const std::string_view key : FIELDS) {
    if (row.note(key) == utils::XlsxCellNote::formula_without_value) {
      // An invoice can gather several rows, so the detail names the row and the field, as in "row
      // 3: base".
      inv.warn("formula_without_value", "row " + std::to_string(number) + ": " + std::string(key));
    }
  }
}

std::optional<std::string> date_of(const SheetRow& row, std::string_view key) {
  return parse_date(json(row.get(key)));
}

// The first reason a row cannot be used, or an empty string when it can. A NIF or a name alone is
// enough to identify the supplier. Passing here is the precondition for row_amounts, which
// dereferences the amounts unchecked.
std::string row_error(const SheetRow& row) {
  if (blank(row, "supplier_nif") && blank(row, "supplier_name")) return "row_no_supplier";
  if (blank(row, "number")) return "row_no_number";
  if (!date_of(row, "issue_date")) return "row_bad_date";
  if (!blank(row, "due_date") && !date_of(row, "due_date")) return "row_bad_date";
  for (const std::string_view key :
       {"base", "vat_rate", "vat_amount", "withholding", "withholding_rate", "total"}) {
    // Blank cells read as zero, so only filled cells that are no number fail.
    if (!money(row, key)) return "row_bad_number";
  }
  return "";
}

// Ties go to the even cent: 0.125 gives 0.12 and 0.135 gives 0.14.
Decimal to_cent(const Decimal& value) { return value.quantize(-2, utils::Rounding::half_even); }

// Starts an invoice from its first row. Dates, currency, names, note and category come from that
// row alone; later rows of the same invoice add only amounts, lines and warnings.
ParsedInvoice new_invoice(const SheetRow& row) {
  ParsedInvoice inv;
  inv.format = FORMAT;
  inv.profile = "sheet";
  inv.number = cell(row, "number");
  inv.issue_date = date_of(row, "issue_date").value_or("");
  inv.due_date = date_of(row, "due_date").value_or("");
  const std::string currency = cell(row, "currency");
  // Cut to three characters after upper-casing, so "euros" becomes "EUR"; a blank cell means EUR.
  inv.currency = utils::first_chars(utils::upper(currency.empty() ? "EUR" : currency), 3);
  inv.supplier.name = cell(row, "supplier_name");
  inv.supplier.tax_id = normalize_tax_id(cell(row, "supplier_nif"), "ES");
  inv.note = cell(row, "concept");
  inv.category = cell(row, "category");
  return inv;
}

struct RowAmounts {
  Decimal base;
  Decimal rate;
  Decimal vat;
  Decimal withheld;
  std::optional<Decimal> withholding_rate;  // set when the withholding comes from the rate
  std::optional<Decimal> total;
};

// The row's amounts, none when one of them has more digits than its cents can hold ("1E+30").
std::optional<RowAmounts> row_amounts(const SheetRow& row) {
  try {
    RowAmounts out{.base = *money(row, "base"), .rate = *money(row, "vat_rate")};
    // A missing VAT amount is worked out from the rate: 33.33 at 21 gives 6.9993, stored as 7.00.
    // A filled cell is taken as it stands, even if it disagrees with the rate.
    out.vat =
        blank(row, "vat_amount") ? to_cent(out.base * out.rate / 100) : *money(row, "vat_amount");
    out.withheld = *money(row, "withholding");
    const Decimal withholding_rate = *money(row, "withholding_rate");
    // A stated withholding wins over the rate. With only a rate, 500.00 at 15 gives 75.00, and the
    // rate is kept for add_row to copy to the invoice.
    if (blank(row, "withholding") && !withholding_rate.is_zero()) {
      out.withholding_rate = withholding_rate;
      out.withheld = to_cent(out.base * withholding_rate / 100);
    }
    if (!blank(row, "total")) out.total = *money(row, "total");
    // The results are thrown away: the call is made for the std::invalid_argument that an amount
    // too long for cents raises, which the catch turns into none. Stated amounts are returned
    // unrounded.
    for (const Decimal& value : {out.base, out.vat, out.withheld, out.total.value_or(ZERO)}) {
      to_cent(value);
    }
    return out;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

void add_row(ParsedInvoice& inv, const SheetRow& row, const RowAmounts& amounts,
             std::vector<Decimal>& stated) {
  // Withholdings add up over the rows, while the rate is that of the last row that had one.
  if (amounts.withholding_rate) inv.withholding_rate = *amounts.withholding_rate;
  inv.withholding += amounts.withheld;
  const std::string category = amounts.rate.is_zero() ? "Z" : "S";
  // One entry per row, not merged by rate; finish sums these entries for the totals.
  inv.tax_breakdown.push_back(
      {.category = category, .rate = amounts.rate, .base = amounts.base, .amount = amounts.vat});
  inv.lines.push_back({.description = cell(row, "concept"),
                       .quantity = 1,
                       .unit_price = amounts.base,
                       .net = amounts.base,
                       .vat_category = category,
                       .vat_rate = amounts.rate});
  if (amounts.total) stated.push_back(*amounts.total);
}

Decimal abs_of(const Decimal& value) { return value.is_negative() ? -value : value; }

// Adds onto the invoice's totals, so it must run once per invoice, after its last row.
void finish(ParsedInvoice& inv, const std::vector<Decimal>& stated) {
  for (const auto& row : inv.tax_breakdown) {
    inv.net_total += row.base;
    inv.tax_total += row.amount;
  }
  inv.grand_total = inv.net_total + inv.tax_total;
  inv.payable = inv.grand_total - inv.withholding;
  if (inv.net_total.is_negative() && !inv.net_total.is_zero()) inv.doc_type = DOC_CREDIT_NOTE;
  if (stated.empty()) return;
  Decimal total = stated.front();
  // Equal totals are read as the invoice total repeated on its rows, differing ones as totals per
  // row: 176 and 176 stay 176, while 121 and 55 add up to 176.
  if (!std::all_of(stated.begin(), stated.end(), [&](const Decimal& t) { return t == total; })) {
    total = ZERO;
    for (const auto& t : stated) total += t;
  }
  // A sheet may state the total before or after withholding, so the nearer one counts: with 605
  // and 530 computed, either passes.
  const Decimal gap = std::min(abs_of(total - inv.grand_total), abs_of(total - inv.payable));
  if (gap > TOTAL_TOLERANCE)
    inv.warn("total_mismatch", total.to_plain() + " != " + inv.payable.to_plain());
}

std::vector<std::string> field_list() { return {FIELDS.begin(), FIELDS.end()}; }

}  // namespace

const std::map<std::string, std::string>& header_aliases() {
  static const std::map<std::string, std::string> aliases = [] {
    std::map<std::string, std::string> out;
    for (const auto& [field, texts] : aliases_raw()) {
      // Of two texts that normalise alike, the later one in the table wins, so moving entries can
      // change the field a header maps to.
      for (const std::string_view text : texts) out[norm_header(json(std::string(text)))] = field;
    }
    return out;
  }();
  return aliases;
}

bool is_sheet(std::string_view path) {
  const std::string lowered = utils::lower(path);
  return lowered.ends_with(".csv") || lowered.ends_with(".xlsx") || lowered.ends_with(".xlsm");
}

SheetResult parse_sheet(const std::string& path) {
  // Never a link or a special file (a FIFO would block the import); a missing one is reported
  // by the readers below.
  try {
    utils::check_regular_file(path);
  } catch (const std::system_error& missing) {
    if (missing.code() != std::errc::no_such_file_or_directory) throw;
  }
  std::error_code error;
  // The error_code form does not throw: when the size cannot be read, the limit is skipped and the
  // reader deals with the file.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size > MAX_SHEET_BYTES) {
    throw std::length_error("Sheet of " + std::to_string(size) + " bytes exceeds the limit of " +
                            std::to_string(MAX_SHEET_BYTES) + " bytes");
  }
  const std::unique_ptr<SheetRows> rows =
      CSVService::is_xlsx(path) ? CSVService::iter_xlsx_rows(path, field_list(), header_aliases())
                                : CSVService::iter_csv_rows(path, field_list(), header_aliases());
  SheetResult result;
  // Supplier and number to the invoice's position in result.invoices; stated runs parallel to that
  // vector.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  std::vector<std::vector<Decimal>> stated;
  // The header is row 1, so n is raised before use and the first data row is 2.
  int n = 1;
  while (std::optional<SheetRow> row = rows->next()) {
    ++n;
    // n - 1 counts the data rows, blank ones included. Row 5001 of data adds one error and ends
    // the loop; the invoices gathered until then are still finished and returned.
    if (static_cast<std::size_t>(n - 1) > MAX_ROWS) {
      result.errors.push_back({n, "too_many_rows"});
      break;
    }
    // A wholly blank row is skipped without an error, ahead of row_error, which would report a
    // missing supplier.
    if (std::all_of(FIELDS.begin(), FIELDS.end(),
                    [&](std::string_view f) { return blank(*row, f); })) {
      continue;
    }
    if (std::string reason = row_error(*row); !reason.empty()) {
      result.errors.push_back({n, std::move(reason)});
      continue;
    }
    const std::optional<RowAmounts> amounts = row_amounts(*row);
    if (!amounts) {
      result.errors.push_back({n, "row_bad_number"});
      continue;
    }
    const std::string tax_id = normalize_tax_id(cell(*row, "supplier_nif"), "ES");
    // The name identifies the supplier only when the normalised tax id is empty, so rows with a
    // NIF and rows with just the name stay separate invoices.
    std::pair<std::string, std::string> key{tax_id.empty() ? cell(*row, "supplier_name") : tax_id,
                                            cell(*row, "number")};
    // emplace changes nothing for a known key and returns its entry; for a new key, the stored
    // size is the index that the push_back below fills.
    auto [it, added] = index.emplace(std::move(key), result.invoices.size());
    if (added) {
      result.invoices.push_back(new_invoice(*row));
      stated.emplace_back();
    }
    // Reached by index, since growth of the vectors would invalidate references kept from earlier
    // rows.
    add_row(result.invoices[it->second], *row, *amounts, stated[it->second]);
    warn_formulas(result.invoices[it->second], *row, n);
  }
  for (std::size_t i = 0; i < result.invoices.size(); ++i) finish(result.invoices[i], stated[i]);
  return result;
}

bool write_template(const std::string& output_path, std::string_view lang) {
  const auto& headers = template_headers();
  auto found = headers.find(lang);
  // The code has to match a key exactly, so "ES" also ends up with the English headers.
  if (found == headers.end()) found = headers.find("en");
  return CSVService::create_simple_template(output_path, "Gastos", found->second,
                                            template_example_rows());
}

}  // namespace qv::services::spending_import::sheet
