// The events of payment links and the payments they collect: a paid, delayed or bounced
// Checkout Session, a refund (reported only: the user books it), a dispute opened or closed;
// and the sweep that asks Stripe about every link still open when the event list cannot tell.
// Money moves only through the payment-link service's collection and the debit service's
// dispute operations.
#include <nlohmann/json.hpp>

#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fields.h"
#include "services/stripe/stripe_mandate_service.h"
#include "utils/logging.h"
#include "utils/money.h"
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

// Stripe's smallest units as euros, to cents.
double units(const json& object, const char* key) {
  return utils::round2(number_of(object, key) / 100.0);
}

}  // namespace

// Shared by paid events and the sweep, so the same payment can arrive twice. Only its first
// booking reaches out["settled"]; repeats return "duplicate" and refusals "rejected:" with the
// reason. The payment's amount is already in euros.
std::string StripeEventPoller::settle(const DocRef& doc, const json& payment, json& out) {
  if (doc.kind == "invoice") {
    const json answer = invoices_->record_payment(doc.id, payment);
    if (!answer.value("ok", false)) {
      const std::string reason = text_of(answer, "reason");
      // A storage failure may pass, so it is thrown instead of returned: a returned text would be
      // recorded as the event's final outcome.
      if (reason == "storage_error") throw RetryLater("storage_error");
      logger()->warn("stripe poller: the payment of invoice {} was refused: {}", doc.id, reason);
      return "rejected:" + (reason.empty() ? std::string("unknown") : reason);
    }
    if (answer.value("duplicate", false)) return "duplicate";
  } else {
    if (!options_.budgets) return "rejected:no_budget_service";
    // The budget is read before the payment is stored, because afterwards stripe_paid_at could no
    // longer tell a first payment from a repeat.
    const std::optional<models::Budget> before = options_.budgets->get_budget(doc.id);
    if (!before) return "rejected:not_found";
    if (!options_.budgets->record_stripe_payment(doc.id, payment)) return "rejected:not_found";
    if (!before->stripe_paid_at.empty()) return "duplicate";
  }
  out["settled"].push_back({{"doc_type", doc.kind},
                            {"id", doc.id},
                            {"number", label(doc.kind, doc.id)},
                            {"amount", utils::round2(number_of(payment, "amount"))}});
  return "settled";
}

// Only invoices carry a link status to change here; a budget is just counted. An invoice already
// paid keeps its status, so an event handled late cannot turn it back to processing.
std::string StripeEventPoller::on_processing(const DocRef& doc, json& out) {
  if (doc.kind == "invoice" && invoices_->links().get(doc.id)["status"] != STRIPE_PAID) {
    invoices_->links().update(doc.id, {.status = std::string(STRIPE_PROCESSING)});
  }
  bump(out, "processing");
  return "processing";
}

// A paid invoice keeps its status here too, but the warning goes out in either case, with the
// session's full amount.
std::string StripeEventPoller::on_failed(const DocRef& doc, const json& session, json& out) {
  if (doc.kind == "invoice" && invoices_->links().get(doc.id)["status"] != STRIPE_PAID) {
    invoices_->links().update(doc.id, {.status = std::string(STRIPE_FAILED)});
  }
  out["warnings"].push_back({{"kind", "failed"},
                             {"doc_type", doc.kind},
                             {"id", doc.id},
                             {"number", label(doc.kind, doc.id)},
                             {"amount", units(session, "amount_total")}});
  return "failed";
}

// The payment reference is tried first, on budgets and then on invoices; the charge's metadata is
// the last resort, with nif standing in for a missing issuer.
std::string StripeEventPoller::on_refund(const json& charge, const std::string& nif, json& out) {
  const std::string reference = stripe_object_id(charge.value("payment_intent", json()));
  std::optional<DocRef> doc;
  if (const std::optional<int64_t> id = events_.find_budget_by_payment_ref(reference)) {
    doc = DocRef{"budget", *id};
  } else if (const std::optional<int64_t> id = invoices_->links().find_by_payment_ref(reference)) {
    doc = DocRef{"invoice", *id};
  } else {
    const json meta = charge.value("metadata", json());
    doc = resolve_metadata(meta.is_object() ? meta : json::object(), nif);
  }
  if (!doc) {
    bump(out, "foreign");
    return "foreign";
  }
  // Only a paid link moves to refunded; a link in another state keeps it, and the user is warned
  // all the same.
  if (doc->kind == "invoice" && invoices_->links().get(doc->id)["status"] == STRIPE_PAID) {
    invoices_->links().update(doc->id, {.status = std::string(STRIPE_REFUNDED)});
  }
  out["warnings"].push_back({{"kind", "refunded"},
                             {"doc_type", doc->kind},
                             {"id", doc->id},
                             {"number", label(doc->kind, doc->id)},
                             {"amount", units(charge, "amount_refunded")}});
  return "refunded";
}

