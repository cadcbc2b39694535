// What the invoice form and the registration form need of the issuer that invoices now: its
// withholding rate, the issuer of the newest invoice, the stored issuer profile; fiscal settings
// belong to each registered issuer, so their own members carry none.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/serializers.h"
#include "services/issuing/current_issuer_provider.h"
#include "services/issuing/issuer_profile_service.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

struct MessageReason {
  std::string_view first;
  std::string_view second;  // empty: the first alone decides
  std::string_view reason;
};

// The refusal of a profile save by its message, lower-cased; the first row that matches wins.
constexpr MessageReason PROFILE_REFUSALS[] = {
    {"nif", "required", "nif_required"},         {"checksum", "", "invalid_nif"},
    {"invalid nif", "", "invalid_nif"},          {"secondary", "", "invalid_secondary_id"},
    {"currency", "", "invalid_currency"},        {"name", "required", "name_required"},
    {"address", "required", "address_required"},
};

std::string_view profile_refusal(const std::string& message) {
  const std::string lower = utils::ascii_lower(message);
  for (const MessageReason& row : PROFILE_REFUSALS) {
    if (lower.find(row.first) != std::string::npos &&
        (row.second.empty() || lower.find(row.second) != std::string::npos)) {
      return row.reason;
    }
  }
  return "save_failed";
}

}  // namespace

json AppApi::save_issuer_profile(const json& given) {
  const json payload = utils::truthy(given) ? given : json::object();
  const services::IssuerResult saved = services::get_issuer_profile_service().save_profile(payload);
  if (!saved.ok) {
    return {{"ok", false}, {"reason", profile_refusal(saved.message)}, {"message", saved.message}};
  }
  const json nif = payload.is_object() ? payload.value("nif", json()) : json();
  record_config_change(
      {{"path", "save_issuer_profile"},
       {"nif", utils::upper(utils::strip(nif.is_null() ? "" : utils::to_str(nif)))}});
  return {{"ok", true}};
}

void AppApi::register_fiscal_settings_methods() {
  methods_.add(
      {.name = "get_active_irpf_rate", .failure_keys = keep_on_failure({{"irpf_rate", 0.0}})},
      [](const Args&) {
        const double rate = services::get_current_issuer_provider().get_irpf_rate();
        return json{{"ok", true}, {"irpf_rate", rate == 0 ? 0.0 : rate}};
      });
  methods_.add(
      {.name = "get_last_invoice_issuer", .failure_keys = keep_on_failure({{"issuer", nullptr}})},
      [this](const Args&) {
        json issuer =
            services::get_issuer_profile_service().get_last_invoice_issuer(*storage_service_);
        if (!utils::truthy(issuer)) issuer = nullptr;
        return to_jsonable(json{{"ok", true}, {"issuer", std::move(issuer)}});
      });
  methods_.add({.name = "save_issuer_profile"},
               [this](const Args& args) { return save_issuer_profile(args[0]); });
  // The next three answer a fixed value on purpose. Fiscal settings belong to each issuer's
  // registry record and the page edits them with the issuer, so the bridge holds none of its
  // own to show, and a save through it stores nothing.
  methods_.add({.name = "get_fiscal_settings"}, [](const Args&) {
    return json{{"ok", true}, {"scope", "master"}, {"settings", nullptr}};
  });
  methods_.add({.name = "save_fiscal_settings"}, [](const Args&) { return json{{"ok", false}}; });
  // Issuers are registered in the registry, never through the page's opening prompt.
  methods_.add({.name = "should_prompt_issuer_registration"}, [](const Args&) {
    return json{{"ok", true}, {"prompt", false}, {"reason", "not_required"}};
  });
}

}  // namespace qv::api
