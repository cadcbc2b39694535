/*
 * Takes an invoice's SEPA debit from local checks through Stripe to its entry in the payment
 * ledger. charge writes a pending row and hands it to send, which asks for a PaymentIntent and
 * passes the answer to apply_intent; refresh and sweep end there too, so reading a state and
 * booking the money happen in one place. Disputes take the money out of the ledger again and put
 * it back when won. On success and on disputes the ledger goes first and the debit row and
 * payment-link record follow, so a ledger refusal leaves their statuses as they were.
 */
#include "services/stripe/stripe_debit_service.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "services/collections/collection_service.h"
#include "services/doc_locale/doc_locale.h"
#include "services/store/sepa_storage.h"
#include "services/store/storage_service.h"
#include "services/stripe/stripe_fields.h"
#include "services/stripe/stripe_mandate_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/uuid.h"

namespace qv::services {

namespace {

namespace stripe = stripe_service;

constexpr double EPS = 0.005;
constexpr int FORBIDDEN = 403;
constexpr int CONFLICT = 409;
constexpr int TOO_MANY = 429;
constexpr int FIRST_SERVER_ERROR = 500;
// fail cuts the code and the message to these lengths, so a long text from Stripe cannot grow the
// row without limit.
constexpr std::size_t CODE_MAX = 80;
constexpr std::size_t MESSAGE_MAX = 300;
// PaymentIntent states that end a debit as failed. apply_intent takes every state other than these
// and "succeeded" as still processing, so a state missing here keeps the debit open.
constexpr std::array<std::string_view, 2> INTENT_FAILED = {"requires_payment_method", "canceled"};

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_debit_service");
}

using stripe_fields::number_of;
using stripe_fields::refusal;
using stripe_fields::text_of;

// Answers 0 for a row that is not an object or has no usable id, so callers can compare ids
// without checking the shape first.
int64_t id_of(const json& row) {
  return utils::to_int(row.is_object() ? row.value("id", json()) : json()).value_or(0);
}

bool is_euro(const json& issuer) {
  return doc_locale::locale_for(issuer.is_object() ? issuer : json::object()).currency ==
         DEBIT_CURRENCY;
}

}  // namespace

// Decides between waiting and giving up: a 402 is a definite no and send fails the row, while a
// 503 leaves it pending for the next sweep.
bool is_ambiguous(const stripe::StripeError& error) {
  if (dynamic_cast<const stripe::StripeOffline*>(&error) != nullptr) return true;
  const int status = error.status();
  return status == CONFLICT || status == TOO_MANY || status >= FIRST_SERVER_ERROR;
}

