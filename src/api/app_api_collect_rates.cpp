// The currency section: the foreign currencies offered and the automatic ECB download, the rate
// of a currency in an issuer's book currency, "Update now" and the manual rates. Five members
// answer the one currency state, so the page redraws the whole section from any of them.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "config/secure_config.h"
#include "services/fx/fx_rate_service.h"
#include "services/received/spending_service.h"
#include "services/store/storage_service.h"
#include "utils/unicode_text.h"

namespace qv::api {

// Reads and changes exchange rates through the rate service and the currency settings. After a
// successful change the members answer currency_state, which reads everything afresh, so the page
// sees what is stored and not what it sent; a failed change answers its own refusal without the
// state. Nothing is registered without the rate service, which is why the members use it without
// checking. The source address can be replaced beforehand and is ignored when there is no service.
void AppApi::set_fx_endpoint(std::string ecb_url, std::string ca_bundle_path) {
  if (fx_rate_service_) fx_rate_service_->set_source(std::move(ecb_url), std::move(ca_bundle_path));
}

std::string AppApi::book_currency(const std::string& issuer_nif) const {
  // An issuer for whom no currency is found keeps its books in euros, so callers always get a
  // usable code.
  std::string code = spending_service_->book_currency(issuer_nif);
  return code.empty() ? "EUR" : code;
}

json AppApi::currency_state() const {
  const json settings = secure_config_->get_currency_settings();
  const std::string book = book_currency();
  std::vector<std::string> shown;
  for (const json& code : settings.value("enabled", json::array())) {
    // The book currency needs no rate against itself: with "USD" and "EUR" enabled and a book in
    // "EUR", only "USD" is looked up. Entries that are not text are skipped.
    if (code.is_string() && code.get_ref<const std::string&>() != book) {
      shown.push_back(code.get<std::string>());
    }
  }
  json currencies = json::array();
  for (std::string_view code : config::ECB_CURRENCIES) currencies.push_back(code);
  return to_jsonable(
      json{{"ok", true},
           {"settings", settings},
           {"book", book},
           {"currencies", std::move(currencies)},
           {"rates", to_jsonable(fx_rate_service_->latest(shown, book))},
           {"manual", to_jsonable(fx_rate_service_->list_manual())},
           {"last_refresh", storage_service_->get_sync_state(
                                std::string(services::fx_rate_service::STATE_LAST_REFRESH), "")}});
}

void AppApi::register_collect_rate_methods() {
  if (!fx_rate_service_) return;
  methods_.add({.name = "get_currency_settings"}, [this](const Args&) { return currency_state(); });
  methods_.add({.name = "save_currency_settings"}, [this](const Args& args) -> json {
    if (!secure_config_->set_currency_settings(object_argument(args[0], "values"))) {
      return {{"ok", false}, {"reason", "save_failed"}};
    }
    return currency_state();
  });
  methods_.add({.name = "get_fx_rate"}, [this](const Args& args) {
    const std::string currency = text_or_empty(args[0]);
    const std::string to = book_currency(text_or_empty(args[2]));
    // No quote is still a successful answer: "ok" stays true, the rate is null, and date and
    // source are empty, so the page must test the rate itself.
    const std::optional<services::FxQuote> quote =
        fx_rate_service_->rate(currency, to, text_or_empty(args[1]), true);
    return to_jsonable(json{{"ok", true},
                            {"from", utils::upper(currency)},
                            {"to", to},
                            {"rate", quote ? json(quote->rate) : json(nullptr)},
                            {"rate_date", quote ? quote->rate_date : ""},
                            {"source", quote ? quote->source : ""}});
  });
  methods_.add({.name = "refresh_fx_rates"}, [this](const Args&) {
    json refresh = fx_rate_service_->refresh();
    // A failed download is passed on as the service worded it. After a good one the outcome is
    // added to the state under "refresh", so its keys cannot overwrite those of the state.
    if (refresh.value("ok", false) != true) return to_jsonable(refresh);
    json state = currency_state();
    state["refresh"] = std::move(refresh);
    return to_jsonable(state);
  });
  methods_.add({.name = "set_manual_fx_rate"}, [this](const Args& args) {
    std::string quote = text_or_empty(args[3]);
    // A rate sent without a target currency is set against the default book currency.
    if (quote.empty()) quote = book_currency();
    json result = fx_rate_service_->set_manual(text_or_empty(args[0]), quote,
                                               text_or_empty(args[1]), args[2]);
    if (result.value("ok", false) != true) return to_jsonable(result);
    return currency_state();
  });
  methods_.add({.name = "delete_manual_fx_rate"}, [this](const Args& args) -> json {
    // The three texts together name the rate to delete; a false result is answered as not_found.
    if (!fx_rate_service_->delete_manual(text_or_empty(args[0]), text_or_empty(args[1]),
                                         text_or_empty(args[2]))) {
      return {{"ok", false}, {"reason", "not_found"}};
    }
    return currency_state();
  });
}

}  // namespace qv::api
