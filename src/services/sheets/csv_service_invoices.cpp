// The batch-invoice sheet: its accepted headers, and the reading that checks each row, groups
// the good ones by reference and builds one payload per reference.
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "services/sheets/csv_service.h"
#include "utils/csv.h"

namespace qv::services {
namespace {

// Short forms users write for the columns, beside the keys and the Spanish headers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 32> EXTRA_ALIASES = {{
    {"Nº factura", "invoice_ref"},
    {"Numero factura", "invoice_ref"},
    {"Referencia", "invoice_ref"},
    {"NIF", "recipient_nif"},
    {"CIF", "recipient_nif"},
    {"Nombre", "recipient_name"},
    {"Razón social", "recipient_name"},
    {"Dirección", "recipient_address"},
    {"Fecha", "issue_date"},
    {"Tipo factura", "invoice_type"},
    {"Tipo de pago", "payment_type"},
    {"Forma pago", "payment_type"},
    {"Descripción", "item_description"},
    {"Concepto / descripción", "item_description"},
    {"Importe unitario", "unit_price"},
    {"Precio", "unit_price"},
    {"IVA", "vat_rate"},
    {"IVA %", "vat_rate"},
    {"Tipo IVA", "vat_rate"},
    {"Tipo destinatario", "recipient_type"},
    {"Clave régimen", "clave_regimen"},
    {"Clave de régimen", "clave_regimen"},
    {"ClaveRegimen", "clave_regimen"},
    {"Email", "recipient_email"},
    {"Correo", "recipient_email"},
    {"Correo electrónico", "recipient_email"},
    {"Descuento", "discount"},
    {"Dto", "discount"},
    {"Dto.", "discount"},
    {"Dto %", "discount"},
    {"Operación", "operation_type"},
    {"Calificación", "operation_type"},
}};

// The reference's rows in sheet order; references in the order first seen.
struct Group {
  std::string invoice_ref;
  std::vector<SheetRow> rows;
};

}  // namespace

// Maps each normalised spelling of a column header to its canonical key. The table is built once,
// on the first call, and shared afterwards. Every spelling goes through norm_header, so a header
// has to be normalised the same way before it is looked up. Later assignments replace earlier
// ones: where two spellings normalise alike, the short form wins over the Spanish header, and that
// one over the key.
const HeaderAliases& CSVService::invoice_header_aliases() {
  static const HeaderAliases aliases = [] {
    HeaderAliases table;
    for (std::string_view key : INVOICES_HEADERS) table[norm_header(key)] = std::string(key);
    // The two header arrays are paired by position, so a column added or moved in one must be
    // added or moved in the other.
    for (std::size_t i = 0; i < INVOICES_HEADERS_ES.size(); ++i) {
      table[norm_header(INVOICES_HEADERS_ES[i])] = std::string(INVOICES_HEADERS[i]);
    }
    for (const auto& [alias, key] : EXTRA_ALIASES) table[norm_header(alias)] = std::string(key);
    return table;
  }();
  return aliases;
}

// Works in two passes: the first checks and groups the rows, the second builds the invoices,
// because the rows of one reference need not be adjacent.
InvoiceSheet CSVService::parse_invoices_csv(const std::string& csv_path) {
  InvoiceSheet result;
  std::vector<Group> groups;
  // Holds positions in groups, not pointers, since push_back may move the groups in memory.
  std::unordered_map<std::string, std::size_t> group_of;
  try {
    const std::vector<std::string> expected(INVOICES_HEADERS.begin(), INVOICES_HEADERS.end());
    const std::unique_ptr<SheetRows> rows =
        is_xlsx(csv_path) ? iter_xlsx_rows(csv_path, expected, invoice_header_aliases())
                          : iter_csv_rows(csv_path, expected, invoice_header_aliases());
    // The header counts as row 1, so the first data row is reported as row 2.
    int row_num = 1;
    while (std::optional<SheetRow> row = rows->next()) {
      ++row_num;
      if (std::optional<std::string> refusal = validate_invoice_row(*row)) {
        result.errors.push_back("Row " + std::to_string(row_num) + ": " + *refusal);
        ++result.refused;
        continue;
      }
      const std::string& ref = row->get("invoice_ref");
      // groups.size() is the position a new group will get. For references A, B, A the map gives
      // 0, 1 and again 0, so the third row joins the first group. ref points into the row and must
      // not be used after the move below.
      const auto [at, fresh] = group_of.try_emplace(ref, groups.size());
      if (fresh) groups.push_back({ref, {}});
      groups[at->second].rows.push_back(std::move(*row));
    }
  } catch (const SheetFileNotFound&) {
    // A failure of the whole file returns before the second pass, so no invoice is built from a
    // partly read sheet. Row errors found earlier stay in the result.
    result.errors.push_back("File not found: " + csv_path);
    return result;
  } catch (const utils::CsvError& e) {
    result.errors.push_back(std::string("CSV error: ") + e.what());
    return result;
  } catch (const std::exception& e) {
    result.errors.push_back(std::string("Error: ") + e.what());
    return result;
  }
  for (const Group& group : groups) {
    try {
      // The builder receives the error list to add its own messages, so an empty answer is only
      // counted here. refused therefore adds up rows and references: two bad rows and one
      // unbuildable invoice give 3.
      if (std::optional<json> invoice =
              build_invoice_from_rows(group.invoice_ref, group.rows, result.errors)) {
        result.invoices.push_back(std::move(*invoice));
      } else {
        ++result.refused;
      }
    } catch (const std::exception& e) {
      // An exception costs only its own reference, and the loop goes on with the next.
      result.errors.push_back("Invoice " + group.invoice_ref + ": " + e.what());
      ++result.refused;
    }
  }
  return result;
}

}  // namespace qv::services
