// What the page's notices and on-screen guides remember: the dismissed update notice, the
// welcome tour's dismissal, the version whose news were seen, and the coachmark sets already
// shown.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "config/version.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Keeps onboarding state as plain keys in the secure configuration and answers the page's calls
// about it. register_onboarding_methods binds the bridge names: handlers that read compute an
// answer from the stored keys, and handlers that write go through stored, which depends on
// save_setting throwing when a value is not saved. The tour status also draws on the issuer
// profile, the signing credentials and the invoice store, and the news status consults the tour
// status to tell a new installation from an upgrade. Failed reads are answered with values that
// keep guides and notices closed.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// {ok: true} when `store` does not throw, else {ok: false} after logging `message`.
json stored(const std::function<void()>& store, const char* message) {
  // Failure is seen only as an exception, so a callback has to throw when a write does not
  // succeed. The callback runs before this returns, which is why callers can capture their locals
  // by reference.
  try {
    store();
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger()->error("{}: {}", message, e.what());
    return {{"ok", false}};
  }
}

constexpr const char* UPDATE_DISMISSED_KEY = "update_banner_dismissed_for";

// The page names a view's coachmark set by a short text, and has a handful of views.
constexpr std::size_t COACHMARK_ID_LIMIT = 64;
constexpr std::size_t COACHMARK_SETS_LIMIT = 64;

// The length is counted in bytes, so accented letters use up more than one of the 64. The type
// test comes first because get_ref throws on a value that is not text.
bool coachmark_id(const json& value) {
  return value.is_string() && !value.get_ref<const std::string&>().empty() &&
         value.get_ref<const std::string&>().size() <= COACHMARK_ID_LIMIT;
}

}  // namespace

// True only when the signing issuer has a tax ID that is not blank and the key service finds
// credentials for it. Exceptions count as no key, so callers can use the result without a handler
// of their own.
bool AppApi::own_key_configured() const {
  try {
    const json nif = signing_issuer().value("nif", json());
    const std::string tax_id = nif.is_string() ? utils::strip(nif.get<std::string>()) : "";
    return !tax_id.empty() &&
           services::own_key_service::credentials(tax_id, secure_config_.get()).has_value();
  } catch (const std::exception& e) {
    logger()->debug("own key check for welcome tour failed: {}", e.what());
    return false;
  }
}

// The tour shows until it is dismissed or all three steps are done. With a profile and a
// certificate but no invoice, complete is false, so show stays true unless dismissed is set.
json AppApi::get_welcome_tour_status() {
  try {
    const bool dismissed = utils::truthy(secure_config_->get("welcome_tour_dismissed", false));
    const bool profile_configured = utils::truthy(get_issuer_profile().value("configured", json()));
    // An own key counts as much as a certificate, and it is looked up only when no certificate is
    // reported.
    const bool cert_configured =
        utils::truthy(get_certificate_status().value("has_cert", json())) || own_key_configured();
    const json mode = get_verifactu_mode().value("mode", json());
    // Only whether the list is empty matters, so one invoice is enough to ask for.
    const bool has_invoices = !storage_service_->get_all_invoices(1).empty();
    const bool complete = profile_configured && cert_configured && has_invoices;
    return {{"ok", true},
            {"show", !dismissed && !complete},
            {"dismissed", dismissed},
            {"profile_configured", profile_configured},
            {"cert_configured", cert_configured},
            {"mode", utils::truthy(mode) ? mode : json("preproduction")},
            {"has_invoices", has_invoices}};
  } catch (const std::exception& e) {
    logger()->error("get_welcome_tour_status failed: {}", e.what());
    // The answer has the same fields as a successful one, with show false so that a read error
    // does not open the tour.
    return {{"ok", false},
            {"show", false},
            {"dismissed", false},
            {"profile_configured", false},
            {"cert_configured", false},
            {"mode", "preproduction"},
            {"has_invoices", false}};
  }
}

// The version is copied before the try block so that the failure answer can carry it too.
json AppApi::get_whats_new_status() {
  const std::string version(config::APP_VERSION);
  try {
    const json stored = secure_config_->get("whats_new_seen", "");
    std::string seen = utils::truthy(stored) ? utils::to_str(stored) : "";
    // A new installation gets the welcome tour and no news: the news are for upgrades.
    if (seen.empty() && utils::truthy(get_welcome_tour_status().value("show", json()))) {
      // The local copy changes together with the setting, so this same call already answers show
      // false.
      secure_config_->set("whats_new_seen", version);
      seen = version;
    }
    // Any difference counts, not only a higher version, so going back to an earlier build shows
    // the news as well.
    return {{"ok", true}, {"show", seen != version}, {"seen", seen}, {"version", version}};
  } catch (const std::exception& e) {
    logger()->error("get_whats_new_status failed: {}", e.what());
    return {{"ok", false}, {"show", false}, {"seen", ""}, {"version", version}};
  }
}

