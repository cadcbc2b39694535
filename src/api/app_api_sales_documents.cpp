// The bridge's sales document members: contracts, budgets and proforma invoices with their payment
// links, and delivery notes. Here: the rows and the wiring of the sales services; the bodies are
// in the app_api_*.cpp file of each group, given while the service behind them runs (a row whose
// service did not start answers service_unavailable).
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/app_api.h"
#include "api/method_rows.h"
#include "config/secure_config.h"
#include "services/collections/collection_service.h"
#include "services/documents/document_service.h"
#include "services/issuing/invoice_service.h"
#include "services/mail/email_service.h"
#include "services/sales/budget_service.h"
#include "services/sales/contract_service.h"
#include "services/sales/sales_note_service.h"
#include "services/signing/certificate_service.h"
#include "services/signing/signature_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

// Declares the rows of the contract, budget and delivery note members and builds the services
// behind them. Wiring runs as a chain: the contract service comes first, the budget service takes
// its signature and mail services from it, and the note service takes its document service from
// the budget service. A link that fails is logged and leaves its pointer empty, and the later
// links are built with null in its place. The mail service is built from the settings at wiring
// and replaced in the running services by a refresh. Budgets reach the shared collection service
// through a small adapter.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The shared collection service as the budget service credits a quote's card payment through
// it: the budget goes over in its dictionary form, which the collection service reads.
class BudgetDeposits final : public services::BudgetCollections {
 public:
  // The pointer must not be null: both methods dereference it unchecked. The wiring builds the
  // adapter only once it has seen a collection service.
  explicit BudgetDeposits(std::shared_ptr<const services::CollectionService> collections)
      : collections_(std::move(collections)) {}
  void apply_budget_deposit(const models::Budget& budget) override {
    // The dictionary is made anew on each call and nothing is cached, so the deposit is worked out
    // from the budget as it stands now.
    collections_->apply_budget_deposit(budget.to_dict());
  }
  double budget_deposit_remaining(const models::Budget& budget) override {
    return collections_->budget_deposit_remaining(budget.to_dict());
  }

 private:
  // Shared ownership keeps the collection service alive for as long as a budget service holds this
  // adapter.
  std::shared_ptr<const services::CollectionService> collections_;
};

// clang-format off
constexpr std::array<MethodRow, 45> SALES_DOCUMENT_ROWS = {{
    {"list_contracts", "", "object", Guard::none()},
    {"get_contract", "contract_id: int", "object", Guard::none()},
    {"get_contracts_customers", "", "object", Guard::none()},
    {"pick_pdf_file", R"(dialog_title: text = "")", "object", Guard::none()},
    {"create_contract", "title: text, counterparty_name: text, counterparty_email: text, pdf_path: text", "object", Guard("contracts_manage")},
    {"import_received_contract", "title: text, counterparty_name: text, counterparty_email: text, pdf_path: text", "object", Guard("contracts_manage")},
    {"sign_contract", "contract_id: int", "object", Guard("contracts_manage")},
    {"counter_sign_contract", "contract_id: int", "object", Guard("contracts_manage")},
    {"delete_contract", "contract_id: int", "object", Guard("contracts_manage")},
    {"send_contract", R"(contract_id: int, email_subject: text = "", email_body: text = "")", "object", Guard("contracts_manage")},
    {"send_back_contract", R"(contract_id: int, email_subject: text = "", email_body: text = "")", "object", Guard("contracts_manage")},
    {"complete_contract", "contract_id: int, pdf_path: text", "object", Guard("contracts_manage")},
    {"verify_contract_integrity", "contract_id: int", "object", Guard::none()},
    {"open_contracts_folder", "", "object", Guard::none()},
    {"list_budgets", R"(status: text = "", store_id: text = "", kind: text = "budget")", "object", Guard::none()},
    {"get_budget", "budget_id: int", "object", Guard::none()},
    {"get_budget_series", R"(kind: text = "budget")", "object", Guard::none()},
    {"get_next_budget_number", "series: text", "object", Guard::none()},
    {"save_budget", "payload: object", "object", Guard("budgets_manage")},
    {"delete_budget", "budget_id: int", "object", Guard("budgets_delete")},
    {"mark_budget_approved", "budget_id: int", "object", Guard("budgets_manage")},
    {"create_proforma_from_budget", "budget_id: int", "object", Guard("budgets_manage")},
    {"generate_budget_pdf", "budget_id: int", "object", Guard::none()},
    {"sign_budget_pdf", "budget_id: int", "object", Guard("budgets_manage")},
    {"send_budget_email", R"(budget_id: int, to_email: text = "")", "object", Guard("budgets_manage")},
    {"create_budget_payment_link", "budget_id: int, percent: float = 100", "object", Guard("budgets_manage")},
    {"check_budget_payment", "budget_id: int", "object", Guard("budgets_manage")},
    {"cancel_budget_payment_link", "budget_id: int", "object", Guard("budgets_manage")},
    {"precheck_budget_aeat", "", "object", Guard::none()},
    {"convert_budget_to_invoice", R"(budget_id: int, mode: text = "full", invoice_type: text = "F1", deposit_pct: float or null = null, deposit_amount: float or null = null, confirm_f2_over_limit: bool = false)", "object", Guard("invoices_create")},
    {"open_budgets_folder", "", "object", Guard::none()},
    {"open_budget_pdf", "budget_id: int", "object", Guard::none()},
    {"list_sales_notes", "filters: object or null = null", "object", Guard::none()},
    {"get_sales_note", "note_id: int", "object", Guard::none()},
    {"get_sales_note_series", "", "object", Guard::none()},
    {"get_next_sales_note_number", R"(series: text = "")", "object", Guard::none()},
    {"save_sales_note", "payload: object", "object", Guard("budgets_manage")},
    {"delete_sales_note", "note_id: int", "object", Guard("budgets_delete")},
    {"deliver_sales_note", "note_id: int", "object", Guard("budgets_manage")},
    {"void_sales_note", "note_id: int", "object", Guard("budgets_delete")},
    {"create_sales_note_from_budget", "budget_id: int", "object", Guard("budgets_manage")},
    {"generate_sales_note_pdf", "note_id: int", "object", Guard::none()},
    {"open_sales_note_pdf", "note_id: int", "object", Guard::none()},
    {"open_sales_notes_folder", "", "object", Guard::none()},
    {"invoice_sales_notes", R"(note_ids: list of any, invoice_type: text = "F1", irpf_rate: float = 0.0, payment_method: text = "01", confirm_f2_over_limit: bool = false, store_id: text = "")", "object", Guard("invoices_create")},
}};
// clang-format on

}  // namespace

