// The accounting export screen's members: the export settings of the issuer the
// reports are about, the preview of a period and the export of a period to a
// file in one of five formats.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "services/accounting/accounting_export_service.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

namespace accounting = services::accounting;

// Reads, validates and stores the export settings of the issuer given by accounting_issuer(), and
// turns a period into a preview or an exported file. Settings live in the secure config under one
// key per nif, and both the read and the save build that key the same way. An export checks the
// format first, then gathers issuer and settings, derives a file name, resolves the target path
// and only then calls the service. The registered bridge methods run their work through
// purchases_call.
std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("api.app_api");
}

constexpr std::string_view CONFIG_KEY = "accounting_config:";

json bad_period() { return {{"ok", false}, {"reason", "bad_period"}}; }

// Anything that is neither "a3" nor ends in "_xlsx" gets the CSV filter, so a new format with
// another extension needs its own branch here. The lists are static because the function returns a
// reference to them.
const std::vector<FileFilter> &export_filters(const std::string &fmt) {
  static const std::vector<FileFilter> xlsx = {{"Excel (*.xlsx)", "*.xlsx"}};
  static const std::vector<FileFilter> csv = {{"CSV (*.csv)", "*.csv"}};
  static const std::vector<FileFilter> a3 = {{"A3 (*.DAT)", "*.DAT"},
                                             {"All files (*.*)", "*.*"}};
  if (fmt == "a3")
    return a3;
  return fmt.ends_with("_xlsx") ? xlsx : csv;
}

} // namespace

// For a nif of "X1" the key read is "accounting_config:X1"; an empty nif reads the bare prefix.
// The stored value always passes through effective(), so callers never work on the raw setting.
json AppApi::accounting_config(const std::string &nif) const {
  return accounting::effective(
      secure_config_->get(std::string(CONFIG_KEY) + nif));
}

json AppApi::export_accounting(const json &fmt_arg, const json &period_arg,
                               const json &dest_path) {
  const std::string fmt = text_or_empty(fmt_arg);
  const auto &formats = services::AccountingExportService::FORMATS;
  // An unknown format is refused before the issuer is read or a path is resolved, and
  // export_filters relies on this check having passed.
  if (std::find(formats.begin(), formats.end(), fmt) == formats.end()) {
    return {{"ok", false}, {"reason", "bad_format"}};
  }
  const json issuer = accounting_issuer();
  const std::string nif = text_or_empty(issuer.value("nif", json()));
  const std::string name = text_or_empty(issuer.value("name", json()));
  const json config = accounting_config(nif);
  const json period = object_or_empty(period_arg);
  std::string suggested;
  // The name is built even when the caller sends dest_path, so a PeriodError raised here becomes
  // bad_period before any save path is resolved.
  try {
    suggested = accounting_export_service_->default_filename(fmt, config, nif,
                                                             name, period);
  } catch (const accounting::PeriodError &) {
    return bad_period();
  }
  const SaveTarget target = resolve_save_path(text_or_empty(dest_path),
                                              suggested, export_filters(fmt));
  // Without a path the target carries its own refusal, which is handed back as it is.
  if (!target.path)
    return target.refusal();
  json answer = accounting_export_service_->export_(fmt, *target.path, config,
                                                    nif, name, period);
  // Only a successful answer gains the path; a failed one leaves unchanged.
  if (answer.value("ok", false) == true)
    answer["path"] = *target.path;
  return answer;
}

void AppApi::register_accounting_methods() {
  const auto add = [this](const char *name, MethodTable::Body body) {
    methods_.add({.name = name}, std::move(body));
  };
  add("get_accounting_config", [this](const Args &) {
    return purchases_call([&]() -> json {
      const json issuer = accounting_issuer();
      return {{"ok", true},
              {"issuer", issuer},
              {"config",
               accounting_config(text_or_empty(issuer.value("nif", json())))}};
    });
  });
  add("save_accounting_config", [this](const Args &args) {
    return purchases_call(
        [&]() -> json {
          const accounting::ValidatedConfig checked =
              accounting::validate(object_or_empty(args[0]));
          // One validation error is enough to store nothing: the errors go back and the previous
          // settings stay.
          if (!checked.errors.empty()) {
            return {{"ok", false},
                    {"reason", "invalid"},
                    {"errors", checked.errors}};
          }
          // The key comes from the issuer read at this moment, not from args[1], which is only
          // passed on to purchases_call.
          const std::string nif =
              text_or_empty(accounting_issuer().value("nif", json()));
          if (!secure_config_->set(std::string(CONFIG_KEY) + nif,
                                   checked.clean)) {
            return {{"ok", false}, {"reason", "save_failed"}};
          }
          logger()->info("accounting config saved for issuer={}", nif);
          // Returns the validated settings just stored, which may differ from the payload sent.
          return {{"ok", true}, {"config", checked.clean}};
        },
        json(text_or_empty(args[1])));
  });
  add("preview_accounting_export", [this](const Args &args) {
    return purchases_call([&]() -> json {
      // The catch sits inside the lambda, so a bad period gets its own reason before
      // purchases_call could see the exception.
      try {
        return accounting_export_service_->preview(
            text_or_empty(accounting_issuer().value("nif", json())),
            object_or_empty(args[0]));
      } catch (const accounting::PeriodError &) {
        return bad_period();
      }
    });
  });
  add("export_accounting", [this](const Args &args) {
    return purchases_call(
        [&] { return export_accounting(args[0], args[1], args[2]); });
  });
}

} // namespace qv::api
