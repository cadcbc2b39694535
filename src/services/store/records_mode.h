// The mode a store's records are in, which holds until the program's own change of mode records
// another: a settings file copied in from another store never switches it by itself.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::services {

class StorageService;

// The SIF mode the records of `store` are in: the one the program's own change of mode recorded
// last (record_mode_change), else the environment of the newest own record of an issuer
// established in Spain (whose records follow the setting; a chain's anchor is none); none when
// neither is there. Throws the database's error.
std::optional<std::string> records_mode(const StorageService& store);

// Writes the mode to the settings: false when it could not.
using SettingsModeWriter = std::function<bool(const std::string& mode)>;

// The settings could not be written: the store's mode was left as it was.
class ModeNotSaved : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Records `mode` as the one the records of `store` are in from now on, as one act with
// `write_settings` (when given), which writes it to the settings: both under the store's chain
// lock, which every issue reads them under, and the record committed only once the settings hold
// the mode. Settings that could not be written leave the store as it was (ModeNotSaved), and a
// record that could not be committed after them its database error thrown; either way the
// settings are written back to `previous`.
void record_mode_change(const StorageService& store, const std::string& mode,
                        const SettingsModeWriter& write_settings = {},
                        const std::string& previous = {});

}  // namespace qv::services
