// A delivery note printed as one HTML page and converted into its PDF in the notes folder.
#include <nlohmann/json.hpp>

#include "config/allergens.h"
#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_pages.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "services/sales/bound_document.h"
#include "services/sales/budget_service.h"
#include "services/sales/sales_note_service.h"
#include "services/sales/sales_note_values.h"
#include "services/store/sales_notes_schema.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace fs = std::filesystem;
namespace notes = sales_notes_storage;
using namespace sales_note_values;
using Labels = std::map<std::string, std::string, std::less<>>;

namespace {

// The class names here are the ones render_html writes, so a rename must be made in both places.
// The totals table floats to the right, and "clear: both" on the signature box is what puts the
// box below it instead of beside it.
constexpr std::string_view STYLE =
    "body { font-family: Helvetica, Arial, sans-serif; font-size: 10pt; color: #222; }\n"
    "h1 { color: #006d77; margin-bottom: 0; }\n"
    ".watermark { float: right; border: 2px solid #c94; color: #c94; padding: 6px 12px; "
    "font-weight: bold; letter-spacing: 1px; }\n"
    ".meta { margin-bottom: 20px; }\n"
    "table.items { width: 100%; border-collapse: collapse; margin: 15px 0; }\n"
    "table.items th { background: #006d77; color: white; padding: 6px; text-align: left; "
    "white-space: nowrap; }\n"
    "table.items td { padding: 5px; border-bottom: 1px solid #ddd; vertical-align: top; }\n"
    ".num { text-align: right; }\n"
    ".sub { font-size: 8pt; color: #555; }\n"
    "table.totals { float: right; width: 40%; }\n"
    "table.totals td { padding: 4px 8px; }\n"
    "table.totals .label { text-align: right; }\n"
    "table.totals .total { font-size: 13pt; font-weight: bold; background: #006d77; color: "
    "white; }\n"
    ".sign { clear: both; margin-top: 40px; border: 1px solid #999; width: 45%; height: 90px; "
    "padding: 6px; }\n";

// The key must be one of the ROWS keys, as the result of find is used without a test for a missing
// entry. The map's transparent comparison lets a string_view be looked up without building a
// string.
const std::string& label(const Labels& t, std::string_view key) { return t.find(key)->second; }

// Takes text that is already escaped: escaping the result instead would print the entity as plain
// characters.
std::string or_nbsp(const std::string& escaped) { return escaped.empty() ? "&nbsp;" : escaped; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The small print under a line's description: its lot and best-before date, and its allergens.
std::string line_details(const json& line, const Labels& t, std::string_view language,
                         bool with_allergens) {
  std::vector<std::string> parts;
  std::string trace;
  // Lot and date share one line of small print. With both, the parts are joined as "Lote: L12 ·
  // Cons. pref.: " and the day; with one of them the separator is left out.
  if (const std::string lot = text_of(line, "lot"); !lot.empty()) {
    trace = label(t, "lot") + ": " + escape(lot);
  }
  if (const std::string date = text_of(line, "best_before"); !date.empty()) {
    trace += (trace.empty() ? "" : " · ") + label(t, "best_before") + ": " +
             sales_note_service::day(date);
  }
  if (!trace.empty()) parts.push_back(trace);
  if (with_allergens) {
    // A line without the field is read as an empty text. The names are joined first and escaped
    // once, while the markup and the label around them stay as written.
    const auto contains = config::labels(line.value("allergens", json("")), language);
    if (!contains.empty()) {
      parts.push_back("<b>" + label(t, "contains") + ":</b> " + escape(joined(contains)));
    }
    const auto traces = config::labels(line.value("traces", json("")), language);
    if (!traces.empty()) parts.push_back(label(t, "may_contain") + ": " + escape(joined(traces)));
  }
  std::string out;
  // Each part brings its own line break, so a line without details adds nothing under its
  // description.
  for (const std::string& part : parts) out += "<br/><span class='sub'>" + part + "</span>";
  return out;
}

// The file-safe form of a printable number: the characters no file name may hold, and control
// characters, become "_".
std::string file_safe(const std::string& number) {
  std::string out = number;
  // The number is changed byte by byte: "A/1" becomes "A_1". The cast to unsigned char matters
  // where char is signed, as the bytes of an accented UTF-8 letter would be negative there, fall
  // under 0x20 and be replaced.
  for (char& c : out) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '_';
    }
  }
  return out;
}

}  // namespace