// storage must not be null: store_ and links_ are built from *storage_. They are also declared
// after it in the class, and that order must stay, because members are initialised in declaration
// order.
StripeDebitService::StripeDebitService(std::shared_ptr<StorageService> storage,
                                       std::shared_ptr<CollectionService> collection,
                                       std::shared_ptr<StripeMandateService> mandates,
                                       KeyProvider key_provider, Options options)
    : storage_(std::move(storage)),
      collection_(std::move(collection)),
      mandates_(std::move(mandates)),
      key_for_(std::move(key_provider)),
      options_(std::move(options)),
      store_(*storage_),
      links_(*storage_) {
  // resendable calls the clock without testing it, so an empty one has to be filled here.
  if (!options_.clock) {
    options_.clock = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// A client factory receives the key alone: with one set, neither the timeout nor the configured
// endpoint has an effect here.
stripe::StripeClient StripeDebitService::client(const std::string& api_key,
                                                std::optional<double> timeout) const {
  if (options_.client_factory) return options_.client_factory(api_key);
  // A missing, zero or negative timeout falls back to the default.
  const double seconds = timeout && *timeout > 0 ? *timeout : stripe::DEFAULT_TIMEOUT;
  return stripe::StripeClient(api_key, seconds, options_.endpoint);
}

// A provider that throws, a missing provider and a key of blanks all come out as an empty string,
// which callers read as Stripe not being configured.
std::string StripeDebitService::key(const std::string& issuer_nif) const {
  try {
    return key_for_ ? utils::strip(key_for_(issuer_nif)) : "";
  } catch (const std::exception& e) {
    logger()->error("stripe debit: key lookup failed: {}", e.what());
    return "";
  }
}

// A listener that throws is logged and ignored, because the event only reports: on_rectified must
// still give its answer.
void StripeDebitService::emit(const json& payload) const {
  if (!options_.on_event) return;
  try {
    options_.on_event(std::string(STRIPE_SYNC_CHANNEL), payload);
  } catch (const std::exception& e) {
    logger()->debug("stripe debit: event emit failed: {}", e.what());
  }
}

// Reads the invoice's latest debit again, so the answer carries what apply_intent has just written
// and not the caller's older copy. The status is the caller's and is not taken from that row.
json StripeDebitService::result(int64_t invoice_id, const std::string& status) const {
  const std::optional<json> latest = store_.latest_for_invoice(invoice_id);
  return {{"ok", true}, {"status", status}, {"debit", latest ? *latest : json()}};
}

// Takes just the ids from the passed debit, so an outdated copy will do. The row is failed first,
// then the invoice's link record if this debit still speaks for the invoice.
void StripeDebitService::fail(const json& debit, const std::string& code,
                              const std::string& message) const {
  store_.update(id_of(debit), {{"status", DEBIT_FAILED},
                               {"failure_code", utils::first_chars(code, CODE_MAX)},
                               {"failure_message", utils::first_chars(message, MESSAGE_MAX)}});
  const int64_t invoice_id = utils::to_int(debit.value("invoice_id", json())).value_or(0);
  const std::optional<json> latest = store_.latest_for_invoice(invoice_id);
  // An older debit must not overwrite the invoice's state: if debit 7 fails while debit 9 is the
  // latest, row 7 is marked failed and the link record keeps the state of debit 9.
  if (latest && id_of(*latest) == id_of(debit)) {
    links_.update(invoice_id, {.status = std::string(STRIPE_FAILED)});
  }
}

// The first check that fails gives the reason, so their order decides what is reported when
// several apply. The key and mandate lookups come after the checks on the invoice's own fields.
json StripeDebitService::plan_debit(const models::Invoice& invoice) const {
  const auto refused = [](std::string_view reason) {
    return json{{"reason", reason}, {"mandate", nullptr}, {"amount", 0.0}};
  };
  const json settings = options_.settings_provider ? options_.settings_provider() : json();
  // Without a settings provider the settings are null, which counts as disabled.
  if (!settings.is_object() || !utils::truthy(settings.value(SETTING_AUTO_DEBIT, json()))) {
    return refused("disabled");
  }
  if (!is_linkable_type(invoice.invoice_type)) return refused("type");
  // A SEPA debit is in euros: an invoice in another currency is never planned.
  if (doc_locale::locale_for(invoice.issuer).currency != DEBIT_CURRENCY) {
    return refused("currency");
  }
  if (invoice.payment_type != DIRECT_DEBIT) return refused("payment_type");
  const std::string issuer = mandate_nif(invoice.issuer.nif);
  if (key(issuer).empty()) return refused("no_key");
  const double due = amount_due(invoice);
  // EPS widens both ends, so an amount equal to a limit is not refused for a floating-point
  // remainder.
  if (due < stripe::MIN_AMOUNT - EPS || due > stripe::SEPA_MAX_AMOUNT + EPS) {
    return refused("amount");
  }
  const std::optional<json> mandate = mandates_->active_for(issuer, invoice.recipient.nif);
  if (!mandate) return refused("no_mandate");
  return {{"reason", ""}, {"mandate", *mandate}, {"amount", due}};
}

// Keeps on the invoice what its announcement needs. The amount matters later as well:
// charge_new_invoice hands it to charge as the upper limit, while the mandate is looked up again
// at that point.
json StripeDebitService::prepare_new_invoice(models::Invoice& invoice) {
  const json plan = plan_debit(invoice);
  if (!plan["reason"].get<std::string>().empty()) return nullptr;
  const json& mandate = plan["mandate"];
  invoice.pay_debit = {{"mandate_id", mandate.value("id", json())},
                       {"last4", text_of(mandate, "last4")},
                       {"mandate_ref", text_of(mandate, "mandate_ref")},
                       {"amount", plan["amount"]}};
  return invoice.pay_debit;
}

// Runs after prepare_new_invoice and after saving: it needs both pay_debit and a database id,
// since the debit row refers to the stored invoice.
json StripeDebitService::charge_new_invoice(models::Invoice& invoice) {
  if (!utils::truthy(invoice.pay_debit) || invoice.db_id.value_or(0) == 0) return nullptr;
  const json cap =
      invoice.pay_debit.is_object() ? invoice.pay_debit.value("amount", json()) : json();
  return charge(*invoice.db_id, "issue", utils::to_float(cap), options_.issue_timeout);
}

// The order matters: refusals that need no write, then the payment link, then the pending row,
// then Stripe. The row must exist before the request, or a lost answer would leave no uid to ask
// again with.
json StripeDebitService::charge(int64_t invoice_id, const std::string& origin,
                                std::optional<double> amount, std::optional<double> timeout) {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  // A SEPA debit is in euros: an invoice of an issuer invoicing in another currency is not one.
  if (!is_linkable_type(text_of(row, "invoice_type")) || !is_euro(row.value("issuer", json()))) {
    return refusal("not_eligible");
  }
  if (text_of(row, "payment_type") != DIRECT_DEBIT) return refusal("not_direct_debit");
  const SepaStorage sepa(*storage_);
  // An invoice in an open remittance is already being collected through the bank; a Stripe debit
  // on top would take the money twice.
  if (sepa.open_invoice_ids().contains(invoice_id)) return refusal("in_remittance");
  if (store_.open_for_invoice(invoice_id)) return refusal("debit_open");
  double due =
      utils::round2(number_of(collection_->outstanding("invoice", invoice_id), "outstanding"));
  // The amount can lower the charge but not raise it: with 100.00 outstanding and 60.00 given,
  // 60.00 is charged; with 40.00 outstanding and 60.00 given, 40.00.
  if (amount) due = std::min(due, utils::round2(*amount));
  // Tested before the minimum, so that a settled invoice is told apart from one whose balance is
  // too small to debit.
  if (due <= EPS) return refusal("nothing_due");
  if (due < stripe::MIN_AMOUNT - EPS) return refusal("amount_too_small");
  if (due > stripe::SEPA_MAX_AMOUNT + EPS) return refusal("amount_too_large");
  const std::string issuer = mandate_nif(row_issuer_nif(row));
  const std::string api_key = key(issuer);
  if (api_key.empty()) return refusal("stripe_not_configured");
  const json recipient = row.value("recipient", json());
  const std::optional<json> mandate =
      mandates_->active_for(issuer, recipient.is_object() ? text_of(recipient, "nif") : "");
  if (!mandate) return refusal("no_mandate");

  // The open link goes first: while it cannot be closed the customer could pay twice.
  if (options_.link_service) {
    try {
      options_.link_service->close_open_link(invoice_id);
    } catch (const std::exception& e) {
      logger()->error("stripe debit: closing the payment link failed: {}", e.what());
    }
    // The stored link decides, not the outcome of the call above: whether closing threw or simply
    // did not work, a link still open with an id stops the charge.
    const json link = links_.get(invoice_id);
    if (link["status"] == STRIPE_OPEN && !link["link_id"].get<std::string>().empty()) {
      return refusal("link_open");
    }
  }

  // livemode records which kind of key created the row; refresh and sweep compare it with the
  // current key, so a test debit is not sent again with a live key.
  const std::optional<int64_t> added = store_.add({{"debit_uid", utils::uuid4_hex()},
                                                   {"invoice_id", invoice_id},
                                                   {"issuer_nif", issuer},
                                                   {"mandate_id", mandate->value("id", json())},
                                                   {"livemode", !stripe::is_test_key(api_key)},
                                                   {"amount", due},
                                                   {"origin", origin}});
  // No id means the row was not added. The invoice may have been taken since the checks above, so
  // the remittances are read again to choose the reason.
  if (!added) {
    return refusal(sepa.open_invoice_ids().contains(invoice_id) ? "in_remittance" : "debit_open");
  }
  const std::optional<json> debit = store_.get(*added);
  return send(debit ? *debit : json::object(), row, *mandate, api_key, timeout);
}

// Used for the first attempt and for every repeat. Amount and uid come from the debit row and are
// not worked out again, because Stripe rejects a known idempotency key that arrives with different
// parameters.
json StripeDebitService::send(const json& debit, const json& row, const json& mandate,
                              const std::string& api_key, std::optional<double> timeout) {
  const std::string number = text_of(row, "full_invoice_number");
  stripe::StripeClient::Fields metadata = link_metadata(number, text_of(debit, "issuer_nif"));
  // The uid travels in the metadata so that find_for_intent can match a PaymentIntent whose id has
  // not reached the row yet.
  metadata.emplace_back(std::string(stripe::META_DEBIT), text_of(debit, "debit_uid"));
  json intent;
  try {
    intent = client(api_key, timeout)
                 .create_sepa_payment_intent(
                     number_of(debit, "amount"), text_of(mandate, "stripe_customer_id"),
                     text_of(mandate, "payment_method_id"), text_of(mandate, "stripe_mandate_id"),
                     "Factura " + number, metadata, "qv-debit-" + text_of(debit, "debit_uid"));
  } catch (const stripe::StripeError& e) {
    // The row is left pending without a PaymentIntent id, which is the state sweep and refresh
    // recognise as one to send again.
    if (is_ambiguous(e)) {
      logger()->warn("stripe debit: outcome unknown for invoice {}: {}",
                     text_of(debit, "invoice_id"), e.what());
    } else {
      fail(debit, e.code().empty() ? "stripe_error" : e.code(), e.what());
    }
    // Raised in both cases, after the row was dealt with, so a caller has to report the error but
    // not repair the row.
    throw;
  }
  const std::string state = apply_intent(intent);
  return result(utils::to_int(debit.value("invoice_id", json())).value_or(0), state);
}

// The stored id is tried first because it is exact; the uid covers the time between writing the
// row and storing Stripe's answer.
std::optional<json> StripeDebitService::find_for_intent(const json& intent) const {
  const std::string id = text_of(intent, "id");
  if (id.empty()) return std::nullopt;
  if (std::optional<json> found = store_.by_intent(id)) return found;
  const json metadata = intent.value("metadata", json());
  const std::string uid = text_of(metadata, stripe::META_DEBIT.data());
  if (uid.empty()) return std::nullopt;
  std::optional<json> found = store_.by_uid(uid);
  // The lookup by id has already missed, so an id stored here belongs to another PaymentIntent. A
  // row holding pi_A is therefore not handed out for pi_B, even with the same uid.
  if (found && !text_of(*found, "payment_intent").empty()) return std::nullopt;
  return found;
}

// May be called repeatedly for the same PaymentIntent. It finds the row, stops if the debit has
// already ended well or in dispute, and otherwise books, fails or marks it as processing.
std::string StripeDebitService::apply_intent(const json& intent, int64_t paid_at) {
  const json given = intent.is_object() ? intent : json::object();
  const std::optional<json> debit = find_for_intent(given);
  if (!debit) return "ignored";
  const std::string current = text_of(*debit, "status");
  // A late "processing" must not pull a settled or disputed debit back, nor a repeated "succeeded"
  // book it again. A failed debit is not stopped here and can still move on.
  if (current == DEBIT_SUCCEEDED || current == DEBIT_DISPUTED) return current;
  const int64_t invoice_id = utils::to_int(debit->value("invoice_id", json())).value_or(0);
  const int64_t debit_id = id_of(*debit);
  const std::string id = text_of(given, "id");
  const std::string status = text_of(given, "status");
  std::string charge = stripe_object_id(given.value("latest_charge", json()));
  // An intent without a charge keeps the charge id already stored instead of blanking it.
  if (charge.empty()) charge = text_of(*debit, "charge_id");

  if (status == "succeeded") {
    // Stripe counts in cents: 12345 becomes 123.45. The received amount is preferred, then the
    // intent's amount, and the row's own amount if both are zero.
    double cents = number_of(given, "amount_received");
    if (cents == 0) cents = number_of(given, "amount");
    double amount = utils::round2(static_cast<double>(static_cast<int64_t>(cents)) / 100.0);
    if (amount == 0) amount = number_of(*debit, "amount");
    Collection collection;
    collection.source_type = "invoice";
    collection.source_id = invoice_id;
    collection.amount = amount;
    collection.payment_date = paid_date({{"paid_at", paid_at}});
    collection.method = std::string(METHOD_STRIPE_SEPA);
    // on_dispute and on_dispute_won find this collection again by the PaymentIntent id, so the
    // reference must stay exactly that.
    collection.reference = id;
    collection.notes = "Stripe SEPA";
    collection.unique_reference = true;
    collection.allow_overpay = true;
    const json answer = collection_->apply_collection(collection);
    if (!answer.value("ok", false)) {
      logger()->error("stripe debit: collection of invoice {} refused: {}", invoice_id,
                      text_of(answer, "reason"));
      // The ids are kept but the status is not touched: a row that was pending or processing stays
      // open, and a full sweep reads the intent back and tries the ledger again.
      store_.update(debit_id, {{"payment_intent", id}, {"charge_id", charge}});
      return "error";
    }
    // The failure fields are cleared because the debit may have been marked failed before this
    // success.
    store_.update(debit_id,
                  {{"payment_intent", id},
                   {"charge_id", charge},
                   {"status", DEBIT_SUCCEEDED},
                   {"payment_id", utils::to_int(answer.value("payment_id", json())).value_or(0)},
                   {"failure_code", ""},
                   {"failure_message", ""}});
    links_.update(invoice_id, {.status = std::string(STRIPE_PAID)});
    return std::string(DEBIT_SUCCEEDED);
  }
  if (std::find(INTENT_FAILED.begin(), INTENT_FAILED.end(), status) != INTENT_FAILED.end()) {
    const json error = given.value("last_payment_error", json());
    // Written separately because fail stores only the status and the failure texts.
    store_.update(debit_id, {{"payment_intent", id}, {"charge_id", charge}});
    const std::string code = text_of(error, "code");
    // Without an error code the state itself is stored, so a cancelled intent with no payment
    // error gets the code "canceled".
    fail(*debit, code.empty() ? status : code, text_of(error, "message"));
    return std::string(DEBIT_FAILED);
  }
  // If the store reports no update, the link record is left alone and the status read at the start
  // is answered.
  if (!store_.update(debit_id, {{"payment_intent", id},
                                {"charge_id", charge},
                                {"status", DEBIT_PROCESSING},
                                {"failure_code", ""},
                                {"failure_message", ""}})) {
    return current;
  }
  links_.update(invoice_id, {.status = std::string(STRIPE_PROCESSING)});
  return std::string(DEBIT_PROCESSING);
}

// An invoice id of 0 means the payment is not known here. The lookup in the link records covers
// payments without a debit row, so callers must allow for an invoice with no debit.
StripeDebitService::DisputedInvoice StripeDebitService::disputed_invoice(
    const json& dispute) const {
  DisputedInvoice found;
  found.intent =
      stripe_object_id(dispute.is_object() ? dispute.value("payment_intent", json()) : json());
  if (found.intent.empty()) return found;
  found.debit = store_.by_intent(found.intent);
  if (found.debit) {
    found.invoice_id = utils::to_int(found.debit->value("invoice_id", json())).value_or(0);
  } else {
    found.invoice_id = links_.find_by_payment_ref(found.intent).value_or(0);
  }
  return found;
}

// Reverses the collection before changing any status. With no collection under the PaymentIntent
// there is nothing to reverse, and the invoice is still marked disputed.
json StripeDebitService::on_dispute(const json& dispute, int64_t at) {
  const DisputedInvoice found = disputed_invoice(dispute);
  if (found.invoice_id == 0) return {{"outcome", "foreign"}, {"invoice_id", 0}, {"amount", 0.0}};
  const double disputed = utils::round2(
      static_cast<double>(static_cast<int64_t>(number_of(dispute, "amount"))) / 100.0);
  json out = {{"outcome", "disputed"}, {"invoice_id", found.invoice_id}, {"amount", disputed}};
  const json collected =
      storage_->find_payment_by_reference("invoice", found.invoice_id, found.intent);
  if (!collected.is_null()) {
    const double amount = utils::round2(number_of(collected, "amount"));
    const int64_t when = at != 0 ? at : utils::to_int(dispute.value("created", json())).value_or(0);
    // Takes back the smaller of the two amounts: 100.00 collected and 60.00 disputed reverses
    // 60.00, while 150.00 disputed reverses 100.00. A dispute without an amount passes null and
    // leaves the figure to the ledger.
    const json answer = collection_->reverse_collection(
        collected.value("id", json()), utils::strip("Disputa Stripe " + text_of(dispute, "id")),
        paid_date({{"paid_at", when}}), std::string(DISPUTE_METHOD),
        disputed > 0 ? json(std::min(disputed, amount)) : json());
    // Leaves before the status updates, so the debit and the invoice are not shown as disputed
    // while the ledger still holds the collection.
    if (!answer.value("ok", false)) {
      const std::string reason = text_of(answer, "reason");
      out["outcome"] = "rejected:" + (reason.empty() ? std::string("unknown") : reason);
      return out;
    }
    // A reversal can carry a negative amount, while the outcome reports a positive one.
    out["amount"] = utils::round2(std::abs(number_of(answer, "amount")));
    // A duplicate still goes on to the updates below, so a repeated event completes statuses that
    // an earlier run did not reach.
    if (answer.value("duplicate", false)) out["outcome"] = "duplicate";
  }
  if (found.debit) {
    store_.update(id_of(*found.debit),
                  {{"status", DEBIT_DISPUTED}, {"dispute_id", text_of(dispute, "id")}});
  }
  links_.update(found.invoice_id, {.status = std::string(STRIPE_DISPUTED)});
  return out;
}

// Needs both the original collection and its reversal in the ledger. If either is missing, no
// money was taken back here and nothing is booked.
json StripeDebitService::on_dispute_won(const json& dispute, int64_t at) {
  const DisputedInvoice found = disputed_invoice(dispute);
  if (found.invoice_id == 0) return {{"outcome", "foreign"}, {"invoice_id", 0}, {"amount", 0.0}};
  const json ignored = {{"outcome", "ignored"}, {"invoice_id", found.invoice_id}, {"amount", 0.0}};
  const json collected =
      storage_->find_payment_by_reference("invoice", found.invoice_id, found.intent);
  if (collected.is_null()) return ignored;
  const json reversal = storage_->find_payment_by_reference("invoice", found.invoice_id,
                                                            reversal_reference(collected));
  // A reversal booked with another method did not come from a dispute, so winning one must not
  // undo it.
  if (reversal.is_null() || text_of(reversal, "method") != DISPUTE_METHOD) return ignored;
  // The reversal is stored as a negative: -60.00 gives 60.00, exactly what was taken back and not
  // the full original collection.
  const double amount = utils::round2(-number_of(reversal, "amount"));
  const std::string method = text_of(collected, "method");
  Collection collection;
  collection.source_type = "invoice";
  collection.source_id = found.invoice_id;
  collection.amount = amount;
  collection.payment_date = paid_date({{"paid_at", at}});
  // Keeps the method of the original collection, since the disputed payment may have come through
  // a payment link and not a debit.
  collection.method = method.empty() ? std::string(METHOD_STRIPE_SEPA) : method;
  // The suffix keeps this entry apart from the original under the unique reference: pi_1 is the
  // first collection, pi_1:DSP-WON the regained one.
  collection.reference = found.intent + ":DSP-WON";
  collection.notes = "Stripe dispute won";
  collection.unique_reference = true;
  collection.allow_overpay = true;
  const json answer = collection_->apply_collection(collection);
  json out = {{"outcome", "settled"}, {"invoice_id", found.invoice_id}, {"amount", amount}};
  if (!answer.value("ok", false)) {
    const std::string reason = text_of(answer, "reason");
    out["outcome"] = "rejected:" + (reason.empty() ? std::string("unknown") : reason);
    return out;
  }
  if (found.debit) store_.update(id_of(*found.debit), {{"status", DEBIT_SUCCEEDED}});
  links_.update(found.invoice_id, {.status = std::string(STRIPE_PAID)});
  if (answer.value("duplicate", false)) out["outcome"] = "duplicate";
  return out;
}

// Checks age, then mandate, then balance, and the first that fails ends the debit. Although const,
// it writes to the store through fail, so an empty answer means the row is already marked failed.
std::optional<StripeDebitService::Resend> StripeDebitService::resendable(const json& debit) const {
  // created_at is the local "YYYY-MM-DD HH:MM:SS" stamp, which sorts as text in time order;
  // one of another form never ages.
  const std::string created = text_of(debit, "created_at");
  // At 10:00:00 the cutoff is 10:00:00 of the day before, if the clocks did not change: a row
  // stamped 09:59:59 that day is given up, one stamped 10:00:00 is sent again.
  utils::DateTime cutoff = utils::local_datetime(std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<int64_t>(options_.clock()) - PENDING_RETRY_SECONDS)));
  // Without microseconds and offset the ISO text has the same 19 characters as created_at, and
  // swapping the T at position 10 for a space makes the two comparable as text.
  cutoff.microsecond = 0;
  cutoff.utc_offset_seconds.reset();
  std::string stamp = utils::isoformat(cutoff);
  stamp[10] = ' ';
  // The length is compared first, which also makes reading created[10] valid for an empty or short
  // stamp.
  if (created.size() == stamp.size() && created[10] == ' ' && created < stamp) {
    fail(debit, "not_sent");
    return std::nullopt;
  }
  const json row =
      storage_->get_invoice_by_id(utils::to_int(debit.value("invoice_id", json())).value_or(0));
  // Takes the mandate the debit was created with, not the one now active for the customer, so the
  // repeated request matches the first.
  const std::optional<json> mandate =
      mandates_->store().get(utils::to_int(debit.value("mandate_id", json())).value_or(0));
  if (row.is_null() || !mandate || text_of(*mandate, "status") != STRIPE_MANDATE_ACTIVE) {
    fail(debit, "no_mandate");
    return std::nullopt;
  }
  const double owed = number_of(
      collection_->outstanding("invoice", debit.value("invoice_id", json())), "outstanding");
  // With 80.00 owed, a debit of 100.00 is dropped; with 120.00 owed it is still sent, for its own
  // 100.00.
  if (owed + EPS < number_of(debit, "amount")) {
    fail(debit, "amount_changed");
    return std::nullopt;
  }
  return Resend{row, *mandate};
}

