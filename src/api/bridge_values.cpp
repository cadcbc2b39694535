/*
 * Wraps a stored list in the page's success answer, made JSON-safe as a whole.
 */
#include "api/bridge_values.h"

#include <nlohmann/json.hpp>

#include "api/serializers.h"

namespace qv::api {

json rows_answer(json rows) {
  if (!rows.is_array()) rows = json::array();
  return to_jsonable(json{{"ok", true}, {"rows", std::move(rows)}});
}

}  // namespace qv::api
