#include "services/issuing/settings_mode.h"

#include "models/record_rules.h"
#include "services/store/records_mode.h"

namespace qv::services {

std::string ModeConflict::text() const {
  return "the settings file says the mode is " + settings_mode +
         ", but this store's records are in " + records_mode;
}

std::optional<ModeConflict> mode_conflict(const StorageService& store,
                                          const std::string& settings_mode) {
  // As an issuer established in Spain reads it: the mode its records follow.
  const std::string asked = models::effective_mode(nullptr, settings_mode);
  const std::optional<std::string> held = records_mode(store);
  if (!held || *held == asked) return std::nullopt;
  return ModeConflict{asked, *held};
}

}  // namespace qv::services
