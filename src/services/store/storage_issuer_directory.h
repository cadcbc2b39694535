// The store's issuers as the VERI*FACTU rules of the configuration layer read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/verifactu_config.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// Answers from the store it is given, read afresh on every call.
class StorageIssuerDirectory : public config::IssuerDirectory {
 public:
  explicit StorageIssuerDirectory(const StorageService& store) : store_(store) {}
  std::optional<json> get_issuer(const std::string& nif) override;
  int64_t get_issuer_count() override;

 private:
  const StorageService& store_;
};

}  // namespace qv::services
