// The printed quote or proforma: one self-contained HTML page in the issuer's document locale,
// its PDF in the budgets folder, the logo block and the pay-online block.
#include <nlohmann/json.hpp>

#include "models/issuer.h"

#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_pages.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "services/sales/bound_document.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/html_escape.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/qr_image.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

// These rules are appended after the shared table rules, so where both set the same property with
// equal weight, the ones here win. The totals table floats right, which is why the footer needs
// clear:both: without it the notes and bank details would flow up beside the totals.
constexpr std::string_view STYLESHEET =
    "body{font-family:Helvetica, Arial, sans-serif;font-size:10pt;color:#222;}"
    "h1{color:#006d77;margin-bottom:0;}"
    ".watermark{float:right;border:2px solid #c94;color:#c94;padding:6px 12px;"
    "font-weight:bold;letter-spacing:1px;}"
    ".meta{margin-bottom:20px;}"
    ".parties{display:table;width:100%;margin-bottom:20px;}"
    ".party{display:table-cell;width:50%;vertical-align:top;}"
    "table.items{width:100%;border-collapse:collapse;margin-bottom:15px;}"
    "table.items th{background:#006d77;color:white;padding:6px;text-align:left;"
    "white-space:nowrap;}"
    "table.items td{padding:5px;border-bottom:1px solid #ddd;}"
    ".num{text-align:right;}"
    "table.totals{float:right;width:40%;}"
    "table.totals td{padding:4px 8px;}"
    "table.totals .label{text-align:right;}"
    "table.totals .total{font-size:13pt;font-weight:bold;background:#006d77;color:white;}"
    ".footer{margin-top:40px;clear:both;font-size:9pt;color:#666;border-top:1px solid #ddd;"
    "padding-top:8px;}";

// A key missing from the label map gives an empty text, not an exception. The result goes into the
// page without escape(), so a label is read as HTML.
std::string label(const BudgetLabels& t, std::string_view key) {
  const auto it = t.find(key);
  return it == t.end() ? std::string() : it->second;
}

// Only a missing key, a null or a map that is not an object gives an empty text; a 0 or a false is
// still printed as its text.
std::string text_of(const json& map, const char* key) {
  if (!map.is_object()) return "";
  const json value = map.value(key, json());
  return value.is_null() ? "" : utils::to_str(value);
}

// A rate rounded to a whole number, ties to even, without decimals: 5.5 prints 6, 10.5 10.
std::string whole_rate(double rate) { return utils::format_fixed(utils::round_to(rate, 0), 0); }

// Both arguments are placed as HTML, so callers pass labels and formatted amounts, never raw
// customer text. The grand total does not use it because its cells carry an extra class.
std::string totals_row(const std::string& caption, const std::string& amount) {
  return "<tr><td class=\"label\">" + caption + "</td><td class=\"num\">" + amount + "</td></tr>";
}

// Items and figures are matched by index, so figures() must give one entry per item in the same
// order. The last column is net plus VAT, added as decimals before the conversion to double: a net
// of 100.00 with 21.00 of VAT shows 121.00. Withholding is not in it; it appears only among the
// totals.
std::string line_rows(const models::Budget& budget, bool show_dto) {
  const models::InvoiceFigures figures = budget.figures();
  std::string rows;
  for (std::size_t i = 0; i < budget.items.size(); ++i) {
    const models::InvoiceItem& item = budget.items[i];
    const models::LineFigures& amounts = figures.lines[i];
    rows += "<tr><td>" + escape(item.description) + "</td><td class=\"num\">" +
            document_layout::quantity_text(item.quantity, 0) + "</td><td class=\"num\">" +
            money_unit(item.unit_price) + "</td>";
    // These cells fill the discount and net columns that render_html adds to the header under the
    // same flag; if the two disagreed, the later cells would sit under the wrong headings.
    if (show_dto) rows += dto_cells(item);
    rows += "<td class=\"num\">" + whole_rate(item.vat_rate) + "%</td><td class=\"num\">" +
            doc_locale::money((amounts.net + amounts.vat).to_double()) + "</td></tr>";
  }
  return rows;
}