// Answers the debit's status after the attempt, for sweep to compare with the one before.
std::string StripeDebitService::retry_unsent(const json& debit, const std::string& api_key) {
  const std::optional<Resend> resend = resendable(debit);
  if (!resend) return std::string(DEBIT_FAILED);
  try {
    return text_of(send(debit, resend->row, resend->mandate, api_key), "status");
  } catch (const stripe::StripeOffline&) {
    throw;
  } catch (const stripe::StripeError& e) {
    // A 403 concerns the key and not this debit, so the other debits of the issuer would meet it
    // too; raising it ends the sweep.
    if (e.status() == FORBIDDEN) throw;
    // send has already failed the row or left it pending, so its status is read again, not taken
    // from the old copy.
    const std::optional<json> now = store_.get(id_of(debit));
    return text_of(now ? *now : debit, "status");
  }
}

// An error about this one PaymentIntent answers the unchanged status, so sweep sees no change and
// goes on to the next debit.
std::string StripeDebitService::lookup(const json& debit, const std::string& api_key) {
  const std::string intent_id = text_of(debit, "payment_intent");
  json intent;
  try {
    intent = client(api_key, std::nullopt).get_payment_intent(intent_id);
  } catch (const stripe::StripeOffline&) {
    throw;
  } catch (const stripe::StripeError& e) {
    if (e.status() == FORBIDDEN) throw;
    logger()->debug("stripe debit: lookup of {} skipped: {}", intent_id, e.what());
    return text_of(debit, "status");
  }
  return apply_intent(intent);
}

