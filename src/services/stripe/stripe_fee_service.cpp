/*
 * Books the fees Stripe withholds as one spending per issuer and month. A run first captures the
 * fee of each payment that lacks one, filing it under a month that is still open, then claims the
 * months that are due, creates their spending, settles it and assigns it to the fees. Claims,
 * spending numbers and payment references are all derived from issuer and month, so an interrupted
 * run can be repeated. Capture and closing for one issuer happen under that issuer's lock.
 */
#include "services/stripe/stripe_fee_service.h"

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/store/storage_service.h"
#include "services/stripe/stripe_fields.h"
#include "services/stripe/stripe_mandate_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

namespace stripe = stripe_service;
using std::chrono::year_month_day;
using stripe_fields::number_of;
using stripe_fields::text_of;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_fee_service");
}

// Cuts the ISO date after the month: 2024-05-17 gives "2024-05".
std::string month_of(year_month_day day) { return utils::format_iso_date(day).substr(0, 7); }

// Meant for 0 to 99, which covers months and days: 7 gives "07".
std::string two_digits(unsigned value) {
  return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// Year and month of "YYYY-MM"; 0 for what does not read.
std::pair<int, int> month_parts(const std::string& month) {
  const auto part = [&](std::size_t at, std::size_t size) {
    return month.size() >= at + size
               ? static_cast<int>(utils::to_int(json(month.substr(at, size))).value_or(0))
               : 0;
  };
  return {part(0, 4), part(5, 2)};
}

}  // namespace

// The month is that of local time, so a fee taken shortly before midnight UTC on the last of a
// month can belong to the next. A time that cannot be converted falls back to the epoch's month.
std::string fee_period(int64_t unix_seconds) {
  std::optional<utils::DateTime> local = utils::local_datetime_at(unix_seconds);
  if (!local) local = utils::local_datetime_at(0);
  return month_of(utils::date_of(*local));
}

// The division carries the year and the remainder wraps the month: "2024-12" gives 2024 + 1 and 0
// + 1, so "2025-01", while "2024-05" gives "2024-06". The year is padded to four digits so that
// months keep one width.
std::string next_period(const std::string& month) {
  const auto [year, number] = month_parts(month);
  const std::string text = std::to_string(year + number / 12);
  return std::string(text.size() < 4 ? 4 - text.size() : 0, '0') + text + "-" +
         two_digits(static_cast<unsigned>(number % 12 + 1));
}

// The calendar picks the last day, leap years included: "2024-02" gives "2024-02-29". The month
// must be a readable "YYYY-MM".
std::string period_end(const std::string& month) {
  const auto [year, number] = month_parts(month);
  const std::chrono::year_month_day_last last{std::chrono::year{year} /
                                              std::chrono::month{static_cast<unsigned>(number)} /
                                              std::chrono::last};
  return month + "-" + two_digits(static_cast<unsigned>(last.day()));
}

// The key by which book finds a spending again after an interruption. Changing its form would hide
// the spendings already made for claimed months.
std::string spending_number(const std::string& issuer_nif, const std::string& month) {
  return "STRIPE-" + issuer_nif + "-" + month;
}

std::string payment_reference(const std::string& issuer_nif, const std::string& month) {
  return "STRIPE-FEES:" + issuer_nif + ":" + month;
}

StripeFeeService::StripeFeeService(std::shared_ptr<StorageService> storage,
                                   std::shared_ptr<CollectionService> collection_service,
                                   SpendingCreator create_spending, Options options)
    : storage_(std::move(storage)),
      collections_(std::move(collection_service)),
      store_(*storage_),
      create_spending_(std::move(create_spending)),
      options_(std::move(options)) {}

