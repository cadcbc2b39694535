#include "services/store/records_mode.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

// The sync_state key of the mode recorded by the program's own change of mode.
constexpr const char* RECORDS_MODE_KEY = "records_mode";

}  // namespace

std::optional<std::string> records_mode(const StorageService& store) {
  return store.with_connection([](utils::sqlite::Connection& conn) -> std::optional<std::string> {
    const json recorded =
        conn.query_value("SELECT value FROM sync_state WHERE key = ?", {RECORDS_MODE_KEY});
    if (recorded.is_string() && !recorded.get_ref<const std::string&>().empty()) {
      return recorded.get<std::string>();
    }
    // Newest first, one row at a time: the first is nearly always the one.
    std::optional<std::string> found;
    conn.for_each_row(
        "SELECT environment, invoice_data FROM invoices WHERE origin_device_id = '' AND "
        "invoice_type NOT LIKE 'SEED%' ORDER BY id DESC",
        {}, [&](const utils::sqlite::RowView& row) {
          const json stored = row.value(1);
          // Data that reads as no object names no issuer, as data without one.
          const models::Issuer issuer = models::issuer_of(
              stored.is_string() ? utils::parse_trusted_json_member_or_discarded(
                                       stored.get_ref<const std::string&>(), "issuer")
                                 : json());
          if (!models::is_spanish_issuer(&issuer)) return true;
          const json environment = row.value(0);
          found = environment.is_string() && !environment.get_ref<const std::string&>().empty()
                      ? environment.get<std::string>()
                      : std::string(config::LOCAL);
          return false;
        });
    return found;
  });
}

void record_mode_change(const StorageService& store, const std::string& mode,
                        const SettingsModeWriter& write_settings, const std::string& previous) {
  const utils::ChainLock hold(store.db_path());
  // The settings as they were are written back on any failure once they were written to (a
  // file that failed to save may still hold the new mode in memory).
  bool touched = false;
  try {
    store.with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
                   {RECORDS_MODE_KEY, mode});
      if (!write_settings) return;
      touched = true;
      if (!write_settings(mode)) {
        throw ModeNotSaved("the settings file could not be written; the mode stays as it was");
      }
    });
  } catch (...) {
    if (touched && !write_settings(previous)) {
      utils::get_logger("services.records_mode")
          ->error("The settings could not be written back to the mode {}: their file may say {}",
                  previous, mode);
    }
    throw;
  }
}

}  // namespace qv::services
