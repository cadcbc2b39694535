/*
 * Decides whether a stored invoice may go by two lookups in turn, answering with the first reason
 * found. The chain is asked about first, so an invoice that fails both tests is reported as
 * "chain_continued" and the rectification query never runs.
 */
#include "hub_server/removal_rule.h"

#include <nlohmann/json.hpp>

#include "hub_server/hub_schema.h"
#include "hub_server/link_rule.h"
#include "hub_server/rectification_rule.h"
#include "utils/pyconv.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

namespace {

// Whether rectificatives that stand at the hub name the stored invoice `uid`.
bool removal_rectified(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                       const std::string& uid) {
  // Built once, on the first call. COALESCE turns a missing member into an empty string, so the
  // columns read below are not null.
  static const std::string sql = "SELECT COALESCE(" + stored_member("issuer_nif") +
                                 ", ''), COALESCE(" + stored_member("environment") +
                                 ", ''), COALESCE(" + stored_member("number_key") +
                                 ", ''), COALESCE(" + stored_member("invoice_type") +
                                 ", '') FROM records WHERE tenant_id = ? AND table_name = "
                                 "'invoices' AND sync_uid = ? AND op = 'upsert'";
  const json row = kept.query_one(sql, {tenant_id, uid});
  // No matching row, as when the last stored op is not an upsert, counts as not rectified.
  if (row.is_null() || utils::to_str(row[3]) == "ANUL") return false;
  return rectified_at_hub(kept, tenant_id, utils::to_str(row[0]), utils::to_str(row[1]), uid,
                          utils::to_str(row[2]));
}

}  // namespace

std::optional<std::string> removal_refusal(utils::sqlite::KeptStatements& kept,
                                           const std::string& tenant_id, const std::string& uid) {
  if (record_followed(kept, tenant_id, uid)) return "chain_continued";
  if (removal_rectified(kept, tenant_id, uid)) return "already_rectified";
  return std::nullopt;
}

}  // namespace qv::hub
