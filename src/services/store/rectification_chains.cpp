/*
 * Follows the links between invoices and their rectificatives by matching one row's corrects_key
 * with another's number_key within an issuer and environment. below() walks down by calling
 * naming() on one key after another, and chain_start() climbs up through named(). A row without
 * its keys would be missed, so the stored rows are keyed through reference_keys::fill before they
 * are searched. Results taken from the archive carry a negated id, so a negative id must never be
 * used to look up a row of invoices.
 */
#include "services/store/rectification_chains.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include "config/verifactu_mode.h"
#include "services/store/archived_records.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/record_answers.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/document_reference.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::rectification_chains {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;
using utils::sqlite::Params;

// The values are appended in the order of the placeholders, issuer first, so a caller must add its
// own values after this call and place their terms after this text.
std::string issuer_in_sql(const std::string& issuer_nif, const std::string& environment,
                          Params& params) {
  // The size on entry makes the comma test independent of values already in params. Starting from
  // an empty list, the issuer brings the size to 1 and the first mode gets no comma; the second
  // mode finds size 2 and gets one.
  const size_t first = params.size();
  params.emplace_back(issuer_nif);
  if (!environment.empty()) {
    params.emplace_back(environment);
    return "issuer_nif = ? AND environment = ?";
  }
  std::string sql = "issuer_nif = ? AND environment IN (";
  for (const std::string_view mode : config::MODES) {
    if (params.size() > first + 1) sql += ", ";
    sql += "?";
    params.emplace_back(std::string(mode));
  }
  return sql + ")";
}

namespace {

// An anchor stands for a record the store does not hold (a split's archive, another program).
bool is_anchor(Connection& conn, int64_t id) {
  return text_or_empty(conn.query_value("SELECT invoice_type FROM invoices WHERE id = ?", {id}))
      .starts_with("SEED");
}

}  // namespace

std::vector<Rectificative> naming(Connection& conn, const std::string& issuer_nif,
                                  const std::string& environment, const std::string& key,
                                  bool with_rejected) {
  // Rows that name no invoice have an empty corrects_key, so an empty key must find nothing rather
  // than all of them.
  if (key.empty()) return {};
  reference_keys::fill(conn);
  Params params;
  const std::string where = issuer_in_sql(issuer_nif, environment, params);
  params.emplace_back(key);
  // json_extract raises an error on malformed JSON, which would fail the whole query; the
  // json_valid guard turns such a row's reason into NULL, read as empty text.
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT id, full_invoice_number, number_key, CASE WHEN json_valid(invoice_data) THEN "
      "json_extract(invoice_data, '$.rectification_reason') END, annulled, COALESCE(aeat_status, "
      "'') "
      "FROM invoices WHERE " +
          where + " AND corrects_key = ? AND corrects_key != '' AND " +
          std::string(RECTIFICATIVE_SQL) + (with_rejected ? std::string() : not_rejected_sql()) +
          not_withdrawn_sql() + std::string(KEYED_ORDER),
      params);
  std::vector<Rectificative> out;
  for (const json& row : rows.rows) {
    out.push_back({row[0].get<int64_t>(), text_or_empty(row[1]), text_or_empty(row[2]),
                   text_or_empty(row[3]), utils::truthy(row[4]),
                   is_rejected_status(text_or_empty(row[5]))});
  }
  return out;
}

// Unlike naming(), this filters out neither rejected nor withdrawn rows, so it can answer true
// where naming() returns nothing. Only a false answer settles that there is no chain.
bool named_by_any(Connection& conn, const std::string& issuer_nif, const std::string& environment,
                  const std::string& key) {
  if (key.empty()) return false;
  reference_keys::fill(conn);
  Params params;
  const std::string where = issuer_in_sql(issuer_nif, environment, params);
  params.emplace_back(key);
  return conn.query_value("SELECT EXISTS (SELECT 1 FROM invoices WHERE " + where +
                              " AND corrects_key = ? AND corrects_key != '')",
                          params) == 1;
}

