// Bank statements of the bridge: a Norma 43 file picked, previewed against the open invoices and
// committed, and the stored credits listed, matched by hand, unmatched, ignored or restored.
#include <nlohmann/json.hpp>

#include <cmath>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/collections/reconciliation_service.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

const std::vector<FileFilter>& norma43_filters() {
  static const std::vector<FileFilter> filters = {
      {"Norma 43 (*.n43;*.txt;*.aeb;*.q43;*.csb)", "*.n43;*.txt;*.aeb;*.q43;*.csb"},
      {"All files (*.*)", "*.*"}};
  return filters;
}

// The decisions of a commit as a list: none for null or empty.
json decision_list(const json& decisions) {
  if (!utils::truthy(decisions)) return json::array();
  if (!decisions.is_array()) throw std::invalid_argument("decisions must be a list");
  return decisions;
}

// The page of open invoices asked for: {offset, limit}, each a whole number when given; every
// open invoice for none.
services::OpenInvoicePage invoice_page(const json& given) {
  services::OpenInvoicePage page;
  if (!utils::truthy(given)) return page;
  if (!given.is_object()) throw std::invalid_argument("the invoice page must be an object");
  auto whole = [&](const char* key) -> std::optional<int64_t> {
    const json value = given.value(key, json());
    if (value.is_null()) return std::nullopt;
    // A number with a fraction is no count of invoices, however int() would cut it.
    const bool fraction =
        value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>();
    const std::optional<int64_t> number =
        value.is_boolean() || fraction ? std::nullopt : utils::to_int(value);
    if (!number || *number < 0) {
      throw std::invalid_argument(std::string(key) + " must be a whole number of 0 or more");
    }
    return number;
  };
  page.offset = whole("offset").value_or(0);
  page.limit = whole("limit");
  return page;
}

}  // namespace

void AppApi::register_finance_bank_methods() {
  methods_.add({.name = "pick_norma43_file"}, [this](const Args&) -> json {
    const std::shared_ptr<BrowserWindow> window = main_window();
    if (!window) return {{"ok", false}, {"reason", "no_window"}};
    const std::optional<std::string> chosen = pick_file(*window, norma43_filters());
    if (!chosen) return {{"ok", false}, {"cancelled", true}};
    return {{"ok", true}, {"path", *chosen}};
  });
  methods_.add(
      {.name = "preview_norma43", .failure_reason = "preview_failed", .failure_list = "errors"},
      [this](const Args& args) {
        const std::string path = text_or_empty(args[0]);
        if (json refused = unpicked(path); !refused.is_null()) return refused;
        const std::optional<services::OpenInvoicePage> page =
            utils::truthy(args[1]) ? std::optional(invoice_page(args[1])) : std::nullopt;
        return to_jsonable(reconciliation_service_->preview(path, page));
      });
  methods_.add(
      {.name = "commit_norma43", .failure_reason = "commit_failed", .failure_list = "errors"},
      [this](const Args& args) {
        const std::string path = text_or_empty(args[0]);
        if (json refused = unpicked(path); !refused.is_null()) return refused;
        return to_jsonable(reconciliation_service_->commit(path, decision_list(args[1])));
      });
  methods_.add(
      {.name = "get_bank_movements",
       .failure_keys = keep_on_failure({{"rows", json::array()}, {"invoices", json::array()}})},
      [this](const Args& args) {
        const std::string status = text_or_empty(args[0]);
        return to_jsonable(reconciliation_service_->pending(
            status.empty() ? std::string(services::MOV_UNMATCHED) : status, 500,
            invoice_page(args[1])));
      });
  methods_.add({.name = "match_bank_movement"}, [this](const Args& args) {
    if (json refused = mirrored_guard("invoices", args[1]); !refused.is_null()) return refused;
    return to_jsonable(reconciliation_service_->match(to_id(args[0]), to_id(args[1]), args[2]));
  });
  methods_.add({.name = "unmatch_bank_movement"}, [this](const Args& args) {
    return to_jsonable(reconciliation_service_->unmatch(to_id(args[0])));
  });
  methods_.add({.name = "ignore_bank_movement"}, [this](const Args& args) {
    return to_jsonable(reconciliation_service_->ignore(to_id(args[0]), utils::truthy(args[1])));
  });
}

}  // namespace qv::api
