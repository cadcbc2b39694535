#include "hub_server/record_verdict.h"

#include <nlohmann/json.hpp>

#include "hub_server/chain_rule.h"
#include "hub_server/invoice_link.h"
#include "hub_server/link_rule.h"
#include "hub_server/number_rule.h"
#include "hub_server/rectification_rule.h"
#include "hub_server/removal_rule.h"
#include "utils/pyconv.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

Verdict judge(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
              const PushedRow& row) {
  const std::string& uid = row.uid;
  const json& stored = row.stored;
  // A series of one installation, one number once and one record after each record, whoever
  // brings the invoice, each following a record of its installation's chain at the hub. Once the
  // device in a retired one's place opened the chain, that device continues it: the
  // retired one's invoices come too late, and it never issues their numbers again
  // (refused_deliveries).
  if (row.link) {
    const InvoiceLink& link = *row.link;
    const auto placed = [&] {
      return !claims_another_record(kept, tenant_id, link, uid) &&
             !link_held(kept, tenant_id, link, uid) &&
             extends_chain(kept, tenant_id, chain_of(row.owner, link), link, uid);
    };
    // A new invoice in its place in a series another installation issues in: refused for what
    // it is, it stays a link of its chain. One the hub holds keeps its series.
    if (stored.is_null() && !row.key.empty() && holds_a_number(link.type)) {
      if (std::string holder = series_owner(kept, tenant_id, link);
          !holder.empty() && holder != row.owner && placed()) {
        return {"series_taken", true, std::move(holder)};
      }
    }
    if (!row.key.empty() && holds_a_number(link.type) &&
        number_held(kept, tenant_id, row.key, uid)) {
      return {"number_taken"};
    }
    if (!placed() || (row.from_retired && row.successor_recovered)) return {"chain_continued"};
    if (stored.is_null() && link.type.starts_with('R')) {
      // A rectificative another installation's acts at the hub leave no room for.
      return {rectification_refusal(kept, tenant_id, link, uid, row.payload_text), true};
    }
    // An annulment of an invoice that rectificatives of any installation stand under.
    const std::optional<bool> stored_annulled = stored.is_null() || stored[2] != "upsert"
                                                    ? std::nullopt
                                                    : std::optional(utils::truthy(stored[3]));
    AnnulmentVerdict annulment =
        annulment_verdict(kept, tenant_id, link, uid, row.payload_text, stored_annulled);
    return {std::move(annulment.refusal), true, {}, std::move(annulment.left_standing)};
  }
  if (row.from_retired && row.other_quote) return {"number_taken"};
  if (row.table == "invoices" && row.op == "delete" && !stored.is_null()) {
    return {removal_refusal(kept, tenant_id, uid)};
  }
  return {};
}

}  // namespace qv::hub
