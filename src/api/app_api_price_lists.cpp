// The price lists of customers: one list with its fixed prices. The manager's other members
// wait for the rest of the price-list service.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/serializers.h"
#include "services/catalogue/price_list_service.h"

namespace qv::api {

void AppApi::register_price_list_methods() {
  methods_.add({.name = "get_price_list"}, [this](const Args& args) -> json {
    json list = services::PriceListService(storage_service_).get_list(args[0]);
    if (list.is_null()) return {{"ok", false}, {"reason", "not_found"}};
    return to_jsonable(json{{"ok", true}, {"list", std::move(list)}});
  });
}

}  // namespace qv::api
