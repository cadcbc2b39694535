// Stock movements of the bridge: a product's movement history and the user's manual correction
// of its quantity on hand.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "models/invoice_item.h"
#include "services/catalogue/stock_service.h"

namespace qv::api {

void AppApi::register_finance_stock_methods() {
  methods_.add(
      {.name = "get_stock_movements", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args& args) {
        return rows_answer(stock_service_->get_movements(text_or_empty(args[0])));
      });
  methods_.add({.name = "adjust_stock"}, [this](const Args& args) -> json {
    const json& delta = args[1];
    // NaN stands for "no quantity": stock_qty answers the default exactly as passed.
    const models::Number quantity =
        delta.is_boolean() ? models::Number(std::numeric_limits<double>::quiet_NaN())
                           : models::stock_qty(delta, std::numeric_limits<double>::quiet_NaN());
    if (!quantity.is_integer() && std::isnan(quantity.as_double())) {
      return {{"ok", false}, {"reason", "invalid_delta"}};
    }
    return stock_service_->manual_adjust(text_or_empty(args[0]), quantity.to_json(),
                                         text_or_empty(args[2]));
  });
}

}  // namespace qv::api
