// Certificates and Stripe keys of the settings store, per issuer by tax-ID key.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "config/stored_paths.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::config {
namespace {

// Keeps certificates and Stripe keys in two maps keyed by normalise_cert_nif, so different
// spellings of one tax ID reach the same entry. Readers work on a copy from get and treat a value
// of the wrong type as empty; the per-issuer writers edit the map inside update, so a change for
// one issuer keeps the entries of the others. Certificate paths pass through to_stored on the way
// in and resolve_stored on the way out. An issuer without a certificate falls back to the global
// pair, but one without a Stripe key gets empty text.
const std::string CERTIFICATE_PATH_KEY = "certificate_path";
const std::string CERTIFICATE_PASSWORD_KEY = "certificate_password";

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A stored map that is missing or not an object counts as empty.
json object_or_empty(const json& value) { return value.is_object() ? value : json::object(); }

// An entry that is not an object, a missing member and a member that is not text all read as
// empty, so a file edited by hand does not make the readers throw.
std::string member_text(const json& entry, const char* name) {
  if (!entry.is_object()) return std::string();
  auto it = entry.find(name);
  return it == entry.end() ? std::string() : text_or_empty(*it);
}

std::string mask_stripe_key(const std::string& key) {
  std::size_t length = utils::char_count(key);
  // A short or empty key shows the ellipsis alone. At exactly 28 code points, 8 and 4 are shown
  // and 16 stay hidden.
  if (length < STRIPE_MASK_MIN_LENGTH) return std::string(STRIPE_MASK_ELLIPSIS);
  // The size in bytes of all but the last four code points is where the suffix starts, so a
  // multi-byte character is not split. The length check above keeps the subtraction from wrapping.
  std::string suffix = key.substr(utils::first_chars(key, length - STRIPE_MASK_SUFFIX).size());
  return utils::first_chars(key, STRIPE_MASK_PREFIX) + std::string(STRIPE_MASK_ELLIPSIS) + suffix;
}

}  // namespace

// For example " b-123 45 " becomes "B12345". Text of only spaces and hyphens gives an empty key,
// which the setters refuse.
std::string SecureConfig::normalise_cert_nif(std::string_view nif) {
  std::string key = utils::upper(utils::strip(nif));
  std::erase_if(key, [](char c) { return c == '-' || c == ' '; });
  return key;
}

std::string SecureConfig::get_certificate_path() const {
  return resolve_stored(text_or_empty(get(CERTIFICATE_PATH_KEY, "")));
}

bool SecureConfig::set_certificate_path(const std::string& path) {
  return set(CERTIFICATE_PATH_KEY, to_stored(path));
}

std::string SecureConfig::get_certificate_password() const {
  // Read from the environment at each call, so it overrides the stored password without changing
  // it. It also reaches issuers that fall back to the global pair, but not those with their own
  // entry.
  if (const char* env = std::getenv("CERT_PASSWORD"); env != nullptr && *env != '\0') return env;
  return text_or_empty(get(CERTIFICATE_PASSWORD_KEY, ""));
}

bool SecureConfig::set_certificate_password(const std::string& password) {
  return set(CERTIFICATE_PASSWORD_KEY, password);
}

CertificatePair SecureConfig::get_issuer_certificate(std::string_view nif) const {
  std::string key = normalise_cert_nif(nif);
  json certs = object_or_empty(get(std::string(ISSUER_CERTS_KEY)));
  // Path and password come from the same source: an issuer entry with an empty password is
  // returned as it is, not completed from the global pair. An empty key or an empty entry goes to
  // the fallback.
  if (auto it = certs.find(key); !key.empty() && it != certs.end() && utils::truthy(*it)) {
    return {resolve_stored(member_text(*it, "path")), member_text(*it, "password")};
  }
  return {get_certificate_path(), get_certificate_password()};
}

bool SecureConfig::set_issuer_certificate(std::string_view nif, std::string_view path,
                                          const std::string& password) {
  std::string key = normalise_cert_nif(nif);
  if (key.empty()) return false;
  std::string trimmed = utils::strip(path);
  return update(std::string(ISSUER_CERTS_KEY), [&](const json& current) {
    json certs = object_or_empty(current);
    if (!trimmed.empty()) {
      // The entry is replaced as a whole, so the password must be passed again when only the path
      // changes. It is stored untrimmed, since spaces may belong to it.
      certs[key] = json::object({{"path", to_stored(trimmed)}, {"password", password}});
    } else {
      // Erasing an absent key does nothing, yet the map is still handed back for storing;
      // delete_issuer_certificate leaves the file alone in that case.
      certs.erase(key);
    }
    return std::optional<json>(std::move(certs));
  });
}

bool SecureConfig::delete_issuer_certificate(std::string_view nif) {
  std::string key = normalise_cert_nif(nif);
  return update(std::string(ISSUER_CERTS_KEY), [&](const json& current) -> std::optional<json> {
    json certs = object_or_empty(current);
    // Answering nothing makes update return false without rewriting the file.
    if (certs.erase(key) == 0) return std::nullopt;
    return certs;
  });
}

json SecureConfig::list_issuer_certificates() const {
  json listing = json::object();
  // The copy needs a name: items() only refers to its object, and a temporary could be gone before
  // the loop runs.
  const json certs = object_or_empty(get(std::string(ISSUER_CERTS_KEY)));
  for (const auto& [key, entry] : certs.items()) {
    listing[key] = resolve_stored(member_text(entry, "path"));
  }
  return listing;
}

std::string SecureConfig::get_issuer_stripe_key(std::string_view nif) const {
  std::string key = normalise_cert_nif(nif);
  if (key.empty()) return std::string();
  json keys = object_or_empty(get(std::string(ISSUER_STRIPE_KEY)));
  auto it = keys.find(key);
  return it == keys.end() ? std::string() : text_or_empty(*it);
}

bool SecureConfig::set_issuer_stripe_key(std::string_view nif, std::string_view stripe_key) {
  std::string key = normalise_cert_nif(nif);
  if (key.empty()) return false;
  std::string trimmed = utils::strip(stripe_key);
  // Replaces or removes this issuer's slot only; the key is kept in full here and masked only when
  // listed.
  return update(std::string(ISSUER_STRIPE_KEY), [&](const json& current) {
    json keys = object_or_empty(current);
    if (!trimmed.empty()) {
      keys[key] = trimmed;
    } else {
      keys.erase(key);
    }
    return std::optional<json>(std::move(keys));
  });
}

json SecureConfig::list_issuer_stripe_keys() const {
  json listing = json::object();
  const json keys = object_or_empty(get(std::string(ISSUER_STRIPE_KEY)));
  for (const auto& [key, value] : keys.items()) {
    // A value that is not text is masked as an empty key, so its issuer stays in the listing with
    // just the ellipsis.
    listing[key] = mask_stripe_key(text_or_empty(value));
  }
  return listing;
}

// Hands out the keys unmasked, for callers that have to use them; the result is a copy that later
// changes do not touch.
std::vector<IssuerStripeKey> SecureConfig::iter_issuer_stripe_keys() const {
  std::vector<IssuerStripeKey> pairs;
  const json keys = object_or_empty(get(std::string(ISSUER_STRIPE_KEY)));
  for (const auto& [key, value] : keys.items()) {
    std::string plain = text_or_empty(value);
    if (!plain.empty()) pairs.push_back({key, std::move(plain)});
  }
  return pairs;
}

}  // namespace qv::config
