// Quotes and proformas from their first draft to the invoice that replaces them: BudgetService
// stores them, prints them as PDF, signs and mails them, attaches a Stripe payment link and
// converts them into invoices through the invoice service. Beside it, the rules of sales
// documents that other savers share: the issuer filled in, the country whose tax-ID rules apply
// to a customer, the customer check before an invoice, the logo block and the page escaping.
// The operations live in files named after what they hold (budget_service_conversion.cpp, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/budget.h"
#include "models/invoice.h"
#include "models/issuer.h"
#include "services/sales/budget_service_texts.h"
#include "services/store/billing_rule.h"
#include "services/stripe/stripe_event_poller_interfaces.h"
#include "services/stripe/stripe_service.h"
#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct SystemInfo;
}  // namespace qv::models

namespace qv::utils::sqlite {
class Connection;
}  // namespace qv::utils::sqlite

namespace qv::services {

class DocumentService;
class EmailService;
class InvoiceService;
class SignatureService;
class StorageService;

// --- issuer and customer rules (budget_service_rules.cpp) ---

// The caller's non-empty values as they are when they hold a tax ID that is not blank; else
// the current issuer's record (or the first stored issuer's, when the current one has no tax
// ID) with the caller's non-empty values over it. Never throws.
json resolve_issuer_data(const StorageService& storage, const json& issuer_data);

// The issuer resolved as above; its country is the one saved for its tax ID, else its
// country_code. Answers customer_id_country of that country and `customer_country`; never
// throws: a failing lookup is logged at debug level and answers "ESP".
std::string customer_country_for(const StorageService& storage, const json& issuer_data,
                                 std::string_view customer_country = "");

// The invoice issuer of a resolved issuer block: name, tax ID and address ("" when missing),
// e-mail, phone, postal code, town and province (none when missing or empty).
models::Issuer issuer_from_block(const json& issuer_data);

// The data folder's `name` sub-folder, or, when that cannot be had, the relative `fallback`,
// created with its parents (a failure there propagates); the switch is logged on `logger_name`.
std::filesystem::path document_folder(std::string_view name, std::string_view fallback,
                                      const std::string& logger_name);

// The mail sender of a service, replaced from outside while sends run: each send reads it once.
class SenderSlot {
 public:
  explicit SenderSlot(std::shared_ptr<EmailService> sender = nullptr)
      : sender_(std::move(sender)) {}
  std::shared_ptr<EmailService> get() const;
  void set(std::shared_ptr<EmailService> sender);

 private:
  mutable std::mutex mutex_;  // guards sender_
  std::shared_ptr<EmailService> sender_;
};

struct CheckAnswer {
  bool ok = false;
  std::string message;
};
// The customer's tax ID (required on an "F1" where the country's profile asks for it) and
// e-mail address, trimmed, under the country's rules; the first failure answers.
CheckAnswer validate_customer_for_invoice(std::string_view nif, std::string_view email,
                                          std::string_view invoice_type,
                                          std::string_view country = "ESP");

// --- the page (budget_service_document.cpp) ---

// Text for a sales page, escaped by html_escape with the apostrophe kept.
std::string escape(std::string_view text);
// An ISO date or date-time as the current document locale prints a day; a value that does not
// parse comes back as its text ("" for an empty value or null).
std::string format_day(const json& value);
// The logo of a sales page fitted into 160 x 60 pixels as a <div class="logo"> block; empty
// text when the path is empty, missing or holds no usable image. Never throws.
std::string embed_logo_html(const std::string& logo_path);

// The collection service as the budgets use it: crediting a budget's card payment onto its
// invoices, and what of it no invoice holds yet.
class BudgetCollections {
 public:
  virtual ~BudgetCollections() = default;
  virtual void apply_budget_deposit(const models::Budget& budget) = 0;
  virtual double budget_deposit_remaining(const models::Budget& budget) = 0;
};

// (record, "") on success, (none, message or reason code) on failure.
struct BudgetAnswer {
  std::optional<models::Budget> budget;
  std::string message;
  // The billing rule's refusal of an edit, whole.
  std::optional<billing_rule::Refusal> rule = std::nullopt;
};
struct PathAnswer {
  std::optional<std::string> path;
  std::string message;
};
struct SendAnswer {
  bool sent = false;
  std::string message;
};
struct InvoiceIdAnswer {
  std::optional<int64_t> invoice_id;
  std::string message;
  // A refusal's code where it has one of its own (already_converted, deposit_already_invoiced,
  // no_initial_invoice), and the billing rule's refusal whole.
  std::string code = "";
  std::optional<billing_rule::Refusal> rule = std::nullopt;
};
// The invoice an act would issue, or none with the refusal's message.
struct InvoiceDraft {
  std::optional<models::Invoice> invoice;
  std::string message;
  // A final invoice's: what the deposit invoice billed when the final took it off.
  std::optional<utils::Decimal> deposit_deducted;
  // The quote's total as its invoices carry it: the most they bill together.
  utils::Decimal quote_total;
  // The refusal's code where it has one of its own, as InvoiceIdAnswer's.
  std::string code;
};

// What conversions of the database at `db_path` take turns on: a chain lock of its own
// (utils::ChainLock of this path), so an issue inside a conversion still takes the chain lock by
// itself.
std::filesystem::path conversion_lock_path(const std::string& db_path);

class BudgetService : public StripeEventBudgets {
 public:
  // The Stripe client of one issuer's key.
  using StripeClientFactory =
      std::function<stripe_service::StripeClient(const std::string& api_key)>;

