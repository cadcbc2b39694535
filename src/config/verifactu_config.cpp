/*
 * Builds the program's VERI*FACTU identity from fixed values and three stored settings, and keeps
 * one copy for the whole process. It also derives the usage flags from the number of issuers and
 * looks up surcharge rates. A failure to read the settings or the issuer count is logged and
 * replaced by a default, so callers still get a result.
 */
#include "config/verifactu_config.h"

#include <nlohmann/json.hpp>

#include <exception>

#include "config/secure_config.h"
#include "config/version.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::config {
namespace {

constexpr std::string_view SYSTEM_NAME = "Quorvanta_Zov";
constexpr std::string_view SYSTEM_ID = "01";
constexpr std::string_view CUSTOMER_CERTIFICATE_PATH = "data/verifactu_test/tu_certificado.p12";

auto log() { return utils::get_logger("config.verifactu_config"); }

// A setting's text, or `fallback` when it is absent or empty.
std::string setting_text(const SecureConfig& settings, const std::string& key,
                         std::string_view fallback) {
  const json value = settings.get(key);
  // The truthiness test makes null, an empty text, 0 and false all yield the fallback; other
  // values that are not texts are converted.
  if (!utils::truthy(value)) return std::string(fallback);
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

}  // namespace

json VerifactuConfig::to_dict() const {
  return json{{"producer_name", producer_name},
              {"producer_nif", producer_nif},
              {"system_name", system_name},
              {"system_id", system_id},
              {"version", version},
              {"installation_number", installation_number},
              {"use_production", use_production},
              {"customer_certificate_path", customer_certificate_path}};
}

VerifactuConfig build_verifactu_config() {
  // Every field gets its default before the store is touched, so a failure inside the try leaves a
  // complete configuration. Settings read before the failure are kept.
  VerifactuConfig config;
  config.producer_name = DEFAULT_PRODUCER_NAME;
  config.producer_nif = DEFAULT_PRODUCER_NIF;
  config.system_name = SYSTEM_NAME;
  config.system_id = SYSTEM_ID;
  config.version = APP_VERSION;
  config.installation_number = FALLBACK_INSTALLATION_NUMBER;
  config.use_production = false;
  config.customer_certificate_path = CUSTOMER_CERTIFICATE_PATH;
  try {
    // Constructed inside the try because opening the store can throw too.
    const SecureConfig settings;
    config.producer_name = setting_text(settings, "verifactu_producer_name", DEFAULT_PRODUCER_NAME);
    config.producer_nif = setting_text(settings, "verifactu_producer_nif", DEFAULT_PRODUCER_NIF);
    config.installation_number =
        setting_text(settings, "verifactu_installation_number", FALLBACK_INSTALLATION_NUMBER);
  } catch (const std::exception& e) {
    log()->warn("Could not read the VERI*FACTU identification settings: {}. Using defaults.",
                e.what());
  }
  return config;
}

const VerifactuConfig& get_verifactu_config() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const VerifactuConfig config = build_verifactu_config();
  return config;
}

SystemUsageFlags system_usage_flags(int64_t issuer_count) {
  SystemUsageFlags flags;
  // Counts of 0 and 1 give false, 2 gives true; the other flags keep their declared defaults.
  flags.indicador_multiples_ot = issuer_count > 1;
  return flags;
}

SystemUsageFlags system_usage_flags(IssuerDirectory& issuers) {
  // Stays 1 if the count throws, which leaves indicador_multiples_ot false.
  int64_t count = 1;
  try {
    count = issuers.get_issuer_count();
  } catch (const std::exception& e) {
    log()->warn("Could not count the issuers: {}. Taking one.", e.what());
  }
  return system_usage_flags(count);
}

std::optional<double> recargo_rate_for(double vat_rate) {
  for (const RecargoRate& entry : RECARGO_RATES) {
    // Exact comparison works because 21, 10 and 4 are exact as doubles. A rate of 21.0 gives 5.2;
    // 0.0 matches no entry and gives none, not a surcharge of zero.
    if (entry.vat_rate == vat_rate) return entry.recargo_rate;
  }
  return std::nullopt;
}

}  // namespace qv::config
