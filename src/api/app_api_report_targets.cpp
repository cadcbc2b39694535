// Shared steps of the members that write a generated file or head a report: where the file goes
// and which issuer the report is about.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/app_data.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The active issuer's NIF for a report that names none; "" in a store without issuers, whose
// report covers every invoice. Another stored issuer never answers for one no longer active:
// that raises services::NoActiveIssuer, as the agent's scoped tools refuse.
std::string report_default_nif(const AppApi& api, const services::StorageService& storage) {
  try {
    return api.active_issuer_nif();
  } catch (const services::NoActiveIssuer& e) {
    if (e.cause() == services::NoActiveIssuer::Cause::unreadable ||
        !storage.get_all_issuers().empty()) {
      throw;
    }
    return "";
  }
}

std::string text_field(const json& record, const char* key) {
  const json value = record.is_object() ? record.value(key, json()) : json();
  return utils::truthy(value) ? utils::to_str(value) : "";
}

}  // namespace

json AppApi::SaveTarget::refusal() const {
  if (not_allowed) return {{"ok", false}, {"reason", "not_allowed"}};
  return {{"ok", false}, {"cancelled", true}};
}

std::shared_ptr<BrowserWindow> AppApi::main_window() const {
  if (window_host_ == nullptr) return nullptr;
  std::vector<std::shared_ptr<BrowserWindow>> windows = window_host_->windows();
  return windows.empty() ? nullptr : windows.front();
}

AppApi::SaveTarget AppApi::resolve_save_path(const std::string& dest_path,
                                             const std::string& default_name,
                                             const std::vector<FileFilter>& file_types) const {
  const fs::path reports = config::get_data_subdir("reports");
  if (!dest_path.empty()) {
    // A path from the page or an agent may only name a file in the reports folder.
    std::optional<fs::path> inside = utils::resolve_inside(dest_path, reports);
    if (!inside || inside == utils::resolve_inside(reports, reports)) return {.not_allowed = true};
    return {.path = inside->string()};
  }
  try {
    std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {};
    std::optional<std::string> chosen = window->save_dialog(default_name, file_types, reports);
    if (!chosen || chosen->empty()) return {};
    return {.path = *chosen};
  } catch (const std::exception& e) {
    logger()->error("save dialog failed: {}", e.what());
    return {};
  }
}

json AppApi::resolve_report_issuer(const std::string& issuer_nif) const {
  std::string nif = utils::strip(issuer_nif);
  if (nif.empty()) nif = report_default_nif(*this, *storage_service_);
  if (!nif.empty()) {
    const json bare = {{"nif", nif}, {"name", ""}};
    try {
      json record = storage_service_->get_issuer(nif);
      return record.is_object() && !record.empty() ? record : bare;
    } catch (const std::exception& e) {
      logger()->error("get_issuer('{}') failed: {}", nif, e.what());
      return bare;
    }
  }
  return json::object();
}

json AppApi::accounting_issuer() const {
  const json issuer = resolve_report_issuer("");
  return {{"nif", utils::upper(utils::strip(text_field(issuer, "nif")))},
          {"name", utils::strip(text_field(issuer, "name"))}};
}

}  // namespace qv::api
