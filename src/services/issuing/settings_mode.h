// The mode a settings file asks for against the mode the store's records are in: a settings file
// copied in from another store never switches the store's records to another mode by itself;
// only the program's own change of mode does, with its checks and its record.
#pragma once

#include <optional>
#include <string>

namespace qv::services {

class StorageService;

struct ModeConflict {
  std::string settings_mode;
  std::string records_mode;
  // "the settings file says the mode is <settings>, but this store's records are in <records>"
  std::string text() const;
};

// How the user settles a conflict, in a few words.
inline constexpr const char* MODE_CONFLICT_WAY_OUT =
    "choose the mode in the program's own settings (VERI*FACTU), which checks and records the "
    "change, or put back this store's own settings file";

// The conflict between `settings_mode` (as configured; a value that is no mode reads as the local
// mode) and the mode the records of `store` are in; none when they agree or the store holds no
// mode yet. Throws the database's error.
std::optional<ModeConflict> mode_conflict(const StorageService& store,
                                          const std::string& settings_mode);

}  // namespace qv::services
