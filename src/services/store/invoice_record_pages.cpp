#include "services/store/invoice_record_pages.h"

#include <nlohmann/json.hpp>

#include <string>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using storage_rows::text_or_empty;

const char* const INVOICE_RECORD_COLUMNS =
    "id, invoice_data, hash_value, previous_hash, aeat_status, origin_device_id, store_id, "
    "annulled";

json invoice_record_of_row(const json& row) {
  if (text_or_empty(row[1]).empty()) return nullptr;
  json record = utils::parse_trusted_json(row[1].get_ref<const std::string&>());
  record["db_id"] = row[0];
  record["hash_value"] = row[2];
  record["previous_hash"] = text_or_empty(row[3]);
  record["aeat_status"] = row[4];
  record["store_id"] = text_or_empty(row[6]);
  record["mirrored"] = !text_or_empty(row[5]).empty();
  record["annulled"] = utils::truthy(row[7]);
  return record;
}

void for_each_invoice_excerpt(const StorageService& store, std::span<const std::string> keys,
                              const std::function<void(json&)>& visit) {
  std::string sql = "SELECT id, hash_value, aeat_status";
  utils::sqlite::Params params;
  for (const std::string& key : keys) {
    // "->" answers the value's own JSON text, so it reads back exactly as the whole would.
    sql += ", invoice_data -> ?";
    params.emplace_back("$." + key);
  }
  sql +=
      " FROM invoices WHERE COALESCE(invoice_data, '') <> '' "
      "ORDER BY generation_timestamp DESC, id DESC";
  store.with_connection([&](utils::sqlite::Connection& conn) {
    conn.for_each_row(sql, params, [&](const utils::sqlite::RowView& row) {
      json record = json::object();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto text = row.optional_text(static_cast<int>(i) + 3);
        if (text) record[keys[i]] = utils::parse_trusted_json(*text);
      }
      record["db_id"] = row.integer(0);
      for (const int column : {1, 2}) {
        const auto text = row.optional_text(column);
        record[column == 1 ? "hash_value" : "aeat_status"] = text ? json(*text) : json(nullptr);
      }
      visit(record);
      return true;
    });
  });
}

}  // namespace qv::services
