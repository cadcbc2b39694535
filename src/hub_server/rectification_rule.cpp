/*
 * Decides whether a pushed rectificative or annulment fits beside the rectificatives the hub
 * already holds for the same issuer and environment. For a rectificative it climbs the
 * corrects_key links to the highest invoice held, sums everything standing below that one, and
 * tests whether the new amount takes the total past zero. For an annulment it lists the
 * rectificatives directly under the invoice, then either refuses or hands the list back, depending
 * on what the agency holds. The pushed row's own stored version is kept out of the sums and lists
 * by its uid, and nothing here writes to the database.
 */
#include "hub_server/rectification_rule.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>

#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "services/store/record_answers.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/sqlite_kept.h"

namespace qv::hub {

namespace {

// An invoice of the chains of `link`'s issuer and environment at the hub, over every
// installation, by the key its number reads as (an annulment record excepted).
struct ChainInvoice {
  std::string type;
  // The number key of the invoice this one rectifies; empty when it names none, which ends the
  // climb in rectification_refusal.
  std::string corrects_key;
  // Signed whole cents, so that sums and comparisons with zero are exact.
  int64_t cents = 0;
  bool annulled = false;
};

std::optional<ChainInvoice> chain_invoice(utils::sqlite::KeptStatements& kept,
                                          const std::string& tenant_id, const InvoiceLink& link,
                                          const std::string& uid, const std::string& number_key) {
  // ROUND comes before CAST because CAST truncates: 0.29 * 100 is 28.999999999999996 in floating
  // point and would become 28 cents. ANUL records are passed over because they share the
  // number_key of the invoice they cancel.
  static const std::string sql =
      "SELECT COALESCE(" + stored_member("invoice_type") + ", ''), COALESCE(" +
      stored_member("corrects_key") + ", ''), CAST(ROUND(COALESCE(" +
      stored_member("total_amount") + ", 0) * 100) AS INTEGER), COALESCE(" +
      stored_member("annulled") +
      ", 0) FROM records WHERE tenant_id = ? AND table_name = 'invoices' AND op = 'upsert' AND "
      "sync_uid != ? AND " +
      stored_member("issuer_nif") + " = ? AND COALESCE(" + stored_member("environment") +
      ", '') = ? AND " + stored_member("number_key") + " = ? AND COALESCE(" +
      stored_member("invoice_type") + ", '') != 'ANUL' LIMIT 1";
  const json row = kept.query_one(sql, {tenant_id, uid, link.issuer, link.environment, number_key});
  if (row.is_null()) return std::nullopt;
  return ChainInvoice{utils::to_str(row[0]), utils::to_str(row[1]),
                      utils::to_int(row[2]).value_or(0), utils::truthy(row[3])};
}

// What the standing rectificatives below the invoice `number_key` at the hub add to what it
// bills, in cents: those naming it, those naming them, however deep, over every installation of
// the issuer; one annulled or refused by the agency adds nothing, those naming it still do.
int64_t chain_below_cents(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                          const InvoiceLink& link, const std::string& uid,
                          const std::string& number_key) {
  // The annulled and agency-refused rows are filtered after the recursion, so the walk still
  // passes through them: with R1 of -20.00 annulled and R2 of -5.00 naming R1, the sum is -500
  // cents. UNION drops rows already found, which ends the recursion if the links form a loop;
  // sync_uid in each row keeps two rectificatives with equal amounts apart.
  static const std::string sql =
      "WITH RECURSIVE rows AS (SELECT sync_uid, " + stored_member("number_key") +
      " AS number_key, " + stored_member("corrects_key") + " AS corrects_key, " +
      stored_member("total_amount") + " AS total_amount, " + stored_member("annulled") +
      " AS annulled, " + stored_member("aeat_status") +
      " AS aeat_status FROM records WHERE tenant_id = ?1 AND table_name = 'invoices' AND op = "
      "'upsert' AND sync_uid != ?2 AND " +
      stored_member("issuer_nif") + " = ?3 AND COALESCE(" + stored_member("environment") +
      ", '') = ?4 AND " + stored_member("invoice_type") +
      " LIKE 'R%'), below AS (SELECT * FROM rows WHERE corrects_key = ?5 UNION SELECT rows.* FROM "
      "rows JOIN below ON rows.corrects_key = below.number_key) SELECT "
      "COALESCE(SUM(CAST(ROUND(COALESCE(total_amount, 0) * 100) AS INTEGER)), 0) FROM below "
      "WHERE COALESCE(annulled, 0) = 0" +
      services::not_rejected_sql();
  // An aggregate without GROUP BY returns one row even over nothing, so the first column can be
  // read without a null check.
  return utils::to_int(
             kept.query_one(sql, {tenant_id, uid, link.issuer, link.environment, number_key})[0])
      .value_or(0);
}

}  // namespace

std::optional<std::string> rectification_refusal(utils::sqlite::KeptStatements& kept,
                                                 const std::string& tenant_id,
                                                 const InvoiceLink& link, const std::string& uid,
                                                 const std::string& payload) {
  if (!link.type.starts_with('R')) return std::nullopt;
  // Gives a row only for a rectificative that counts, neither annulled nor refused by the agency;
  // without a row there is nothing to refuse.
  static const std::string own_sql =
      "SELECT COALESCE(json_extract(?1, '$.corrects_key'), ''), CAST(ROUND(COALESCE("
      "json_extract(?1, '$.total_amount'), 0) * 100) AS INTEGER) FROM (SELECT json_extract(?1, "
      "'$.aeat_status') AS aeat_status) WHERE json_valid(?1) AND COALESCE(json_extract(?1, "
      "'$.annulled'), 0) = 0" +
      services::not_rejected_sql();
  const json own = kept.query_one(own_sql, {payload});
  if (own.is_null() || utils::to_str(own[0]).empty()) return std::nullopt;
  std::string top_key = utils::to_str(own[0]);
  std::optional<ChainInvoice> top = chain_invoice(kept, tenant_id, link, uid, top_key);
  if (!top) return std::nullopt;
  // This test is for the invoice named directly. An annulled one found higher up in the climb
  // refuses nothing and just counts as zero in the sum.
  if (top->annulled) return "rectifies_annulled";
  // A key that is already in the set ends the climb, so R1 naming R2 and R2 naming R1 cannot loop
  // forever.
  std::set<std::string> seen = {top_key};
  while (top->type.starts_with('R') && !top->corrects_key.empty() &&
         seen.insert(top->corrects_key).second) {
    std::optional<ChainInvoice> above =
        chain_invoice(kept, tenant_id, link, uid, top->corrects_key);
    // When the hub lacks the next invoice up, the highest one it holds serves as the top.
    if (!above) break;
    top_key = top->corrects_key;
    top = std::move(above);
  }
  const int64_t cents = utils::to_int(own[1]).value_or(0);
  // chain_below_cents does not start from the top's own row, so its amount is added here.
  const int64_t without =
      (top->annulled ? 0 : top->cents) + chain_below_cents(kept, tenant_id, link, uid, top_key);
  const int64_t with = without + cents;
  // With a top of 100.00 and -80.00 below it, without is 2000: a new -30.00 gives -1000 and is
  // refused, a new -20.00 gives exactly 0 and passes. The test on the sign of cents lets through
  // an amount that moves back towards zero, such as +2.00 on a chain already at -5.00. The top's
  // own sign picks the direction even when it is annulled.
  const bool past = top->cents >= 0 ? with < 0 && cents < 0 : with > 0 && cents > 0;
  return past ? std::optional<std::string>("past_zero") : std::nullopt;
}

// Lists direct rectificatives only, unlike chain_below_cents, which goes down through every level.
std::vector<StandingRectificative> rectificatives_at_hub(utils::sqlite::KeptStatements& kept,
                                                         const std::string& tenant_id,
                                                         const std::string& issuer,
                                                         const std::string& environment,
                                                         const std::string& uid,
                                                         const std::string& number_key) {
  std::vector<StandingRectificative> standing;
  // An empty key would otherwise match rectificatives whose corrects_key is stored as an empty
  // string.
  if (number_key.empty()) return standing;
  // One row, so the statement is kept: the rectificatives as a list in the hub's order.
  static const std::string sql =
      "SELECT json_group_array(json_array(doc_key, number, origin_device_id)) FROM (SELECT * "
      "FROM (SELECT seq, doc_key, COALESCE(" +
      stored_member("full_invoice_number") + ", '') AS number, origin_device_id, " +
      stored_member("annulled") + " AS annulled, " + stored_member("aeat_status") +
      " AS aeat_status FROM records WHERE tenant_id = ?1 AND table_name = 'invoices' AND op = "
      "'upsert' AND sync_uid != ?2 AND " +
      stored_member("issuer_nif") + " = ?3 AND COALESCE(" + stored_member("environment") +
      ", '') = ?4 AND " + stored_member("invoice_type") + " LIKE 'R%' AND " +
      stored_member("corrects_key") + " = ?5) WHERE COALESCE(annulled, 0) = 0" +
      services::not_rejected_sql() + " ORDER BY seq)";
  // json_group_array over no rows gives "[]", so the row is there and the result is an empty list.
  const json rows = utils::parse_trusted_json(utils::to_str(
      kept.query_one(sql, {tenant_id, uid, issuer, environment, number_key})[0]));
  for (const json& row : rows) {
    // The positions follow the json_array of the query: doc_key, number, origin_device_id.
    standing.push_back({utils::to_str(row[0]), utils::to_str(row[1]), utils::to_str(row[2])});
  }
  return standing;
}

bool rectified_at_hub(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                      const std::string& issuer, const std::string& environment,
                      const std::string& uid, const std::string& number_key) {
  return !rectificatives_at_hub(kept, tenant_id, issuer, environment, uid, number_key).empty();
}

namespace {

// Whether the hub holds a cancellation record of the invoice `number_key` of `link`'s issuer and
// environment that the agency holds.
bool agency_holds_cancellation(utils::sqlite::KeptStatements& kept, const std::string& tenant_id,
                               const InvoiceLink& link, const std::string& number_key) {
  static const std::string sql =
      "SELECT 1 FROM (SELECT " + stored_member("aeat_status") +
      " AS aeat_status FROM records WHERE tenant_id = ?1 AND table_name = 'invoices' AND op = "
      "'upsert' AND " +
      stored_member("issuer_nif") + " = ?2 AND COALESCE(" + stored_member("environment") +
      ", '') = ?3 AND " + stored_member("number_key") + " = ?4 AND " +
      stored_member("invoice_type") + " = 'ANUL') WHERE 1" + services::agency_holds_sql() +
      " LIMIT 1";
  return !kept.query_one(sql, {tenant_id, link.issuer, link.environment, number_key}).is_null();
}

}  // namespace

AnnulmentVerdict annulment_verdict(utils::sqlite::KeptStatements& kept,
                                   const std::string& tenant_id, const InvoiceLink& link,
                                   const std::string& uid, const std::string& payload,
                                   std::optional<bool> stored_annulled) {
  // Two cases go on from here: a new ANUL record, and a version of an invoice the hub holds
  // unannulled. A later version of an ANUL record, a new ordinary invoice and an invoice already
  // annulled leave with an empty verdict, value_or(true) covering the new invoice.
  const bool cancellation = link.type == "ANUL" && !stored_annulled;
  if (!cancellation && (link.type == "ANUL" || stored_annulled.value_or(true))) return {};
  static const std::string own_sql =
      "SELECT COALESCE(json_extract(?1, '$.number_key'), ''), COALESCE(json_extract(?1, "
      "'$.annulled'), 0), EXISTS (SELECT 1 FROM (SELECT json_extract(?1, '$.aeat_status') AS "
      "aeat_status) WHERE 1" +
      services::agency_holds_sql() + ") WHERE json_valid(?1)";
  const json own = kept.query_one(own_sql, {payload});
  // A version that does not mark the invoice annulled is no annulment and passes.
  if (own.is_null() || (!cancellation && !utils::truthy(own[1]))) return {};
  const std::string number_key = utils::to_str(own[0]);
  std::vector<StandingRectificative> standing =
      rectificatives_at_hub(kept, tenant_id, link.issuer, link.environment, uid, number_key);
  if (standing.empty()) return {};
  // A cancellation is judged by the agency status in its own payload, an annulled version by a
  // cancellation record already at the hub. So with R1 standing under F1, the version annulling F1
  // is refused until a cancellation the agency holds has been stored.
  const bool held = cancellation ? utils::truthy(own[2])
                                 : agency_holds_cancellation(kept, tenant_id, link, number_key);
  if (!held) return {"already_rectified", {}};
  // The cancellation record names what is left standing; the invoice's annulled version follows.
  if (!cancellation) standing.clear();
  return {std::nullopt, std::move(standing)};
}

}  // namespace qv::hub