json StripeDebitService::refresh(int64_t invoice_id) {
  const json row = storage_->get_invoice_by_id(invoice_id);
  if (row.is_null()) return refusal("not_found");
  if (utils::truthy(row.value("mirrored", json()))) return refusal("mirrored");
  const std::optional<json> debit = store_.latest_for_invoice(invoice_id);
  if (!debit) return refusal("no_debit");
  const std::string status = text_of(*debit, "status");
  // A debit that has ended is answered from the local row, without a key or a request.
  if (status != DEBIT_PENDING && status != DEBIT_PROCESSING) return result(invoice_id, status);
  const std::string api_key = key(text_of(*debit, "issuer_nif"));
  if (api_key.empty()) return refusal("stripe_not_configured");
  // Equal values mean a mismatch, as one side says test and the other says live: a test key with a
  // live row gives true and true, a live key with a test row false and false.
  if (stripe::is_test_key(api_key) == utils::truthy(debit->value("livemode", json()))) {
    return refusal("mode_mismatch");
  }
  if (!text_of(*debit, "payment_intent").empty()) {
    // Unlike lookup, this lets every Stripe error through, so the user who asked gets to see it.
    const json intent =
        client(api_key, std::nullopt).get_payment_intent(text_of(*debit, "payment_intent"));
    return result(invoice_id, apply_intent(intent));
  }
  // The sweep's guards hold here too: past a day the key no longer protects against a second
  // charge, and an invoice that now owes less must not be charged the old amount.
  const std::optional<Resend> resend = resendable(*debit);
  if (!resend) return result(invoice_id, std::string(DEBIT_FAILED));
  return send(*debit, resend->row, resend->mandate, api_key);
}

