#include "services/issuing/current_issuer_provider.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.current_issuer_provider");
}

constexpr double UNREADABLE_RATE = 15.0;

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

CurrentIssuerProvider::CurrentIssuerProvider(IssuerRepository& repository) : repo_(&repository) {}

IssuerRepository& CurrentIssuerProvider::repo() const {
  IssuerRepository* repository = repo_.load();
  if (!repository) {
    repository = &get_issuer_repository();
    repo_.store(repository);
  }
  return *repository;
}

json CurrentIssuerProvider::list_issuers() const { return repo().list_issuers(); }

json CurrentIssuerProvider::get_profile() const { return repo().get_active(); }

std::string CurrentIssuerProvider::get_active_nif() const {
  const json profile = get_profile();
  if (!profile.is_object()) return "";
  return text_or_empty(profile.value("nif", json()));
}

double issuer_withholding_rate(const json& profile) {
  if (!profile.is_object() || profile.empty()) return 0.0;
  if (profile.value("activity_type", json()) != "professional") return 0.0;
  const json rate = profile.value("irpf_rate", json(UNREADABLE_RATE));
  if (rate.is_number()) return rate.get<double>();
  if (rate.is_string()) {
    return utils::parse_float(rate.get_ref<const std::string&>()).value_or(UNREADABLE_RATE);
  }
  return UNREADABLE_RATE;
}

double CurrentIssuerProvider::get_irpf_rate() const {
  return issuer_withholding_rate(get_profile());
}

json CurrentIssuerProvider::get_last_series_info() const {
  const std::string nif = get_active_nif();
  if (nif.empty()) return json::object();
  try {
    const std::string path = StorageService::resolve_db_path();
    // A reading for display: it never creates the database.
    if (!std::filesystem::exists(path)) throw std::runtime_error("no database at " + path);
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(path);
    const json row = conn.query_one(
        "SELECT invoice_series, full_invoice_number FROM invoices "
        "WHERE issuer_nif = ? AND origin_device_id = '' "
        "ORDER BY generation_timestamp DESC, id DESC LIMIT 1",
        {nif});
    if (row.is_null()) return json::object();
    return json{{"series", text_or_empty(row[0])}, {"last_number", text_or_empty(row[1])}};
  } catch (const std::exception& error) {
    logger()->debug("Could not read last series info: {}", error.what());
    return json::object();
  }
}

bool CurrentIssuerProvider::set_active(const std::string& nif) { return repo().set_active(nif); }

CurrentIssuerProvider& get_current_issuer_provider() {
  static CurrentIssuerProvider provider;
  return provider;
}

}  // namespace qv::services
