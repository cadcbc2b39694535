// Each listed event acts once: a known id is a duplicate, a new one goes to the handler its type
// names and is recorded with the handler's outcome afterwards, so a crash in between only makes
// it a duplicate for the ledger's reference guard. A failing handler gets two more ticks; a 403
// waits for the permission. Checkout Sessions first find their local document.
#include <nlohmann/json.hpp>

#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fields.h"
#include "services/stripe/stripe_mandate_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace stripe = stripe_service;
using namespace stripe_event_poller;
using stripe_fields::number_of;
using stripe_fields::text_of;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_event_poller");
}

// Any other type becomes an empty object, because json's value() throws on a non-object.
json object_of(const json& value) { return value.is_object() ? value : json::object(); }

}  // namespace

// The event's time comes first: for a delayed method it is when the money arrived, while the
// session's time is when checkout began. Amounts turn from cents to euros, so 12345 gives 123.45;
// paid_at stays 0 when neither time reads.
json stripe_event_poller::payment_of(const json& event, const json& session) {
  int64_t paid_at = utils::to_int(event.value("created", json())).value_or(0);
  if (paid_at == 0) paid_at = utils::to_int(session.value("created", json())).value_or(0);
  return {{"session_id", text_of(session, "id")},
          {"amount", number_of(session, "amount_total") / 100.0},
          {"paid_at", paid_at},
          {"payment_intent", text_of(session, "payment_intent")}};
}

// Returns true when the event is finished with and false when it must be offered again on a later
// tick. Exceptions that leave here record nothing, so the event stays unknown to the ledger.
bool StripeEventPoller::handle(const json& event, const std::string& nif, json& out) {
  const std::string id = text_of(event, "id");
  if (id.empty()) return true;
  if (events_.seen(id)) {
    bump(out, "duplicates");
    return true;
  }
  std::string outcome;
  try {
    outcome = dispatch(event, nif, out);
  } catch (const stripe::StripeOffline&) {
    // Being offline says nothing about the event, so it passes on without using up a retry.
    throw;
  } catch (const std::exception& e) {
    const auto* refused = dynamic_cast<const stripe::StripeError*>(&e);
    if (refused != nullptr && refused->status() == FORBIDDEN) throw MissingPermission(*refused);
    logger()->error("stripe poller: event {} failed: {}", id, e.what());
    // With a limit of 3, the first and second failures return false and the third falls through to
    // be recorded as "error", so one broken event cannot come back forever.
    if (++retries_[id] < MAX_EVENT_RETRIES) return false;
    outcome = "error";
  }
  // Dropping the counter here keeps the map down to events that are still failing.
  retries_.erase(id);
  events_.mark(id, nif, text_of(event, "type"), outcome);
  bump(out, "events");
  return true;
}

std::string StripeEventPoller::dispatch(const json& event, const std::string& nif, json& out) {
  const std::string type = text_of(event, "type");
  const json data = object_of(event.value("data", json()));
  const json object = object_of(data.value("object", json()));

  if (type == "charge.refunded") return on_refund(object, nif, out);
  if (type.starts_with("payment_intent.")) return on_intent(object, event, out);
  if (type.starts_with("charge.dispute.")) return on_dispute(type, object, event, out);
  if (type == "mandate.updated") return on_mandate_updated(object, out);
  if (!type.starts_with("checkout.session.")) return "ignored";
  // Setup sessions branch off before the expiry test, since an expired one still has to reach its
  // handler; other expired sessions are ignored.
  if (text_of(object, "mode") == "setup") return on_setup_session(type, object, out);
  if (type.ends_with(".expired")) return "ignored";
  const std::optional<DocRef> doc = resolve_session(object, nif);
  if (!doc) {
    bump(out, "foreign");
    return "foreign";
  }
  // This must come before payment_status is read: a failed delayed payment still says "unpaid" and
  // would otherwise be taken for one in progress.
  if (type.ends_with("async_payment_failed")) return on_failed(*doc, object, out);
  const std::string paid = text_of(object, "payment_status");
  if (type.ends_with("async_payment_succeeded") || paid == "paid") {
    return settle(*doc, payment_of(event, object), out);
  }
  // A completed session that is still unpaid used a delayed method; a later async event settles or
  // fails it.
  if (paid == "unpaid") return on_processing(*doc, out);
  return "ignored";
}

// The stored link decides first, invoices before budgets; metadata is consulted only when no local
// document holds that link.
std::optional<StripeEventPoller::DocRef> StripeEventPoller::resolve_session(
    const json& session, const std::string& nif) const {
  const std::string link = stripe_object_id(session.value("payment_link", json()));
  if (!link.empty()) {
    if (const std::optional<int64_t> id = invoices_->links().find_by_link(link)) {
      return DocRef{"invoice", *id};
    }
    if (const std::optional<int64_t> id = events_.find_budget_by_link(link)) {
      return DocRef{"budget", *id};
    }
  }
  return resolve_metadata(object_of(session.value("metadata", json())), nif);
}

std::optional<StripeEventPoller::DocRef> StripeEventPoller::resolve_metadata(
    const json& meta, const std::string& nif) const {
  const std::string kind = text_of(meta, stripe::META_DOC_TYPE.data());
  const std::string number = text_of(meta, stripe::META_DOC.data());
  if (kind == "invoice") {
    std::string issuer = text_of(meta, stripe::META_ISSUER.data());
    // Invoices are looked up by number and issuer together, so metadata without an issuer falls
    // back to the account being polled.
    if (issuer.empty()) issuer = nif;
    const std::optional<int64_t> id = invoices_->links().find_by_number(number, issuer);
    if (!id) return std::nullopt;
    return DocRef{"invoice", *id};
  }
  const std::string budget = text_of(meta, stripe::META_BUDGET.data());
  // The budget key is enough without a document type. With no document number and a budget key of
  // "P-7", the search is for "P-7"; a document number wins when both are there.
  if (kind == "budget" || !budget.empty()) {
    const std::optional<int64_t> id =
        events_.find_budget_by_number(number.empty() ? budget : number);
    if (!id) return std::nullopt;
    return DocRef{"budget", *id};
  }
  return std::nullopt;
}

}  // namespace qv::services