// Builds the whole page from top to bottom as one string and stores nothing. The two flags of the
// note decide its shape: prices add three columns and the totals table, allergens add small print
// under the lines and the closing regulation text. Amounts go through doc_locale, so page_of sets
// the issuer's locale before it calls this.
std::string SalesNoteService::render_html(const json& note, std::string_view language,
                                          const json& issuer) const {
  const Labels& t = sales_note_service::pdf_labels(language);
  // A note that lacks the flags prints with prices and without allergens. The contains test has to
  // come first, as operator[] on a const json must not be given a missing key.
  const bool prices = !note.contains("show_prices") || utils::truthy(note["show_prices"]);
  const bool allergens = note.contains("show_allergens") && utils::truthy(note["show_allergens"]);

  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>\n";
  html += document_pages::page_rule("A4", "1cm", text_of(note, "full_number"), language);
  html += document_pages::TABLE_RULES;
  html += STYLE;
  html += "</style></head><body>\n";
  html += "<div class=\"watermark\">" + label(t, "not_invoice") + "</div>\n";
  html += embed_logo_html(text_of(issuer, "logo_path"));
  html += "<h1>" + label(t, "title") + "</h1>\n";
  html += "<div class=\"meta\"><strong>" + label(t, "number") + ":</strong> " +
          escape(text_of(note, "full_number")) + "<br/><strong>" + label(t, "date") +
          ":</strong> " + sales_note_service::day(note.value("issue_date", json()));
  // Optional fields such as the origin, the delivery address and the remarks leave out their label
  // too when they are empty.
  if (const std::string ref = text_of(note, "source_ref"); !ref.empty()) {
    html += "<br/><strong>" + label(t, "origin") + ":</strong> " + escape(ref);
  }
  html += "</div>\n";

  // Without issuer data the cell still gets a non-breaking space, so it is not left empty.
  std::string issuer_block = "&nbsp;";
  if (issuer.is_object() && !issuer.empty()) {
    issuer_block = "<strong>" + escape(text_of(issuer, "name")) + "</strong><br/>" +
                   escape(doc_locale::issuer_ids(issuer)) + "<br/>" +
                   escape(text_of(issuer, "address"));
  }
  html += "<table width=\"100%\"><tr><td width=\"50%\" valign=\"top\"><strong>" + label(t, "from") +
          "</strong><br/>" + issuer_block + "</td><td width=\"50%\" valign=\"top\"><strong>" +
          label(t, "to") + "</strong><br/>" + "<strong>" + escape(text_of(note, "customer_name")) +
          "</strong><br/>NIF: " + or_nbsp(escape(text_of(note, "customer_nif"))) + "<br/>" +
          or_nbsp(escape(text_of(note, "customer_address"))) + "</td></tr></table>\n";
  if (const std::string address = text_of(note, "delivery_address"); !address.empty()) {
    html += "<p><strong>" + label(t, "delivery") + ":</strong> " + escape(address) + "</p>\n";
  }

  html += "<table class=\"items\"><thead><tr>";
  // The widths add up to 100% in both layouts: 12+42+10+14+8+14 with prices and 15+70+15 without.
  // The cells written for each line below must follow the same choice, or the columns no longer
  // match their headings.
  if (prices) {
    html += "<th width=\"12%\">" + label(t, "code") + "</th><th width=\"42%\">" + label(t, "desc") +
            "</th><th width=\"10%\" class=\"num\">" + label(t, "qty") +
            "</th><th width=\"14%\" class=\"num\">" + label(t, "unit_price") +
            "</th><th width=\"8%\" class=\"num\">" + label(t, "vat") +
            "</th><th width=\"14%\" class=\"num\">Total</th>";
  } else {
    html += "<th width=\"15%\">" + label(t, "code") + "</th><th width=\"70%\">" + label(t, "desc") +
            "</th><th width=\"15%\" class=\"num\">" + label(t, "qty") + "</th>";
  }
  html += "</tr></thead><tbody>\n";
  // The amounts of the invoice these lines would make, so that the page adds up.
  const json lines = note.value("lines", json::array());
  const models::InvoiceFigures figures = notes::note_figures(lines);
  // The same index reads the figures and the raw lines, so this relies on note_figures giving one
  // entry per line in the order of the lines.
  for (std::size_t i = 0; i < figures.lines.size(); ++i) {
    const json& line = lines[i];
    const models::InvoiceItem item = notes::line_to_item(line);
    html += "<tr><td>" + or_nbsp(escape(text_of(line, "product_code"))) + "</td><td>" +
            escape(item.description) + line_details(line, t, language, allergens) +
            "</td><td class=\"num\">" + document_layout::quantity_text(item.quantity, 0) + "</td>";
    if (prices) {
      html += "<td class=\"num\">" + money_unit(item.unit_price) + "</td><td class=\"num\">" +
              utils::format_fixed(item.vat_rate, 0) + "%</td><td class=\"num\">" +
              doc_locale::money((figures.lines[i].net + figures.lines[i].vat).to_double()) +
              "</td>";
    }
    html += "</tr>\n";
  }
  html += "</tbody></table>\n";

  // These totals come from the same figures as the rows above, not from a second sum over the
  // printed amounts.
  if (prices) {
    html += "<table class=\"totals\"><tr><td class=\"label\">" + label(t, "subtotal") +
            ":</td><td class=\"num\">" + doc_locale::money(figures.subtotal.to_double()) +
            "</td></tr><tr><td class=\"label\">" + label(t, "iva_total") +
            ":</td><td class=\"num\">" + doc_locale::money(figures.total_vat.to_double()) +
            "</td></tr><tr><td class=\"label total\">" + label(t, "total") +
            ":</td><td class=\"num total\">" + doc_locale::money(figures.total.to_double()) +
            "</td></tr></table>\n";
  }
  if (const std::string remarks = text_of(note, "notes"); !remarks.empty()) {
    // Escaping comes before the line breaks are put in, otherwise the tags would be escaped as
    // well: "a\nb" ends as "a<br/>b". The search can go on from the same position because the
    // inserted tag holds no newline.
    std::string escaped = escape(remarks);
    for (size_t at = escaped.find('\n'); at != std::string::npos; at = escaped.find('\n', at)) {
      escaped.replace(at, 1, "<br/>");
    }
    html += "<p><strong>" + label(t, "notes") + ":</strong> " + escaped + "</p>\n";
  }
  if (allergens) html += "<p class=\"sub\">" + label(t, "allergen_note") + "</p>\n";
  html += "<div class=\"sign\"><strong>" + label(t, "received") + "</strong><br/><br/><br/>" +
          label(t, "sign") + "</div>\n</body></html>\n";
  return html;
}

