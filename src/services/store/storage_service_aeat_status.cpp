// The AEAT state of issued records: answers, unusable answers, re-queues, annulment marks and
// XML replacements.
#include <nlohmann/json.hpp>

#include <string>

#include "services/store/aeat_in_flight.h"
#include "services/store/billing_rule.h"
#include "services/store/invoice_record_xml.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/record_states.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The status is an acceptance of the agency, as is_status_among reads one.
constexpr std::string_view ACCEPTED =
    "(COALESCE(aeat_status, '') IN ('Correcto', 'AceptadoConErrores') OR "
    "substr(COALESCE(aeat_status, ''), 1, 9) = 'Correcto:' OR "
    "substr(COALESCE(aeat_status, ''), 1, 19) = 'AceptadoConErrores:')";

}  // namespace

// Runs `write` and turns a DatabaseError into a logged line and a false result. Callers therefore
// get the same false for a failed write as for a write that matched no row; other exceptions pass
// through.
bool StorageService::false_on_database_error(std::string_view label,
                                             const std::function<bool()>& write) {
  try {
    return write();
  } catch (const DatabaseError& error) {
    utils::get_logger("services.storage_service")->error("{}{}", label, error.what());
    return false;
  }
}

// Compares by prefix, so text after the prefix does not matter. `substr` clamps to the length of
// the status, so a status shorter than a prefix simply fails to match.
bool is_rejected_status(std::string_view status) {
  for (const std::string_view prefix : REJECTED_STATUS_PREFIXES) {
    if (status.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The SQL twin of is_rejected_status, so both must read REJECTED_STATUS_PREFIXES the same way.
// Each term starts with " AND ", so the caller has to put a condition in front, as "(1" does
// below. COALESCE makes a null status count as not rejected. The prefixes are pasted into the
// literal as they are and must hold no single quote.
std::string not_rejected_sql() {
  std::string sql;
  for (const std::string_view prefix : REJECTED_STATUS_PREFIXES) {
    sql += " AND substr(COALESCE(aeat_status, ''), 1, " + std::to_string(prefix.size()) + ") != '" +
           std::string(prefix) + "'";
  }
  return sql;
}

// Starts with " AND ", ready to be appended to a WHERE clause that already has a condition.
// Besides the accepted statuses it lets through those that end in ":3000".
std::string agency_holds_sql() {
  return " AND (" + std::string(ACCEPTED) + " OR COALESCE(aeat_status, '') LIKE '%:3000')";
}

// Unlike the two builders above, this is a complete condition with no leading " AND ". "NOT (1 AND
// ...)" is true once one rejected prefix matches, so a rectificative with a null status is not
// counted as refused.
std::string refused_rectificative_sql() {
  return "(" + std::string(rectification_chains::RECTIFICATIVE_SQL) + " AND NOT (1" +
         not_rejected_sql() + "))";
}

namespace {

// The own invoices that the annulment row `?` names: same issuer, full number and environment.
constexpr std::string_view ANNULLED_BY =
    "origin_device_id = '' AND invoice_type != 'ANUL' AND (issuer_nif, full_invoice_number, "
    "environment) IN (SELECT issuer_nif, full_invoice_number, environment FROM invoices WHERE id "
    "= ? AND invoice_type = 'ANUL')";

}  // namespace

// Clears the mark on the invoices this annulment names, unless another local annulment of the same
// issuer, number and environment still stands. One stands when its status has no rejected prefix,
// or when it ends in ":3000" whatever its prefix. Inside the subquery the unqualified aeat_status
// belongs to `other`, the innermost table. With two annulments of one invoice, refusing the first
// keeps the mark while the second is pending.
void release_annulled(Connection& conn, int64_t annulment_id) {
  conn.execute("UPDATE invoices SET annulled = 0 WHERE annulled = 1 AND " +
                   std::string(ANNULLED_BY) +
                   " AND NOT EXISTS (SELECT 1 FROM invoices AS other WHERE other.id != ? AND "
                   "other.invoice_type = 'ANUL' AND other.origin_device_id = '' AND "
                   "other.issuer_nif = invoices.issuer_nif AND other.full_invoice_number = "
                   "invoices.full_invoice_number AND other.environment IS invoices.environment "
                   "AND (COALESCE(aeat_status, '') LIKE '%:3000' OR (1" +
                   not_rejected_sql() + ")))",
               {annulment_id, annulment_id});
}

// Takes the lowest id when several invoices match. A row that is not an annulment, an annulment
// that names no local invoice, and a null or empty hash all give nullopt.
std::optional<std::string> annulled_record_hash(Connection& conn, int64_t annulment_id) {
  const json hash = conn.query_value(
      "SELECT hash_value FROM invoices WHERE " + std::string(ANNULLED_BY) + " ORDER BY id LIMIT 1",
      {annulment_id});
  if (!hash.is_string() || hash.get<std::string>().empty()) return std::nullopt;
  return hash.get<std::string>();
}

// "IS NOT 1" also catches a null mark, which "!= 1" would skip, and leaves rows already marked
// untouched. For an id that is not an annulment the subquery is empty and nothing changes, so
// callers need not check the type first.
void hold_annulled(Connection& conn, int64_t annulment_id) {
  conn.execute(
      "UPDATE invoices SET annulled = 1 WHERE annulled IS NOT 1 AND " + std::string(ANNULLED_BY),
      {annulment_id});
}

namespace {

// What sending the row `invoice_id` again does to the billing rule: an annulment annuls the
// invoices it names, any other record bills again.
billing_rule::Act act_of_sending(Connection& conn, int64_t invoice_id) {
  // For any record but an annulment the loop finds no rows, because ANNULLED_BY requires the row
  // to be of type ANUL; `annulled` then stays empty.
  billing_rule::Act act;
  for (const json& row :
       conn.execute("SELECT id FROM invoices WHERE " + std::string(ANNULLED_BY), {invoice_id})
           .rows) {
    act.annulled.push_back(row[0].get<int64_t>());
  }
  const bool annulment =
      conn.query_value("SELECT invoice_type FROM invoices WHERE id = ?", {invoice_id}) == "ANUL";
  if (!annulment) act.stored.push_back(invoice_id);
  return act;
}

}  // namespace

namespace {

// The rows whose status is no acceptance of the agency: an accepted record stays accepted
// whatever a later answer about it says (a second send's duplicate, a late answer).
const std::string NOT_ACCEPTED = "NOT " + std::string(ACCEPTED);

// An annulment or a rectificative: whether it stands decides what the invoice it names bills.
bool withdraws(Connection& conn, int64_t invoice_id) {
  return !conn.query_one("SELECT 1 FROM invoices WHERE id = ? AND (invoice_type = 'ANUL' OR " +
                             std::string(rectification_chains::RECTIFICATIVE_SQL) + ")",
                         {invoice_id})
              .is_null();
}

}  // namespace

// Applies the effects of an answer inside the caller's transaction and leaves the commit to it.
// First it decides whether the record is still in flight, then whether the invoices an annulment
// names stay marked. The second part does nothing for records that are not annulments.
void StorageService::settle_answered(Connection& conn, int64_t invoice_id,
                                     const std::string& status) {
  // Without a usable answer the agency may hold the record: it stays in flight. A fault refuses
  // this send alone: it ends the send only when no earlier one went unanswered.
  const bool unsettled = status == "Error" || status == "pending" ||
                         (status.starts_with("Error:") && sent_unanswered_before(conn, invoice_id));
  if (!unsettled) clear_in_flight(conn, invoice_id);
  // The duplicate test comes before the rejection test, so a status that satisfies both keeps the
  // invoice annulled instead of releasing it.
  if (is_duplicate_status(status)) {
    hold_annulled(conn, invoice_id);
  } else if (is_rejected_status(status)) {
    release_annulled(conn, invoice_id);
  } else {
    // Whatever is neither a duplicate nor a rejection keeps the mark: an annulment still waiting
    // for its answer counts as standing.
    hold_annulled(conn, invoice_id);
  }
}

// A batch of one. False means that no local row with this id was still open to an answer: the id
// is unknown, the row came from another device, or it is already accepted.
bool StorageService::update_aeat_status(int64_t invoice_id, const std::string& status,
                                        const std::optional<std::string>& csv,
                                        const std::optional<std::string>& response) const {
  return update_aeat_statuses({{invoice_id, status, csv, response}}) > 0;
}

// Returns how many answers changed a row, not how many invoices were touched: a rejection followed
// by an acceptance of the same id counts as 2. The acceptance guard is tested at each update, so
// an answer that follows an acceptance within the batch is skipped.
int64_t StorageService::update_aeat_statuses(const std::vector<AeatAnswer>& answers) const {
  if (answers.empty()) return 0;
  const std::string now = utils::isoformat(utils::now_local());
  // Gathers over the whole batch whether an annulment or a rectificative was answered, so the card
  // money is placed once at the end and not per answer.
  bool standing = false;
  // One transaction: with_connection commits on return and rolls back on an error.
  const int64_t matched = with_connection([&](Connection& conn) {
    int64_t matched = 0;
    for (const AeatAnswer& answer : answers) {
      // A null or empty csv keeps the stored one, while the response is replaced even by null.
      // "pending" clears the submission time, since no answer has arrived yet.
      conn.execute(
          "UPDATE invoices SET aeat_status = ?, aeat_csv = COALESCE(NULLIF(?, ''), aeat_csv), "
          "aeat_response = ?, aeat_submitted_at = ? WHERE id = ? AND origin_device_id = '' AND " +
              std::string(NOT_ACCEPTED),
          {answer.status, answer.csv ? json(*answer.csv) : json(nullptr),
           answer.response ? json(*answer.response) : json(nullptr),
           answer.status == "pending" ? json(nullptr) : json(now), answer.invoice_id});
      // The row count has to be read before settle_answered runs statements of its own.
      if (conn.rowcount() == 0) continue;
      ++matched;
      settle_answered(conn, answer.invoice_id, answer.status);
      standing = standing || withdraws(conn, answer.invoice_id);
    }
    // Placed after the last status is written and before the commit, so statuses and card money
    // change together or not at all.
    if (standing) quote_card_money::place_every(conn);
    conn.commit();
    return matched;
  });
  return matched;
}

// Marks one invoice and places the card money again in the same transaction. A caller with a
// transaction of its own uses mark_annulled, which neither commits nor moves money.
bool StorageService::set_annulled(int64_t invoice_id) const {
  return with_connection([&](Connection& conn) {
    const bool matched = mark_annulled(conn, invoice_id);
    if (matched) quote_card_money::place_every(conn);
    conn.commit();
    return matched;
  });
}

// Sets the mark by id without looking for an annulment record. SQLite counts matched rows, so an
// invoice already marked still gives true.
bool StorageService::mark_annulled(Connection& conn, int64_t invoice_id) {
  conn.execute("UPDATE invoices SET annulled = 1 WHERE id = ? AND origin_device_id = ''",
               {invoice_id});
  return conn.rowcount() > 0;
}

// Returns the count after the increment: a null counter becomes 1. An unknown id updates nothing
// and gives 0, so 0 never stands for a recorded attempt.
int64_t StorageService::count_aeat_attempt(int64_t invoice_id) const {
  return with_connection([&](Connection& conn) {
    conn.execute("UPDATE invoices SET aeat_attempts = COALESCE(aeat_attempts, 0) + 1 WHERE id = ?",
                 {invoice_id});
    const json count =
        conn.query_value("SELECT aeat_attempts FROM invoices WHERE id = ?", {invoice_id});
    conn.commit();
    return count.is_number_integer() ? count.get<int64_t>() : int64_t{0};
  });
}

// Puts a failed local record back to "pending" with its attempts at zero. A record in any other
// state, such as accepted or already pending, does not match and gives false.
bool StorageService::requeue_for_aeat(int64_t invoice_id) const {
  const bool matched = with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE invoices SET aeat_status = 'pending', aeat_attempts = 0, aeat_submitted_at = "
        "NULL WHERE id = ? AND origin_device_id = '' AND (aeat_status LIKE 'Error%' OR "
        "aeat_status = 'Unknown')",
        {invoice_id});
    const bool matched = conn.rowcount() > 0;
    if (matched) {
      // The annulment is about to be sent again, so its invoices are marked once more before the
      // billing rule is applied. All of this precedes the commit, and an exception from the rule
      // rolls the re-queue back as well.
      hold_annulled(conn, invoice_id);
      billing_rule::enforce(conn, act_of_sending(conn, invoice_id));
      if (withdraws(conn, invoice_id)) quote_card_money::place_every(conn);
    }
    conn.commit();
    return matched;
  });
  return matched;
}

