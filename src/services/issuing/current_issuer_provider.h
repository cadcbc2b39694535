// The one place the program asks which issuer it invoices as now: the active issuer of the
// process's issuer registry, with its tax ID, its withholding rate and its newest series and
// number. Nothing is cached.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services {

class IssuerRepository;

// No issuer to act for: none is chosen, the one chosen is no longer stored (deleted here or by
// another process), or the choice cannot be read. The text says which, and the way out.
class NoActiveIssuer : public std::runtime_error {
 public:
  enum class Cause { none_chosen, deleted, unreadable };
  // `detail`: the stored key of a deleted issuer, or the error that made the choice unreadable.
  NoActiveIssuer(Cause cause, const std::string& detail);
  Cause cause() const { return cause_; }
  // "none_chosen", "deleted" or "unreadable".
  std::string_view cause_code() const;
  // What the user does about it.
  std::string_view way_out() const;

 private:
  Cause cause_;
};

class CurrentIssuerProvider {
 public:
  // Works on the process's registry (get_issuer_repository), reached on first use.
  CurrentIssuerProvider() = default;
  // Works on the given registry, which must outlive the provider.
  explicit CurrentIssuerProvider(IssuerRepository& repository);

  // As the registry answers them; their failures reach the caller.
  json list_issuers() const;
  json get_profile() const;  // the active issuer's map, or null
  // The active issuer's "nif"; empty when the active key names no registered issuer.
  std::string get_active_nif() const;
  // The issuer a call acts for: the active issuer's "nif", never empty. Raises NoActiveIssuer
  // when there is none, so that no scoped call takes an empty scope for every issuer.
  std::string acting_nif() const;
  // issuer_withholding_rate of the active issuer.
  double get_irpf_rate() const;
  // {"series", "last_number"} of the active issuer's newest own invoice in the installation's
  // database, or an empty map (also on any failure, logged at debug level).
  json get_last_series_info() const;
  bool set_active(const std::string& nif);

 private:
  IssuerRepository& repo() const;

  // Atomic: filled by the first operation of any thread; every thread stores the same registry.
  mutable std::atomic<IssuerRepository*> repo_ = nullptr;
};

// The withholding percentage of an issuer's map: 0.0 unless its activity is "professional",
// 15.0 when its rate cannot be read.
double issuer_withholding_rate(const json& profile);

// The process's one provider, created on the first call.
CurrentIssuerProvider& get_current_issuer_provider();

}  // namespace qv::services
