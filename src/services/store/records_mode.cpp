#include "services/store/records_mode.h"

#include <nlohmann/json.hpp>

#include "config/verifactu_mode.h"
#include "models/invoice.h"
#include "models/record_rules.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"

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
    // Newest first, a few at a time: the first row is nearly always the one.
    constexpr int64_t BATCH = 64;
    for (int64_t offset = 0;; offset += BATCH) {
      const json rows = conn.execute(
                                "SELECT environment, invoice_data FROM invoices WHERE "
                                "origin_device_id = '' AND invoice_type NOT LIKE 'SEED%' "
                                "ORDER BY id DESC LIMIT ? OFFSET ?",
                                {BATCH, offset})
                            .rows;
      for (const json& row : rows) {
        const json data = row[1].is_string() && !row[1].get<std::string>().empty()
                              ? utils::parse_trusted_json(row[1].get<std::string>())
                              : json::object();
        const models::Invoice invoice =
            models::Invoice::from_dict(data.is_object() ? data : json::object());
        if (!models::is_spanish_issuer(&invoice.issuer)) continue;
        const std::string environment = row[0].is_string() ? row[0].get<std::string>() : "";
        return environment.empty() ? std::string(config::LOCAL) : environment;
      }
      if (rows.size() < static_cast<std::size_t>(BATCH)) return std::nullopt;
    }
  });
}

void record_mode_change(const StorageService& store, const std::string& mode) {
  store.set_sync_state(RECORDS_MODE_KEY, mode);
}

}  // namespace qv::services
