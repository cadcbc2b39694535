// The direct-debit side of an account: mandate links signed or expired, the PaymentIntents of
// this installation's debits, mandates withdrawn, the debit and mandate sweeps of each poll and
// the import of Stripe's fees. The state changes are the debit, mandate and fee services'; this
// reports them in the tick outcome.
#include <nlohmann/json.hpp>

#include "services/stripe/stripe_debit_service.h"
#include "services/stripe/stripe_event_poller.h"
#include "services/stripe/stripe_fields.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace stripe = stripe_service;
using stripe_fields::number_of;
using stripe_fields::text_of;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_event_poller");
}

// The short form of a mandate that goes into the outcome's "mandates" list, for signed links and
// sweeps alike. An id that is missing or no integer becomes 0.
json mandate_entry(const json& mandate) {
  return {{"id", utils::to_int(mandate.value("id", json())).value_or(0)},
          {"customer_nif", text_of(mandate, "customer_nif")},
          {"name", text_of(mandate, "debtor_name")},
          {"status", text_of(mandate, "status")}};
}

}  // namespace

// The returned word is the event's outcome. The type is matched by its ending: an expired session
// needs just its id, while a completed one is handed over whole for the service to find its
// mandate. "ignored" covers a missing mandate service, another ending and a session that matches
// no mandate.
std::string StripeEventPoller::on_setup_session(const std::string& type, const json& session,
                                                json& out) {
  if (!options_.mandates) return "ignored";
  if (type.ends_with(".expired")) {
    return options_.mandates->expire(text_of(session, "id")) ? "mandate_expired" : "ignored";
  }
  if (!type.ends_with(".completed")) return "ignored";
  const std::optional<json> mandate = options_.mandates->complete_from_session(session);
  if (!mandate) return "ignored";
  out["mandates"].push_back(mandate_entry(*mandate));
  return "mandate_active";
}

std::string StripeEventPoller::on_intent(const json& intent, const json& event, json& out) {
  if (!options_.debits) return "ignored";
  // Fetched before apply_intent on purpose: this copy holds the old status that debit_changed
  // compares with the new one. Read afterwards, the two would be equal and the change would be
  // reported as a duplicate.
  const std::optional<json> debit = options_.debits->find_for_intent(intent);
  if (!debit) return "ignored";
  const int64_t paid_at = utils::to_int(event.value("created", json())).value_or(0);
  const std::string after = options_.debits->apply_intent(intent, paid_at);
  // Thrown rather than returned, as "error" is no debit status and would otherwise come out of
  // debit_changed as the outcome "debit_error".
  if (after == "error") throw RetryLater("ledger");
  return debit_changed(*debit, text_of(*debit, "status"), after, out);
}

// Shared by on_intent and the debit sweep, so both report a change in the same form. An unchanged
// status adds nothing to out. Success is listed under "settled", failure becomes a warning and
// processing raises a counter; any other status shows in the returned word alone.
std::string StripeEventPoller::debit_changed(const json& debit, const std::string& before,
                                             const std::string& after, json& out) const {
  if (before == after) return "duplicate";
  const int64_t invoice_id = utils::to_int(debit.value("invoice_id", json())).value_or(0);
  json entry = {{"doc_type", "invoice"},
                {"id", invoice_id},
                {"number", label("invoice", invoice_id)},
                {"amount", utils::round2(number_of(debit, "amount"))}};
  if (after == DEBIT_SUCCEEDED) {
    out["settled"].push_back(std::move(entry));
  } else if (after == DEBIT_FAILED) {
    json warning = {{"kind", "debit_failed"}};
    // Merges the entry into the warning, giving the five keys kind, doc_type, id, number and
    // amount.
    warning.update(entry);
    out["warnings"].push_back(std::move(warning));
  } else if (after == DEBIT_PROCESSING) {
    bump(out, "processing");
  }
  return "debit_" + after;
}

std::string StripeEventPoller::on_mandate_updated(const json& mandate, json& out) {
  if (!options_.mandates) return "ignored";
  const std::optional<json> retired = options_.mandates->on_mandate_updated(mandate);
  if (!retired) return "ignored";
  // A mandate has no document number, so the debtor's name takes that place, or the customer's NIF
  // if the name is empty. With the amount of 0.0 the warning has the same keys as one for a failed
  // debit.
  std::string number = text_of(*retired, "debtor_name");
  if (number.empty()) number = text_of(*retired, "customer_nif");
  out["warnings"].push_back({{"kind", "mandate_cancelled"},
                             {"doc_type", "mandate"},
                             {"id", utils::to_int(retired->value("id", json())).value_or(0)},
                             {"number", number},
                             {"amount", 0.0}});
  return "mandate_cancelled";
}

// Keeps a failing pass from ending the account's poll; whatever the pass had already added to out
// stays there. StripeOffline is caught first so that a stop or lost connection is not logged as an
// ordinary failure.
void StripeEventPoller::guarded(const char* what, const std::string& nif,
                                const stripe::StripeClient* stripe_client, json* account,
                                const std::function<void()>& work) const {
  try {
    work();
  } catch (const stripe::StripeOffline&) {
    throw;
  } catch (const stripe::StripeError& e) {
    if (e.status() == FORBIDDEN) {
      // The permission probe in here can itself throw StripeOffline. That leaves guarded as well,
      // because the catch blocks of this try do not apply to each other.
      missing_permission(stripe_client, account, e);
    } else {
      logger()->warn("stripe poller: {} of {} failed: {}", what, nif, e.what());
    }
  } catch (const std::exception& e) {
    logger()->error("stripe poller: {} of {} failed: {}", what, nif, e.what());
  }
}

// Both passes share one guard, so an error in the debit sweep also skips the mandates. full is set
// for a resync: it is passed on to the debit sweep and switches on the mandate sweep.
void StripeEventPoller::sweep_debits(const stripe::StripeClient& stripe_client,
                                     const std::string& nif, const std::string& api_key, json& out,
                                     json* account, bool full) {
  guarded("debit sweep", nif, &stripe_client, account, [&] {
    if (options_.debits) {
      for (const json& change : options_.debits->sweep(nif, full)) {
        // The returned word is dropped because no event is being answered here; the call is made
        // for what it adds to out.
        debit_changed(change.value("debit", json::object()), text_of(change, "before"),
                      text_of(change, "after"), out);
      }
    }
    if (full && options_.mandates) {
      for (const json& mandate :
           options_.mandates->sweep(nif, stripe_client, !stripe::is_test_key(api_key))) {
        out["mandates"].push_back(mandate_entry(mandate));
      }
    }
  });
}

void StripeEventPoller::import_fees(const std::string& nif, const std::string& api_key, json& out,
                                    json* account) {
  if (!options_.fees || !options_.fees->enabled()) return;
  // Built after the enabled check, so an account without fee import costs no client. It takes the
  // current tick's stop token, so this has to run inside a tick.
  const stripe::StripeClient stripe_client = client(api_key);
  guarded("fees", nif, &stripe_client, account, [&] {
    const json result = options_.fees->run(nif, stripe_client);
    // A result without "spendings" counts as an empty list and adds nothing.
    for (const json& spending : result.value("spendings", json::array())) {
      out["fees"].push_back(spending);
    }
  });
}

}  // namespace qv::services
