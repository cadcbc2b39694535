// What the renderer's layouts share beyond the public fragments: number notations, the notes
// block, the payment block, the two QR decisions, the data every full-page layout prepares,
// and the render context of the modern, elegant and compact templates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/string_table.h"
#include "models/banking_info.h"
#include "models/invoice_figures.h"
#include "models/issuer.h"
#include "models/number.h"
#include "services/documents/document_service.h"

namespace qv::services {
namespace document_layout {

// The general ("g") notation with six significant digits: 21.0 prints 21, 5.5 prints 5.5,
// 1500000 prints 1.5e+06.
std::string general_number(double value);

// Exactly two decimals and a point, no grouping: 12.5 prints 12.50.
std::string two_decimals(double value);
// An amount the document takes off (a discount, the withholding), printed with its sign turned:
// "-12.85 €" for 12.85, and "12.85 €" for the -12.85 of a rectificative.
std::string taken_off(double amount);

// A quantity with every decimal it has and at least `min_decimals`: with two, 2 prints 2.00,
// 0.5 prints 0.50 and 0.125 prints 0.125; with none, 1500000 prints 1500000.
std::string quantity_text(const models::Number& quantity, int min_decimals);

// A text field of a record that may hold text, a number or null, as printed ("" for null).
std::string field_text(const json& value);

// The text, or "—" when it is empty.
std::string or_dash(std::string_view text);

// The legal mentions and the signature line as one 8 pt grey block, or empty text.
std::string footer_notes_html(const models::Invoice& invoice, std::string_view language);

// A referenced invoice's "%Y-%m-%d" date in the locale's style, or empty text.
std::string ref_date(std::string_view iso_date);

// The extra payment lines (reference, deposit, direct debit, pay-online link with its QR code)
// of a payment-instructions map; empty text for an empty map.
std::string pay_extra_html(const json& info, const CaptionChooser& t,
                           std::string_view line_cls = "", int qr_size = 64);

// Every td cell holding only white space gets a non-breaking space, so that the PDF renderer
// never meets an empty cell; th cells and upper-case tags stay as they are.
std::string fill_empty_cells(std::string_view html);

// Whether the invoice's document carries the VERI*FACTU QR code (setting `local_hide_qr`).
bool show_qr(const models::Invoice& invoice);
// Whether it carries the "VERI*FACTU" label: records of the sending modes only.
bool show_verifactu_label(const models::Invoice& invoice);

// The interface texts of the language, the Spanish ones for a language without any.
const config::StringTable& interface_texts(std::string_view language);
// The text of a key, or `fallback` when the table lacks it.
std::string text_or(const config::StringTable& texts, std::string_view key,
                    std::string_view fallback);

// The printed title of an invoice type: the language's table (English when it has none), else
// "Factura" in Spanish and "Invoice" otherwise.
std::string invoice_type_title(std::string_view type, std::string_view language);

// The name of a payment method code; any code outside "01" to "05" names a bank transfer.
std::string payment_label(const config::StringTable& texts, std::string_view code);

// The recipient's three printed values; an F2 names the final consumer instead.
struct RecipientBlock {
  std::string nif;
  std::string name;
  std::string address;
};
RecipientBlock recipient_block(const models::Invoice& invoice, const config::StringTable& texts);

// The box a logo is fitted into, in pixels.
struct LogoBox {
  int width = 0;
  int height = 0;
};
inline constexpr LogoBox INVOICE_LOGO_BOX{180, 80};
inline constexpr LogoBox SALES_LOGO_BOX{160, 60};

// The issuer's logo flattened onto white and, when larger than the box, scaled down into it
// (sizes truncated, Lanczos-3) as a JPEG data URI; no logo (an empty URI) when the path lies
// outside the logo folder, is too large, or is not a readable image.
struct PreparedLogo {
  std::string data_uri;
  int width = 0;
  int height = 0;
};
PreparedLogo prepare_logo(const std::optional<std::string>& logo_path, LogoBox box);
// The logo's <img> tag at its fitted size; empty without a logo.
std::string logo_html(const PreparedLogo& logo);
// The logo fitted into `box` as a <div class="logo"> block; empty text when there is no usable
// logo. Never throws: a logo that fails is logged and left out.
std::string logo_block(const std::optional<std::string>& logo_path, LogoBox box);

// The bytes of a logo file for the Word document, under the same checks; none when refused.
std::optional<std::string> read_logo_file(const std::optional<std::string>& logo_path);

// The invoice's rate rows summed by one of their rates, in the order each rate first appears:
// the sum of their bases and of their `amount` (VAT or surcharge), so the sums add up to the
// invoice's figures.
struct RateSum {
  double rate = 0;
  double base = 0;
  double amount = 0;
};
std::vector<RateSum> sums_by_rate(const models::Invoice& invoice, double models::RateRow::*rate,
                                  utils::Decimal models::RateRow::*amount);

// Per-rate VAT sums over the lines, in order of first appearance of each rate.
struct VatGroup {
  double rate = 0;
  double base = 0;
  double quota = 0;
};
std::vector<VatGroup> vat_groups(const models::Invoice& invoice);

// The three bank lines of the modern, elegant and compact templates (bank, IBAN, SWIFT/BIC, each
// "—" when empty), in elements of class `line_cls`.
std::string bank_lines_html(const CaptionChooser& t, const models::BankingInfo& bank,
                            const json& pay_info, std::string_view line_cls);

// The payment block of the modern and elegant templates: the bank lines when `show_bank`, then
// the payment reference and link lines, in elements of class "pay-line".
std::string payment_lines_html(const CaptionChooser& t, bool show_bank,
                               const models::BankingInfo& bank, const json& pay_info);

// One escaped party line of the modern and elegant templates.
std::string party_line_html(const std::string& text);

// The issuer's identifier line, address, e-mail and phone (those set) as party lines.
std::string issuer_lines_html(const models::Issuer& issuer);

}  // namespace document_layout

// The data the modern, elegant and compact templates print beyond the invoice's own fields.
struct DocumentService::RenderContext {
  json pay_info;
  std::string qr_base64;
  bool show_verifactu_label = false;
  document_layout::PreparedLogo logo;
  std::string invoice_type;
  std::string invoice_type_text;
  std::string heading;  // "FACTURA" or, for an R type, "FACTURA RECTIFICATIVA", translated
  std::string recipient_nif;
  std::string recipient_name;
  std::string recipient_address;
  std::string gdpr;
  std::string operation_notes;
  std::string recargo_rows;
  std::vector<document_layout::VatGroup> vat_groups;
  bool show_dto = false;
  std::string dto_head;
  std::string desc_width;
  std::string discount_rows;
  std::string payment_label;
  bool show_bank = false;
  models::BankingInfo bank;
  CaptionChooser t;
};

}  // namespace qv::services