void AppApi::register_onboarding_methods() {
  // This build has no release source, so it never knows of an update.
  methods_.add({.name = "get_app_update_info"}, [this](const Args&) {
    // A stored value that is not text is answered as empty text, so the page can rely on the type.
    json dismissed = secure_config_->get(UPDATE_DISMISSED_KEY, "");
    return json{{"ok", true},
                {"update_available", false},
                {"latest_version", ""},
                {"store_url", ""},
                {"dismissed_version", dismissed.is_string() ? dismissed : json("")}};
  });

  methods_.add({.name = "dismiss_app_update"}, [this](const Args& args) {
    // A falsy argument stores empty text, the same value get_app_update_info reads when nothing
    // was dismissed, so it undoes an earlier dismissal.
    std::string version = utils::truthy(args[0]) ? utils::to_str(args[0]) : "";
    json answer =
        stored([&] { save_setting(UPDATE_DISMISSED_KEY, version); }, "dismiss_app_update failed");
    // The version is echoed only once it is saved; a failed write answers with ok alone.
    if (answer["ok"] == true) answer["dismissed_version"] = version;
    return answer;
  });

  methods_.add({.name = "get_welcome_tour_status"},
               [this](const Args&) { return get_welcome_tour_status(); });

  methods_.add({.name = "set_welcome_tour_dismissed"}, [this](const Args& args) {
    // Passing false takes the dismissal back, and the tour shows again if a step is still open.
    bool dismissed = utils::truthy(args[0]);
    return stored([&] { save_setting("welcome_tour_dismissed", dismissed); },
                  "set_welcome_tour_dismissed failed");
  });

  methods_.add({.name = "get_whats_new_status"},
               [this](const Args&) { return get_whats_new_status(); });

  methods_.add({.name = "set_whats_new_seen"}, [this](const Args&) {
    // Takes no version from the page: the running one is stored, which makes seen equal version in
    // the next get_whats_new_status.
    return stored([&] { save_setting("whats_new_seen", config::APP_VERSION); },
                  "set_whats_new_seen failed");
  });

  methods_.add({.name = "get_coachmarks_status"}, [this](const Args&) {
    try {
      json seen = secure_config_->get("coachmarks_seen");
      return json{{"ok", true},
                  {"disabled", utils::truthy(secure_config_->get("coachmarks_disabled"))},
                  {"seen", seen.is_array() ? seen : json::array()}};
    } catch (const std::exception& e) {
      logger()->error("get_coachmarks_status failed: {}", e.what());
      // Coachmarks are reported as disabled when the settings cannot be read, so guides already
      // seen do not come back because of an error.
      return json{{"ok", false}, {"disabled", true}, {"seen", json::array()}};
    }
  });

  methods_.add({.name = "mark_coachmarks_seen"}, [this](const Args& args) {
    const json& view_id = args[0];
    // A true second argument also switches all coachmarks off. False leaves that setting as it is
    // and does not switch them on again.
    bool disabled = utils::truthy(args[1]);
    if (!coachmark_id(view_id)) {
      return json{{"ok", false},
                  {"error", "view_id must be a text of 1 to " + std::to_string(COACHMARK_ID_LIMIT) +
                                " bytes"}};
    }
    return stored(
        [&] {
          // Only the ids survive of a list stored before ids were checked.
          const json stored_ids = secure_config_->get("coachmarks_seen");
          // The list is rebuilt instead of extended, which also drops duplicates. Stored ["a", 5,
          // "a"] marked with "b" is saved as ["a", "b"].
          json seen = json::array();
          for (const json& id : stored_ids.is_array() ? stored_ids : json::array()) {
            if (coachmark_id(id) && std::find(seen.begin(), seen.end(), id) == seen.end()) {
              seen.push_back(id);
            }
          }
          if (std::find(seen.begin(), seen.end(), view_id) == seen.end()) {
            // The limit applies only to an id that is not yet in the list: with 64 stored, marking
            // one of them again still succeeds. A 65th throws before anything is saved, and stored
            // turns that into ok false.
            if (seen.size() >= COACHMARK_SETS_LIMIT) {
              throw std::length_error("more than " + std::to_string(COACHMARK_SETS_LIMIT) +
                                      " coachmark sets");
            }
            seen.push_back(view_id);
          }
          // The seen list is written first; if that throws, coachmarks_disabled is left untouched.
          save_setting("coachmarks_seen", seen);
          if (disabled) save_setting("coachmarks_disabled", true);
        },
        "mark_coachmarks_seen failed");
  });

  methods_.add({.name = "set_coachmarks_disabled"}, [this](const Args& args) {
    // Changes only the switch. The list of seen sets stays, so enabling again does not replay
    // them.
    bool disabled = utils::truthy(args[0]);
    return stored([&] { save_setting("coachmarks_disabled", disabled); },
                  "set_coachmarks_disabled failed");
  });

  methods_.add({.name = "reset_coachmarks"}, [this](const Args&) {
    return stored(
        [&] {
          // Both keys have to go back: with only the list emptied, a user who had disabled
          // coachmarks would still see none.
          save_setting("coachmarks_seen", json::array());
          save_setting("coachmarks_disabled", false);
        },
        "reset_coachmarks failed");
  });
}

}  // namespace qv::api
