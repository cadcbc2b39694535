// Which issuer, and which country, flows that carry no complete issuer of their own use: the
// active issuer, else the oldest one stored; the alpha-3 country of an issuer. None of them
// raises.
#pragma once

#include <optional>
#include <string>

#include "models/issuer.h"
#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}
namespace qv::services {
class StorageService;
}

namespace qv::api {

// `given` (alpha-2 or alpha-3) when it is not blank, else the country saved for the tax ID,
// as alpha-3; "ESP" when nothing is known or the lookup fails.
std::string issuer_country(const services::StorageService& store, const std::string& nif,
                           const json& given);

// The stored issuer whose tax ID, upper-cased, equals the active_issuer_nif setting
// upper-cased (neither trimmed); else the oldest issuer. Null when none is stored or the lookup
// fails.
json resolve_default_issuer(const services::StorageService& store,
                            const config::SecureConfig& settings);

// The default issuer as a record: its party fields and its country; the other fields keep
// their defaults. None when there is no default issuer.
std::optional<models::Issuer> resolve_default_issuer_object(const services::StorageService& store,
                                                            const config::SecureConfig& settings);

}  // namespace qv::api
