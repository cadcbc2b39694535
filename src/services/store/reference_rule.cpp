/*
 * Checks one stored invoice against the other documents of its issuer and reports the first
 * conflict as a Refusal. The invoice is loaded by id, then its number, the form of its reference
 * and the customers on both ends of that reference are compared through the normalized keys kept
 * in its row. The row must therefore be written before the check runs, and enforce turns a refusal
 * into an exception for the surrounding transaction. Corrections go through a narrower path that
 * compares customers only.
 */
#include "services/store/reference_rule.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "models/invoice.h"
#include "services/store/customer_corrections.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/rectification_chains.h"
#include "services/store/series_counter.h"
#include "services/store/storage_row_values.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::reference_rule {

using billing_rule::Refusal;
using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// A stored document as the rule reads it.
struct Document {
  int64_t id = 0;
  std::string issuer_nif;
  std::string environment;
  std::string number;
  std::string type;
  std::string number_key;
  // Key of the invoice this document names; the reference checks pass over a rectificative where
  // it is empty.
  std::string corrects_key;
  std::string recipient_nif;
  std::string recipient_name;
};

std::optional<Document> load(Connection& conn, int64_t id) {
  const json row = conn.query_one(
      "SELECT issuer_nif, environment, full_invoice_number, invoice_type, number_key, "
      "corrects_key, recipient_nif, recipient_name FROM invoices WHERE id = ?",
      {id});
  if (row.is_null()) return std::nullopt;
  // Filled by position: the SELECT list, these indices and the member order of Document have to
  // change together.
  return Document{id,
                  text_or_empty(row[0]),
                  text_or_empty(row[1]),
                  text_or_empty(row[2]),
                  text_or_empty(row[3]),
                  text_or_empty(row[4]),
                  text_or_empty(row[5]),
                  text_or_empty(row[6]),
                  text_or_empty(row[7])};
}

// One customer: the same tax ID whatever its case and blanks, or tax IDs a correction of the
// customer's record links (customer_corrections), or, where neither document has one, the same
// name.
bool same_customer(Connection& conn, const Document& a, const Document& b) {
  // Folding is for comparison only: "b 123" and "B123" both become "B123", while messages keep the
  // stored spelling.
  const auto folded = [](const std::string& nif) {
    return utils::upper(utils::remove_spaces(nif));
  };
  const std::string a_nif = folded(a.recipient_nif);
  const std::string b_nif = folded(b.recipient_nif);
  if (a_nif.empty() && b_nif.empty()) {
    return utils::upper(utils::strip(a.recipient_name)) ==
           utils::upper(utils::strip(b.recipient_name));
  }
  if (a_nif == b_nif) return true;
  // A tax ID on one side only counts as another customer, even when the names agree; names decide
  // only when both IDs are empty.
  if (a_nif.empty() || b_nif.empty()) return false;
  // The links are looked up from the stored tax ID of `a`, stripped but not folded, and each
  // linked ID is folded before it is compared with that of `b`.
  for (const std::string& nif : customer_corrections::linked(conn, utils::strip(a.recipient_nif))) {
    if (folded(nif) == b_nif) return true;
  }
  return false;
}

// A row that stands for records the store does not hold (a split's archive, another program).
bool is_anchor(const Document& document) { return document.type.starts_with("SEED"); }

std::string customer_of(const Document& document) {
  if (document.recipient_nif.empty()) return "'" + document.recipient_name + "'";
  return "'" + document.recipient_name + "' (" + document.recipient_nif + ")";
}

