// The SEPA mandates customers sign on Stripe's pages, as the direct-debit service needs them:
// the mandate to charge for an issuer and a customer, in the mode of the issuer's current key.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/store/stripe_debit_storage.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// A tax ID or customer key as the mandate tables store it: trimmed, upper case.
std::string mandate_nif(const json& value);
// The id of a Stripe field that holds an id or the expanded object; "" when none.
std::string stripe_object_id(const json& value);

class StripeMandateService {
 public:
  using KeyProvider = std::function<std::string(const std::string& issuer_nif)>;

  StripeMandateService(std::shared_ptr<StorageService> storage, KeyProvider key_provider);

  const StripeMandateStorage& store() const { return store_; }
  // The issuer's key, trimmed; "" when none or the lookup failed (logged).
  std::string key(const std::string& issuer_nif) const;
  // The stored row of the pair's active mandate in the mode (live or test) of the issuer's
  // current key; none without a key or such a mandate.
  std::optional<json> active_for(const std::string& issuer_nif,
                                 const std::string& customer_nif) const;

 private:
  std::shared_ptr<StorageService> storage_;
  StripeMandateStorage store_;
  KeyProvider key_for_;
};

}  // namespace qv::services