std::vector<json> StripeDebitService::sweep(const std::string& issuer_nif, bool full) {
  const std::string api_key = key(issuer_nif);
  if (api_key.empty()) return {};
  const bool test = stripe::is_test_key(api_key);
  std::vector<json> changes;
  for (const json& debit :
       store_.list(issuer_nif, {std::string(DEBIT_PENDING), std::string(DEBIT_PROCESSING)},
                   DEBIT_SWEEP_LIMIT)) {
    // Debits made with the other kind of key are passed over and stay open until a matching key is
    // configured.
    if (utils::truthy(debit.value("livemode", json())) == test) continue;
    const std::string before = text_of(debit, "status");
    std::string after;
    // A row without a PaymentIntent is handled on every sweep, because its key ages; those Stripe
    // has confirmed are read back on a full sweep only.
    if (text_of(debit, "payment_intent").empty()) {
      after = retry_unsent(debit, api_key);
    } else if (full) {
      after = lookup(debit, api_key);
    } else {
      continue;
    }
    // Drops answers such as "ignored" and "error", which are not debit states and would be
    // reported as changes.
    if (after == before ||
        (after != DEBIT_PROCESSING && after != DEBIT_SUCCEEDED && after != DEBIT_FAILED)) {
      continue;
    }
    const std::optional<json> now = store_.get(id_of(debit));
    changes.push_back({{"debit", now ? *now : debit}, {"before", before}, {"after", after}});
  }
  return changes;
}

