// SEPA direct debits: the issuers' creditor setups, the customers' mandates and the settlement
// calendar of TARGET2 that collection dates follow.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "services/store/sepa_storage.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// Easter Sunday of the Gregorian calendar (anonymous algorithm).
std::chrono::year_month_day easter(std::chrono::year year);
// The six closing days of a year: 1 January, Good Friday, Easter Monday, 1 May, 25 and 26
// December; none is moved off a weekend.
std::set<std::chrono::sys_days> target2_holidays(std::chrono::year year);
// A weekday that is not a closing day.
bool is_business_day(std::chrono::sys_days day);
// The first business day strictly after `day`.
std::chrono::sys_days next_business_day(std::chrono::sys_days day);

// A date from the first ten characters of a value, year-month-day with hyphens; none for
// anything else or an impossible date.
std::optional<std::chrono::year_month_day> parse_sepa_day(const json& value);
// An IBAN as typed without spaces and hyphens, upper-cased.
std::string clean_iban(const json& value);
// Letters and digits only, a Spanish one of 24 characters, and the ISO 13616 check.
bool iban_ok(const std::string& cleaned);

// The one SEPA service: creditor setups and mandates (remittances join it later). Refusals are
// {ok: false, reason}; database errors reach the caller.
class SepaService {
 public:
  using Today = std::function<std::chrono::year_month_day()>;

  // `today` defaults to the local date.
  explicit SepaService(std::shared_ptr<const StorageService> storage, Today today = {});

  // {issuer_nif, suffix, creditor_id, name, iban, bic, configured}; never refuses.
  json get_creditor(const std::string& issuer_nif) const;
  json save_creditor(const std::string& issuer_nif, const std::string& suffix = "000",
                     const std::string& iban = "", const std::string& bic = "",
                     const std::string& name = "") const;
  json save_mandate(const json& payload) const;
  std::vector<json> list_mandates(const std::string& customer_nif,
                                  const std::string& issuer_nif = "") const;
  json cancel_mandate(int64_t mandate_id) const;
  // Each customer's newest usable mandate with the issuer, keyed by its normalised key; a one-off
  // mandate already in a pending item is passed over.
  std::map<std::string, json> mandate_by_customer(const std::string& issuer_nif) const;
  // The first free "MND-<customer>-NNN" of the issuer.
  std::string default_mandate_ref(const std::string& issuer_nif,
                                  const std::string& customer_nif) const;

  static bool usable(const json& mandate);

 private:
  json with_usable(json mandate) const;

  std::shared_ptr<const StorageService> storage_;
  SepaStorage store_;
  Today today_;
};

}  // namespace qv::services
