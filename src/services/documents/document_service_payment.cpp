// The payment instructions under a full-page invoice's payment method: the reference to quote,
// the deposit and the amount still due, the direct-debit notice and the pay-online link.
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/html_escape.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/qr_image.h"
#include "utils/text_case.h"

namespace qv::services::document_layout {
namespace {

// Anything but an object gives an empty string without a lookup. A missing key is passed to
// field_text as null. The text comes back unescaped.
std::string text_of(const json& info, const char* key) {
  return info.is_object() ? field_text(info.value(key, json())) : std::string();
}

// Only a secure web address is printed and encoded as a payment link.
bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The scheme is compared in lower case, so capitals are accepted. The strict size test refuses
  // the bare scheme with nothing after it.
  return url.size() > scheme.size() && utils::ascii_lower(url.substr(0, scheme.size())) == scheme;
}

// A missing or unconvertible value counts as 0. There is no object check here, unlike in text_of,
// so the caller must already know that info is an object.
double number_of(const json& info, const char* key) {
  return utils::to_float(info.value(key, json())).value_or(0.0);
}

}  // namespace

// Builds up to four parts in a fixed order: payment reference, deposit, direct debit and online
// link. Each appears only if its own data is present, so the result may be empty. The parts come
// back side by side with no enclosing element, and line_cls, when given, is set on each part's
// text element.
std::string pay_extra_html(const json& info, const CaptionChooser& t, std::string_view line_cls,
                           int qr_size) {
  if (!info.is_object() || info.empty()) return "";
  const std::string cls =
      line_cls.empty() ? std::string() : " class=\"" + std::string(line_cls) + "\"";
  std::string link_url = text_of(info, "link_url");
  // Runs before any HTML is built, because link_url decides two parts below. Clearing it removes
  // the link block, and also the payment reference when "show_bank" is not set.
  if (!link_url.empty() && !is_https(link_url)) {
    utils::get_logger("services.document_service")
        ->warn("A payment link that is not https was left out of the document");
    link_url.clear();
  }
  std::string html;

  // The reference is needed by both ways of paying by hand, so either the bank details or a usable
  // link is enough to print it.
  if (utils::truthy(info.value("show_bank", json(false))) || !link_url.empty()) {
    html += "<div" + cls + "><strong>" +
            t("Referencia de pago", "Payment reference", "Referència de pagament") + ":</strong> " +
            text_of(info, "reference_formatted") + "</div>";
  }
  const double prepaid = number_of(info, "prepaid");
  // The amount due is read from info, not worked out here, and it is shown only beside a deposit:
  // with "prepaid" at 0 or missing, "amount_due" is not printed.
  if (prepaid > 0) {
    html += "<div" + cls + ">" + t("Anticipo recibido", "Deposit received", "Bestreta rebuda") +
            ": " + doc_locale::money(prepaid) + " &#8212; " +
            t("Pendiente", "Amount due", "Pendent") + ": <strong>" +
            doc_locale::money(number_of(info, "amount_due")) + "</strong></div>";
  }
  const json debit = info.value("debit", json::object());
  if (debit.is_object() && !debit.empty()) {
    // Each detail is optional within the sentence. With last4 "1234" and mandate "M-7" the English
    // text ends "your account ••••1234, mandate M-7."; with neither it ends at "account.".
    const std::string last4 = text_of(debit, "last4");
    const std::string mandate = text_of(debit, "mandate_ref");
    html += "<div" + cls + ">" +
            t("El importe se cargará en su cuenta", "The amount will be charged to your account",
              "L'import es carregarà al vostre compte") +
            (last4.empty() ? "" : " \u2022\u2022\u2022\u2022" + utils::html_escape(last4)) +
            (mandate.empty()
                 ? ""
                 : ", " + t("mandato", "mandate", "mandat") + " " + utils::html_escape(mandate)) +
            ".</div>";
  }
  if (!link_url.empty()) {
    // The escaped form serves the href and the visible text, while the QR code takes the raw
    // address. Encoding the escaped one would put "&amp;" in the scanned link wherever the address
    // has "&".
    const std::string printed = utils::html_escape(link_url);
    const std::string qr = utils::qr_png_data_uri(link_url);
    const std::string label = "<strong>" + t("Pago online", "Pay online", "Pagament en línia") +
                              " (" + doc_locale::money(number_of(info, "link_amount")) +
                              "):</strong><br/><a href=\"" + printed + "\">" + printed + "</a>";
    // With a QR image the text sits beside it in a two-cell table, whose first cell is 6 px wider
    // than the image to hold its right padding: a size of 80 gives 86. Without an image the same
    // label is printed on its own, so the link is still there.
    if (!qr.empty()) {
      const std::string size = std::to_string(qr_size);
      html +=
          "<table style=\"margin-top:4px;border-collapse:collapse;\"><tr>"
          "<td style=\"padding:0 6px 0 0;vertical-align:top;width:" +
          std::to_string(qr_size + 6) + "px;\"><img src=\"" + qr + "\" width=\"" + size +
          "\" height=\"" + size + "\"/></td><td" + cls +
          " style=\"padding:0;vertical-align:top;\">" + label + "</td></tr></table>";
    } else {
      html += "<div" + cls + " style=\"margin-top:4px;\">" + label + "</div>";
    }
  }
  return html;
}

// The IBAN comes ready formatted from pay_info, while the bank name and the SWIFT code come from
// the banking record. Each value goes through or_dash first and is then escaped, and all three
// lines are printed whatever is filled in.
std::string bank_lines_html(const CaptionChooser& t, const models::BankingInfo& bank,
                            const json& pay_info, std::string_view line_cls) {
  const std::string open =
      line_cls.empty() ? "<div>" : "<div class=\"" + std::string(line_cls) + "\">";
  return open + t("Banco", "Bank", "Banc") + ": " +
         utils::html_escape(or_dash(field_text(bank.bank_name))) + "</div>" + open +
         "IBAN: " + utils::html_escape(or_dash(text_of(pay_info, "iban_formatted"))) + "</div>" +
         open + "SWIFT/BIC: " + utils::html_escape(or_dash(field_text(bank.swift))) + "</div>";
}

// The show_bank argument governs only the bank lines. The extra lines are added in either case,
// and they read their own "show_bank" entry from pay_info for the payment reference.
std::string payment_lines_html(const CaptionChooser& t, bool show_bank,
                               const models::BankingInfo& bank, const json& pay_info) {
  std::string lines = show_bank ? bank_lines_html(t, bank, pay_info, "pay-line") : "";
  return lines + pay_extra_html(pay_info, t, "pay-line");
}

}  // namespace qv::services::document_layout
