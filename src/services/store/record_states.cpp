/*
 * Matches stored statuses by plain text comparison alone, without reading the store.
 */
#include "services/store/record_states.h"

namespace qv::services {

bool is_status_among(std::string_view status, std::initializer_list<std::string_view> states) {
  for (const std::string_view state : states) {
    if (status == state) return true;
    // The size test comes first so that status[state.size()] stays inside the text.
    if (status.size() > state.size() && status.starts_with(state) && status[state.size()] == ':') {
      return true;
    }
  }
  return false;
}

bool is_duplicate_status(std::string_view status) { return status.ends_with(":3000"); }

}  // namespace qv::services
