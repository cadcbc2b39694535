/*
 * Collects an issued invoice through a Stripe Payment Link and keeps the link's state in step with
 * the payment ledger. At issue the hook calls before_render, which plans a debit or puts a link in
 * pay_link, and then after_save, which needs the row id to charge or store it; on_failed withdraws
 * the link. The user's actions read the invoice row and link state first, answer a refusal before
 * contacting Stripe where they can, and write locally after Stripe has answered. Calls made during
 * issue share offline_until_, so one unreachable attempt spares the following ones the wait.
 */
#include "services/stripe/invoice_stripe_service.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "services/stripe/stripe_fields.h"
#include "utils/datetime.h"
#include "utils/decimal.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

namespace stripe = stripe_service;

// Half a cent, the tolerance for comparing amounts held as doubles: a due of 0.004 counts as
// nothing, and a due equal to the minimum is not refused over a binary rounding error.
constexpr double EPS = 0.005;
constexpr int NOT_FOUND = 404;
constexpr std::string_view DESCRIPTION_PREFIX = "Factura ";
constexpr std::string_view PRODUCT_FALLBACK = "Factura";

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.invoice_stripe_service");
}

using stripe_fields::number_of;
using stripe_fields::refusal;
using stripe_fields::text_of;

std::string date_text(const utils::DateTime& when) {
  return utils::format_iso_date(std::chrono::year_month_day{
      std::chrono::year{when.year}, std::chrono::month{static_cast<unsigned>(when.month)},
      std::chrono::day{static_cast<unsigned>(when.day)}});
}

bool is_stripe_method(const std::string& method) {
  return std::find(STRIPE_METHODS.begin(), STRIPE_METHODS.end(), method) != STRIPE_METHODS.end();
}

// An issuer that is not an object is passed on as an empty one, so the currency is then whatever
// locale_for gives without issuer data.
std::string currency_of(const json& issuer) {
  return doc_locale::locale_for(issuer.is_object() ? issuer : json::object()).currency;
}

}  // namespace

bool is_linkable_type(std::string_view invoice_type) {
  // The test on the first letter covers every rectificative code, R1 as well as R5.
  const std::string_view type = invoice_type.empty() ? "F1" : invoice_type;
  return type != "F2" && !type.starts_with('R');
}

stripe::StripeClient::Fields link_metadata(const std::string& full_number,
                                           const std::string& issuer_nif) {
  return {{std::string(stripe::META_DOC_TYPE), "invoice"},
          {std::string(stripe::META_DOC), full_number},
          {std::string(stripe::META_ISSUER), issuer_nif}};
}

std::string paid_date(const json& payment) {
  const json paid_at = payment.is_object() ? payment.value("paid_at", json()) : json();
  const std::optional<int64_t> seconds = utils::to_int(paid_at);
  // Zero seconds counts as no time at all; taken literally it would date the payment in 1970.
  const std::optional<utils::DateTime> paid =
      seconds && *seconds != 0 ? utils::local_datetime_at(*seconds) : std::nullopt;
  return date_text(paid ? *paid : utils::now_local());
}

std::string row_issuer_nif(const json& row) {
  const json issuer = row.is_object() ? row.value("issuer", json()) : json();
  std::string nif = text_of(issuer, "nif");
  if (nif.empty()) nif = text_of(row, "issuer_nif");
  return nif;
}

double amount_due(const models::Invoice& invoice) {
  // The subtraction and rounding happen in Decimal and only the result becomes a double: a total
  // of 121.00 with 21.00 prepaid gives 100.00. The result is not clamped, so a deposit above the
  // total gives a negative amount.
  return utils::round_cents(models::invoice_figures(invoice).total -
                            utils::Decimal::from_double(invoice.prepaid_amount))
      .to_double();
}

