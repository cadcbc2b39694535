#include "services/store/invoice_record_pages.h"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"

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

std::vector<int64_t> invoice_ids_in_listing_order(const StorageService& store) {
  return store.with_connection([](utils::sqlite::Connection& conn) {
    std::vector<int64_t> ids;
    for (const json& row :
         conn.execute("SELECT id FROM invoices ORDER BY generation_timestamp DESC, id DESC").rows) {
      ids.push_back(row[0].get<int64_t>());
    }
    return ids;
  });
}

std::vector<json> invoice_records_of(const StorageService& store, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  std::string sql =
      std::string("SELECT ") + INVOICE_RECORD_COLUMNS + " FROM invoices WHERE id IN (";
  utils::sqlite::Params params;
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.emplace_back(ids[i]);
  }
  sql += ")";
  return store.with_connection([&](utils::sqlite::Connection& conn) {
    std::unordered_map<int64_t, json> by_id;
    for (const json& row : conn.execute(sql, params).rows) {
      json record = invoice_record_of_row(row);
      if (!record.is_null()) by_id.emplace(row[0].get<int64_t>(), std::move(record));
    }
    std::vector<json> records;
    records.reserve(by_id.size());
    for (const int64_t id : ids) {
      auto found = by_id.find(id);
      if (found != by_id.end()) records.push_back(std::move(found->second));
    }
    return records;
  });
}

}  // namespace qv::services