std::vector<Rectificative> below(Connection& conn, const std::string& issuer_nif,
                                 const std::string& environment, const std::string& key,
                                 bool through_archive) {
  std::vector<Rectificative> out;
  // Ids and keys are tracked apart: two rows can share a number_key, for instance in different
  // environments, and both belong in the result while their key is expanded once.
  std::set<int64_t> taken;
  std::vector<std::string> open = {key};
  // The starting key counts as seen, so rectificatives that name each other in a circle cannot
  // keep the loop running.
  std::set<std::string> seen = {key};
  while (!open.empty()) {
    const std::string next = std::move(open.back());
    open.pop_back();
    std::vector<Rectificative> named_so;
    if (through_archive) {
      for (const archived_records::Record& record :
           archived_records::naming(conn, issuer_nif, environment, next)) {
        // The negated id keeps an archived row from colliding in taken with a stored row of the
        // same id, and sorts it ahead of the stored ones.
        named_so.push_back({-record.id, record.number, record.number_key, record.reason,
                            record.annulled, is_rejected_status(record.aeat_status)});
      }
    }
    // Rejected rows are asked for because the walk has to pass through them to reach what names
    // them.
    for (Rectificative& found : naming(conn, issuer_nif, environment, next, true)) {
      named_so.push_back(std::move(found));
    }
    for (Rectificative& found : named_so) {
      if (!taken.insert(found.id).second) continue;
      // The key is queued before the rejected test and before the move empties it. If R1 names F1
      // and was rejected, and R2 names R1, the result holds R2 alone.
      if (seen.insert(found.number_key).second) open.push_back(found.number_key);
      if (!found.rejected) out.push_back(std::move(found));
    }
  }
  // The open keys are taken last in, first out, so rows are found out of id order.
  std::sort(out.begin(), out.end(),
            [](const Rectificative& a, const Rectificative& b) { return a.id < b.id; });
  return out;
}

std::optional<Named> named(Connection& conn, const std::string& issuer_nif,
                           const std::string& environment, const std::string& key,
                           const std::string& exact, bool own_only) {
  if (key.empty()) return std::nullopt;
  reference_keys::fill(conn);
  Params params;
  const std::string where = issuer_in_sql(issuer_nif, environment, params);
  params.emplace_back(key);
  // The own rows are told apart after the keyed step, not by the index of every own record.
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT id, full_invoice_number, annulled, COALESCE(aeat_status, '') FROM "
      "invoices WHERE " +
          where + " AND number_key = ? AND invoice_type != 'ANUL'" +
          (own_only ? " AND +origin_device_id = ''" : "") + std::string(KEYED_ORDER),
      params);
  std::optional<Named> found;
  for (const json& row : rows.rows) {
    Named match{row[0].get<int64_t>(), text_or_empty(row[1]), utils::truthy(row[2]),
                text_or_empty(row[3])};
    // An exact spelling wins wherever it comes in the list. With ids 4 and 9 under one key, 9 is
    // returned if its number equals exact; otherwise 4, the lowest id, is kept as the fallback.
    if (!exact.empty() && match.number == exact) return match;
    if (!found) found = std::move(match);
  }
  return found;
}

// An anchor found first is only a fallback: the archived record is preferred because it carries
// the real number, annulled mark and status. The archive is searched by key alone, without exact.
std::optional<Named> named_through_archive(Connection& conn, const std::string& issuer_nif,
                                           const std::string& environment, const std::string& key,
                                           const std::string& exact, bool own_only) {
  std::optional<Named> found = named(conn, issuer_nif, environment, key, exact, own_only);
  if (found && !is_anchor(conn, found->id)) return found;
  if (const std::optional<archived_records::Record> archived =
          archived_records::named(conn, issuer_nif, environment, key, own_only)) {
    return Named{-archived->id, archived->number, archived->annulled, archived->aeat_status};
  }
  return found;
}

