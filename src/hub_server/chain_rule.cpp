#include "hub_server/chain_rule.h"

#include <nlohmann/json.hpp>

#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "hub_server/link_rule.h"
#include "hub_server/number_rule.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

namespace {

// A row of the chain bound as ?3 (installation) and ?4 (issuer) that meets `condition`, other
// than the invoice ?2, in tenant ?1.
std::string chain_row_sql(const std::string& condition = "") {
  return "SELECT 1 FROM records WHERE tenant_id = ?1 AND " +
         (condition.empty() ? std::string() : condition + " AND ") +
         "table_name = 'invoices' AND op = 'upsert' AND sync_uid != ?2 AND origin_device_id = ?3 "
         "AND " +
         stored_member("issuer_nif") + " = ?4 LIMIT 1";
}

// The refused records in a row a record may follow through.
constexpr int MAX_REFUSED_LINKS = 64;

}  // namespace

RecordChain chain_of(const std::string& owner, const InvoiceLink& link) {
  return {owner, link.issuer, link.environment};
}

bool extends_chain(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                   const RecordChain& chain, const InvoiceLink& link, const std::string& uid,
                   int through_refused) {
  static const std::string refused_sql =
      "SELECT device_id, follows FROM refused_links WHERE tenant_id = ? AND issuer_nif = ? AND "
      "hash_value = ?";
  const auto refused = [&](const std::string& hash) {
    return !kept.query_one(refused_sql, {tenant_id, chain.issuer, hash}).is_null();
  };
  // A record the hub refused for what it bills stays a link of its installation's chain, where
  // the agency may hold it: what follows it extends the chain where it would have.
  if (!link.previous.empty() && through_refused < MAX_REFUSED_LINKS) {
    const json linked = kept.query_one(refused_sql, {tenant_id, chain.issuer, link.previous});
    if (!linked.is_null() && linked[1].is_string() && linked[0] == chain.installation) {
      InvoiceLink past = link;
      past.previous = linked[1].get<std::string>();
      walk_past_own_versions(past);
      past.first_previous = past.previous;
      return extends_chain(kept, tenant_id, chain, past, uid, through_refused + 1);
    }
  }
  // A corrected invoice holds its first version's place too: the records between that one and
  // the correction may reach the hub after it, but not one the hub refused.
  if (link.first_previous != link.previous && !refused(link.previous)) {
    InvoiceLink first = link;
    first.previous = link.first_previous;
    if (extends_chain(kept, tenant_id, chain, first, uid)) return true;
  }
  if (link.previous.empty()) {
    static const std::string first_sql = chain_row_sql(
        "(" + stored_member("previous_hash") + " = '' OR " + stored_member("previous_hash") +
        " IS NULL) AND COALESCE(" + stored_member("environment") + ", '') = ?5");
    return kept
        .query_one(first_sql, {tenant_id, uid, chain.installation, chain.issuer, chain.environment})
        .is_null();
  }
  static const std::string after_sql = chain_row_sql(stored_member("hash_value") + " = ?5");
  static const std::string any_sql = chain_row_sql();
  return !kept.query_one(after_sql,
                         {tenant_id, uid, chain.installation, chain.issuer, link.previous})
              .is_null() ||
         superseded_holds(kept, tenant_id, "hash_value", link.previous, uid, chain.issuer,
                          chain.installation) ||
         (!series_held(kept, tenant_id, link, uid) &&
          kept.query_one(any_sql, {tenant_id, uid, chain.installation, chain.issuer}).is_null() &&
          !refused(link.previous));
}

}  // namespace qv::hub
