// The invoice document renderer: an issued invoice as one self-contained HTML page in one of
// four templates (the till ticket for a simplified invoice), converted into its PDF beside the
// HTML twin; the text fragments and price cells the layouts share; and the Word document with
// its conversion to PDF. Every document renders in its issuer's document locale.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::models {
struct Budget;
struct Invoice;
struct InvoiceItem;
}  // namespace qv::models

namespace qv::utils {
class HtmlPdfRenderer;
}  // namespace qv::utils

namespace qv::services {

class QRService;

// The values of the setting `invoice_template`, in the order the settings page offers them.
inline constexpr std::array<std::string_view, 4> INVOICE_TEMPLATES = {"default", "modern",
                                                                      "elegant", "compact"};

// The folder of the data folder that invoice logos are read from; a logo path anywhere else is
// not read.
inline constexpr std::string_view LOGO_FOLDER = "logos";
// The largest logo file a document reads (and the logo preview sends to the page).
inline constexpr std::uintmax_t LOGO_MAX_BYTES = 5'242'880;

// The caption chooser of a render: the Spanish, English or Catalan text of a caption for those
// languages, the document-text table's translation of the English text for the others.
class CaptionChooser {
 public:
  explicit CaptionChooser(std::string language) : language_(std::move(language)) {}
  std::string operator()(std::string_view es, std::string_view en, std::string_view ca) const;
  const std::string& language() const { return language_; }

 private:
  std::string language_;
};

// One equivalence-surcharge rate of an invoice, its base and its surcharge, unrounded.
struct RecargoGroup {
  double rate = 0;
  double base = 0;
  double cuota = 0;
};

// A surcharge totals row as printed: "Recargo de equivalencia 5.2%" and "5.20 €".
struct RecargoLine {
  std::string label;
  std::string amount;
};

// Gross amount and total discount of a document, rounded to the cent so that gross less
// discount is the printed base.
struct DiscountSummary {
  double gross = 0;
  double discount = 0;
};

// The outcome of a Word-to-PDF conversion.
struct ConversionResult {
  bool ok = false;
  std::optional<std::string> error;
};

// Legal mentions of the invoice's line operation types, in the document language, without
// repeats: the Spanish VAT Act texts for a Spanish issuer, the country's texts for any other.
// Call inside the issuer's locale scope, as every function below that prints money or dates.
std::vector<std::string> operation_mentions(const models::Invoice& invoice,
                                            std::string_view language = "es");

// The footer line of a locally signed record ("Registro firmado · Clave … · Huella …"); empty
// text for an unsigned one.
std::string signature_note(const models::Invoice& invoice, std::string_view language = "es");

// The surcharge rates of the lines, highest first, with their summed bases and surcharges.
std::vector<RecargoGroup> recargo_groups(const models::Invoice& invoice);
std::vector<RecargoLine> recargo_lines(const models::Invoice& invoice, std::string_view language);

// The invoices a rectificative corrects or a substitute replaces, as "A-2025-000012
// (15/01/2025)", HTML-escaped; and the sentence that introduces them, or empty text.
std::vector<std::string> reference_refs(const models::Invoice& invoice);
std::string reference_line(const models::Invoice& invoice, std::string_view language = "es");

// A unit price as it was entered (utils::format_as_entered, up to PRICE_DECIMALS), without
// currency: 12.663, 18.09, 5.00, 10.125.
std::string fmt_unit(double value);
// The same in the document currency: "12.663 €".
std::string money_unit(double value);
DiscountSummary discount_summary(const models::Invoice& invoice);
DiscountSummary discount_summary(const models::Budget& budget);
// A discount percentage cell text: "12.5%", or "&nbsp;" for none.
std::string fmt_pct(double value);
// The discount and net unit price cells of one line: two <td class="num"> elements.
std::string dto_cells(const models::InvoiceItem& item, bool with_currency = true);

// The folder `LOGO_FOLDER` of the data folder, created when missing.
std::filesystem::path logo_folder();

// "Factura_" + the invoice number + ".pdf", slashes and backslashes in the number turned into
// underscores, so that the name never leaves its folder.
std::string invoice_pdf_file_name(std::string_view number);

// The folder of the PDFs of invoices mirrored from another store: the data folder's
// "invoices/hub/<store>", where <store> keeps only the letters, digits, "-" and "_" of the store
// code (anything else becomes "_", at most 64 characters) and is "unknown" for an empty code.
// Not created here.
std::filesystem::path mirrored_pdf_folder(std::string_view store_code);

// LibreOffice's program, looked up anew at each call, or none.
std::optional<std::string> find_libreoffice();

class DocumentService {
 public:
  // The PNG bytes of an invoice's verification QR code; throws when it cannot be made.
  using QrPngSource = std::function<std::string(const models::Invoice&)>;
  // How an invoice is to be paid: the payment-instructions map of the payment ledger; throws
  // when that cannot be worked out.
  using PayInstructions = std::function<json(const models::Invoice&)>;
  // The program's LibreOffice: a path or command name, or none.
  using LibreOfficeFinder = std::function<std::optional<std::string>()>;