// Each part is printed only when it has a value, and with none of them the whole block is dropped,
// so the bank heading never stands alone.
std::string bank_block(const models::Budget& budget, const BudgetLabels& t) {
  if (!budget.banking) return "";
  const std::string bank =
      utils::truthy(budget.banking->bank_name) ? utils::to_str(budget.banking->bank_name) : "";
  const std::string iban =
      utils::truthy(budget.banking->iban) ? utils::to_str(budget.banking->iban) : "";
  const std::string swift =
      utils::truthy(budget.banking->swift) ? utils::to_str(budget.banking->swift) : "";
  if (bank.empty() && iban.empty() && swift.empty()) return "";
  std::vector<std::string> lines;
  if (!bank.empty()) lines.push_back(escape(bank));
  if (!iban.empty()) lines.push_back("IBAN: " + escape(iban));
  if (!swift.empty()) lines.push_back("SWIFT/BIC: " + escape(swift));
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "<br/>") + line;
  return "<p><strong>" + label(t, "bank") + ":</strong><br/>" + joined + "</p>";
}

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not replaced again. The searched text must not be empty: an empty one is found at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The number as a file name part: separators and control characters become "_".
std::string safe_number(std::string_view number) {
  std::string out(number);
  for (char& c : out) {
    // The cast matters where char is signed: the bytes of a UTF-8 letter such as "ñ" would be
    // negative there, fall below 0x20 and turn into underscores.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) c = '_';
  }
  return out;
}

}  // namespace

// Apostrophes stay as they are, so the result fits element text and attributes in double quotes,
// such as the href of the payment link, but not attributes in single quotes.
std::string escape(std::string_view text) {
  return utils::html_escape(text, utils::Apostrophe::keep);
}

// A string that does not parse as an ISO date is returned unchanged, so a free-text date still
// prints. Null and other falsy values give an empty text.
std::string format_day(const json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (utils::parse_iso_datetime(text)) return doc_locale::fmt_date(text);
    return text;
  }
  return utils::truthy(value) ? utils::to_str(value) : "";
}

std::string embed_logo_html(const std::string& logo_path) {
  return document_layout::logo_block(logo_path, document_layout::SALES_LOGO_BOX);
}

// A blank URL gives an empty text, on which stripe_block leaves the image out. The strip serves
// only this test; the URL is encoded as given.
std::string BudgetService::qr_data_uri(const std::string& url) {
  if (utils::strip(url).empty()) return "";
  return utils::qr_png_data_uri(url);
}

// The cases are tried in order: a recorded payment first, so a paid budget shows its payment even
// when its link is stale; then nothing for a missing or stale link; last the link with its QR
// code.
std::string BudgetService::stripe_block(const models::Budget& budget, const BudgetLabels& t) const {
  if (!budget.stripe_paid_at.empty()) {
    return "<p><strong>" + label(t, "paid_online") + ":</strong> " +
           doc_locale::money(budget.stripe_paid_amount) + " (" +
           escape(format_day(budget.stripe_paid_at)) + ")</p>";
  }
  if (budget.stripe_link_id.empty() || budget.stripe_link_stale()) return "";
  std::string caption = label(t, "pay_online");
  // A link for part of the total names its share: at 30 percent the caption gains the deposit
  // label and the percentage, at 100 it stays as it is.
  if (budget.stripe_link_percent < 100) {
    caption += " — " + label(t, "deposit") + " " +
               document_layout::general_number(budget.stripe_link_percent) + "%";
  }
  const std::string url = escape(budget.stripe_link_url);
  // The QR code takes the raw URL, not the escaped one: an "&" turned into "&amp;" would be
  // encoded literally and change the address a phone opens.
  const std::string qr = qr_data_uri(budget.stripe_link_url);
  const std::string qr_part =
      qr.empty() ? "" : "<img src=\"" + qr + "\" width=\"90\" height=\"90\"/><br/>";
  return "<p><strong>" + caption + ": " + doc_locale::money(budget.stripe_link_amount) +
         "</strong><br/>" + qr_part + label(t, "pay_scan") + ":<br/><a href=\"" + url + "\">" +
         url + "</a></p>";
}