// The span views a constant array of static storage, so it stays valid for the whole run. The
// order of parameters in a row matters, since the bodies read them by position:
// invoice_sales_notes takes args[4] as confirm_f2_over_limit and args[5] as store_id, so moving a
// parameter in the row means changing those indexes too.
std::span<const MethodRow> sales_document_rows() { return SALES_DOCUMENT_ROWS; }

// Null is an ordinary answer here and means that no SMTP server is configured. Otherwise each call
// builds a new service from the current settings, so one handed out earlier does not pick up a
// later change. Reading the settings may throw, which both callers catch.
std::shared_ptr<services::EmailService> AppApi::configured_email() const {
  if (!secure_config_->is_smtp_configured()) return nullptr;
  return std::make_shared<services::EmailService>(
      services::SMTPConfig::from_dict(secure_config_->get_smtp_config()),
      connection_targets_.mail_ca_bundle);
}

// The order of the three blocks is fixed, as each reads the service the one before it left. Each
// has its own catch, so a failed contract service still lets budgets and notes start.
void AppApi::wire_sales_services() {
  try {
    contract_certificates_ = std::make_unique<services::CertificateService>();
    // The certificate service is dereferenced here, so it has to exist first; this object keeps
    // owning it.
    signature_service_ =
        std::make_shared<services::SignatureService>(*contract_certificates_, [this] {
          // Path and password are looked up each time the callback runs, not at wiring, so a
          // certificate changed in the settings is found without wiring again. The callback
          // captures this object and must not run after it is gone.
          return config::CertificatePair{find_certificate_path(),
                                         secure_config_->get_certificate_password()};
        });
    // Declared outside the inner try so that a mail failure leaves it null and the contract
    // service is still built, just without mail.
    std::shared_ptr<services::EmailService> email;
    try {
      email = configured_email();
    } catch (const std::exception& e) {
      logger()->error("Email service init failed (non-fatal): {}", e.what());
    }
    contract_service_ =
        std::make_shared<services::ContractService>(storage_service_, signature_service_, email);
  } catch (const std::exception& e) {
    logger()->error("Contract service init failed (non-fatal): {}", e.what());
  }
  try {
    // Signature and mail are taken from the contract service, not from the members or the
    // settings. If that service did not start, budgets get null for both, even when SMTP is
    // configured, until a refresh gives them mail.
    budget_service_ = std::make_shared<services::BudgetService>(
        storage_service_, std::make_shared<services::DocumentService>(),
        contract_service_ ? contract_service_->signature() : nullptr,
        contract_service_ ? contract_service_->email() : nullptr, invoice_service_);
    // Built before the sales services (wire_collection_services).
    if (collection_service_) {
      budget_service_->set_collection_service(
          std::make_shared<BudgetDeposits>(collection_service_));
    }
  } catch (const std::exception& e) {
    logger()->error("Budget service init failed (non-fatal): {}", e.what());
  }
  try {
    // If this throws, the pointer stays empty and sales_notes() throws on each use instead of
    // dereferencing it.
    sales_note_service_ = std::make_shared<services::SalesNoteService>(
        storage_service_, budget_service_ ? budget_service_->document() : nullptr,
        invoice_service_);
  } catch (const std::exception& e) {
    logger()->error("sales_note_service could not be started: {}", e.what());
  }
}

// Hands one newly built mail service to both running services, to be called once the SMTP settings
// have changed.
void AppApi::refresh_email_services() {
  try {
    // Built before either service is touched: if it throws, both keep the mail service they had.
    // With SMTP switched off it is null, and that null is passed on, so the old service is
    // dropped.
    const std::shared_ptr<services::EmailService> email = configured_email();
    if (contract_service_) contract_service_->set_email(email);
    // Checked apart from the contract service, so budgets receive mail here even when contracts
    // never started.
    if (budget_service_) budget_service_->set_email(email);
  } catch (const std::exception& e) {
    logger()->error("Refreshing cached email services failed (non-fatal): {}", e.what());
  }
}

}  // namespace qv::api
