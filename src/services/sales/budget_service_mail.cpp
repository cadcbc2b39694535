// A rendered quote or proforma signed into a second file, and mailed to the customer with a
// short text in their language and the payment-link paragraph.
#include <nlohmann/json.hpp>

#include "config/placeholders.h"
#include "config/secure_config.h"
#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"
#include "services/mail/email_service.h"
#include "services/sales/budget_service.h"
#include "services/signing/signature_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PDF_SUFFIX = ".pdf";
constexpr std::string_view SIGNED_SUFFIX = "_signed.pdf";

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

std::string row_text(const json& row, const char* key) {
  const json value = row.value(key, json());
  return value.is_null() ? "" : utils::to_str(value);
}

bool visible_signature_wanted() {
  try {
    return config::SecureConfig().get_pdf_visual_signature();
  } catch (const std::exception& e) {
    logger()->warn("visible signature setting unreadable: {}", e.what());
    return false;
  }
}

// A stored path names an existing file inside the budgets folder, or nothing usable.
std::optional<fs::path> stored_file(const std::string& stored, const fs::path& folder) {
  if (stored.empty()) return std::nullopt;
  const std::optional<fs::path> inside = utils::resolve_inside(stored, folder);
  if (!inside) {
    logger()->warn("Budget file {} is outside {}; not used", stored, folder.string());
    return std::nullopt;
  }
  std::error_code error;
  if (!fs::is_regular_file(*inside, error)) return std::nullopt;
  return inside;
}

}  // namespace

PathAnswer BudgetService::sign_budget_pdf(int64_t budget_id) const {
  if (!signature_) return {std::nullopt, "Signature service not configured"};
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return {std::nullopt, "Budget not found"};
  const std::optional<fs::path> pdf = stored_file(row_text(row, "pdf_path"), budgets_dir_);
  if (!pdf) return {std::nullopt, "Budget PDF not generated yet"};

  std::string signed_path = pdf->string();
  if (signed_path.ends_with(PDF_SUFFIX)) signed_path.resize(signed_path.size() - PDF_SUFFIX.size());
  signed_path += SIGNED_SUFFIX;
  const SignResult result = signature_->sign_pdf(pdf->string(), signed_path, "Firma de presupuesto",
                                                 "Spain", std::nullopt, visible_signature_wanted(),
                                                 SignatureService::PdfSource::own);
  if (!result.ok) return {std::nullopt, result.message};
  storage_->update_budget_status(budget_id, row_text(row, "status"), signed_path);
  return {signed_path, ""};
}

std::string BudgetService::email_pay_line(const models::Budget& budget, std::string_view language,
                                          const json& issuer) {
  if (!budget.stripe_paid_at.empty() || budget.stripe_link_id.empty() ||
      budget.stripe_link_stale()) {
    return "";
  }
  const BudgetPayLine& line = budget_pay_line(language);
  std::string amount;
  {
    const doc_locale::LocaleScope scope = doc_locale::using_(issuer);
    amount = doc_locale::money(budget.stripe_link_amount);
  }
  const std::string_view what =
      budget.stripe_link_percent < 100 ? line.deposit_words : line.whole_words;
  return config::fill_placeholders(line.sentence, {{"what", what}, {"amount", amount}}) + "\n" +
         budget.stripe_link_url;
}

SendAnswer BudgetService::send_budget_email(int64_t budget_id, const std::string& to_email,
                                            const std::string& language) const {
  const std::shared_ptr<EmailService> sender = email();
  if (!sender) return {false, "Email service not configured"};
  const json row = storage_->get_budget(budget_id);
  if (row.is_null()) return {false, "Budget not found"};
  const std::string signed_path = row_text(row, "signed_pdf_path");
  const std::optional<fs::path> file =
      stored_file(signed_path.empty() ? row_text(row, "pdf_path") : signed_path, budgets_dir_);
  if (!file) return {false, "Budget PDF not available"};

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
    const std::size_t split = body.rfind("\n\n");
    body = body.substr(0, split) + "\n\n" + pay_line + "\n\n" + body.substr(split + 2);
  }
  const std::string subject = kind_word(kind, language) + " " + number;
  const MailResult sent =
      sender->send_invoice(to_email, customer, number, file->string(), subject, body, language);
  if (sent.ok) storage_->update_budget_status(budget_id, "sent");
  return {sent.ok, sent.message};
}

}  // namespace qv::services