// The language picks the labels, while amounts and dates follow the document locale in force,
// which page_of sets from the issuer before calling this. Any text from the budget or issuer that
// goes into the body passes through escape() first.
std::string BudgetService::render_html(const models::Budget& budget, std::string_view language,
                                       const json& issuer) const {
  const BudgetLabels t = budget_labels(language, budget.is_proforma());
  const std::string issue_date = doc_locale::fmt_date(budget.issue_date);
  const std::string valid_until =
      budget.valid_until ? doc_locale::fmt_date(*budget.valid_until) : "—";

  // One flag drives the extra header cells, the extra cells of each line and the gross and
  // discount rows, so they appear or vanish together.
  const bool show_dto = budget.has_discount();
  std::string desc_width, dto_head, discount_rows;
  if (show_dto) {
    desc_width = " style='width:30%;'";
    dto_head = "<th class=\"num\">" + label(t, "dto") + "</th><th class=\"num\">" +
               label(t, "net") + "</th>";
    const DiscountSummary summary = discount_summary(budget);
    discount_rows =
        totals_row(label(t, "gross") + ":", doc_locale::money(summary.gross)) +
        totals_row(label(t, "discounts") + ":", "-" + doc_locale::money(summary.discount));
  }

  // An empty object counts as no issuer, which is also what page_of passes when its issuer data is
  // not an object. The sender's column then keeps only its heading.
  const bool has_issuer = issuer.is_object() && !issuer.empty();
  const std::string issuer_block =
      has_issuer ? "<div><strong>" + escape(text_of(issuer, "name")) + "</strong><br/>" +
                       escape(doc_locale::issuer_ids(issuer)) + "<br/>" +
                       escape(text_of(issuer, "address")) + "</div>"
                 : "";
  const std::string logo = embed_logo_html(has_issuer ? text_of(issuer, "logo_path") : "");

  const std::string notes_block =
      budget.notes.empty()
          ? ""
          : "<p><strong>" + label(t, "notes") + ":</strong> " + escape(budget.notes) + "</p>";
  // Escaping comes before the line breaks are put in; the other way round the inserted tags would
  // be escaped and printed as text.
  const std::string pay_block =
      budget.payment_terms.empty()
          ? ""
          : "<p><strong>" + label(t, "payment_terms") + ":</strong><br/>" +
                replace_all(escape(budget.payment_terms), "\n", "<br/>") + "</p>";
  const std::string proforma_note = label(t, "proforma_note");
  const std::string proforma_block =
      proforma_note.empty() ? "" : "<p><em>" + proforma_note + "</em></p>";
  // The withholding row appears only for an amount above zero, with a minus sign in front. Its
  // caption shows the rounded rate, while the amount comes from the budget's own figures.
  const double irpf_total = budget.irpf_total().as_double();
  const std::string irpf_row =
      irpf_total > 0 ? totals_row(label(t, "irpf") + " (" + whole_rate(budget.irpf_rate) + "%):",
                                  "-" + doc_locale::money(irpf_total))
                     : "";

  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>";
  html += document_pages::page_rule("A4", "1cm", budget.full_budget_number(), language);
  html += document_pages::TABLE_RULES;
  html += STYLESHEET;
  html += "</style></head><body><div class=\"watermark\">" + label(t, "not_invoice") + "</div>";
  html += logo;
  html += "<h1>" + label(t, "title") + "</h1>";
  html += "<div class=\"meta\"><strong>" + label(t, "number") + ":</strong> " +
          escape(budget.full_budget_number()) + "<br/><strong>" + label(t, "date") + ":</strong> " +
          issue_date + "<br/><strong>" + label(t, "valid_until") + ":</strong> " + valid_until +
          "</div>";
  html += "<div class=\"parties\"><div class=\"party\"><strong>" + label(t, "from") +
          "</strong><br/>" + issuer_block + "</div><div class=\"party\"><strong>" + label(t, "to") +
          "</strong><br/><strong>" + escape(budget.customer_name) + "</strong><br/>" +
          escape(doc_locale::recipient_ids(budget.customer_nif, "NIF:", language)) + "<br/>" +
          escape(budget.customer_address) + "</div></div>";
  html += "<table class=\"items\"><thead><tr><th" + desc_width + ">" + label(t, "desc") +
          "</th><th class=\"num\">" + label(t, "qty") + "</th><th class=\"num\">" +
          label(t, "unit_price") + "</th>" + dto_head + "<th class=\"num\">" + label(t, "vat") +
          "</th><th class=\"num\">Total</th></tr></thead><tbody>" + line_rows(budget, show_dto) +
          "</tbody></table>";
  html +=
      "<table class=\"totals\">" + discount_rows +
      totals_row(label(t, "subtotal") + ":", doc_locale::money(budget.subtotal().as_double())) +
      totals_row(label(t, "iva_total") + ":", doc_locale::money(budget.iva_total().as_double())) +
      irpf_row + "<tr><td class=\"label total\">" + label(t, "total") +
      ":</td><td class=\"num total\">" + doc_locale::money(budget.total_amount().as_double()) +
      "</td></tr></table>";
  // Each of the five blocks may be empty, in which case only its line break remains in the source
  // and nothing shows on the page.
  html += "<div class=\"footer\">\n" + proforma_block + "\n" + bank_block(budget, t) + "\n" +
          stripe_block(budget, t) + "\n" + pay_block + "\n" + notes_block + "\n</div>";
  html += "</body></html>";
  return html;
}

