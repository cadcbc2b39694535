// The price lists of customers: the lists with their counts, one list with its fixed prices,
// saving and deleting a list, replacing its fixed prices, and the prices a customer gets.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/catalogue/price_list_service.h"

namespace qv::api {

void AppApi::register_price_list_methods() {
  methods_.add({.name = "list_price_lists"}, [this](const Args&) {
    return to_jsonable(json{{"ok", true}, {"rows", price_list_service_->list_lists()}});
  });
  methods_.add({.name = "get_price_list"}, [this](const Args& args) -> json {
    json list = price_list_service_->get_list(args[0]);
    if (list.is_null()) return {{"ok", false}, {"reason", "not_found"}};
    return to_jsonable(json{{"ok", true}, {"list", std::move(list)}});
  });
  methods_.add({.name = "save_price_list"}, [this](const Args& args) {
    return to_jsonable(price_list_service_->save_list(args[0]));
  });
  methods_.add({.name = "delete_price_list"}, [this](const Args& args) {
    return to_jsonable(price_list_service_->delete_list(args[0]));
  });
  methods_.add({.name = "set_price_list_items"}, [this](const Args& args) {
    return to_jsonable(price_list_service_->set_items(args[0], args[1]));
  });
  methods_.add({.name = "get_customer_prices"}, [this](const Args& args) {
    return to_jsonable(
        price_list_service_->customer_prices(text_or_empty(args[0]), text_or_empty(args[1])));
  });
}

}  // namespace qv::api
