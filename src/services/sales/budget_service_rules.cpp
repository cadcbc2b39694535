// Who issues a sales document, whose tax-ID rules its customer follows, and whether the
// customer can receive an invoice of a type.
#include <nlohmann/json.hpp>

#include "config/app_data.h"
#include "config/tax_profiles.h"
#include "config/verifactu_mode.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_issuer_directory.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.budget_service"); }

// Null, empty and other falsy values all become empty text, so a caller cannot tell a missing
// field from a blank one.
std::string text_of(const json& issuer, const char* key) {
  const json value = issuer.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

bool has_tax_id(const json& issuer) { return !utils::strip(text_of(issuer, "nif")).empty(); }

// A provider that throws or returns something other than an object yields an empty object, which
// has no tax ID and so sends resolve_issuer_data on to the stored issuers.
json current_issuer() {
  try {
    json current = get_current_issuer_provider().get_profile();
    return current.is_object() ? current : json::object();
  } catch (const std::exception& e) {
    logger()->debug("current issuer provider unavailable: {}", e.what());
    return json::object();
  }
}

json first_stored_issuer(const StorageService& storage) {
  try {
    const json issuers = storage.get_all_issuers();
    if (issuers.is_array() && !issuers.empty() && issuers[0].is_object()) return issuers[0];
  } catch (const std::exception&) {
    // No stored issuer to fall back on.
  }
  return json::object();
}

}  // namespace

// Name, tax ID and address are plain text and may be empty, while the contact and place fields
// stay unset when blank, so an empty string never stands for a known value.
models::Issuer issuer_from_block(const json& issuer_data) {
  const auto optional = [&](const char* key) -> std::optional<std::string> {
    std::string text = text_of(issuer_data, key);
    if (text.empty()) return std::nullopt;
    return text;
  };
  models::Issuer issuer;
  issuer.name = text_of(issuer_data, "name");
  issuer.nif = text_of(issuer_data, "nif");
  issuer.address = text_of(issuer_data, "address");
  issuer.email = optional("email");
  issuer.phone = optional("phone");
  issuer.postal_code = optional("postal_code");
  issuer.town = optional("town");
  issuer.province = optional("province");
  return issuer;
}

// The configured folder is used only if it already exists; it is not created here. Otherwise the
// reason is logged and the fallback is created if needed. That last step is outside the try, so a
// failure to create the fallback reaches the caller.
std::filesystem::path document_folder(std::string_view name, std::string_view fallback,
                                      const std::string& logger_name) {
  try {
    const std::string dir = config::get_data_subdir(name);
    if (std::filesystem::is_directory(dir)) return dir;
    utils::get_logger(logger_name)->warn("Folder {} unavailable; using {}", dir, fallback);
  } catch (const std::exception& e) {
    utils::get_logger(logger_name)
        ->warn("Folder {} unavailable ({}); using {}", name, e.what(), fallback);
  }
  std::filesystem::create_directories(fallback);
  return std::filesystem::path(fallback);
}

// The pointer is copied under the lock and used after it is released. A caller in the middle of a
// send keeps its own sender even if set() swaps in another, and a slow send does not block the
// slot.
std::shared_ptr<EmailService> SenderSlot::get() const {
  const std::lock_guard<std::mutex> hold(mutex_);
  return sender_;
}

void SenderSlot::set(std::shared_ptr<EmailService> sender) {
  const std::lock_guard<std::mutex> hold(mutex_);
  sender_ = std::move(sender);
}

// A given block with a tax ID is used alone. Otherwise its fields are laid over the current
// issuer, or over the first stored one if the current issuer has no tax ID. Given only a town, the
// result keeps the fallback's name and tax ID and takes the new town.
json resolve_issuer_data(const StorageService& storage, const json& issuer_data) {
  json given = json::object();
  if (issuer_data.is_object()) {
    for (const auto& [key, value] : issuer_data.items()) {
      // Blank values are dropped here; otherwise the update below would overwrite good fallback
      // fields with empty ones.
      if (utils::truthy(value)) given[key] = value;
    }
  }
  if (has_tax_id(given)) return given;
  json fallback = current_issuer();
  if (!has_tax_id(fallback)) fallback = first_stored_issuer(storage);
  fallback.update(given);
  return fallback;
}

// The issuer's country comes from the stored record for its tax ID, then from the block's
// country_code, and is combined with the customer's own country. Any exception on the way gives
// ESP, so callers always get an answer.
std::string customer_country_for(const StorageService& storage, const json& issuer_data,
                                 std::string_view customer_country) {
  try {
    const json issuer = resolve_issuer_data(storage, issuer_data);
    StorageIssuerDirectory directory(storage);
    std::string country = config::stored_issuer_country(text_of(issuer, "nif"), &directory);
    if (country.empty()) country = text_of(issuer, "country_code");
    return config::customer_id_country(country, customer_country);
  } catch (const std::exception& e) {
    logger()->debug("customer country lookup failed: {}", e.what());
    return "ESP";
  }
}

// Checks the tax ID first and the email second, and reports only the first problem found. Both are
// stripped, so a field of spaces counts as empty.
CheckAnswer validate_customer_for_invoice(std::string_view nif, std::string_view email,
                                          std::string_view invoice_type, std::string_view country) {
  const std::string tax_id = utils::strip(nif);
  const std::string address = utils::strip(email);
  const std::string bad_tax_id =
      "Customer NIF '" + tax_id + "' is not valid (checksum/format mismatch).";
  // An empty tax ID on an F1 is refused only where the country's profile requires one; elsewhere
  // it goes on to the email check. For other types an empty tax ID passes, but one that is filled
  // in must be valid, so an F2 with a malformed ID is still refused.
  if (invoice_type == "F1" && tax_id.empty()) {
    if (config::get_profile(country).customer_id_required) {
      return {false,
              "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 "
              "(ticket)."};
    }
  } else if (!tax_id.empty() && !config::validate_tax_id(tax_id, country)) {
    return {false, bad_tax_id};
  }
  // The email is optional: empty passes, and only a filled-in one is checked.
  if (!address.empty() && !utils::validate_email(address)) {
    return {false, "Customer email '" + address + "' is not valid."};
  }
  return {true, ""};
}

}  // namespace qv::services