// The name is the document kind plus the cleaned number: a proforma numbered "P/7" gets
// "proforma_P_7.pdf". If another row has recorded that path, the budget with id 12 gets
// "proforma_P_7_12.pdf" instead.
fs::path BudgetService::pdf_path_for(const models::Budget& budget) const {
  const std::string prefix = budget.is_proforma() ? "proforma_" : "presupuesto_";
  const std::string number = safe_number(budget.full_budget_number());
  fs::path path = budgets_dir_ / (prefix + number + ".pdf");
  // Two numbers may share a file name ("A/1" and "A_1", a row mirrored from another store):
  // the file recorded by another row is never replaced.
  json owner;
  connect([&](utils::sqlite::Connection& conn) {
    // IS NOT is needed for a budget without an id: "id <> NULL" would match no row, whereas "id IS
    // NOT NULL" matches each row holding the path. The path is compared in the form stored_path
    // gives, the same one place_pdf writes.
    owner = conn.query_value(
        "SELECT id FROM budgets WHERE pdf_path = ? AND id IS NOT ? LIMIT 1",
        {storage_rows::stored_path(path.string()), budget.id ? json(*budget.id) : json(nullptr)});
  });
  if (owner.is_null()) return path;
  // Without an id there is nothing to make the name distinct, so this throws; generate_pdf and
  // own_pdf turn the exception into an answer with its message.
  if (!budget.id)
    throw std::runtime_error("The PDF file " + path.filename().string() +
                             " belongs to another budget");
  return budgets_dir_ / (prefix + number + "_" + std::to_string(*budget.id) + ".pdf");
}

std::string BudgetService::page_of(const models::Budget& budget, const std::string& language,
                                   const json& issuer_data) const {
  const json issuer = issuer_data.is_object() ? issuer_data : json::object();
  // The scope must stay alive until render_html returns, since amounts and dates are formatted
  // during that call.
  const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
  return render_html(budget, language, issuer);
}

// The order matters: the file is written first, then hashed, then recorded. An exception while
// generating therefore leaves the row with its earlier path and hashes.
PathAnswer BudgetService::place_pdf(const models::Budget& budget, const std::string& page) const {
  const fs::path path = pdf_path_for(budget);
  document_->generate_pdf_from_html(page, path);
  // A budget without an id, or with id 0, has no row to update: its file is written, but neither
  // path nor hashes are recorded.
  if (budget.id && *budget.id != 0) {
    const DocumentHashes hashes = bound_document::hashes_of(path, page);
    connect([&](utils::sqlite::Connection& conn) {
      conn.execute("UPDATE budgets SET pdf_path = ?, pdf_sha256 = ?, html_sha256 = ? WHERE id = ?",
                   {storage_rows::stored_path(path.string()), hashes.pdf, hashes.html, *budget.id});
    });
  }
  return {path.string(), ""};
}

// Renders and writes the file on each call, even if an equal one exists; own_pdf is the variant
// that can reuse it. Exceptions are logged and come back as an empty path with their text.
PathAnswer BudgetService::generate_pdf(const models::Budget& budget, const std::string& language,
                                       const json& issuer_data) const {
  try {
    return place_pdf(budget, page_of(budget, language, issuer_data));
  } catch (const std::exception& e) {
    logger()->error("generate_pdf failed: {}", e.what());
    return {std::nullopt, e.what()};
  }
}

// Returns the recorded PDF when bound_pdf accepts it for the page as it renders now, and otherwise
// makes a new one through place_pdf. A reused file causes no write to the budget's row.
PathAnswer BudgetService::own_pdf(const models::Budget& budget, const std::string& language,
                                  const json& issuer_data) const {
  try {
    // The page is rendered even when the file ends up reused, because the check needs it. The same
    // string goes to place_pdf, so the recorded hash belongs to the very page that was checked.
    const std::string page = page_of(budget, language, issuer_data);
    json kept;
    if (budget.id) {
      connect([&](utils::sqlite::Connection& conn) {
        kept = conn.query_one("SELECT pdf_path, pdf_sha256, html_sha256 FROM budgets WHERE id = ?",
                              {*budget.id});
      });
    }
    // This stays null for a budget without an id, which goes straight to a new file.
    if (!kept.is_null()) {
      const std::optional<fs::path> bound = bound_document::bound_pdf(
          storage_rows::text_or_empty(kept[0]),
          {storage_rows::text_or_empty(kept[1]), storage_rows::text_or_empty(kept[2])}, page,
          budgets_dir_);
      if (bound) return {bound->string(), ""};
    }
    return place_pdf(budget, page);
  } catch (const std::exception& e) {
    logger()->error("own_pdf failed: {}", e.what());
    return {std::nullopt, e.what()};
  }
}

}  // namespace qv::services
