#include "hub_server/number_rule.h"

#include <nlohmann/json.hpp>

#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

bool number_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const std::string& key, const std::string& uid) {
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key = ? AND "
      "op = 'upsert' AND sync_uid != ? AND COALESCE(" +
      stored_member("invoice_type") + ", '') != 'ANUL' AND COALESCE(" +
      stored_member("invoice_type") + ", '') NOT LIKE 'SEED%' LIMIT 1";
  return !kept.query_one(sql, {tenant_id, key, uid}).is_null();
}

bool series_held(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                 const InvoiceLink& link, const std::string& uid) {
  // The keys of a series lie between "issuer|series|" and "issuer|series}".
  static const std::string sql =
      "SELECT 1 FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND doc_key >= ? AND "
      "doc_key < ? AND op = 'upsert' AND sync_uid != ? LIMIT 1";
  const std::string prefix = link.issuer + "|" + link.series + "|";
  const std::string end = link.issuer + "|" + link.series + "}";
  return !kept.query_one(sql, {tenant_id, prefix, end, uid}).is_null();
}

}  // namespace qv::hub