  // The documents folder is the data folder's "budgets", or, when that cannot be had, the
  // relative "data/budgets", created with its parents.
  BudgetService(std::shared_ptr<StorageService> storage, std::shared_ptr<DocumentService> document,
                std::shared_ptr<SignatureService> signature = nullptr,
                std::shared_ptr<EmailService> email = nullptr,
                std::shared_ptr<InvoiceService> invoice = nullptr);

  const std::filesystem::path& budgets_dir() const { return budgets_dir_; }
  const std::shared_ptr<DocumentService>& document() const { return document_; }
  const std::shared_ptr<SignatureService>& signature() const { return signature_; }
  // The issuing service the conversions issue through; none when the service was built without.
  const std::shared_ptr<InvoiceService>& invoice() const { return invoice_; }
  std::shared_ptr<EmailService> email() const { return email_.get(); }
  void set_email(std::shared_ptr<EmailService> email) { email_.set(std::move(email)); }
  void set_collection_service(std::shared_ptr<BudgetCollections> collections) {
    collection_service_ = std::move(collections);
  }
  // None: a StripeClient for the key, talking to Stripe itself.
  void set_stripe_client_factory(StripeClientFactory factory) {
    stripe_client_factory_ = std::move(factory);
  }

  // --- lifecycle (budget_service.cpp) ---
  // Refuses a record without number, customer name or lines; never assigns a number. With
  // `updates`, the stored row of that id is rewritten in place and keeps its id and its state
  // (StorageService::replace_budget), and the row as stored is answered; a failed write leaves
  // it as it was.
  BudgetAnswer create_budget(models::Budget budget,
                             std::optional<int64_t> updates = std::nullopt) const;
  std::optional<models::Budget> get_budget(int64_t budget_id) const override;
  json list_budgets(const std::optional<std::string>& status = std::nullopt,
                    const std::optional<std::string>& store_id = std::string(),
                    const std::string& kind = "budget") const;
  bool delete_budget(int64_t budget_id) const;
  bool mark_approved(int64_t budget_id) const;
  // Runs `body` on a new connection to the store's file (5 s busy wait); commits and closes it
  // when the body ends, also when it throws, and then lets the error through.
  void connect(const std::function<void(utils::sqlite::Connection&)>& body) const;
  json resolve_issuer(const json& issuer_data) const;

  // --- proforma from an approved quote (budget_service_proforma.cpp) ---
  // Reasons: "not_found", "source_kind", "source_status", create_budget's message, "save_failed".
  BudgetAnswer create_proforma_from_budget(int64_t budget_id) const;

  // --- the document (budget_service_document.cpp) ---
  // Renders the page into BUDGETS_DIR and records its path on the row; (none, error) on any
  // failure, logged as "generate_pdf failed".
  PathAnswer generate_pdf(const models::Budget& budget, const std::string& language = "es",
                          const json& issuer_data = nullptr) const;
  // The quote's own PDF (bound_document::bound_pdf): the one its row keeps while it is the
  // row's, else set aside as need be and rendered again (generate_pdf).
  PathAnswer own_pdf(const models::Budget& budget, const std::string& language = "es",
                     const json& issuer_data = nullptr) const;
  // The page, printed through the document locale that is current.
  std::string render_html(const models::Budget& budget, std::string_view language,
                          const json& issuer) const;
  // The paid note, or the open link with its QR code and amount, or "" (no link, stale link).
  std::string stripe_block(const models::Budget& budget, const BudgetLabels& t) const;
  // The QR code of the address as a PNG data URI; "" for a blank address or a failure.
  static std::string qr_data_uri(const std::string& url);
  // The file a budget renders into: "presupuesto_" or "proforma_", the safe number, ".pdf".
  std::filesystem::path pdf_path_for(const models::Budget& budget) const;
  // The page of `budget` in the document locale of `issuer_data`.
  std::string page_of(const models::Budget& budget, const std::string& language,
                      const json& issuer_data) const;
  // Prints `page` into the budget's file and records its path and hashes on the row.
  PathAnswer place_pdf(const models::Budget& budget, const std::string& page) const;