// Finds an invoice whose number is spelled differently but has the same key. A row with the
// identical full number is passed over, as are annulments, which repeat the number of the invoice
// they annul, and SEED rows.
std::optional<Refusal> number_taken(Connection& conn, const Document& invoice) {
  if (invoice.number_key.empty()) return std::nullopt;
  utils::sqlite::Params params;
  // issuer_in_sql receives `params` to add its own values, and its condition opens the WHERE
  // clause, so it has to run before the three values below are appended in placeholder order.
  const std::string where = rectification_chains::issuer_in_sql(invoice.issuer_nif, "", params);
  params.emplace_back(invoice.number_key);
  params.emplace_back(invoice.id);
  params.emplace_back(invoice.number);
  const json other = conn.query_value(
      "SELECT full_invoice_number FROM invoices WHERE " + where +
          " AND number_key = ? AND id != ? AND full_invoice_number != ? AND invoice_type != "
          "'ANUL' AND invoice_type NOT LIKE 'SEED%'" +
          std::string(rectification_chains::KEYED_ORDER) + " LIMIT 1",
      params);
  if (!other.is_string()) return std::nullopt;
  return Refusal{"number_taken",
                 "The number " + invoice.number + " reads as the invoice " +
                     other.get<std::string>() +
                     " already issued: a reference to either would name both",
                 {invoice.number, other.get<std::string>()},
                 {},
                 {{"invoice", invoice.number}, {"other", other.get<std::string>()}}};
}

// A rectificative naming by the number alone an invoice the store holds in one of its series,
// or several: the reference would name an outside invoice beside it.
std::optional<Refusal> names_by_number_alone(Connection& conn, const Document& stored) {
  if (!rectification_chains::is_rectificative_type(stored.type) || stored.corrects_key.empty()) {
    return std::nullopt;
  }
  const std::vector<rectification_chains::Named> held = series_counter::named_by_number(
      conn, stored.issuer_nif, stored.environment, stored.corrects_key);
  // A single holder is already enough to refuse; the list is gathered so that the message can name
  // each one.
  if (held.empty()) return std::nullopt;
  std::string numbers;
  for (const rectification_chains::Named& one : held) {
    numbers += (numbers.empty() ? "" : ", ") + one.number;
  }
  return Refusal{"ambiguous_reference",
                 "The rectificative " + stored.number + " names " + stored.corrects_key +
                     ", the number alone of the invoice " + numbers +
                     ": name the invoice it rectifies by its series and number",
                 {stored.number},
                 {},
                 {{"rectificative", stored.number},
                  {"reference", stored.corrects_key},
                  {"invoices", numbers}}};
}

// A rectificative naming an invoice the store does not hold by a number its own counter has not
// reached in a series it numbers: the counter would give that number to another invoice later.
std::optional<Refusal> names_a_number_not_issued(Connection& conn, const Document& stored) {
  if (!rectification_chains::is_rectificative_type(stored.type) || stored.corrects_key.empty()) {
    return std::nullopt;
  }
  // A key that does not split into a series and a number cannot be compared with a counter, so it
  // passes.
  const std::optional<series_counter::SeriesNumber> named =
      series_counter::split_key(stored.corrects_key);
  if (!named || rectification_chains::named_through_archive(
                    conn, stored.issuer_nif, stored.environment, stored.corrects_key)) {
    return std::nullopt;
  }
  const series_counter::Counter counter =
      series_counter::read(conn, stored.issuer_nif, named->series_key, stored.id);
  // With the counter's last number at 7, a reference to 7 passes and one to 9 is refused, unless 9
  // is in `named_outside`. A series the store does not number is not judged at all.
  if (!counter.numbered || named->number <= counter.last ||
      counter.named_outside.contains(named->number)) {
    return std::nullopt;
  }
  // Shows the user the number the series would give next, in zero-filled form.
  const std::string next = counter.series + "-" + series_counter::zero_filled(counter.next());
  return Refusal{"number_not_issued",
                 "The rectificative " + stored.number + " names " + stored.corrects_key +
                     ", a number series " + counter.series + " has not issued yet (its next is " +
                     next +
                     "): name an invoice already issued, or another program's invoice by the "
                     "series that program gave it",
                 {stored.number},
                 {},
                 {{"rectificative", stored.number},
                  {"reference", stored.corrects_key},
                  {"series", counter.series},
                  {"next", next}}};
}

// Shared by both directions of the customer check, so the order of arguments matters: the
// rectificative comes first and the invoice it names second, whichever of them is being stored.
Refusal other_customer(const Document& rectificative, const Document& invoice) {
  return Refusal{"other_customer",
                 "The rectificative " + rectificative.number + " of " + invoice.number +
                     " is issued to " + customer_of(rectificative) + " and the invoice to " +
                     customer_of(invoice) + ": a rectificative is issued to its invoice's customer",
                 {rectificative.number, invoice.number},
                 {},
                 {{"rectificative", rectificative.number},
                  {"invoice", invoice.number},
                  {"customer", customer_of(rectificative)},
                  {"invoice_customer", customer_of(invoice)}}};
}