// Opened and lost disputes take the same path through on_dispute; only one closed as "won" goes to
// on_dispute_won. The returned text is what handle records for the event.
std::string StripeEventPoller::on_dispute(const std::string& type, const json& dispute,
                                          const json& event, json& out) {
  const bool closed = type.ends_with(".closed");
  const std::string status = text_of(dispute, "status");
  // A dispute can also close without a verdict, and then no money has to be booked.
  if (closed && status != "won" && status != "lost") return "ignored";
  const std::string reference = stripe_object_id(dispute.value("payment_intent", json()));
  const double amount = units(dispute, "amount");

  // Budgets have no dispute booking here: the user gets a warning and the closing event is
  // ignored. This runs before the debit service check, so budget warnings work without that
  // service.
  if (const std::optional<int64_t> budget = events_.find_budget_by_payment_ref(reference)) {
    if (closed) return "ignored";
    out["warnings"].push_back({{"kind", "disputed"},
                               {"doc_type", "budget"},
                               {"id", *budget},
                               {"number", label("budget", *budget)},
                               {"amount", amount}});
    return "dispute_notified";
  }
  if (!options_.debits) return "ignored";

  const bool won = closed && status == "won";
  const int64_t at = utils::to_int(event.value("created", json())).value_or(0);
  const json result =
      won ? options_.debits->on_dispute_won(dispute, at) : options_.debits->on_dispute(dispute, at);
  std::string outcome = text_of(result, "outcome");
  if (outcome.empty()) outcome = "ignored";
  if (outcome == "foreign") {
    bump(out, "foreign");
    return "foreign";
  }
  // Thrown so that handle offers the event again instead of recording a passing failure as its
  // outcome.
  if (outcome == "rejected:storage_error") throw RetryLater("storage_error");
  // Other outcomes are recorded as they are but not shown on the page, since only these two
  // changed something the user should hear of.
  if (outcome != "disputed" && outcome != "settled") return outcome;

  const int64_t invoice_id = utils::to_int(result.value("invoice_id", json())).value_or(0);
  const double answered = utils::round2(number_of(result, "amount"));
  json entry = {{"doc_type", "invoice"},
                {"id", invoice_id},
                {"number", label("invoice", invoice_id)},
                {"amount", answered != 0 ? answered : amount}};
  if (won) {
    out["settled"].push_back(std::move(entry));
    return "dispute_won";
  }
  json warning = {{"kind", "disputed"}};
  warning.update(entry);
  out["warnings"].push_back(std::move(warning));
  return outcome;
}

// Asks Stripe for the payment behind each open link and settles what it finds. No event id is
// involved, so nothing is marked in the ledger; if the matching event turns up later, settle
// answers "duplicate".
void StripeEventPoller::sweep(const stripe::StripeClient& stripe_client, const std::string& nif,
                              json& out) {
  struct Target {
    std::string kind;
    int64_t id;
    std::string link;
  };
  std::vector<Target> targets;
  const auto take = [&](const char* kind,
                        const std::vector<std::pair<int64_t, std::string>>& rows) {
    // The limit holds for each kind by itself, so one sweep asks about up to twice SWEEP_LIMIT
    // links, and a long invoice list cannot crowd out the budgets.
    for (std::size_t i = 0; i < rows.size() && i < SWEEP_LIMIT; ++i) {
      targets.push_back({kind, rows[i].first, rows[i].second});
    }
  };
  take("invoice", invoices_->links().open_links(nif));
  // Unlike the invoice links, the budget links are not narrowed to the issuer.
  if (options_.budgets) take("budget", events_.unpaid_budget_links());

  // The targets were gathered beforehand, so settling a link does not disturb the list being
  // walked. The stop check before each request lets a shutdown cut in between links.
  for (const Target& target : targets) {
    check_stop();
    json payment;
    try {
      payment = stripe_client.get_payment(target.link);
    } catch (const stripe::StripeOffline&) {
      throw;
    } catch (const stripe::StripeError& e) {
      logger()->debug("stripe poller: sweep of {} skipped: {}", target.link, e.what());
      // A refusal by Stripe, a 403 included, costs only this link; the rest are still asked.
      continue;
    }
    // Without a payment object there is nothing to settle, and the link stays open for a later
    // sweep.
    if (!payment.is_object()) continue;
    try {
      settle({target.kind, target.id}, payment, out);
    } catch (const std::exception& e) {
      logger()->error("stripe poller: sweep could not settle {} {}: {}", target.kind, target.id,
                      e.what());
    }
  }
}

}  // namespace qv::services