  // --- signing and e-mail (budget_service_mail.cpp) ---
  // Signs the quote's own PDF (own_pdf, rendered again when the file is not the row's) into
  // its "_signed" twin, recorded on the row with the hash of the signed file.
  PathAnswer sign_budget_pdf(int64_t budget_id, const std::string& language = "es",
                             const json& issuer_data = nullptr) const;
  // The document a quote hands over (opened, mailed): its signed file while the row keeps one
  // and the file holds the bytes signed, else its own PDF (own_pdf). A signed file that is gone
  // or not the row's is set aside and refused with SIGNED_PDF_GONE: a signature is never made
  // again unseen, nor the unsigned PDF handed over instead. A quote never rendered answers
  // PDF_NOT_GENERATED; another store's quote has no file here but its signed one.
  PathAnswer handed_pdf(int64_t budget_id, const std::string& language = "es",
                        const json& issuer_data = nullptr) const;
  static constexpr std::string_view SIGNED_PDF_GONE = "Signed budget PDF not available";
  static constexpr std::string_view PDF_NOT_GENERATED = "Budget PDF not generated yet";
  // Mails handed_pdf's document.
  SendAnswer send_budget_email(int64_t budget_id, const std::string& to_email,
                               const std::string& language = "es",
                               const json& issuer_data = nullptr) const;
  // The payment paragraph of the mail (sentence, line break, address) or "" when paid, without
  // a link or stale. The amount prints in the currency of `issuer`'s locale.
  static std::string email_pay_line(const models::Budget& budget, std::string_view language,
                                    const json& issuer = nullptr);

  // --- payment links (budget_service_payment_links.cpp) ---
  // Reasons: "not_found", "already_paid", "invalid_percent". Stripe's failures raise, an amount
  // under the minimum (StripeError "amount_too_small") before an open link is deactivated.
  BudgetAnswer create_payment_link(int64_t budget_id, const std::string& api_key,
                                   const json& percent = 100.0,
                                   const std::string& issuer_nif = "") const;
  // Message "paid" or "unpaid" with the budget; reasons "not_found", "no_link".
  BudgetAnswer check_payment(int64_t budget_id, const std::string& api_key) const;
  std::optional<models::Budget> record_stripe_payment(int64_t budget_id,
                                                      const json& payment) const override;
  BudgetAnswer cancel_payment_link(int64_t budget_id, const std::string& api_key) const;
  stripe_service::StripeClient stripe(const std::string& api_key) const;
  void apply_deposit(const std::optional<models::Budget>& budget) const;
  double unbilled_deposit(int64_t budget_id, double invoice_total) const;

  // --- conversion into invoices (budget_service_conversion.cpp) ---
  // `mode` "full", "initial" (a deposit of `deposit_pct` % or `deposit_amount`) or "final".
  // Once each: a budget whose final (or full) invoice is stored answers "already_converted", a
  // deposit asked twice "deposit_already_invoiced"; conversions of one store take turns.
  InvoiceIdAnswer convert_to_invoice(int64_t budget_id, const std::string& mode,
                                     const std::string& invoice_type = "F1",
                                     std::optional<double> deposit_pct = std::nullopt,
                                     std::optional<double> deposit_amount = std::nullopt,
                                     const json& issuer_data = nullptr,
                                     const models::SystemInfo* system_info = nullptr,
                                     const std::string& language = "es") const;
  // The invoice convert_to_invoice would issue now, with its checks and refusals, numbered as
  // the next of its series; writes nothing and reserves no number.
  InvoiceDraft conversion_invoice(int64_t budget_id, const std::string& mode,
                                  const std::string& invoice_type,
                                  std::optional<double> deposit_pct,
                                  std::optional<double> deposit_amount,
                                  const json& issuer_data) const;
  CheckAnswer validate_for_conversion(const json& data, std::string_view invoice_type,
                                      std::string_view country = "ESP") const;

 private:
  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<DocumentService> document_;
  std::shared_ptr<SignatureService> signature_;
  SenderSlot email_;
  std::shared_ptr<InvoiceService> invoice_;
  std::shared_ptr<BudgetCollections> collection_service_;
  StripeClientFactory stripe_client_factory_;
  std::filesystem::path budgets_dir_;
};

}  // namespace qv::services
