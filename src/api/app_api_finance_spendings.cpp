// Spendings of the bridge: the list through a filter object, one spending created or updated from
// the page's payload, and one deleted with its payments; rows pulled from another store are
// refused for writing.
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/serializers.h"
#include "services/received/spending_service.h"
#include "utils/pyconv.h"

namespace qv::api {

void AppApi::register_finance_spending_methods() {
  methods_.add(
      {.name = "get_spendings", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args& args) {
        return rows_answer(spendings().list_spendings(store_filters(args[0])));
      });
  methods_.add({.name = "save_spending"}, [this](const Args& args) {
    const json payload = utils::truthy(args[0]) ? args[0] : json::object();
    const json id = field(payload, "id");
    if (json refused = mirrored_guard("spendings", id); !refused.is_null()) return refused;
    if (json refused = unpicked_source(payload); !refused.is_null()) return refused;
    if (utils::truthy(id)) return to_jsonable(spendings().update_spending(to_id(id), payload));
    return to_jsonable(spendings().create_spending(payload));
  });
  methods_.add({.name = "delete_spending"}, [this](const Args& args) {
    if (json refused = mirrored_guard("spendings", args[0]); !refused.is_null()) return refused;
    return spendings().delete_spending(to_id(args[0]));
  });
}

}  // namespace qv::api