// Off unless the setting is a real boolean true: a missing provider, a missing key, the text
// "true" or the number 1 all count as off, and so does a provider that throws.
bool StripeFeeService::enabled() const {
  try {
    if (!options_.settings_provider) return false;
    const json settings = options_.settings_provider();
    if (!settings.is_object()) return false;
    const auto it = settings.find(SETTING_FEES);
    return it != settings.end() && it->is_boolean() && it->get<bool>();
  } catch (const std::exception& e) {
    logger()->error("stripe fees: settings check failed: {}", e.what());
    return false;
  }
}

stripe::StripeClient StripeFeeService::client(const std::string& api_key) const {
  if (options_.client_factory) return options_.client_factory(api_key);
  return stripe::StripeClient(api_key, stripe::DEFAULT_TIMEOUT, options_.endpoint);
}

year_month_day StripeFeeService::today() const {
  return options_.clock ? options_.clock() : utils::date_of(utils::now_local());
}

bool StripeFeeService::is_unresolved(const std::string& intent) const {
  const std::lock_guard lock(unresolved_mutex_);
  return unresolved_.contains(intent);
}

void StripeFeeService::mark_unresolved(const std::string& intent) {
  const std::lock_guard lock(unresolved_mutex_);
  unresolved_.insert(intent);
}

void StripeFeeService::forget_unresolved() {
  const std::lock_guard lock(unresolved_mutex_);
  unresolved_.clear();
}