// links_ is built from the member storage_, as the parameter has already been moved from by then.
// This relies on storage_ being declared before links_ in the class, and on storage not being
// null.
InvoiceStripeService::InvoiceStripeService(std::shared_ptr<StorageService> storage,
                                           std::shared_ptr<CollectionService> collection,
                                           KeyProvider key_provider, Options options)
    : storage_(std::move(storage)),
      collection_(std::move(collection)),
      links_(*storage_),
      key_for_(std::move(key_provider)),
      options_(std::move(options)) {
  // Filled in here so that the pause methods can call the clock without testing it. A steady clock
  // keeps the pause at its length when the system time is changed.
  if (!options_.monotonic) {
    options_.monotonic = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

stripe::StripeClient InvoiceStripeService::client(const std::string& api_key,
                                                  std::optional<double> timeout) const {
  // A factory receives the key alone: the timeout and the endpoint apply only to the client built
  // below.
  if (options_.client_factory) return options_.client_factory(api_key);
  return stripe::StripeClient(api_key, timeout.value_or(stripe::DEFAULT_TIMEOUT),
                              options_.endpoint);
}

// An exception from the provider is logged and becomes an empty key, so callers have a single test
// for an issuer without a usable key: the user's actions refuse with stripe_not_configured and the
// issue path makes no link.
std::string InvoiceStripeService::key(const std::string& issuer_nif) const {
  try {
    return key_for_ ? utils::strip(key_for_(issuer_nif)) : "";
  } catch (const std::exception& e) {
    logger()->error("stripe: key lookup failed: {}", e.what());
    return "";
  }
}

// With the 60 s cooldown, a failure at second 1000 stores 1060: a call at 1059 is skipped and one
// at 1060 goes through. Only link_new_invoice and close_open_link ask; the user's own actions try
// Stripe regardless.
bool InvoiceStripeService::offline_now() const {
  return options_.monotonic() < offline_until_.load();
}

void InvoiceStripeService::start_offline_pause() {
  offline_until_.store(options_.monotonic() + OFFLINE_COOLDOWN);
}

// Returns normally when the link is deactivated or Stripe answers 404, since a link that does not
// exist can take no payment. Offline errors are passed on as such, so that the caller can start
// the pause, and other errors are thrown on too.
void InvoiceStripeService::deactivate(const std::string& api_key, const std::string& link_id,
                                      std::optional<double> timeout) const {
  try {
    client(api_key, timeout).deactivate_payment_link(link_id);
  } catch (const stripe::StripeOffline&) {
    throw;
  } catch (const stripe::StripeError& e) {
    if (e.status() != NOT_FOUND) throw;
  }
}

// Call this only after deactivate has returned: it erases the link id, without which the link can
// no longer be withdrawn at Stripe.
void InvoiceStripeService::clear(int64_t invoice_id) const {
  links_.update(
      invoice_id,
      {.link_id = "", .link_url = "", .link_amount = 0.0, .status = std::string(STRIPE_CLOSED)});
}

json InvoiceStripeService::state(int64_t invoice_id, const std::string& issuer_nif) const {
  // Callers that already hold the issuer NIF pass it and spare a second read of the row.
  const std::string nif =
      issuer_nif.empty() ? row_issuer_nif(storage_->get_invoice_by_id(invoice_id)) : issuer_nif;
  json out = links_.get(invoice_id);
  const std::string api_key = key(nif);
  out["configured"] = !api_key.empty();
  out["test_mode"] = stripe::is_test_key(api_key);
  // Pending needs both sides: the link status says refunded while the ledger still holds a Stripe
  // collection that nobody has reversed.
  out["refund_pending"] =
      out["status"] == STRIPE_REFUNDED && !unreversed_stripe_rows(invoice_id).empty();
  return out;
}

std::string InvoiceStripeService::auto_link_reason(const models::Invoice& invoice) const {
  // Without a provider the settings are an empty object, which ends in "disabled" below.
  json settings = options_.settings_provider ? options_.settings_provider() : json::object();
  if (!settings.is_object() || !utils::truthy(settings.value(SETTING_AUTO_LINK, json()))) {
    return "disabled";
  }
  if (!is_linkable_type(invoice.invoice_type)) return "type";
  if (key(invoice.issuer.nif).empty()) return "no_key";
  if (amount_due(invoice) < stripe::MIN_AMOUNT - EPS) return "amount";
  return "";
}

json InvoiceStripeService::link_new_invoice(models::Invoice& invoice) {
  // On this return pay_link is left as it was and Stripe is not contacted.
  if (!auto_link_reason(invoice).empty() || offline_now()) return nullptr;
  const std::string nif = invoice.issuer.nif;
  const std::string number = invoice.full_invoice_number();
  const double due = amount_due(invoice);
  // The same issuer, number and amount give the same key, so a repeated attempt gets Stripe's
  // first answer back instead of a second link. The cents are part of it because a corrected
  // amount needs a new link: 121.00 ends in 12100, 100.00 in 10000.
  const std::string idempotency_key =
      "qv-inv-" + nif + "-" + number + "-" + std::to_string(stripe::to_cents(due));
  const std::string currency = doc_locale::locale_for(invoice.issuer).currency;
  const std::string description = std::string(DESCRIPTION_PREFIX) + number;
  json link;
  try {
    const stripe::StripeClient stripe = client(key(nif), options_.issue_timeout);
    link = stripe.create_payment_link(due, description, link_metadata(number, nif), idempotency_key,
                                      std::string(PRODUCT_FALLBACK), currency);
    // A number retried after a failed issue gets the first answer of its key back, whose link
    // was withdrawn since: a dead link must not be printed in the signed PDF.
    if (link.value("replayed", false) &&
        !stripe.get_payment_link(text_of(link, "id")).value("active", true)) {
      // The idempotency key is left empty here, because sending it again would return the same
      // withdrawn link.
      link = stripe.create_payment_link(due, description, link_metadata(number, nif), "",
                                        std::string(PRODUCT_FALLBACK), currency);
    }
  } catch (const stripe::StripeOffline&) {
    // Only an unreachable Stripe starts the pause; a request that Stripe rejects says nothing
    // about the next invoice and just propagates.
    start_offline_pause();
    throw;
  }
  // Set after the last Stripe call, so a failure above never leaves a half-filled link on the
  // invoice.
  invoice.pay_link = {{"id", link.value("id", "")},
                      {"url", link.value("url", "")},
                      {"amount", link.value("amount", 0.0)}};
  return invoice.pay_link;
}

// False tells after_save that no row holds the link, and it then withdraws it. The row id exists
// only once the invoice is saved.
bool InvoiceStripeService::persist_new_link(const models::Invoice& invoice) const {
  if (!invoice.pay_link.is_object() || !invoice.db_id) return false;
  return links_.update(*invoice.db_id, {.link_id = text_of(invoice.pay_link, "id"),
                                        .link_url = text_of(invoice.pay_link, "url"),
                                        .link_amount = number_of(invoice.pay_link, "amount"),
                                        .status = std::string(STRIPE_OPEN)});
}

void InvoiceStripeService::discard_new_link(models::Invoice& invoice) const {
  const std::string link_id = text_of(invoice.pay_link, "id");
  if (link_id.empty()) return;
  const std::string api_key = key(invoice.issuer.nif);
  // If Stripe throws here, pay_link stays set, as the line that clears it is not reached.
  if (!api_key.empty()) deactivate(api_key, link_id, options_.issue_timeout);
  invoice.pay_link = nullptr;
}

// Every refusal comes before the first change, so a refused request leaves the old link and its
// row as they were.
json InvoiceStripeService::create_link(int64_t invoice_id) const {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  if (!is_linkable_type(text_of(row, "invoice_type"))) return refusal("not_eligible");
  const json current = links_.get(invoice_id);
  const std::string status = current["status"];
  if (status == STRIPE_PROCESSING) return refusal("processing");
  // An open direct debit may still collect the same money, so a link beside it could charge the
  // customer twice.
  if (StripeDebitStorage(*storage_).open_for_invoice(invoice_id)) return refusal("debit_open");
  // The amount is what the ledger still has open, not the invoice total: with 71.00 left of 121.00
  // the link asks for 71.00.
  const double due =
      utils::round2(number_of(collection_->outstanding("invoice", invoice_id), "outstanding"));
  // The status only picks the reason. A link already paid does not stop a new one while more than
  // half a cent is outstanding.
  if (due <= EPS) return refusal(status == STRIPE_PAID ? "already_paid" : "nothing_due");
  if (due < stripe::MIN_AMOUNT - EPS) return refusal("amount_too_small");
  const std::string nif = row_issuer_nif(row);
  const std::string api_key = key(nif);
  if (api_key.empty()) return refusal("stripe_not_configured");

  const std::string old_link = current["link_id"];
  // Only an open link has to be withdrawn; an id kept under another status is simply overwritten
  // by the update below.
  if (!old_link.empty() && status == STRIPE_OPEN) {
    deactivate(api_key, old_link);
    // The old link is dead now: mails and reminders must not offer it if the new one fails.
    clear(invoice_id);
  }
  const std::string number = text_of(row, "full_invoice_number");
  // No idempotency key: the user asked for a new link, and a key could return an earlier one.
  const json link = client(api_key).create_payment_link(
      due, std::string(DESCRIPTION_PREFIX) + number, link_metadata(number, nif), "",
      std::string(PRODUCT_FALLBACK), currency_of(row.value("issuer", json())));
  links_.update(invoice_id, {.link_id = text_of(link, "id"),
                             .link_url = text_of(link, "url"),
                             .link_amount = number_of(link, "amount"),
                             .status = std::string(STRIPE_OPEN)});
  return {{"ok", true}, {"status", STRIPE_OPEN}, {"stripe", state(invoice_id, nif)}};
}

json InvoiceStripeService::check_payment(int64_t invoice_id) const {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  const std::string nif = row_issuer_nif(row);
  const json current = links_.get(invoice_id);
  // A paid link is answered from the stored state, without a request to Stripe or a second ledger
  // entry.
  if (current["status"] == STRIPE_PAID) {
    return {{"ok", true}, {"status", STRIPE_PAID}, {"stripe", state(invoice_id, nif)}};
  }
  const std::string link_id = current["link_id"];
  if (link_id.empty()) return refusal("no_link");
  const std::string api_key = key(nif);
  if (api_key.empty()) return refusal("stripe_not_configured");
  const json payment = client(api_key).get_payment(link_id);
  // No payment yet is a successful check with status "unpaid"; nothing is written.
  if (payment.is_null()) {
    return {{"ok", true}, {"status", "unpaid"}, {"stripe", state(invoice_id, nif)}};
  }
  const json recorded = record_payment(invoice_id, payment);
  // The ledger's refusal goes back unchanged, and an answer without "ok" counts as one.
  if (!recorded.value("ok", false)) return recorded;
  return {{"ok", true},
          {"status", STRIPE_PAID},
          {"duplicate", recorded.value("duplicate", false)},
          {"stripe", state(invoice_id, nif)}};
}

json InvoiceStripeService::record_payment(int64_t invoice_id, const json& payment) const {
  // The PaymentIntent comes first because record_refund looks refunds up by it: a row stored under
  // a session id is passed over there.
  std::string reference = text_of(payment, "payment_intent");
  if (reference.empty()) reference = text_of(payment, "session_id");
  if (reference.empty()) return refusal("no_reference");
  Collection collection;
  collection.source_type = "invoice";
  collection.source_id = invoice_id;
  collection.amount = number_of(payment, "amount");
  collection.payment_date = paid_date(payment);
  collection.method = std::string(METHOD_STRIPE);
  collection.reference = reference;
  collection.notes = "Stripe Payment Link";
  // Checking the same payment again must not book it twice, which the reference decides.
  collection.unique_reference = true;
  // Stripe has already taken the money, so it is booked even when the invoice was settled another
  // way in the meantime.
  collection.allow_overpay = true;
  const json answer = collection_->apply_collection(collection);
  if (answer.value("ok", false)) {
    // Marked paid only after the ledger accepted the collection. The other way round, a refused
    // booking would be lost, because check_payment stops at a paid status.
    links_.update(invoice_id, {.status = std::string(STRIPE_PAID)});
  }
  return answer;
}

std::vector<json> InvoiceStripeService::unreversed_stripe_rows(int64_t invoice_id) const {
  std::vector<json> rows;
  for (const json& row : collection_->document_payments("invoice", invoice_id)) {
    if (!is_stripe_method(text_of(row, "method"))) continue;
    // Drops both halves of a reversed collection, the original row and the entry that reverses it,
    // so that neither is reversed again.
    if (utils::truthy(row.value("is_reversal", json())) ||
        utils::truthy(row.value("reversed", json()))) {
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

json InvoiceStripeService::record_refund(int64_t invoice_id) const {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  // Works only from a status already set to refunded; this method does not change the link row
  // itself.
  if (links_.get(invoice_id)["status"] != STRIPE_REFUNDED) return refusal("not_refunded");
  const std::vector<json> rows = unreversed_stripe_rows(invoice_id);
  if (rows.empty()) return refusal("nothing_to_reverse");
  const std::string nif = row_issuer_nif(row);
  const std::string api_key = key(nif);
  if (api_key.empty()) return refusal("stripe_not_configured");

  const stripe::StripeClient stripe = client(api_key);
  double total = 0.0;
  bool reversed_any = false;
  for (const json& payment : rows) {
    // Only what Stripe reports refunded on the row's own PaymentIntent goes back.
    const std::string intent = utils::strip(text_of(payment, "reference"));
    // The reference becomes part of a Stripe request, so only a well-formed PaymentIntent id is
    // used. Other rows are skipped, not refused.
    if (!intent.starts_with("pi_") || !stripe::is_safe_id(intent)) continue;
    const json charge = stripe.get_payment_intent(intent, true).value("latest_charge", json());
    // Stripe counts in cents and the ledger in units: 3000 becomes 30.00.
    const double refunded = number_of(charge, "amount_refunded") / 100.0;
    // Never more than the row holds: a refund of 30.00 on a row of 121.00 reverses 30.00, and a
    // refund of 121.00 on a row of 100.00 reverses 100.00.
    const double amount = utils::round2(std::min(refunded, number_of(payment, "amount")));
    if (amount <= EPS) continue;
    const json answer = collection_->reverse_collection(
        payment.value("id", json()), "Reembolso Stripe", "", std::string(REFUND_METHOD), amount);
    // A refusal ends the loop with the ledger's own answer; rows reversed before it stay reversed.
    if (!answer.value("ok", false)) return answer;
    // Adds the amount the ledger reports as reversed, not the one requested.
    total += number_of(answer, "amount");
    reversed_any = true;
  }
  // Reached when there were rows but Stripe reports no refund on any that could be looked up.
  if (!reversed_any) return refusal("nothing_to_reverse");
  return {{"ok", true},
          {"status", STRIPE_REFUNDED},
          {"amount", utils::round2(total)},
          {"stripe", state(invoice_id, nif)}};
}

json InvoiceStripeService::cancel_link(int64_t invoice_id) const {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  const json current = links_.get(invoice_id);
  if (current["status"] == STRIPE_PAID) return refusal("already_paid");
  if (current["status"] == STRIPE_PROCESSING) return refusal("processing");
  const std::string link_id = current["link_id"];
  if (link_id.empty()) return refusal("no_link");
  const std::string nif = row_issuer_nif(row);
  const std::string api_key = key(nif);
  if (api_key.empty()) return refusal("stripe_not_configured");
  // Stripe first, then the row: if the call throws, the id is still stored and the user can cancel
  // again. A 404 counts as withdrawn, so a link missing at Stripe can still be cleared here.
  deactivate(api_key, link_id);
  clear(invoice_id);
  return {{"ok", true}, {"status", STRIPE_CLOSED}, {"stripe", state(invoice_id, nif)}};
}

bool InvoiceStripeService::close_open_link(int64_t invoice_id) {
  const json current = links_.get(invoice_id);
  const std::string link_id = current["link_id"];
  if (current["status"] != STRIPE_OPEN || link_id.empty()) return false;
  // During the pause the link stays open in the store, with its id kept for a later attempt.
  if (offline_now()) return false;
  const json row = storage_->get_invoice_by_id(invoice_id);
  const std::string api_key = key(row_issuer_nif(row));
  if (api_key.empty()) return false;
  try {
    // Uses the short issue timeout, as this runs inside the booking of a collection or the issue
    // of a rectificative.
    deactivate(api_key, link_id, options_.issue_timeout);
  } catch (const stripe::StripeOffline&) {
    start_offline_pause();
    logger()->warn("stripe: offline, link of invoice {} left open", invoice_id);
    return false;
  } catch (const stripe::StripeError& e) {
    logger()->warn("stripe: closing link of invoice {} failed: {}", invoice_id, e.what());
    return false;
  }
  // Reached only when Stripe confirmed the link as withdrawn or unknown; after the failures above
  // the row still says open, as the link may be.
  clear(invoice_id);
  return true;
}

void InvoiceStripeService::on_collection(const std::string& source_type, int64_t source_id,
                                         const std::string& method) {
  // Money from Stripe itself is left out: record_payment books through the same ledger and sets
  // the link to paid afterwards, so closing it here would erase the id of the link just paid.
  if (source_type != "invoice" || is_stripe_method(method)) return;
  try {
    // A failure is logged and goes no further, because the collection that led here is already
    // booked.
    close_open_link(source_id);
  } catch (const std::exception& e) {
    logger()->error("stripe: stale-link guard failed: {}", e.what());
  }
}

// True means the invoice will be charged by direct debit and needs no link. A failed plan clears
// pay_debit, so that after_save does not charge it, and the invoice falls back to a payment link.
bool StripeIssueHook::plan_debit(models::Invoice& invoice) {
  if (!debits_) return false;
  try {
    return utils::truthy(debits_->prepare_new_invoice(invoice));
  } catch (const std::exception& e) {
    logger()->warn("stripe: no direct debit for {}: {}", invoice.full_invoice_number(), e.what());
    invoice.pay_debit = nullptr;
    return false;
  }
}

void StripeIssueHook::before_render(models::Invoice& invoice) {
  if (plan_debit(invoice)) return;
  try {
    service_->link_new_invoice(invoice);
  } catch (const std::exception& e) {
    logger()->warn("stripe: no payment link for {}: {}", invoice.full_invoice_number(), e.what());
    // With no pay_link, after_save has nothing to store and nothing to withdraw.
    invoice.pay_link = nullptr;
  }
}

void StripeIssueHook::after_save(models::Invoice& invoice) {
  if (debits_ && utils::truthy(invoice.pay_debit)) {
    try {
      debits_->charge_new_invoice(invoice);
    } catch (const std::exception& e) {
      logger()->warn("stripe: direct debit of {} not confirmed: {}", invoice.full_invoice_number(),
                     e.what());
    }
    // Returns even when the charge failed: a planned debit means before_render made no link.
    return;
  }
  try {
    // A link that no row holds would stay payable with nobody following it, so it is withdrawn.
    // For an invoice without a link both calls do nothing.
    if (!service_->persist_new_link(invoice)) service_->discard_new_link(invoice);
  } catch (const std::exception& e) {
    logger()->error("stripe: could not store the payment link: {}", e.what());
  }
}

// Only the link needs undoing: the hook charges a planned debit in after_save, so none has been
// sent from here for an invoice that failed to save.
void StripeIssueHook::on_failed(models::Invoice& invoice) {
  try {
    service_->discard_new_link(invoice);
  } catch (const std::exception& e) {
    logger()->warn("stripe: orphan link not deactivated: {}", e.what());
  }
}

// The two steps have separate handlers, so a failure to close the link does not keep the debit
// service from hearing of the rectificative.
void StripeIssueHook::on_rectified(int64_t invoice_id) {
  try {
    service_->close_open_link(invoice_id);
  } catch (const std::exception& e) {
    logger()->error("stripe: closing the rectified invoice link failed: {}", e.what());
  }
  if (!debits_) return;
  try {
    debits_->on_rectified(invoice_id);
  } catch (const std::exception& e) {
    logger()->error("stripe: rectified invoice debit check failed: {}", e.what());
  }
}

}  // namespace qv::services
