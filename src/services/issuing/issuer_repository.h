// The issuer registry: the issuers the program invoices as (rows of the store's issuers table),
// the pointer to the active issuer (the settings key active_issuer_nif) and the manager issuer.
// It caches nothing: every answer is read afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/issuing/issuer_profile_service.h"
#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}  // namespace qv::config

namespace qv::services {

class StorageService;

class IssuerRepository {
 public:
  static constexpr std::string_view ACTIVE_KEY = "active_issuer_nif";

  // A missing collaborator is replaced by the installation's store or settings.
  explicit IssuerRepository(std::shared_ptr<StorageService> storage_service = nullptr,
                            std::shared_ptr<config::SecureConfig> secure_config = nullptr);

  // Keys are used exactly as given (the stored form). Store errors reach the caller.
  json list_issuers() const;               // oldest first
  json get(const std::string& key) const;  // the issuer map, or null
  int64_t count_invoices(const std::string& key) const;

  // Registers (or, for a key already in the table, overwrites) an issuer; the first one
  // registered while none is active becomes the active issuer.
  IssuerResult add(const json& data);
  // Edits an issuer; never changes its key and never clears the manager flag.
  IssuerResult update(const std::string& key, const json& data);
  // Refused for an issuer with invoices ("issuers_delete_has_invoices") and for the active one
  // ("issuers_delete_active_blocked").
  IssuerResult delete_(const std::string& key);

  std::string get_active_nif() const;  // empty: none
  json get_active() const;             // null when none, or when the key is not registered
  // False (and one warning) for a key that is not registered; else whether it was written.
  bool set_active(const std::string& key);

  bool set_manager(const std::string& key);
  json get_manager() const;
  // The manager's key after making the certificate's issuer, else the active issuer, manager
  // when none is; none when neither is registered.
  std::optional<std::string> default_elect_manager_if_none(
      const std::optional<std::string>& certificate_nif = std::nullopt);

 private:
  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<config::SecureConfig> config_;
};

// The process's one registry, created with the installation's store and settings on the first
// call.
IssuerRepository& get_issuer_repository();

}  // namespace qv::services
