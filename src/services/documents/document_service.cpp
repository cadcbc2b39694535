/*
 * Turns an invoice into an HTML page and a PDF, and offers the QR image, payment instructions and
 * captions that go with it. generate_invoice_pdf is the whole path: it picks a layout, gets the
 * HTML, writes it next to the PDF path and then writes the PDF. Unreadable settings, a failing QR
 * code and failing payment instructions are logged and replaced by a default or left out, whereas
 * errors in rendering or writing the PDF reach the caller.
 */
#include "services/documents/document_service.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "config/app_data.h"
#include "config/doc_translations.h"
#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service_layout.h"
#include "services/verifactu/qr_service.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"
#include "utils/html_pdf.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/text_case.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.document_service"); }

// A td cell holding only white space gets a non-breaking space, so that the renderer never
// meets an empty cell. Compiled once per process.
const utils::Regex& empty_cells() {
  static const utils::Regex cell(R"(<td([^>]*)>\s*</td>)");
  return cell;
}

// The twin of an output path: each ".pdf" in it replaced by ".html".
fs::path twin_path(const fs::path& output_path) {
  std::string text = output_path.string();
  // Resumes 5 characters on, the length of ".html", so the search continues just after the
  // replacement.
  for (std::size_t at = text.find(".pdf"); at != std::string::npos;
       at = text.find(".pdf", at + 5)) {
    text.replace(at, 4, ".html");
  }
  return text;
}

}  // namespace

std::string CaptionChooser::operator()(std::string_view es, std::string_view en,
                                       std::string_view ca) const {
  return config::doc_text(language_, es, en, ca);
}

fs::path logo_folder() { return config::get_data_subdir(LOGO_FOLDER); }

std::string invoice_pdf_file_name(std::string_view number) {
  std::string name = "Factura_" + std::string(number) + ".pdf";
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  return name;
}

fs::path mirrored_pdf_folder(std::string_view store_code) {
  constexpr std::size_t MAX_STORE_CHARS = 64;
  std::string store;
  // Works byte by byte, so in UTF-8 "T 1/ñ" becomes "T_1___": one mark each for the space and the
  // slash, two for the "ñ". Dots are replaced too, so ".." turns into the plain folder name "__".
  for (const char c : store_code.substr(0, MAX_STORE_CHARS)) {
    const bool kept = utils::is_ascii_letter(c) || utils::is_ascii_digit(c) || c == '-' || c == '_';
    store += kept ? c : '_';
  }
  if (store.empty()) store = "unknown";
  return fs::path(config::get_data_subdir("invoices")) / "hub" / store;
}

DocumentService::DocumentService() : DocumentService(Options{}) {}

DocumentService::DocumentService(Options options) : options_(std::move(options)) {}

DocumentService::DocumentService(std::shared_ptr<const QRService> qr_service, Options options)
    : options_(std::move(options)) {
  // A qr_png passed in the options is dropped: this constructor takes QR images from the service,
  // and a null service means none.
  options_.qr_png = nullptr;
  if (qr_service) {
    options_.qr_png = [qr_service](const models::Invoice& invoice) {
      return qr_service->generate_qr_bytes(invoice);
    };
  }
}

std::string DocumentService::generate_html(const models::Invoice& invoice,
                                           std::string_view language,
                                           std::string_view template_) const {
  // Has to be a named variable: an unnamed scope would end on this line, and rendering would run
  // in the caller's locale.
  const auto scope = doc_locale::using_(invoice.issuer);
  if (template_ == "modern") return render_modern_html(invoice, language);
  if (template_ == "elegant") return render_elegant_html(invoice, language);
  if (template_ == "compact") return render_compact_html(invoice, language);
  return render_default_html(invoice, language);
}

void DocumentService::generate_pdf_from_html(std::string_view html_content,
                                             const fs::path& output_path) const {
  utils::HtmlPdfRenderer& renderer =
      options_.renderer != nullptr ? *options_.renderer : utils::get_html_pdf_renderer();
  // The PDF is complete in memory before the file is touched, so a failed render leaves an
  // existing file as it was.
  const std::string pdf = renderer.render(document_layout::fill_empty_cells(html_content));
  utils::write_file_atomically(output_path, pdf);
}

std::string DocumentService::resolve_template() {
  std::string name = "default";
  try {
    const json value = config::SecureConfig().get("invoice_template", "default");
    if (value.is_string()) name = value.get<std::string>();
  } catch (const std::exception& e) {
    logger()->warn("invoice_template could not be read: {}", e.what());
  }
  const bool known = std::find(INVOICE_TEMPLATES.begin(), INVOICE_TEMPLATES.end(), name) !=
                     INVOICE_TEMPLATES.end();
  return known ? name : "default";
}

void DocumentService::generate_invoice_pdf(const models::Invoice& invoice,
                                           const fs::path& output_path, std::string_view language,
                                           std::optional<std::string_view> template_) const {
  std::string html;
  // An "F2" invoice gets the thermal layout whatever template the caller names.
  if (invoice.invoice_type == "F2") {
    html = generate_thermal_html(invoice, language);
  } else {
    const std::string chosen = template_ ? std::string(*template_) : resolve_template();
    html = generate_html(invoice, language, chosen);
  }
  // Written first, with its empty cells unfilled; it remains on disk if the PDF step then throws.
  utils::write_file_atomically(twin_path(output_path), html);
  generate_pdf_from_html(html, output_path);
}

std::string DocumentService::qr_base64(const models::Invoice& invoice) const {
  // Empty text stands for "no QR code", whether the callback is unset, show_qr says no or the
  // image fails.
  if (!options_.qr_png || !document_layout::show_qr(invoice)) return "";
  try {
    return utils::base64_encode(options_.qr_png(invoice));
  } catch (const std::exception& e) {
    logger()->warn("QR code of invoice {} left out: {}", invoice.full_invoice_number(), e.what());
    return "";
  }
}

json DocumentService::payment_info(const models::Invoice& invoice) const {
  if (!options_.pay_instructions) return json::object();
  try {
    json info = options_.pay_instructions(invoice);
    // Anything but an object becomes an empty one, so callers can look up keys without checking
    // the type.
    return info.is_object() ? info : json::object();
  } catch (const std::exception& e) {
    logger()->warn("payment instructions of invoice {} left out: {}", invoice.full_invoice_number(),
                   e.what());
    return json::object();
  }
}

namespace document_layout {

std::string fill_empty_cells(std::string_view html) {
  // The captured attributes go back through $1, so a cell's class survives the filling.
  return empty_cells().replace_all(html, "<td$1>&nbsp;</td>");
}

bool show_qr(const models::Invoice& invoice) {
  // Stays true when the setting cannot be read; models::show_qr then decides from the invoice and
  // this value.
  bool hide = true;
  try {
    hide = utils::truthy(config::SecureConfig().get("local_hide_qr", true));
  } catch (const std::exception& e) {
    logger()->warn("local_hide_qr could not be read: {}", e.what());
  }
  return models::show_qr(invoice, hide);
}

bool show_verifactu_label(const models::Invoice& invoice) {
  // Any other environment, empty text included, gives no label.
  return invoice.environment == "preproduction" || invoice.environment == "production";
}

}  // namespace document_layout
}  // namespace qv::services