  struct Options {
    // None: no document carries a verification QR code.
    QrPngSource qr_png;
    // None: the payment ledger is unavailable and no payment instructions print.
    PayInstructions pay_instructions;
    // None: the process-wide renderer.
    utils::HtmlPdfRenderer* renderer = nullptr;
    LibreOfficeFinder libreoffice = find_libreoffice;
    // The longest a LibreOffice conversion may run before it is killed.
    std::chrono::milliseconds conversion_timeout{30000};
  };

  DocumentService();
  explicit DocumentService(Options options);
  // QR codes from the issuing service's own QR service, shared with it; `options.qr_png` is
  // replaced by it.
  DocumentService(std::shared_ptr<const QRService> qr_service, Options options);

  // Writes the invoice as a Word document at `output_path` (replaced when present).
  void generate_docx(const models::Invoice& invoice, const std::filesystem::path& output_path,
                     std::string_view language = "es") const;

  // The invoice's HTML page in the template ("modern", "elegant", "compact"; anything else is
  // the default layout), in the issuer's locale.
  std::string generate_html(const models::Invoice& invoice, std::string_view language = "es",
                            std::string_view template_ = "default") const;

  // Converts a page into the PDF at `output_path`, through a temporary file and a rename: a
  // failed conversion leaves an earlier file there as it was. Throws on failure (the renderer's
  // utils::HtmlPdfError, or std::system_error when the file cannot be written).
  void generate_pdf_from_html(std::string_view html_content,
                              const std::filesystem::path& output_path) const;

  // The 80 mm till ticket of a simplified invoice, in the issuer's locale.
  std::string generate_thermal_html(const models::Invoice& invoice,
                                    std::string_view language = "es") const;

  // The name of INVOICE_TEMPLATES that the setting `invoice_template` chooses; "default" for
  // anything unusable.
  static std::string resolve_template();

  // The invoice's HTML twin (the output path with ".pdf" replaced by ".html"), then its PDF at
  // `output_path`: the ticket for an F2, else the template given or set. Throws on failure; the
  // twin is complete before the PDF is attempted.
  void generate_invoice_pdf(const models::Invoice& invoice,
                            const std::filesystem::path& output_path,
                            std::string_view language = "es",
                            std::optional<std::string_view> template_ = std::nullopt) const;

  // Converts a Word file into `pdf_path` with LibreOffice; never throws.
  ConversionResult convert_docx_to_pdf(const std::filesystem::path& docx_path,
                                       const std::filesystem::path& pdf_path) const;

 private:
  struct RenderContext;

  std::string render_default_html(const models::Invoice& invoice, std::string_view language) const;
  RenderContext prepare_context(const models::Invoice& invoice, std::string_view language) const;
  std::string render_modern_html(const models::Invoice& invoice, std::string_view language) const;
  std::string render_elegant_html(const models::Invoice& invoice, std::string_view language) const;
  std::string render_compact_html(const models::Invoice& invoice, std::string_view language) const;
  // Base64 of the verification QR code PNG, or empty text when none prints.
  std::string qr_base64(const models::Invoice& invoice) const;
  // The payment-instructions map, or an empty object when it cannot be had.
  json payment_info(const models::Invoice& invoice) const;

  Options options_;
};

}  // namespace qv::services
