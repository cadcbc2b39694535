// The invoice form's numbering: the preview of the next number, whether numbers are unique, the
// series of the active issuer and their declaration, and the option lists of the form.
#include <limits>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/series_names.h"
#include "config/verifactu_config.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// The year of a preview: none for zero or empty (the store then takes this year).
std::optional<int> preview_year(const json& value) {
  // Tested before the conversion, so that 0 means "no year given" and is not passed on as the year
  // 0.
  if (!utils::truthy(value)) return std::nullopt;
  const std::optional<int64_t> year = utils::to_int(value);
  // The range is checked before the cast to int: 3000000000 is above 2147483647 and throws instead
  // of wrapping to another year.
  if (!year || *year < std::numeric_limits<int>::min() || *year > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("invalid year: " + utils::quoted_prefix(utils::to_str(value)));
  }
  return static_cast<int>(*year);
}

json text_list(std::initializer_list<std::string_view> items) {
  json list = json::array();
  for (std::string_view item : items) list.push_back(item);
  return list;
}

}  // namespace

void AppApi::register_numbering_methods() {
  methods_.add({.name = "get_next_invoice_number"}, [this](const Args& args) {
    // Spaces and case do not matter: " r1 " is read as "R1", and a blank type becomes F1 below.
    // The type is not compared here with the list of allowed types.
    std::string type = utils::upper(utils::strip(text_or_empty(args[0])));
    if (type.empty()) type = "F1";
    const std::optional<int> year = preview_year(args[1]);
    const std::string series = utils::strip(text_or_empty(args[2]));
    std::string issuer = utils::strip(text_or_empty(args[3]));
    // A blank issuer means the active one, the same issuer that the series members below use.
    if (issuer.empty()) issuer = active_issuer_nif();
    const auto next = storage_service_->get_next_invoice_number(year, type, series, issuer);
    // The series comes from the store's result and not from the argument, so the page shows the
    // pair that belongs together.
    return json{{"ok", true}, {"series", next.series}, {"number", next.number}};
  });
  // Duplicates are never hidden: a failure says the numbering is not enforced.
  methods_.add(
      {.name = "get_numbering_integrity",
       .failure_keys = keep_on_failure({{"enforced", false}, {"duplicates", json::array()}})},
      [this](const Args&) {
        json answer = {{"ok", true}};
        // The store's result is merged over the answer and must be an object; an "ok" of its own
        // would replace the true above.
        answer.update(storage_service_->get_numbering_integrity());
        return answer;
      });
  methods_.add(
      {.name = "get_invoice_series", .failure_keys = keep_on_failure({{"series", json::array()}})},
      [this](const Args&) {
        // Starts as an array so that an issuer without series gives an empty list and not null.
        json series = json::array();
        for (const std::string& name : storage_service_->get_invoice_series(active_issuer_nif())) {
          series.push_back(name);
        }
        // The default uses the local year, so in 2031 it is "F1-2031". It is offered whether or
        // not the list contains it.
        return json{{"ok", true},
                    {"series", std::move(series)},
                    {"default", "F1-" + std::to_string(utils::now_local().year)}};
      });
  methods_.add({.name = "register_invoice_series"}, [this](const Args& args) -> json {
    const std::string series = utils::strip(text_or_empty(args[0]));
    if (series.empty()) return {{"ok", false}, {"reason", "empty"}};
    // An empty result means the name is accepted; any other text is the reason handed to the page.
    if (const std::string refused = config::series_name_error(series); !refused.empty()) {
      return {{"ok", false}, {"reason", refused}};
    }
    // Here "ok" is the store's own answer, so a false from the store arrives without a reason. The
    // name goes back stripped, as it was passed to the store.
    return {{"ok", storage_service_->register_invoice_series(series, active_issuer_nif())},
            {"series", series}};
  });
  methods_.add({.name = "get_allowed_invoice_types"}, [](const Args&) {
    return json{{"ok", true},
                {"types", text_list({"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"})},
                {"allow_f2", true}};
  });
  methods_.add({.name = "get_clave_regimen_options"}, [](const Args&) {
    json codes = json::array();
    for (std::string_view code : config::SUPPORTED_CLAVE_REGIMEN) codes.push_back(code);
    // The codes come from the configuration but the default is fixed here, so "01" has to remain
    // among them.
    return json{{"ok", true}, {"codes", std::move(codes)}, {"locked", false}, {"default", "01"}};
  });
  methods_.add({.name = "get_shipping_channel_options"}, [](const Args&) {
    return json{
        {"ok", true}, {"allowed", text_list({"private", "public"})}, {"default", "private"}};
  });
  methods_.add({.name = "get_emitter_source_options"}, [](const Args&) {
    // The default must be one of the allowed values; change the two together.
    return json{{"ok", true},
                {"allowed", text_list({"normal", "tercero", "destinatario"})},
                {"default", "normal"}};
  });
}

}  // namespace qv::api
