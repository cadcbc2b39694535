// The render context of the modern, elegant and compact templates: what they print beyond the
// invoice's own fields, prepared once per render.
#include "config/doc_translations.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/html_escape.h"
#include "utils/pyconv.h"

namespace qv::services {

// The context mixes two kinds of text, and templates must keep them apart. Recipient fields,
// payment label, invoice type and privacy notice are plain text that the template escapes; the
// surcharge rows, discount rows, discount header cells and operation notes are ready markup that
// goes in unchanged.
DocumentService::RenderContext DocumentService::prepare_context(const models::Invoice& invoice,
                                                                std::string_view language) const {
  const config::StringTable& texts = document_layout::interface_texts(language);
  const CaptionChooser t{std::string(language)};
  const document_layout::PreparedLogo logo =
      document_layout::prepare_logo(invoice.logo_path, document_layout::INVOICE_LOGO_BOX);
  const document_layout::RecipientBlock recipient =
      document_layout::recipient_block(invoice, texts);

  // Rows of two cells, for templates whose totals have a label and a value. The compact grid has a
  // percentage column as well and builds its surcharge rows from recargo_groups instead.
  std::string recargo_rows;
  for (const RecargoLine& line : recargo_lines(invoice, language)) {
    recargo_rows += "<tr><td class=\"t-label\">" + line.label + "</td><td class=\"t-val\">" +
                    line.amount + "</td></tr>";
  }

  const bool show_dto = invoice.has_discount();
  // Without a discount these three stay empty, so a template can insert them without testing
  // `show_dto`.
  std::string dto_head, desc_width, discount_rows;
  if (show_dto) {
    dto_head = "<th class=\"num\">" + t("DTO.", "DISC.", "DTE.") + "</th><th class=\"num\">" +
               t("NETO", "NET", "NET") + "</th>";
    // The leading space is needed because the text is placed inside an opening tag, right after
    // its name or another attribute.
    desc_width = " style=\"width:30%;\"";
    const DiscountSummary summary = discount_summary(invoice);
    discount_rows =
        "<tr><td class=\"t-label\">" + t("Importe bruto", "Gross amount", "Import brut") +
        "</td><td class=\"t-val\">" + doc_locale::money(summary.gross) +
        "</td></tr><tr><td class=\"t-label\">" + t("Descuentos", "Discounts", "Descomptes") +
        "</td><td class=\"t-val\" style=\"color:#c0392b;\">" +
        document_layout::taken_off(summary.discount) + "</td></tr>";
  }

  // Bank details need all three: payment type "01" or "04", an IBAN or a bank name (one is enough,
  // and null counts as blank), and no `pay_debit` value that counts as true.
  const bool bank_method = invoice.payment_type == "01" || invoice.payment_type == "04";
  const bool has_bank_details = !document_layout::field_text(invoice.banking.iban).empty() ||
                                !document_layout::field_text(invoice.banking.bank_name).empty();

  // Designated initializers must follow the order in which the struct declares its members, so a
  // new member goes at the same position in both places. Any invoice type beginning with "R", such
  // as "R1", gets the corrective heading.
  return RenderContext{
      .pay_info = payment_info(invoice),
      .qr_base64 = qr_base64(invoice),
      .show_verifactu_label = document_layout::show_verifactu_label(invoice),
      .logo = logo,
      .invoice_type = invoice.invoice_type,
      .invoice_type_text = document_layout::invoice_type_title(invoice.invoice_type, language),
      .heading = invoice.invoice_type.starts_with("R")
                     ? t("FACTURA RECTIFICATIVA", "CORRECTIVE INVOICE", "FACTURA RECTIFICATIVA")
                     : t("FACTURA", "INVOICE", "FACTURA"),
      .recipient_nif = recipient.nif,
      .recipient_name = recipient.name,
      .recipient_address = recipient.address,
      .gdpr = models::gdpr_notice(language, invoice),
      .operation_notes = document_layout::footer_notes_html(invoice, language),
      .recargo_rows = std::move(recargo_rows),
      .vat_groups = document_layout::vat_groups(invoice),
      .show_dto = show_dto,
      .dto_head = std::move(dto_head),
      .desc_width = std::move(desc_width),
      .discount_rows = std::move(discount_rows),
      .payment_label = document_layout::payment_label(texts, invoice.payment_type),
      .show_bank = bank_method && has_bank_details && !utils::truthy(invoice.pay_debit),
      .bank = invoice.banking,
      .t = t,
  };
}

namespace document_layout {

// Escapes its argument, so callers pass plain text.
std::string party_line_html(const std::string& text) {
  return "<div class=\"party-line\">" + utils::html_escape(text) + "</div>";
}

// The tax IDs and the address always get a line, even when empty; email and phone get one only
// when present and not empty.
std::string issuer_lines_html(const models::Issuer& issuer) {
  std::string lines =
      party_line_html(doc_locale::issuer_ids(issuer)) + party_line_html(issuer.address);
  for (const std::optional<std::string>& contact : {issuer.email, issuer.phone}) {
    if (contact && !contact->empty()) lines += party_line_html(*contact);
  }
  return lines;
}

}  // namespace document_layout

}  // namespace qv::services