json invoice_by_reference(Connection& conn, const std::string& issuer_nif,
                          const std::string& reference, const std::string& environment,
                          bool mirrors) {
  // The reference serves twice: its key finds the candidates, and its text as written chooses
  // among them.
  const std::optional<Named> found = named_through_archive(
      conn, issuer_nif, environment, utils::reference_key(reference), reference, !mirrors);
  if (!found) return nullptr;
  return json{{"id", found->id > 0 ? json(found->id) : json(nullptr)},
              {"number", found->number},
              {"annulled", found->annulled},
              {"aeat_status", found->aeat_status}};
}

RectifiedChain rectified_chain(Connection& conn, const std::string& issuer_nif,
                               const std::string& original_number, const std::string& environment) {
  RectifiedChain chain;
  // The archive is left out here, so each id is a row of invoices and its total can be read below.
  for (const Rectificative& r :
       below(conn, issuer_nif, environment, utils::reference_key(original_number))) {
    // Skipping happens after below() has finished its walk, so the rectificatives of an annulled
    // one are still summed.
    if (r.annulled) continue;
    const json total = conn.query_one("SELECT total_amount FROM invoices WHERE id = ?", {r.id});
    // The id is listed even when its total is missing or no number; such a row then adds nothing
    // to cents.
    chain.ids.push_back(r.id);
    const std::optional<double> amount =
        total.is_array() ? utils::to_float(total[0]) : std::nullopt;
    // Each total is rounded to cents before it is added, since a double seldom holds a decimal
    // exactly: 0.29 * 100 comes out just under 29, and truncating would lose a cent.
    if (amount) chain.cents += std::llround(*amount * 100);
  }
  return chain;
}

int64_t chain_start(Connection& conn, int64_t invoice_id) {
  reference_keys::fill(conn);
  std::set<int64_t> seen;
  int64_t at = invoice_id;
  // An id met a second time ends the climb, so rows naming each other cannot loop for ever: from 5
  // to 8 and back to 5, the answer is 5.
  while (seen.insert(at).second) {
    const json row = conn.query_one(
        "SELECT invoice_type, issuer_nif, environment, corrects_key FROM invoices WHERE id = ?",
        {at});
    // An id without a row ends here too and is returned unchanged.
    if (!row.is_array() || !is_rectificative_type(text_or_empty(row[0]))) return at;
    const std::optional<Named> found =
        named(conn, text_or_empty(row[1]), text_or_empty(row[2]), text_or_empty(row[3]));
    // What a rectificative of an archived invoice owes is its own: the anchor owes nothing.
    if (!found || is_anchor(conn, found->id)) return at;
    at = found->id;
  }
  return at;
}

// The inner select gives NULL for a rectificative whose invoice is not annulled, and the outer
// filter drops it. With F1 annulled and R1 standing and naming it, the answer is the pair R1, F1.
// The annulled invoice may be a mirror, as only the rectificative has to be an own row. A NULL
// annulled mark counts as not annulled on both sides.
std::vector<LeftStanding> standing_under_annulled(Connection& conn) {
  reference_keys::fill(conn);
  // Through the index of rectificatives (origin_device_id's own index left aside), each with one
  // step to the invoice it names.
  static const std::string sql =
      "SELECT number, rectifies FROM (SELECT r.id, r.full_invoice_number AS number, (SELECT "
      "o.full_invoice_number FROM invoices o WHERE o.issuer_nif = r.issuer_nif AND o.environment "
      "= r.environment AND o.number_key = r.corrects_key AND o.invoice_type != 'ANUL' AND "
      "o.annulled = 1 LIMIT 1) AS rectifies FROM (SELECT id, issuer_nif, environment, "
      "corrects_key, full_invoice_number FROM invoices WHERE " +
      std::string(RECTIFICATIVE_SQL) +
      " AND +origin_device_id = '' AND COALESCE(annulled, 0) = 0 AND COALESCE(corrects_key, '') "
      "!= ''" +
      not_rejected_sql() + not_withdrawn_sql() +
      ") r) WHERE rectifies IS NOT NULL ORDER BY id";
  std::vector<LeftStanding> standing;
  for (const json& row : conn.execute(sql).rows) {
    standing.push_back({text_or_empty(row[0]), text_or_empty(row[1])});
  }
  return standing;
}

}  // namespace qv::services::rectification_chains