// The mutexes are held by pointer, so the returned reference stays valid when entries for other
// issuers are added. The outer lock covers only the lookup and is released before the caller takes
// the issuer's own.
std::mutex& StripeFeeService::issuer_lock(const std::string& issuer_nif) {
  const std::lock_guard lock(locks_mutex_);
  std::unique_ptr<std::mutex>& slot = issuer_locks_[issuer_nif];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Asks Stripe for the fees of up to limit payments and returns how many were stored. Being offline
// and a 403 pass to the caller, and what was stored before them stays. The callers here hold the
// issuer's lock, so it must not be taken again.
int64_t StripeFeeService::capture_missing(const std::string& issuer_nif,
                                          const stripe::StripeClient& stripe_client,
                                          int64_t limit) {
  const std::string nif = mandate_nif(issuer_nif);
  int64_t captured = 0;
  int64_t asked = 0;
  std::size_t skipped = 0;
  {
    const std::lock_guard lock(unresolved_mutex_);
    skipped = unresolved_.size();
  }
  // Payments known to have no usable fee are still listed as uncaptured, so the query asks for
  // that many more rows. With a limit of 50 and 3 unresolved it fetches 53, and the 3 cannot take
  // the place of payments not yet asked about. The set is shared by all issuers, so the extra may
  // be more than needed.
  for (const std::string& intent : store_.uncaptured(nif, limit + static_cast<int64_t>(skipped))) {
    if (is_unresolved(intent)) continue;
    // The limit counts requests to Stripe, not rows read or fees stored.
    if (asked >= limit) break;
    ++asked;
    json fee;
    try {
      fee = stripe_client.get_charge_fee(intent);
    } catch (const stripe::StripeOffline&) {
      throw;
    } catch (const stripe::StripeError& error) {
      // A missing permission would refuse the other payments as well, so it ends the capture
      // instead of marking them unresolved one by one.
      if (error.status() == 403) throw;
      logger()->info("stripe fees: no fee for {} ({})", intent, error.what());
      fee = nullptr;
    }
    if (fee.is_null() || !store_fee(nif, intent, fee)) {
      // Remembered in memory so that later runs do not ask about it again; import_now clears the
      // set and gives it another try.
      mark_unresolved(intent);
      continue;
    }
    ++captured;
  }
  return captured;
}

// Returns false when the fee was not stored, whether the store declined it or something threw; the
// caller then marks the payment unresolved.
bool StripeFeeService::store_fee(const std::string& issuer_nif, const std::string& intent,
                                 const json& fee) {
  try {
    // A fee Stripe gives no time for belongs to the month it was captured in, not to 1970.
    const int64_t created = utils::to_int(fee.value("created", json())).value_or(0);
    const std::string month =
        open_period(issuer_nif, created != 0 ? fee_period(created) : month_of(today()));
    const std::string currency = text_of(fee, "currency");
    const json balance_txn = fee.value("balance_txn", json());
    // Without a balance transaction there is nothing to identify the fee by, so it is refused here
    // and ends in the handler below.
    if (!balance_txn.is_string() || balance_txn.get<std::string>().empty()) {
      throw std::invalid_argument("the fee has no balance transaction");
    }
    return store_.add({{"issuer_nif", issuer_nif},
                       {"livemode", fee.value("livemode", json()) == json(true)},
                       {"balance_txn", balance_txn},
                       {"payment_intent", intent},
                       {"kind", FEE_CHARGE},
                       {"fee", number_of(fee, "fee")},
                       {"currency", currency.empty() ? "eur" : currency},
                       {"period", month}});
  } catch (const std::exception& e) {
    logger()->error("stripe fees: could not store the fee of {}: {}", intent, e.what());
    return false;
  }
}

// A closed month already has its spending, and a late fee added to it would never be booked. With
// "2024-05" and "2024-06" closed, a fee of May goes to "2024-07".
std::string StripeFeeService::open_period(const std::string& issuer_nif, std::string month) const {
  const std::set<std::string> closed = store_.closed_periods(issuer_nif);
  while (closed.contains(month)) month = next_period(month);
  return month;
}

std::vector<json> StripeFeeService::close_periods(const std::string& issuer_nif,
                                                  std::optional<year_month_day> day) {
  const std::string nif = mandate_nif(issuer_nif);
  // run holds this same lock while it closes months and therefore calls close_locked directly;
  // calling this method from there would lock the mutex twice.
  const std::lock_guard lock(issuer_lock(nif));
  return close_locked(nif, day.value_or(today()));
}

// Claims, books and assigns in that order, so each interruption leaves a state the next run can
// pick up. Needs the issuer's lock. Returns the months booked in this run.
std::vector<json> StripeFeeService::close_locked(const std::string& nif, year_month_day day) {
  for (const OpenFeePeriod& open : store_.open_periods(nif, month_of(day))) {
    // A total that rounds to nothing, such as 0.004, is left unclaimed, since a spending of 0.00
    // would record nothing.
    if (utils::round2(open.total) > 0) store_.claim(nif, open.period);
  }
  // What is claimed is booked: this run's months and those a run interrupted left claimed.
  std::vector<json> booked;
  for (const OpenFeePeriod& claimed : store_.claimed_periods(nif)) {
    const double total = utils::round2(claimed.total);
    int64_t spending_id = 0;
    try {
      spending_id = book(nif, claimed.period, total, claimed.count);
    } catch (const std::exception& e) {
      // The claim stays: the spending may exist, and the next run finds it by its number.
      logger()->error("stripe fees: closing {} of {} failed: {}", claimed.period, nif, e.what());
      continue;
    }
    // A refusal, unlike an exception, means no spending was made, so the claim is given back and
    // the month can be tried again.
    if (spending_id == 0) {
      store_.release(nif, claimed.period);
      continue;
    }
    store_.assign(nif, claimed.period, spending_id);
    booked.push_back({{"issuer_nif", nif},
                      {"period", claimed.period},
                      {"spending_id", spending_id},
                      {"total", total},
                      {"fees", claimed.count}});
  }
  return booked;
}

// Returns the spending's id, or 0 when its creation was refused or gave no id. Safe to repeat: the
// spending is looked up by its number first, and the settlement carries a reference fixed for the
// issuer and month.
int64_t StripeFeeService::book(const std::string& nif, const std::string& month, double total,
                               int64_t count) {
  const std::string number = spending_number(nif, month);
  const std::string last_day = period_end(month);
  int64_t spending_id = store_.find_spending(number);
  if (spending_id == 0) {
    const json answer =
        create_spending_({{"supplier_nif", SUPPLIER_NIF},
                          {"supplier_name", SUPPLIER_NAME},
                          {"invoice_number", number},
                          {"issue_date", last_day},
                          {"due_date", last_day},
                          {"concept", "Comisiones Stripe " + month},
                          {"category", SPENDING_CATEGORY},
                          {"base", total},
                          {"vat_rate", 0},
                          {"currency", FEE_CURRENCY},
                          {"source", SPENDING_SOURCE},
                          {"issuer_nif", nif},
                          {"notes", "Comisiones de " + std::to_string(count) +
                                        " cobros por Stripe del emisor " + nif + "."}});
    if (!answer.value("ok", false)) {
      logger()->warn("stripe fees: spending of {} refused: {}", month, text_of(answer, "reason"));
      return 0;
    }
    spending_id = utils::to_int(answer.value("id", json())).value_or(0);
    if (spending_id == 0) return 0;
  }
  // The spending's own total: in a book kept in another currency it holds the converted fees.
  const json stored = storage_->get_spending(spending_id);
  // Falls back to the fee total when the stored spending shows no positive one.
  const double owed = number_of(stored, "total") > 0 ? number_of(stored, "total") : total;
  const json settled = collections_->apply_collection({.source_type = "spending",
                                                       .source_id = spending_id,
                                                       .amount = owed,
                                                       .payment_date = last_day,
                                                       .method = std::string(FEE_PAYMENT_METHOD),
                                                       .reference = payment_reference(nif, month),
                                                       .notes = "Retenido por Stripe en las "
                                                                "liquidaciones",
                                                       .unique_reference = true});
  // The id is returned even so: the spending exists, and the month must be tied to it and not
  // released.
  if (!settled.value("ok", false)) {
    logger()->warn("stripe fees: spending {} not settled: {}", spending_id,
                   text_of(settled, "reason"));
  }
  return spending_id;
}

json StripeFeeService::run(const std::string& issuer_nif,
                           const stripe::StripeClient& stripe_client) {
  return run(issuer_nif, stripe_client, std::nullopt, CAPTURE_LIMIT);
}

// Both steps run under one hold of the lock, capture first, so that fees fetched now can still
// enter the months closed right after. If the capture throws, no month is closed in this run.
json StripeFeeService::run(const std::string& issuer_nif, const stripe::StripeClient& stripe_client,
                           std::optional<year_month_day> day, int64_t limit) {
  const std::string nif = mandate_nif(issuer_nif);
  const std::lock_guard lock(issuer_lock(nif));
  const int64_t captured = capture_missing(nif, stripe_client, limit);
  return {{"captured", captured}, {"spendings", close_locked(nif, day.value_or(today()))}};
}

// An empty issuer means every account with a key; otherwise the tax ids are compared in normalized
// form. Stripe failures that run lets through end the import and reach the caller, while months
// booked before them stay booked.
json StripeFeeService::import_now(const std::string& issuer_nif) {
  const std::string wanted = mandate_nif(issuer_nif);
  std::vector<config::IssuerStripeKey> accounts;
  if (options_.keys_provider) {
    for (const config::IssuerStripeKey& account : options_.keys_provider()) {
      if (account.key.empty()) continue;
      if (!wanted.empty() && mandate_nif(account.nif) != wanted) continue;
      accounts.push_back(account);
    }
  }
  if (accounts.empty()) return stripe_fields::refusal("stripe_not_configured");
  // Clears the set for all issuers, not only the one asked for, so payments whose fee was not
  // available earlier are asked about again.
  forget_unresolved();
  int64_t captured = 0;
  json spendings = json::array();
  for (const config::IssuerStripeKey& account : accounts) {
    const json result = run(account.nif, client(account.key), std::nullopt, IMPORT_LIMIT);
    captured += result.value("captured", int64_t{0});
    for (const json& month : result.at("spendings")) spendings.push_back(month);
  }
  return {{"ok", true}, {"captured", captured}, {"spendings", spendings}};
}

}  // namespace qv::services