std::vector<json> StripeDebitService::list_debits(const std::string& issuer_nif,
                                                  const std::string& status) const {
  std::vector<std::string> statuses;
  // An empty status leaves the list empty, which asks the store for no particular state.
  if (!status.empty()) statuses.push_back(status);
  std::vector<json> out;
  // Each row is a copy, because the display fields are added to it and must not reach the stored
  // debit.
  for (json row : store_.list(utils::strip(issuer_nif), statuses, DEBIT_LIST_LIMIT)) {
    const int64_t invoice_id = utils::to_int(row.value("invoice_id", json())).value_or(0);
    const json invoice = storage_->get_invoice_by_id(invoice_id);
    const std::optional<json> latest = store_.latest_for_invoice(invoice_id);
    const json recipient = invoice.is_object() ? invoice.value("recipient", json()) : json();
    row["number"] = text_of(invoice, "full_invoice_number");
    row["customer"] = text_of(recipient, "name");
    // Only the invoice's latest debit can be retried: if debit 7 failed and debit 9 followed, 7 is
    // not offered again whatever became of 9.
    row["retryable"] =
        text_of(row, "status") == DEBIT_FAILED && latest && id_of(*latest) == id_of(row);
    out.push_back(std::move(row));
  }
  return out;
}

json StripeDebitService::debit_state(int64_t invoice_id, const json& row) const {
  // An absent or empty row is loaded from storage, so a caller can pass what it has.
  const json record = utils::truthy(row) ? row : storage_->get_invoice_by_id(invoice_id);
  json mandate = nullptr;
  if (text_of(record, "payment_type") == DIRECT_DEBIT) {
    const json recipient = record.value("recipient", json());
    const std::optional<json> found =
        mandates_->active_for(row_issuer_nif(record), text_of(recipient, "nif"));
    if (found) {
      mandate = {{"id", found->value("id", json())},
                 {"last4", text_of(*found, "last4")},
                 {"mandate_ref", text_of(*found, "mandate_ref")},
                 {"test_mode", !utils::truthy(found->value("livemode", json()))}};
    }
  }
  const std::optional<json> latest = store_.latest_for_invoice(invoice_id);
  return {{"debit", latest ? *latest : json()}, {"mandate", mandate}};
}

