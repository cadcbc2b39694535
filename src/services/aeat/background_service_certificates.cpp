// Which certificate each issuer's records go out with, the cache of loaded certificate facts,
// and the reasons the queue panel gives for an issuer whose records cannot go out.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "utils/logging.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.background_service"); }

constexpr std::string_view WRONG_PASSWORD = "Incorrect certificate password";

}  // namespace

// The issuer's own pair wins only when both its path and its password are set. A half-filled pair,
// a failed settings read or an empty NIF falls through to the global pair, which may itself be
// empty, so callers must test both fields.
config::CertificatePair BackgroundService::resolve_cert(const std::string& issuer_nif) const {
  if (!issuer_nif.empty()) {
    try {
      config::CertificatePair pair = config::SecureConfig().get_issuer_certificate(issuer_nif);
      if (!pair.path.empty() && !pair.password.empty()) return pair;
    } catch (const std::exception& error) {
      logger()->warn("Could not resolve certificate for {}: {}", issuer_nif, error.what());
    }
  }
  // Path and password are copied under one lock, so a concurrent update_certificate cannot give
  // the new path with the old password.
  std::lock_guard lock(fields_mutex_);
  return {cert_path_, cert_password_};
}

bool BackgroundService::has_any_certificate() const {
  {
    std::lock_guard lock(fields_mutex_);
    if (!cert_path_.empty() && !cert_password_.empty()) return true;
  }
  try {
    return !config::SecureConfig().list_issuer_certificates().empty();
  } catch (const std::exception&) {
    return false;
  }
}

BackgroundService::CertLookup BackgroundService::get_cert_info(
    const std::string& issuer_nif) const {
  const config::CertificatePair pair = resolve_cert(issuer_nif);
  if (pair.path.empty() || pair.password.empty()) return {};
  {
    std::lock_guard lock(cache_mutex_);
    // The key is the path alone: a changed file or password under the same path is noticed only
    // after invalidate_cert_cache.
    const auto found = cert_info_cache_.find(pair.path);
    if (found != cert_info_cache_.end()) return {found->second, false};
  }
  try {
    CertificateService loader;
    CertificateInfo info = loader.load_certificate(pair.path, pair.password);
    // Locked only after the load, so reading a certificate does not hold up lookups of others. Two
    // threads may load the same path at once; the later one overwrites the entry.
    std::lock_guard lock(cache_mutex_);
    cert_info_cache_[pair.path] = info;
    return {std::move(info), false};
  } catch (const std::exception& error) {
    logger()->warn("Could not load certificate for issuer match check: {}", error.what());
    // A failure is not cached, so the next call loads again. The wrong-password case is told apart
    // by the exact message text, which must stay equal to the loader's.
    return {std::nullopt, std::string_view(error.what()) == WRONG_PASSWORD};
  }
}

bool BackgroundService::producer_configured() const {
  return environment_.verifactu_config().producer_nif != config::DEFAULT_PRODUCER_NIF;
}

// The first reason that applies wins: producer, then missing, then password or mismatch. A
// certificate that fails to load for another cause answers "", with only the warning from
// get_cert_info.
std::string BackgroundService::certificate_block_reason(const std::string& issuer_nif) const {
  if (!producer_configured()) return "producer";
  const config::CertificatePair pair = resolve_cert(issuer_nif);
  std::error_code error;
  if (pair.path.empty() || pair.password.empty() || !std::filesystem::exists(pair.path, error)) {
    return "missing";
  }
  const CertLookup lookup = get_cert_info(issuer_nif);
  if (!lookup.info) return lookup.wrong_password ? "password" : "";
  return lookup.info->matches_issuer(issuer_nif).ok ? "" : "mismatch";
}

void BackgroundService::update_certificate(const std::string& path, const std::string& password) {
  {
    std::lock_guard lock(fields_mutex_);
    cert_path_ = path;
    cert_password_ = password;
    last_error_.reset();
  }
  // Called after fields_mutex_ is released, so the two mutexes are never nested here.
  invalidate_cert_cache();
}

bool BackgroundService::has_global_credentials() const {
  std::lock_guard lock(fields_mutex_);
  return !cert_path_.empty() && !cert_password_.empty();
}

void BackgroundService::invalidate_cert_cache() {
  std::lock_guard lock(cache_mutex_);
  cert_info_cache_ = {};
}

}  // namespace qv::services