// Stores the three values as given, so an empty csv overwrites the stored one, unlike in the batch
// update. Accepted and mirrored rows are left alone, and a database error is logged and gives
// false.
bool StorageService::update_invoice_status(int64_t invoice_id, const std::string& status,
                                           const std::string& csv,
                                           const std::string& response) const {
  const bool matched = false_on_database_error("Error updating invoice status: ", [&] {
    return with_connection([&](Connection& conn) {
      conn.execute(
          "UPDATE invoices SET aeat_status = ?, aeat_csv = ?, aeat_response = ?, "
          "aeat_submitted_at = CURRENT_TIMESTAMP WHERE id = ? AND origin_device_id = '' AND " +
              std::string(NOT_ACCEPTED),
          {status, csv, response, invoice_id});
      const bool matched = conn.rowcount() > 0;
      if (matched) {
        settle_answered(conn, invoice_id, status);
        if (withdraws(conn, invoice_id)) quote_card_money::place_every(conn);
      }
      conn.commit();
      return matched;
    });
  });
  return matched;
}

// Asks write_invoice_xml for a replacement, with only_when_empty off, so XML already stored is no
// reason to skip the write.
bool StorageService::update_invoice_xml(int64_t invoice_id, const std::string& xml_content) const {
  return false_on_database_error("Error updating invoice XML: ", [&] {
    return with_connection([&](Connection& conn) {
      return write_invoice_xml(conn, invoice_id, xml_content, /*only_when_empty=*/false);
    });
  });
}

}  // namespace qv::services
