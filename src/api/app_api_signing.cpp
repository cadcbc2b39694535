// The signing credentials the bridge reads: the active issuer that signs, the global
// certificate's slot, whether any certificate is configured at all, and the AEAT queue kept in
// step with the VERI*FACTU mode.
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "services/aeat/background_service.h"
#include "services/issuing/current_issuer_provider.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

}  // namespace

// The error_code overload keeps a failed lookup from throwing; it reads as false. A folder also
// counts as existing here, whereas find_certificate_path asks for a regular file.
bool AppApi::exists_on_disk(const std::string& path) {
  std::error_code error;
  return !path.empty() && fs::exists(path, error);
}

// Every NoActiveIssuer is rethrown after logging, as an error when the issuer could not be read
// and as a warning otherwise. The result can thus be used directly as a scope; callers that can
// live without an issuer use active_issuer_nif_or_none.
std::string AppApi::active_issuer_nif() const {
  try {
    return services::get_current_issuer_provider().acting_nif();
  } catch (const services::NoActiveIssuer& e) {
    // Read as "none", an empty scope would widen to every issuer: the call is refused.
    if (e.cause() == services::NoActiveIssuer::Cause::unreadable) {
      logger()->error("{}", e.what());
    } else {
      logger()->warn("{}", e.what());
    }
    throw;
  }
}

// Only a missing issuer becomes "". An unreadable one is still thrown, so "" never hides a read
// failure; the caller must treat "" as no issuer and not as a filter that matches all.
std::string AppApi::active_issuer_nif_or_none() const {
  try {
    return services::get_current_issuer_provider().acting_nif();
  } catch (const services::NoActiveIssuer& e) {
    if (e.cause() == services::NoActiveIssuer::Cause::unreadable) {
      logger()->error("{}", e.what());
      throw;
    }
    return "";
  }
}

// An empty object stands for three cases: no profile, a profile that is not an object, and a
// failed read. Only the last is logged.
json AppApi::signing_issuer() const {
  try {
    json profile = services::get_current_issuer_provider().get_profile();
    if (profile.is_object() && !profile.empty()) return profile;
  } catch (const std::exception& e) {
    logger()->error("_signing_issuer failed: {}", e.what());
  }
  return json::object();
}

// Tries three places in turn: the saved path if it is a regular file, then the
// "customer_certificates" folder under the process's working directory, then the configured path.
// That last one is returned without a look at the disk, so the result may name no existing file.
std::string AppApi::find_certificate_path() const {
  const std::string saved = secure_config_->get_certificate_path();
  std::error_code error;
  if (!saved.empty() && fs::is_regular_file(saved, error)) return saved;
  const fs::path folder = fs::current_path(error) / "customer_certificates";
  if (fs::is_directory(folder, error)) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      // The extension has to match exactly, so "a.P12" is passed over. With "b.p12" and "a.p12" in
      // the folder, the sort below makes "a.p12" the answer.
      if (entry.path().extension() == ".p12" && entry.is_regular_file(error)) {
        found.push_back(entry.path());
      }
    }
    // The directory's own order is arbitrary; the first by name is stable.
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front().string();
  }
  return config::get_verifactu_config().customer_certificate_path;
}

bool AppApi::any_certificate_configured() const {
  try {
    // The global slot counts only with both a file on disk and a password that is not empty. A
    // failure to read it does not settle the answer.
    if (exists_on_disk(secure_config_->get_certificate_path()) &&
        !secure_config_->get_certificate_password().empty()) {
      return true;
    }
  } catch (const std::exception&) {
    // The per-issuer slots still decide.
  }
  try {
    json slots = secure_config_->list_issuer_certificates();
    return slots.is_object() && !slots.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// "local_compliance" stops a running queue; any other mode starts one that is not running,
// provided the global credentials are there. Repeating the call with the same mode changes nothing
// once the queue is in the right state.
void AppApi::sync_background_to_mode(const std::string& mode) {
  services::BackgroundService* queue = background_service();
  if (queue == nullptr) return;
  try {
    if (mode == "local_compliance") {
      if (queue->is_running()) queue->stop();
    } else if (!queue->is_running() && queue->has_global_credentials()) {
      queue->start();
    }
  } catch (const std::exception& e) {
    logger()->error("_sync_background_to_mode failed: {}", e.what());
  }
}

// Each setting is read in its own try, so one that fails falls back to its default and the answer
// still has ok true. has_cert looks at the saved path alone, without the fallbacks of
// find_certificate_path: if the saved file was deleted, has_cert is false while cert_path_display
// still shows the path.
json AppApi::get_certificate_status() const {
  std::string path;
  try {
    path = secure_config_->get_certificate_path();
  } catch (const std::exception&) {
    path.clear();
  }
  bool visual = false;
  try {
    visual = secure_config_->get_pdf_visual_signature();
  } catch (const std::exception&) {
    visual = false;
  }
  return {{"ok", true},
          {"has_cert", exists_on_disk(path)},
          {"cert_path_display", path},
          {"has_visual_signature", visual}};
}

void AppApi::register_signing_methods() {
  methods_.add({.name = "get_certificate_status"},
               [this](const Args&) { return get_certificate_status(); });
}

}  // namespace qv::api
