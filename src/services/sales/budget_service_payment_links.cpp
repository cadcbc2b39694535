// The Stripe payment link of a quote or proforma: created or replaced for a share of its total,
// checked, cancelled; the payment recorded once and credited onto the invoices it becomes.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "models/issuer.h"

#include "config/verifactu_mode.h"
#include "services/doc_locale/doc_locale.h"
#include "services/documents/document_service_layout.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_issuer_directory.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {
namespace {

namespace stripe = stripe_service;

constexpr int NOT_FOUND = 404;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

// These four values are written together so that no part of an old link remains. The paid fields
// are not among them, so clearing a link does not erase a payment.
const json CLEARED_LINK = {{"stripe_link_id", ""},
                           {"stripe_link_url", ""},
                           {"stripe_link_amount", 0.0},
                           {"stripe_link_percent", 100.0}};

// Deactivates the link; a link Stripe no longer knows counts as done.
void deactivate(const stripe::StripeClient& client, const std::string& link_id) {
  try {
    client.deactivate_payment_link(link_id);
  } catch (const stripe::StripeOffline&) {
    // Being offline is passed on before any status is looked at, because it says nothing about
    // whether the link still exists.
    throw;
  } catch (const stripe::StripeError& e) {
    // Any status other than 404 reaches the caller before it clears the stored link, so a link
    // that may still be payable stays on record.
    if (e.status() != NOT_FOUND) throw;
  }
}

// Reads paid_at as seconds since the epoch. A missing, zero or unconvertible value falls back to
// the current local time, so a recorded payment always has a date; fractions of a second are
// dropped.
utils::DateTime paid_time(const json& payment) {
  const json paid_at = payment.value("paid_at", json());
  const std::optional<int64_t> seconds = utils::to_int(paid_at);
  const std::optional<utils::DateTime> paid =
      seconds && *seconds != 0 ? utils::local_datetime_at(*seconds) : std::nullopt;
  utils::DateTime when = paid ? *paid : utils::now_local();
  when.microsecond = 0;
  return when;
}

// A null or a value of another type counts as empty, which lets the caller move on to its next
// candidate. The payment must be a JSON object, since value() throws on other types.
std::string text_or_empty(const json& payment, const char* key) {
  const json value = payment.value(key, json());
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

// A configured factory takes precedence over the direct client, so callers go through here instead
// of building a client themselves.
stripe::StripeClient BudgetService::stripe(const std::string& api_key) const {
  if (stripe_client_factory_) return stripe_client_factory_(api_key);
  return stripe::StripeClient(api_key);
}

// Refusals about the document or the percentage come back as codes, while an amount that is too
// small and Stripe failures are thrown. Everything that can be refused locally is checked before
// Stripe is contacted.
BudgetAnswer BudgetService::create_payment_link(int64_t budget_id, const std::string& api_key,
                                                const json& percent,
                                                const std::string& issuer_nif) const {
  const std::optional<models::Budget> budget = get_budget(budget_id);
  if (!budget) return {std::nullopt, "not_found"};
  if (!budget->stripe_paid_at.empty()) return {std::nullopt, "already_paid"};
  const std::optional<double> share = utils::to_float(percent);
  // Written as a negated range so that NaN is refused too. Zero is refused, 0.5 and 100 are
  // accepted.
  if (!share || !(*share > 0 && *share <= 100)) return {std::nullopt, "invalid_percent"};

  const double amount = budget->share_amount(*share);
  // Checked before the old link goes, so a refused amount leaves the open link payable.
  if (stripe::to_cents(amount) < stripe::to_cents(stripe::MIN_AMOUNT)) {
    throw stripe::StripeError("amount_too_small");
  }
  const stripe::StripeClient client = stripe(api_key);
  if (!budget->stripe_link_id.empty()) {
    deactivate(client, budget->stripe_link_id);
    // Saved before the new link is requested. If that request throws, the document is left with no
    // link instead of pointing at a deactivated one.
    storage_->update_budget_stripe(budget_id, CLEARED_LINK);
  }

  const std::string full_number = budget->full_budget_number();
  std::string description = kind_word(budget->doc_kind, "es") + " " + full_number;
  // The share appears in the description only when it is partial; a link for the full total
  // carries just the kind and number.
  if (*share < 100) description += " (anticipo " + document_layout::general_number(*share) + "%)";
  StorageIssuerDirectory directory(*storage_);
  // Without an issuer tax ID the locale is looked up from an empty object, so the currency is then
  // the locale's default.
  const std::string currency =
      doc_locale::locale_for(issuer_nif.empty() ? json::object()
                                                : config::stored_issuer(issuer_nif, &directory))
          .currency;
  const stripe::StripeClient::Fields metadata = {{std::string(stripe::META_BUDGET), full_number},
                                                 {std::string(stripe::META_DOC_TYPE), "budget"},
                                                 {std::string(stripe::META_DOC), full_number},
                                                 {std::string(stripe::META_ISSUER), issuer_nif}};
  const json link =
      client.create_payment_link(amount, description, metadata, "", "Presupuesto", currency);
  // The amount kept is the one in Stripe's answer, not the one computed above. email_pay_line
  // prints it, and picks deposit or whole wording from the stored percentage.
  storage_->update_budget_stripe(budget_id, {{"stripe_link_id", link.value("id", "")},
                                             {"stripe_link_url", link.value("url", "")},
                                             {"stripe_link_amount", link.value("amount", 0.0)},
                                             {"stripe_link_percent", *share}});
  return {get_budget(budget_id), ""};
}

// Stripe is asked only while the document is unpaid and has a link. A payment found there is
// recorded through record_stripe_payment.
BudgetAnswer BudgetService::check_payment(int64_t budget_id, const std::string& api_key) const {
  const std::optional<models::Budget> budget = get_budget(budget_id);
  if (!budget) return {std::nullopt, "not_found"};
  if (!budget->stripe_paid_at.empty()) {
    // The credit is attempted again on each check of a paid document, which gives a deposit that
    // failed earlier another chance.
    apply_deposit(budget);
    return {budget, "paid"};
  }
  if (budget->stripe_link_id.empty()) return {std::nullopt, "no_link"};
  const json payment = stripe(api_key).get_payment(budget->stripe_link_id);
  if (payment.is_null()) return {budget, "unpaid"};
  return {record_stripe_payment(budget_id, payment), "paid"};
}

// The first payment recorded wins: once stripe_paid_at is set, a repeated call writes no payment
// data and does not touch the status, but still tries to credit the deposit.
std::optional<models::Budget> BudgetService::record_stripe_payment(int64_t budget_id,
                                                                   const json& payment) const {
  std::optional<models::Budget> budget = get_budget(budget_id);
  if (!budget) return std::nullopt;
  if (budget->stripe_paid_at.empty()) {
    // Anything but an object is replaced by an empty one so the lookups below cannot throw. The
    // document is then marked paid now, with amount 0.0 and no reference.
    const json record = payment.is_object() ? payment : json::object();
    std::string reference = text_or_empty(record, "payment_intent");
    if (reference.empty()) reference = text_or_empty(record, "session_id");
    storage_->update_budget_stripe(
        budget_id,
        {{"stripe_paid_at", utils::isoformat(paid_time(record))},
         {"stripe_paid_amount", utils::to_float(record.value("amount", json())).value_or(0.0)},
         {"stripe_payment_ref", reference}});
    // Payment counts as acceptance, even of a rejected document. Other statuses, such as
    // converted, are kept so that a later stage is not moved back.
    if (budget->status == "draft" || budget->status == "sent" || budget->status == "rejected") {
      mark_approved(budget_id);
    }
    // The copy read earlier still says unpaid; apply_deposit and the caller need the payment
    // fields just stored.
    budget = get_budget(budget_id);
  }
  apply_deposit(budget);
  return budget;
}

// Deactivation comes before clearing, so if Stripe fails, the exception leaves the link on record
// and the cancel can be repeated. Without a link, no Stripe call is made and the cleared values
// are simply written.
BudgetAnswer BudgetService::cancel_payment_link(int64_t budget_id,
                                                const std::string& api_key) const {
  const std::optional<models::Budget> budget = get_budget(budget_id);
  if (!budget) return {std::nullopt, "not_found"};
  if (!budget->stripe_paid_at.empty()) return {std::nullopt, "already_paid"};
  if (!budget->stripe_link_id.empty()) {
    deactivate(stripe(api_key), budget->stripe_link_id);
  }
  storage_->update_budget_stripe(budget_id, CLEARED_LINK);
  return {get_budget(budget_id), ""};
}

// Failures are logged and not thrown, because the payment is already recorded at this point and
// must be reported as paid whatever happens to the credit.
void BudgetService::apply_deposit(const std::optional<models::Budget>& budget) const {
  if (!collection_service_ || !budget) return;
  try {
    collection_service_->apply_budget_deposit(*budget);
  } catch (const std::exception& e) {
    logger()->error("budget {}: deposit not applied: {}", budget->id.value_or(0), e.what());
  }
}

// Gives the part of the deposit that an invoice can absorb: with 300 remaining and a total of 121
// it returns 121, with 50 remaining it returns 50. A failed lookup, a missing document or a total
// of zero or less gives 0.0.
double BudgetService::unbilled_deposit(int64_t budget_id, double invoice_total) const {
  if (!collection_service_ || invoice_total <= 0) return 0.0;
  double remaining = 0.0;
  try {
    const std::optional<models::Budget> budget = get_budget(budget_id);
    if (budget) remaining = collection_service_->budget_deposit_remaining(*budget);
  } catch (const std::exception& e) {
    logger()->error("budget {}: deposit lookup failed: {}", budget_id, e.what());
    return 0.0;
  }
  return utils::round2(std::min(remaining, invoice_total));
}

}  // namespace qv::services