// Gives the same fields as prepare_new_invoice, but from the stored debit and the mandate it was
// created with. If that mandate is gone, the id and amount remain and the texts are blank.
json StripeDebitService::pay_debit_for(int64_t invoice_id) const {
  const std::optional<json> debit = store_.open_for_invoice(invoice_id);
  if (!debit) return nullptr;
  const std::optional<json> mandate =
      mandates_->store().get(utils::to_int(debit->value("mandate_id", json())).value_or(0));
  const json found = mandate ? *mandate : json::object();
  return {{"mandate_id", debit->value("mandate_id", json())},
          {"amount", debit->value("amount", json())},
          {"last4", text_of(found, "last4")},
          {"mandate_ref", text_of(found, "mandate_ref")}};
}

bool StripeDebitService::on_rectified(int64_t invoice_id) {
  const std::optional<json> debit = store_.open_for_invoice(invoice_id);
  if (!debit) return false;
  // Both conditions are needed: a pending row that already has a PaymentIntent, as after a ledger
  // refusal, is known to Stripe and must be reported, not dropped.
  if (text_of(*debit, "status") == DEBIT_PENDING && text_of(*debit, "payment_intent").empty()) {
    fail(*debit, "rectified");
    return false;
  }
  const json row = storage_->get_invoice_by_id(invoice_id);
  // The empty lists keep the payload's shape, so a listener can read all three keys and finds
  // content in the warnings alone.
  emit({{"settled", json::array()},
        {"mandates", json::array()},
        {"warnings", json::array({{{"kind", "debit_rectified"},
                                   {"doc_type", "invoice"},
                                   {"id", invoice_id},
                                   {"number", text_of(row, "full_invoice_number")},
                                   {"amount", debit->value("amount", json())}}})}});
  return true;
}

}  // namespace qv::services
