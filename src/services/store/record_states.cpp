#include "services/store/record_states.h"

namespace qv::services {

bool is_status_among(std::string_view status, std::initializer_list<std::string_view> states) {
  for (const std::string_view state : states) {
    if (status == state) return true;
    if (status.size() > state.size() && status.starts_with(state) && status[state.size()] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace qv::services