// A rectificative issued to another customer than the document it names.
std::optional<Refusal> names_another_customer(Connection& conn, const Document& stored) {
  if (!rectification_chains::is_rectificative_type(stored.type) || stored.corrects_key.empty()) {
    return std::nullopt;
  }
  const std::optional<rectification_chains::Named> named =
      rectification_chains::named(conn, stored.issuer_nif, stored.environment, stored.corrects_key);
  // A reference that finds nothing passes here, since the invoice may be stored later and is then
  // checked from its own side. A document that resolves to itself has no second customer to
  // compare.
  if (!named || named->id == stored.id) return std::nullopt;
  // An anchor stands for an archived invoice and keeps no customer to compare.
  if (const std::optional<Document> invoice = load(conn, named->id);
      invoice && !is_anchor(*invoice) && !same_customer(conn, stored, *invoice)) {
    return other_customer(stored, *invoice);
  }
  return std::nullopt;
}

// A rectificative naming the invoice `stored` issued to another customer than it; with
// `with_rejected`, one the agency rejected too, and one annulled only then.
std::optional<Refusal> named_by_another_customer(Connection& conn, const Document& stored,
                                                 bool with_rejected) {
  // Searches the opposite way from names_another_customer: from this invoice's number key to the
  // rectificatives that carry it as their reference.
  for (const rectification_chains::Rectificative& found : rectification_chains::naming(
           conn, stored.issuer_nif, stored.environment, stored.number_key, with_rejected)) {
    // Annulled rectificatives are compared only when `with_rejected` is set, so on the correction
    // path they cannot block the invoice.
    if (found.id == stored.id || (!with_rejected && found.annulled)) continue;
    if (const std::optional<Document> rectificative = load(conn, found.id);
        rectificative && !same_customer(conn, *rectificative, stored)) {
      return other_customer(*rectificative, stored);
    }
  }
  return std::nullopt;
}

// Looks both up and down the chain, because either document may have been stored first and only
// the later one can reveal the mismatch.
std::optional<Refusal> another_customer(Connection& conn, const Document& stored) {
  if (std::optional<Refusal> refused = names_another_customer(conn, stored)) return refused;
  // Rectificatives issued ahead of the invoice they name.
  return named_by_another_customer(conn, stored, true);
}

}  // namespace

std::optional<Refusal> refusal(Connection& conn, int64_t invoice_id) {
  // Has to come before load(), which copies number_key and corrects_key from the row: with empty
  // keys the number and reference checks would let the invoice through.
  reference_keys::fill(conn);
  const std::optional<Document> stored = load(conn, invoice_id);
  if (!stored || stored->type == models::ANNULMENT_TYPE || is_anchor(*stored)) return std::nullopt;
  // The order decides which reason is reported when several apply. The two checks on the form of
  // the reference come before the customer comparison, which needs a reference that resolves to a
  // document.
  if (std::optional<Refusal> refused = number_taken(conn, *stored)) return refused;
  if (std::optional<Refusal> refused = names_by_number_alone(conn, *stored)) return refused;
  if (std::optional<Refusal> refused = names_a_number_not_issued(conn, *stored)) return refused;
  return another_customer(conn, *stored);
}

void enforce(Connection& conn, int64_t invoice_id) {
  if (std::optional<Refusal> refused = refusal(conn, invoice_id)) {
    throw billing_rule::BillingRefused(*refused);
  }
}

// Runs only the customer comparisons; the number and reference checks of refusal() are not
// repeated. An id with no row passes silently.
void enforce_correction(Connection& conn, int64_t invoice_id) {
  const std::optional<Document> stored = load(conn, invoice_id);
  if (!stored) return;
  std::optional<Refusal> refused = names_another_customer(conn, *stored);
  // Its own recipient corrected away from the customer of the rectificatives standing below it.
  if (!refused) refused = named_by_another_customer(conn, *stored, false);
  if (refused) throw billing_rule::BillingRefused(*refused);
}

}  // namespace qv::services::reference_rule
