// A rendered quote or proforma signed into a second file, and mailed to the customer with a
// short text in their language and the payment-link paragraph.
#include <nlohmann/json.hpp>

#include "config/placeholders.h"
#include "config/secure_config.h"
#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"
#include "services/issuing/invoice_service_files.h"
#include "services/mail/email_service.h"
#include "services/sales/bound_document.h"
#include "services/sales/budget_service.h"
#include "services/signing/signature_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PDF_SUFFIX = ".pdf";
// The signed copy sits beside the original under its own name, so Q-7.pdf gives Q-7_signed.pdf and
// the unsigned file is not overwritten.
constexpr std::string_view SIGNED_SUFFIX = "_signed.pdf";

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

// An absent key and a stored null both come back as empty text, so callers need a single emptiness
// test for either case.
std::string row_text(const json& row, const char* key) {
  const json value = row.value(key, json());
  return value.is_null() ? "" : utils::to_str(value);
}

// The setting is read afresh on each call. If reading it throws, the answer is false and signing
// goes on without the visible mark instead of failing.
bool visible_signature_wanted() {
  try {
    return config::SecureConfig().get_pdf_visual_signature();
  } catch (const std::exception& e) {
    logger()->warn("visible signature setting unreadable: {}", e.what());
    return false;
  }
}

}  // namespace

// Works in three stages: own_pdf supplies the unsigned file, the signature service writes a second
// file from it, and the row then records that file's path and hash. A failure at any stage returns
// no path and a message, and leaves the recorded signed copy as it was.
PathAnswer BudgetService::sign_budget_pdf(int64_t budget_id, const std::string& language,
                                          const json& issuer_data) const {
  if (!signature_) return {std::nullopt, "Signature service not configured"};
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return {std::nullopt, "Budget not found"};
  if (utils::strip(row_text(row, "pdf_path")).empty()) {
    return {std::nullopt, std::string(PDF_NOT_GENERATED)};
  }
  const PathAnswer pdf = own_pdf(models::Budget::from_dict(row), language, issuer_data);
  if (!pdf.path) return pdf;

  std::string signed_path = *pdf.path;
  // The match is case-sensitive: a name ending in .PDF keeps its ending and becomes
  // name.PDF_signed.pdf.
  if (signed_path.ends_with(PDF_SUFFIX)) signed_path.resize(signed_path.size() - PDF_SUFFIX.size());
  signed_path += SIGNED_SUFFIX;
  const SignResult result =
      signature_->sign_pdf(*pdf.path, signed_path, "Firma de presupuesto", "Spain", std::nullopt,
                           visible_signature_wanted(), SignatureService::PdfSource::own);
  if (!result.ok) return {std::nullopt, result.message};
  // Runs only after signing succeeded, since the hash is taken from the finished file. handed_pdf
  // later passes this path and hash to bound_file, so the two must be stored together.
  storage_->set_budget_signed_pdf(budget_id, signed_path,
                                  invoice_files::document_sha256(signed_path));
  return {signed_path, ""};
}

// Chooses the file a customer receives: the recorded signed copy if there is one, otherwise the
// document's own PDF through own_pdf.
PathAnswer BudgetService::handed_pdf(int64_t budget_id, const std::string& language,
                                     const json& issuer_data) const {
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return {std::nullopt, "Budget not found"};
  const std::string signed_path = utils::strip(row_text(row, "signed_pdf_path"));
  if (!signed_path.empty()) {
    const std::optional<fs::path> file =
        bound_document::bound_file(signed_path, row_text(row, "signed_pdf_sha256"), budgets_dir_);
    if (!file) {
      logger()->warn("The signed PDF {} of budget {} is not its own; not handed over", signed_path,
                     budget_id);
      // A recorded signed copy that fails its check ends the call here. Falling through would hand
      // over the unsigned PDF in place of the signed one.
      return {std::nullopt, std::string(SIGNED_PDF_GONE)};
    }
    return {file->string(), ""};
  }
  if (utils::strip(row_text(row, "pdf_path")).empty()) {
    return {std::nullopt, std::string(PDF_NOT_GENERATED)};
  }
  // Reached only when no signed copy is recorded, so a mirrored row can still hand over a signed
  // PDF but not an unsigned one.
  if (utils::truthy(row.value("mirrored", json()))) {
    return {std::nullopt, "Budget PDF not available"};
  }
  return own_pdf(models::Budget::from_dict(row), language, issuer_data);
}

// Returns empty text when the document is paid, has no link, or its link is stale;
// send_budget_email then leaves the paragraph out.
std::string BudgetService::email_pay_line(const models::Budget& budget, std::string_view language,
                                          const json& issuer) {
  if (!budget.stripe_paid_at.empty() || budget.stripe_link_id.empty() ||
      budget.stripe_link_stale()) {
    return "";
  }
  const BudgetPayLine& line = budget_pay_line(language);
  std::string amount;
  {
    // The block limits the issuer's locale to this one amount. The scope must still be alive when
    // money() runs, and it ends before the sentence is put together.
    const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
    amount = doc_locale::money(budget.stripe_link_amount);
  }
  // A link for 30 percent uses the deposit wording; one for 100 uses the wording for the whole
  // amount.
  const std::string_view what =
      budget.stripe_link_percent < 100 ? line.deposit_words : line.whole_words;
  return config::fill_placeholders(line.sentence, {{"what", what}, {"amount", amount}}) + "\n" +
         budget.stripe_link_url;
}

SendAnswer BudgetService::send_budget_email(int64_t budget_id, const std::string& to_email,
                                            const std::string& language,
                                            const json& issuer_data) const {
  // The local shared_ptr keeps the sender alive until the mail has gone, even if another one is
  // set meanwhile.
  const std::shared_ptr<EmailService> sender = email();
  if (!sender) return {false, "Email service not configured"};
  const PathAnswer file = handed_pdf(budget_id, language, issuer_data);
  if (!file.path) return {false, file.message};
  // handed_pdf returns only a path, so the row is fetched again here and may have disappeared in
  // between.
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return {false, "Budget not found"};

  std::string kind = row_text(row, "doc_kind");
  if (kind.empty()) kind = "budget";
  const std::string number = row_text(row, "budget_number");
  const std::string customer = row_text(row, "customer_name");
  const BudgetEmailTexts& texts = budget_email_texts(language);
  std::string body = config::fill_placeholders(
      texts.body, {{"customer", customer},
                   {"doc", kind == "proforma" ? texts.proforma_words : texts.budget_words},
                   {"number", number}});

  const std::string pay_line =
      email_pay_line(models::Budget::from_dict(row), language, resolve_issuer(nullptr));
  if (!pay_line.empty()) {
    // The payment paragraph goes in at the last blank line, so in a text of greeting, message and
    // sign-off it lands just before the sign-off.
    const std::size_t split = body.rfind("\n\n");
    body = body.substr(0, split) + "\n\n" + pay_line + "\n\n" + body.substr(split + 2);
  }
  const std::string subject = kind_word(kind, language) + " " + number;
  const MailResult sent =
      sender->send_invoice(to_email, customer, number, *file.path, subject, body, language);
  // A failed send leaves the status untouched, so the document is not shown as sent when no mail
  // went out.
  if (sent.ok) storage_->update_budget_status(budget_id, "sent");
  return {sent.ok, sent.message};
}

}  // namespace qv::services
