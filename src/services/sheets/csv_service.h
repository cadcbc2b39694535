// Spreadsheet import and export: the sheet readers every import uses (CSV and XLSX, one row at
// a time as a map from column key to trimmed cell text), the cell converters beside them, the
// Spanish tax-ID check, the simple templates and the batch-invoice sheet.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/verifactu_config.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"
#include "utils/loop_stop.h"
#include "utils/validators.h"
#include "utils/xlsx_reader.h"

namespace qv::services {

// Nothing exists at the path a reader was given; "File not found: " and the path.
class SheetFileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cell text that is not a number.
class NumberFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One data row: the file's columns in header order, then the expected keys it lacks (""),
// each with its cell text.
class SheetRow {
 public:
  // The cell of a key, trimmed; "" when the row has none.
  const std::string& get(std::string_view key) const;
  // The cell of a key as the file gives it, untrimmed: for a rule that says itself what it drops
  // (an IBAN).
  const std::string& given(std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& cells() const { return cells_; }
  // Sets the key's cell from its text in the file, in its place when present, else last.
  void set(const std::string& key, std::string text);
  // What the workbook tells of the key's cell beyond its text; none for a CSV row.
  utils::XlsxCellNote note(std::string_view key) const;
  void set_note(const std::string& key, utils::XlsxCellNote note);

 private:
  std::vector<std::pair<std::string, std::string>> cells_;
  std::vector<std::string> given_;  // beside cells_, in its order
  std::vector<std::pair<std::string, utils::XlsxCellNote>> notes_;
};

// A lazy sequence of data rows: the file is opened, checked and its header read at the first
// call. A reader is consumed once and closes its file at the end or when dropped.
class SheetRows {
 public:
  virtual ~SheetRows() = default;
  // The next data row, none after the last. Throws SheetFileNotFound, utils::CsvError (a CSV
  // record that cannot be read), utils::XlsxError or another std::exception.
  virtual std::optional<SheetRow> next() = 0;
};

// A header's normalised text (norm_header) to the column key it stands for.
using HeaderAliases = std::map<std::string, std::string>;

// "" for a null value, else its text form, trimmed.
std::string safe_str(const json& value);
// safe_str, lower-cased, decomposed with its accents dropped, inner white space as one blank.
std::string norm_header(const json& value);

// What a batch-invoice sheet gives: payloads ready for batch issuing, and the messages.
struct InvoiceSheet {
  std::vector<json> invoices;
  std::vector<std::string> errors;
  // The rows and invoices refused (their messages are among `errors`, beside the notes on
  // invoices that were kept).
  int64_t refused = 0;
};

struct NifCheck {
  bool valid = false;
  std::string message;  // why it is refused; the check letter of a valid NIF or NIE
};

// The answer of a sheet import: rows saved and the messages in the order they arose.
struct ImportResult {
  int64_t count = 0;
  std::vector<std::string> errors;
  // A stop came before a row: the rows from there on were not read.
  bool stopped = false;
};

// The answer of an export or of create_templates.
struct WriteResult {
  bool ok = false;
  std::string message;
};

// The verdict of a row check; the message says why it is refused.
struct RowCheck {
  bool valid = false;
  std::string message;
};

class StorageService;

class CSVService {
 public:
  // The check-letter table of the DNI and NIE.
  static constexpr std::string_view NIF_LETTERS = utils::DNI_LETTERS;

  // The name ends in ".xlsx" or ".xlsm", in any letter case; its content is not looked at.
  static bool is_xlsx(const std::string& path);
  // The rows of the active sheet of a workbook / of a CSV file (UTF-8, optional byte-order
  // mark, delimiter sniffed among , ; tab |).
  static std::unique_ptr<SheetRows> iter_xlsx_rows(std::string path,
                                                   std::vector<std::string> expected_headers,
                                                   HeaderAliases header_aliases = {});
  static std::unique_ptr<SheetRows> iter_csv_rows(std::string path,
                                                  std::vector<std::string> expected_headers,
                                                  HeaderAliases header_aliases = {});

  // A number from a cell: `default_value` for a null or blank one; blanks, "€", "$" and "%"
  // removed; a decimal comma or point told apart by which comes last; "inf" and "nan" read as
  // such (callers that need a finite number check). Throws NumberFormatError.
  static double to_float(const json& value, double default_value = 0.0);
  // to_float rounded half to even; a native integer as it is. Throws NumberFormatError (also
  // for a non-finite number).
  static int64_t to_int(const json& value, int64_t default_value = 0);
  // True for "yes", "y", "si", "sí", "true", "1" and "x" in any letter case.
  static bool to_bool(const json& value);
  // The code before the first white space or dash of a drop-down label ("02 - Efectivo").
  static std::string strip_label(const json& value);

  // The Spanish tax-ID check with its reason (English) when it refuses.
  static NifCheck validate_spanish_nif(const json& nif);

  // The product, customer and bank-account sheets: their columns, imports and exports. An
  // import never throws: each refused row adds "Row <n>: <reason>" (the first data row is 2),
  // and a failure of the whole file adds one last "File not found: ", "CSV error: " or
  // "Error: " message, the rows saved before it staying saved.
  static inline const std::vector<std::string> PRODUCTS_HEADERS = {
      "code",         "name",          "price",          "vat_rate",
      "vat_included", "stock_enabled", "stock_quantity", "low_stock_threshold",
      "notes",        "cost_price",    "category",       "unit",
      "active"};
  static inline const std::vector<std::string> CUSTOMERS_HEADERS = {"nif",   "name",  "address",
                                                                    "email", "phone", "notes"};
  static inline const std::vector<std::string> BANKS_HEADERS = {"label", "bank_name", "iban",
                                                                "swift"};