fs::path SalesNoteService::pdf_path_for(const json& note) const {
  // For the number A/1 of note 7 the name is albaran_A_1.pdf, or albaran_A_1_7.pdf when that path
  // is taken.
  const std::string safe = file_safe(text_of(note, "full_number"));
  const int64_t id = required_int(note["id"], "note id");
  fs::path path = notes_dir_ / ("albaran_" + safe + ".pdf");
  // Two numbers can share a safe form (A/1 and A:1): the second note keeps its own file.
  if (db_.pdf_path_taken(path.string(), id)) {
    path = notes_dir_ / ("albaran_" + safe + "_" + std::to_string(id) + ".pdf");
  }
  return path;
}

// Both PDF methods get their page here, so the page own_pdf compares is built in the same way as
// the one generate_pdf prints.
std::string SalesNoteService::page_of(const json& note, const std::string& language,
                                      const json& issuer_data) const {
  json issuer = resolve_issuer_data(*storage_, issuer_data);
  // The renderer reads fields from the issuer, so anything that is not an object becomes an empty
  // one and prints as a blank sender.
  if (!issuer.is_object()) issuer = json::object();
  // The scope object must live until render_html has returned, as the amounts are formatted while
  // it is in force.
  const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
  return render_html(note, language, issuer);
}

// Picks the path, converts the page, then records path and hashes on the note. The hashes are
// taken from the path and the page together, so the conversion has to be done before they are
// worked out.
json SalesNoteService::place_pdf(const json& note, const std::string& page) const {
  const fs::path path = pdf_path_for(note);
  // Written beside its final name and renamed into place: a failed conversion keeps the
  // earlier file and the recorded path.
  document_->generate_pdf_from_html(page, path);
  db_.set_pdf_path(required_int(note["id"], "note id"), path.string(),
                   bound_document::hashes_of(path, page));
  return json{{"ok", true}, {"path", path.string()}};
}

// Converts the page anew on each call, even when the note already has a PDF; own_pdf is the one
// that may reuse a file.
json SalesNoteService::generate_pdf(const json& note_id, const std::string& language,
                                    const json& issuer_data) const {
  if (!document_) return json{{"ok", false}, {"reason", "document_service_missing"}};
  const json note = db_.get_note(required_int(note_id, "note_id"));
  if (note.is_null()) return json{{"ok", false}, {"reason", "not_found"}};
  return place_pdf(note, page_of(note, language, issuer_data));
}

// Gives back the recorded PDF when it still belongs to the page the note would print now, and
// otherwise makes a new one.
json SalesNoteService::own_pdf(const json& note_id, const std::string& language,
                               const json& issuer_data) const {
  if (!document_) return json{{"ok", false}, {"reason", "document_service_missing"}};
  const int64_t id = required_int(note_id, "note_id");
  const json note = db_.get_note(id);
  if (note.is_null()) return json{{"ok", false}, {"reason", "not_found"}};
  // The page is rendered even if the file is then reused, because the recorded path and hashes are
  // checked together with it. A changed note, language or issuer can alter this text. The same
  // string goes on to place_pdf, which saves a second rendering.
  const std::string page = page_of(note, language, issuer_data);
  if (const std::optional<fs::path> bound = bound_document::bound_pdf(
          text_of(note, "pdf_path"), db_.pdf_hashes(id), page, notes_dir_)) {
    return json{{"ok", true}, {"path", bound->string()}};
  }
  return place_pdf(note, page);
}

}  // namespace qv::services