  // Each import saves row by row; a stop asked before a row ends it (ImportResult::stopped).
  ImportResult import_products(const std::string& csv_path, const StorageService& store,
                               const utils::LoopStop& between = {}) const;
  // Comma-separated, CR LF, UTF-8 without byte-order mark, every product by name.
  WriteResult export_products(const std::string& output_path, const StorageService& store) const;
  static RowCheck validate_product_row(const SheetRow& row);

  ImportResult import_customers(const std::string& csv_path, const StorageService& store,
                                const utils::LoopStop& between = {}) const;
  WriteResult export_customers(const std::string& output_path, const StorageService& store) const;
  static RowCheck validate_customer_row(const SheetRow& row);

  // Saves each account under the given owner; an IBAN seen before in the same file is skipped.
  ImportResult import_banks(const std::string& file_path, const StorageService& store,
                            const std::string& issuer_nif = "", const std::string& issuer_name = "",
                            const utils::LoopStop& between = {}) const;
  static RowCheck validate_bank_row(const SheetRow& row);

  // The templates of the three sheets (CSV or XLSX by the name), with two example rows each.
  static bool create_products_template(const std::string& output_path);
  static bool create_customers_template(const std::string& output_path);
  static bool export_bank_template(const std::string& output_path);
  // products_template.csv and customers_template.csv in the folder, created when missing;
  // (true, the folder), or (false, the reason naming the file that failed).
  static WriteResult create_templates(const std::string& output_dir);

  // Writes a template: CSV text (comma, CR LF, UTF-8 without byte-order mark) or, for an
  // XLSX name, a workbook with a styled, frozen header row; false on any failure.
  static bool create_simple_template(const std::string& output_path, const std::string& sheet_title,
                                     const std::vector<std::string>& headers,
                                     const std::vector<std::vector<json>>& example_rows);

  // The batch-invoice sheet: one invoice line per row, rows of one reference one invoice.
  // Canonical column keys in sheet order, and their Spanish headers.
  static constexpr std::array<std::string_view, 18> INVOICES_HEADERS = {
      "invoice_ref",     "recipient_nif", "recipient_name",   "recipient_address", "issue_date",
      "due_date",        "invoice_type",  "payment_type",     "item_description",  "quantity",
      "unit_price",      "vat_rate",      "shipping_channel", "recipient_type",    "clave_regimen",
      "recipient_email", "discount",      "operation_type"};
  static constexpr std::array<std::string_view, 18> INVOICES_HEADERS_ES = {"Referencia factura",
                                                                           "NIF destinatario",
                                                                           "Nombre destinatario",
                                                                           "Dirección destinatario",
                                                                           "Fecha emisión",
                                                                           "Fecha vencimiento",
                                                                           "Tipo de factura",
                                                                           "Forma de pago",
                                                                           "Concepto",
                                                                           "Cantidad",
                                                                           "Precio unitario",
                                                                           "% IVA",
                                                                           "Canal de envío",
                                                                           "Tipo de destinatario",
                                                                           "Clave de régimen IVA",
                                                                           "Email destinatario",
                                                                           "% Descuento",
                                                                           "Tipo de operación"};
  static constexpr std::array<std::string_view, 2> SHIPPING_CHANNEL_VALUES = {"private", "public"};
  static constexpr std::array<std::string_view, 2> RECIPIENT_TYPE_VALUES = {"company",
                                                                            "individual"};
  static constexpr const auto& CLAVE_REGIMEN_VALUES = config::SUPPORTED_CLAVE_REGIMEN;
  // The ceiling in euros on the total of a simplified invoice (type "F2").
  static constexpr double F2_TICKET_LIMIT = 400.0;

  // The batch-invoice template: a workbook for an XLSX name (drop-down lists, numeric checks,
  // a hidden list sheet and Spanish instructions), else CSV text (comma, CR LF, UTF-8 with a
  // byte-order mark); Spanish headers and four example rows. False on any failure.
  static bool create_invoices_template(const std::string& output_path);
  // The template's example rows in column order, dated from today's local date.
  static std::vector<std::vector<std::string>> invoice_template_example_rows();

  // Every accepted header of the batch-invoice sheet, normalised, to its canonical key: the
  // keys, the Spanish headers and the usual short forms.
  static const HeaderAliases& invoice_header_aliases();

  // A batch-invoice sheet (CSV or workbook) as invoice payloads in the order their references
  // first appear, and the messages of refused rows, builder notes and a whole-file failure, in
  // the order they arose. Never throws for bad input.
  static InvoiceSheet parse_invoices_csv(const std::string& csv_path);
  // A date of the sheet: D/M/YYYY, D-M-YYYY or YYYY-M-D, nothing after it; none otherwise.
  static std::optional<utils::DateTime> parse_date(const std::string& date_str);
  // Why one row of the sheet cannot join an invoice (the first problem found); none when it can.
  static std::optional<std::string> validate_invoice_row(const SheetRow& row);
  // The invoice payload of one reference's accepted rows, in sheet order; none (and a message
  // in `errors`) when they disagree on an invoice-level column. Notes that keep the invoice go
  // to `errors` too. Throws NumberFormatError for a number cell the row check would refuse.
  static std::optional<json> build_invoice_from_rows(const std::string& invoice_ref,
                                                     const std::vector<SheetRow>& rows,
                                                     std::vector<std::string>& errors);
};

}  // namespace qv::services
