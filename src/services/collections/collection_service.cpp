/*
 * Records collections and their reversals as payment rows, and answers what invoices and spendings
 * still owe. Writes load the document, refuse what cannot be paid, then hand record_payment a
 * guard that repeats the checks needing the current ledger; the event goes out once the row is
 * recorded. What an invoice owes comes from the amounts_owed chains, which take its rectificatives
 * into account, while a spending is simply its total less its payments. Open invoices are either
 * computed from the whole store or paged from a stored order, which settle_open_list must bring up
 * to date before it is read. Failures are mostly logged and answered as refusals or empty lists,
 * though the paged reading lets exceptions through.
 */
#include "services/collections/collection_service.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/collections/reconciliation_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/invoice_record_pages.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.collection_service");
}

// Counted in characters and applied to the reason of a reversal; the notes of a collection are
// passed on uncut.
constexpr size_t NOTES_MAX = 200;

// An id given as an integer or as text that reads as one.
std::optional<int64_t> id_of(const json& value) {
  // Booleans and floats are turned away before the conversion, so true does not become 1 and 3.0
  // is no id although it is whole; 3 and "3" both give 3.
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number_float()) return std::nullopt;
  return utils::to_int(value);
}

// An invoice keeps its total under another key than a spending. Every type but "invoice" is read
// as a spending, so the type has to be checked beforehand, as load does.
double total_of(const std::string& source_type, const json& document) {
  return utils::round2(
      amount_or_zero(document.value(source_type == "invoice" ? "total_amount" : "total", json())));
}

std::string_view table_of(const std::string& source_type) {
  return source_type == "invoice" ? "invoices" : "spendings";
}

json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

// A missing key or a value that is not a number gives 0.0, so a refusal object without figures can
// be read like an answer.
double number_at(const json& map, const char* key) {
  const json value = map.value(key, json());
  return value.is_number() ? value.get<double>() : 0.0;
}

// What the stored invoice `id` owes, none when there is no such invoice.
std::optional<amounts_owed::Owed> invoice_owed(const StorageService& store, int64_t id) {
  return store.with_connection(
      [&](utils::sqlite::Connection& conn) { return amounts_owed::invoice_owed(conn, id); });
}

// The chains of every rectificative of the store.
amounts_owed::Chains every_chain(const StorageService& store) {
  return store.with_connection(
      [](utils::sqlite::Connection& conn) { return amounts_owed::Chains::every(conn); });
}

}  // namespace

CollectionService::CollectionService(std::shared_ptr<StorageService> storage,
                                     std::shared_ptr<PaymentService> payments, EventSink on_event)
    : storage_(std::move(storage)),
      payments_(std::move(payments)),
      on_event_(std::move(on_event)) {}

// Built on first use when the constructor was given none, from the same storage. call_once lets
// several threads call const methods at once without building two services.
PaymentService& CollectionService::payments() const {
  std::call_once(payments_once_, [this] {
    if (!payments_) payments_ = std::make_shared<PaymentService>(storage_);
  });
  return *payments_;
}

// Gives null for an unknown type, an id that does not parse, a storage exception or whatever the
// store itself answers as null, so callers report all of these as "not_found". A result that is
// not null also proves that id_of reads the same source_id, which is why callers dereference it
// unchecked.
json CollectionService::load(const std::string& source_type, const json& source_id) const {
  if (source_type != "invoice" && source_type != "spending") return nullptr;
  try {
    const std::optional<int64_t> id = id_of(source_id);
    if (!id) throw std::invalid_argument("the id is not an integer");
    return source_type == "invoice" ? storage_->get_invoice_by_id(*id)
                                    : storage_->get_spending(*id);
  } catch (const std::exception& e) {
    logger()->error("collection: loading {} {} failed: {}", source_type, utils::to_str(source_id),
                    e.what());
    return nullptr;
  }
}

// The flag on the loaded document is tried first and the store is asked only when it is not set.
// Either one is enough to refuse a write.
bool CollectionService::is_mirrored(const std::string& source_type, const json& document,
                                    int64_t id) const {
  return utils::truthy(document.value("mirrored", json())) ||
         storage_->is_mirrored_row(table_of(source_type), id);
}

// Runs after the payment is recorded, so an exception of the callback is logged and swallowed:
// letting it out would make a stored payment look like a failed one.
void CollectionService::emit(const std::string& channel, const json& payload) const {
  if (!on_event_) return;
  try {
    on_event_(channel, payload);
  } catch (const std::exception& e) {
    logger()->error("collection: event callback failed: {}", e.what());
  }
}

// Reads the ledger again through outstanding and keeps the three values that the answers and
// events share. If the document can no longer be read, paid and outstanding come back as 0.0.
json CollectionService::figures(const std::string& source_type, int64_t id) const {
  const json owed = outstanding(source_type, id);
  return {{"paid", number_at(owed, "paid")},
          {"outstanding", number_at(owed, "outstanding")},
          {"status", field_text(owed, "status")}};
}

// Refusals come in a fixed order: type, existence, mirrored, amount, and then, inside the guard,
// duplicate before overpayment. The result holds the new figures, or the id of the earlier payment
// when a unique reference was already used.
json CollectionService::apply_collection(const Collection& c) const {
  if (c.source_type != "invoice" && c.source_type != "spending") return refusal("invalid_source");
  const json document = load(c.source_type, c.source_id);
  if (document.is_null()) return refusal("not_found");
  const int64_t id = *id_of(c.source_id);
  if (is_mirrored(c.source_type, document, id)) return refusal("mirrored");
  const std::optional<double> amount = given_amount(c.amount);
  if (!amount || *amount <= 0) return refusal("invalid_amount");
  // Stripped once here, so the search for a duplicate and the stored row use the same text; a
  // reference of nothing but blanks counts as none and is never matched.
  const std::string reference = utils::strip(c.reference);

  std::optional<int64_t> duplicate_of;
  // What the document owed as the write read it.
  amounts_owed::Owed before;
  // Handed to record_payment to decide on the ledger as the write sees it. Null lets the payment
  // through and an object stops it. It also fills duplicate_of and before, which the code after
  // the write relies on.
  const auto guard = [&](const StorageService::PaymentWrite& ledger) -> json {
    // This has to come before the overpayment check: repeating a collection that settled the
    // document would otherwise be refused as an overpayment instead of being answered with the
    // first payment.
    if (c.unique_reference && !reference.empty()) {
      const json existing = ledger.find_payment_by_reference(c.source_type, id, reference);
      if (!existing.is_null()) {
        duplicate_of = existing["id"].get<int64_t>();
        return {{"duplicate", true}};
      }
    }
    if (c.source_type == "invoice") {
      const std::optional<amounts_owed::Owed> owed = ledger.invoice_owed(id);
      if (!owed) return refusal("not_found");
      before = *owed;
    } else {
      // A spending has no chain of rectificatives, so its total comes from the document loaded
      // earlier and only the paid sum is read from the ledger of this write.
      before = {.total = total_of(c.source_type, document),
                .paid = utils::round2(ledger.paid_total(c.source_type, id))};
    }
    // The tolerance absorbs rounding differences. With a total of 100.00 and 60.00 paid,
    // outstanding is 40.00 and the most accepted is 40.00 plus COLLECTION_EPS. allow_overpay skips
    // the limit altogether.
    if (!c.allow_overpay && *amount > before.outstanding() + COLLECTION_EPS) {
      return {{"ok", false}, {"reason", "overpayment"}, {"outstanding", before.outstanding()}};
    }
    return nullptr;
  };
  json written;
  try {
    written = payments().record_payment({.source_type = c.source_type,
                                         .source_id = id,
                                         .amount = *amount,
                                         .payment_date = c.payment_date,
                                         .method = c.method,
                                         .reference = reference,
                                         .notes = c.notes},
                                        guard);
  } catch (const std::exception& e) {
    logger()->error("collection: recording payment failed: {}", e.what());
    return refusal("storage_error");
  }
  // Tested before the ok flag, because the object the guard returns for a duplicate has no "ok"
  // and would otherwise be handed to the caller as it is. The figures are read afresh, since other
  // payments may have followed the first one.
  if (duplicate_of) {
    json answer = {{"ok", true}, {"duplicate", true}, {"payment_id", *duplicate_of}};
    answer.update(figures(c.source_type, id));
    return answer;
  }
  if (!utils::truthy(written.value("ok", json()))) return written;

  // Worked out from what the guard read instead of querying again: 60.00 paid plus a collection of
  // 40.00 gives 100.00, and the status follows from that. The event and the answer therefore
  // describe the state right after this payment, whatever is written next.
  amounts_owed::Owed after = before;
  after.paid = utils::round2(before.paid + *amount);
  const PaymentService::Shown owed =
      PaymentService::shown(after, field_text(document, "due_date"), "");
  const std::string status(owed.status);
  emit(std::string(COLLECTIONS_CHANNEL), {{"source_type", c.source_type},
                                          {"source_id", id},
                                          {"amount", *amount},
                                          {"method", c.method},
                                          {"status", status}});
  // An optional hook, called after the event. Its exceptions are logged only, so the caller still
  // gets the id of the payment that was stored.
  if (after_collection) {
    try {
      after_collection(c.source_type, id, c.method);
    } catch (const std::exception& e) {
      logger()->error("collection: after_collection callback failed: {}", e.what());
    }
  }
  return {{"ok", true},
          {"duplicate", false},
          {"payment_id", written["id"]},
          {"paid", owed.paid},
          {"outstanding", owed.outstanding},
          {"status", status}};
}

// Adds a second row with a negative amount and leaves the collected one untouched, so paid totals
// fall by plain summing. The reference derived from the original row ties the two together and
// limits a payment to one reversal, full or partial.
json CollectionService::reverse_collection(const json& payment_id, const std::string& reason,
                                           const std::string& value_date, const std::string& method,
                                           const json& amount) const {
  if (!is_reversal_method(method)) return refusal("invalid_method");
  json row;
  try {
    const std::optional<int64_t> id = id_of(payment_id);
    if (!id) throw std::invalid_argument("the payment id is not an integer");
    row = storage_->get_payment(*id);
  } catch (const std::exception& e) {
    logger()->error("collection: loading payment {} failed: {}", utils::to_str(payment_id),
                    e.what());
    return refusal("storage_error");
  }
  if (row.is_null()) return refusal("not_found");
  if (field_text(row, "source_type") != "invoice") return refusal("invalid_source");
  const double collected = utils::round2(amount_or_zero(row.value("amount", json())));
  // A reversal is itself a row with a negative amount, so it stops here: a row of -50.00 cannot be
  // reversed in turn.
  if (collected <= 0) return refusal("not_reversible");
  const json invoice = load("invoice", row["source_id"]);
  if (invoice.is_null()) return refusal("not_found");
  const int64_t invoice_id = *id_of(row["source_id"]);
  // Both the payment row and its invoice are checked, as either may be mirrored without the other.
  if (utils::truthy(row.value("mirrored", json())) || is_mirrored("invoice", invoice, invoice_id)) {
    return refusal("mirrored");
  }
  // Without an amount the whole collection is reversed. For a payment of 50.00, null gives 50.00
  // and 20 gives 20.00, while 0, negative amounts and anything above 50.00 plus COLLECTION_EPS are
  // refused.
  double reversed = collected;
  if (!amount.is_null()) {
    const std::optional<double> given = given_amount(amount);
    if (!given) return refusal("invalid_amount");
    reversed = *given;
  }
  if (reversed <= 0 || reversed > collected + COLLECTION_EPS) return refusal("invalid_amount");

  // Depends on the payment row and not on the requested amount, so a second request finds the
  // first reversal even when it asks for another sum.
  const std::string reference = reversal_reference(row);
  json existing;
  json written;
  try {
    written = payments().record_payment(
        {.source_type = "invoice",
         .source_id = invoice_id,
         .amount = -reversed,
         .payment_date = value_date,
         .method = method,
         .reference = reference,
         .notes = utils::first_chars(reason, NOTES_MAX)},
        [&](const StorageService::PaymentWrite& ledger) -> json {
          // Looked up inside the write, so that two requests for the same payment do not both find
          // the reference free. The row found is kept in existing, which tells a duplicate from a
          // refusal afterwards.
          existing = ledger.find_payment_by_reference("invoice", invoice_id, reference);
          return existing.is_null() ? json(nullptr) : json{{"duplicate", true}};
        });
  } catch (const std::exception& e) {
    logger()->error("collection: recording reversal failed: {}", e.what());
    return refusal("storage_error");
  }
  if (!existing.is_null()) {
    // Reports the sum of the stored reversal, not the one asked for now: if -20.00 is stored and
    // 30 is requested, the answer says 20.00. The sign is turned so that both kinds of success
    // give a positive amount.
    json answer = {{"ok", true},
                   {"duplicate", true},
                   {"payment_id", existing["id"]},
                   {"invoice_id", invoice_id},
                   {"amount", utils::round2(-amount_or_zero(existing.value("amount", json())))}};
    answer.update(figures("invoice", invoice_id));
    return answer;
  }
  if (!utils::truthy(written.value("ok", json()))) return written;

  const json after = figures("invoice", invoice_id);
  // The event carries the negative amount while the answer below carries the positive one;
  // listeners can add up event amounts without looking at the reversed flag.
  emit(std::string(COLLECTIONS_CHANNEL), {{"source_type", "invoice"},
                                          {"source_id", invoice_id},
                                          {"amount", -reversed},
                                          {"method", method},
                                          {"status", after["status"]},
                                          {"reversed", true}});
  json answer = {{"ok", true},
                 {"duplicate", false},
                 {"payment_id", written["id"]},
                 {"invoice_id", invoice_id},
                 {"amount", reversed}};
  answer.update(after);
  return answer;
}

// Marks each row on the way out. is_reversal follows from a negative amount; reversed means that
// the list also holds the reference a reversal of this row would carry. A partial reversal sets
// reversed as well, so the flag does not mean that nothing was kept. A failed reading gives an
// empty list.
json CollectionService::document_payments(const std::string& source_type,
                                          const json& source_id) const {
  json rows;
  try {
    const std::optional<int64_t> id = id_of(source_id);
    if (!id) throw std::invalid_argument("the id is not an integer");
    rows = storage_->get_payments_for(source_type, *id);
  } catch (const std::exception& e) {
    logger()->error("collection: listing payments of {} {} failed: {}", source_type,
                    utils::to_str(source_id), e.what());
    return json::array();
  }
  // Gathered in a pass of its own because a reversal may stand before or after the payment it
  // belongs to.
  std::set<std::string> references;
  for (const json& row : rows) references.insert(field_text(row, "reference"));
  for (json& row : rows) {
    const double amount = amount_or_zero(row.value("amount", json()));
    row["is_reversal"] = amount < 0;
    row["reversed"] = amount > 0 && references.contains(reversal_reference(row));
  }
  return rows;
}

// Invoices go through the chains and spendings through a plain subtraction: a total of 100.00 with
// 30.10 paid leaves 69.90. Both are rounded to two decimals, so sums of doubles do not leave stray
// fractions.
json CollectionService::outstanding(const std::string& source_type, const json& source_id) const {
  const json document = load(source_type, source_id);
  if (document.is_null()) return refusal("not_found");
  const int64_t id = *id_of(source_id);
  PaymentService::Shown owed;
  if (source_type == "invoice") {
    const std::optional<amounts_owed::Owed> found = invoice_owed(*storage_, id);
    // The invoice is read a second time here, so it may be gone although load found it a moment
    // before.
    if (!found) return refusal("not_found");
    owed = PaymentService::shown(*found, field_text(document, "due_date"), "");
  } else {
    const double total = total_of(source_type, document);
    const double paid = utils::round2(storage_->get_paid_total(source_type, id));
    owed = {total, paid, utils::round2(total - paid),
            PaymentService::derive_status_on(total, paid, field_text(document, "due_date"), "")};
  }
  return {{"ok", true},
          {"total", owed.total},
          {"paid", owed.paid},
          {"outstanding", owed.outstanding},
          {"status", owed.status}};
}

// Ids that are not stored, or whose invoice_data is empty, are missing from the map, which is
// different from owing 0. Settled and annulled invoices do appear: neither COLLECTION_EPS nor
// owable is applied here.
std::map<int64_t, double> CollectionService::outstanding_amounts(
    const std::vector<int64_t>& invoice_ids) const {
  std::map<int64_t, double> owed;
  if (invoice_ids.empty()) return owed;
  const std::map<int64_t, double> paid_totals = storage_->get_paid_totals("invoice", invoice_ids);
  storage_->with_connection([&](utils::sqlite::Connection& conn) {
    const amounts_owed::Chains chains = amounts_owed::Chains::every(conn);
    // The ids travel as one JSON text, such as [3,7], which json_each unfolds into rows, so the
    // statement stays the same for any number of ids.
    const utils::sqlite::Rows rows = conn.execute(
        "SELECT id, total_amount, annulled FROM invoices "
        "WHERE id IN (SELECT value FROM json_each(?)) AND COALESCE(invoice_data, '') <> ''",
        {json(invoice_ids).dump()});
    for (const json& row : rows.rows) {
      const int64_t id = row[0].get<int64_t>();
      const auto found = paid_totals.find(id);
      owed[id] = chains
                     .owed({.id = id,
                            .total = amounts_owed::stored_total(row[1]),
                            .annulled = utils::truthy(row[2]),
                            .paid = found == paid_totals.end() ? 0.0 : found->second})
                     .outstanding();
    }
  });
  return owed;
}

namespace {

// An invoice that can be owed at all: local, not annulled, not simplified, not an annulment. A
// rectificative standing in another invoice's chain owes nothing of its own (owed_by); one that
// names an invoice the store does not hold owes its own total.
bool owable(bool mirrored, bool annulled, std::string type) {
  if (mirrored || annulled) return false;
  // An invoice without a type counts as "F1" and can therefore be owed.
  if (type.empty()) type = "F1";
  return !(type == "F2" || type == "ANUL");
}

// The stored text of a cell, "" for none.
std::string cell_text(const json& cell) {
  return cell.is_null() ? std::string() : utils::to_str(cell);
}

// The keys of a stored invoice the list of open invoices reads itself.
constexpr std::array<std::string_view, 4> OPEN_INVOICE_KEYS = {"invoice_type", "due_date",
                                                               "full_invoice_number", "issue_date"};

// The stored invoices in listing order (or those of `rows.ids`, in id order), each with the
// values of its dictionary under `keys` and db_id, mirrored and annulled as its whole record
// holds them.
std::vector<json> invoice_excerpts(const StorageService& store, std::span<const std::string> keys,
                                   const ExcerptRows& rows) {
  // These three terms fill the first places of every row and COLUMNS has to match their number.
  // The keys follow in order, so the value of key i is at COLUMNS + i: the first key is at 3, the
  // second at 4.
  std::vector<std::string> terms = {
      "json_quote(id)", "json_quote(COALESCE(origin_device_id, '') <> '')", "json_quote(annulled)"};
  constexpr std::size_t COLUMNS = 3;
  for (const std::string& key : keys) terms.push_back(stored_value(key));
  std::vector<json> out;
  for_each_invoice_terms(
      store, terms,
      [&](std::span<const json> values) {
        json record = json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) {
          // A discarded value leaves the key out of the record instead of storing it as null.
          if (!values[COLUMNS + i].is_discarded()) record[keys[i]] = values[COLUMNS + i];
        }
        // Set after the keys, so these three win over dictionary entries of the same name.
        record["db_id"] = values[0];
        record["mirrored"] = utils::truthy(values[1]);
        record["annulled"] = utils::truthy(values[2]);
        out.push_back(std::move(record));
      },
      rows);
  return out;
}

// `keys` and the keys the list of open invoices reads itself.
std::vector<std::string> excerpt_keys(std::span<const std::string> keys) {
  std::vector<std::string> read(keys.begin(), keys.end());
  for (const std::string_view key : OPEN_INVOICE_KEYS) {
    if (std::find(read.begin(), read.end(), key) == read.end()) read.emplace_back(key);
  }
  return read;
}

// What the one function reads of an invoice's row beside its dictionary: its total and issuer
// columns.
struct OwedColumns {
  double total = 0.0;
  std::string issuer_nif;
};

// The total and issuer columns of the stored invoices (those of `ids` when given), by id.
std::map<int64_t, OwedColumns> owed_columns(const StorageService& store,
                                            const std::optional<std::vector<int64_t>>& ids) {
  std::map<int64_t, OwedColumns> columns;
  store.with_connection([&](utils::sqlite::Connection& conn) {
    std::string sql = "SELECT id, total_amount, issuer_nif FROM invoices";
    utils::sqlite::Params params;
    if (ids) {
      sql += " WHERE id IN (SELECT value FROM json_each(?))";
      params.emplace_back(json(*ids).dump());
    }
    conn.for_each_row(sql, params, [&](const utils::sqlite::RowView& row) {
      columns.emplace(row.integer(0), OwedColumns{amounts_owed::stored_total(row.value(1)),
                                                  std::string(row.text(2))});
      return true;
    });
  });
  return columns;
}

// The invoice with paid, outstanding, payment_status and payment_reference when it is still
// owed (and of `issuer_nif` when given) after the payments of `paid_totals` and the chains of
// `chains`, its total_amount and issuer_nif those of its row's columns of `columns`; none
// otherwise.
std::optional<json> still_owed(json invoice, const std::map<int64_t, OwedColumns>& columns,
                               const std::map<int64_t, double>& paid_totals,
                               const amounts_owed::Chains& chains, const std::string& issuer_nif,
                               const std::string& today) {
  if (!owable(utils::truthy(invoice.value("mirrored", json())),
              utils::truthy(invoice.value("annulled", json())),
              field_text(invoice, "invoice_type"))) {
    return std::nullopt;
  }
  const std::optional<int64_t> db_id = id_of(invoice.value("db_id", json()));
  const auto column = db_id ? columns.find(*db_id) : columns.end();
  // The columns are read separately from the invoice, so a row may have vanished in between;
  // without its total nothing can be said about what it owes.
  if (column == columns.end()) return std::nullopt;
  if (!issuer_nif.empty() && column->second.issuer_nif != issuer_nif) return std::nullopt;
  const auto found = paid_totals.find(*db_id);
  const amounts_owed::Owed owed =
      chains.owed({.id = *db_id,
                   .total = column->second.total,
                   .paid = found == paid_totals.end() ? 0.0 : found->second});
  // Leftovers up to the tolerance count as settled, as do negative amounts. A total of 121.00 with
  // 21.00 paid and no rectificatives leaves 100.00 and stays in the list.
  if (owed.outstanding() <= COLLECTION_EPS) return std::nullopt;
  invoice["total_amount"] = column->second.total;
  invoice["issuer_nif"] = column->second.issuer_nif;
  invoice["paid"] = owed.paid;
  invoice["outstanding"] = owed.outstanding();
  invoice["payment_status"] =
      PaymentService::owed_status(owed, field_text(invoice, "due_date"), today);
  invoice["payment_reference"] =
      utils::invoice_payment_reference(field_text(invoice, "full_invoice_number"));
  return invoice;
}

// The excerpts of the invoices `ids` (keys as excerpt_keys gives them) still owed after the
// chains `chains`, by id.
std::map<int64_t, json> owed_by_id(const StorageService& store, const std::vector<int64_t>& ids,
                                   std::span<const std::string> keys, const std::string& today,
                                   const amounts_owed::Chains& chains) {
  const std::map<int64_t, double> paid_totals = store.get_paid_totals("invoice", ids);
  const std::map<int64_t, OwedColumns> columns = owed_columns(store, ids);
  std::map<int64_t, json> owed;
  for (json& invoice : invoice_excerpts(store, keys, {.ids = ids})) {
    // Taken before the invoice is moved into still_owed, after which its fields can no longer be
    // read.
    const std::optional<int64_t> id = id_of(invoice.value("db_id", json()));
    if (!id) continue;
    if (std::optional<json> open =
            still_owed(std::move(invoice), columns, paid_totals, chains, "", today)) {
      owed.emplace(*id, std::move(*open));
    }
  }
  return owed;
}

// Reads the chains of the whole store for a single call; a caller with many batches should load
// them once and use the overload above.
std::map<int64_t, json> owed_by_id(const StorageService& store, const std::vector<int64_t>& ids,
                                   std::span<const std::string> keys, const std::string& today) {
  return owed_by_id(store, ids, keys, today, every_chain(store));
}

// Decides again whether each invoice the store listed as changed is owed, and keeps its place
// in the order of the open invoices; one writer at a time.
void settle_open_list(const StorageService& store) {
  store.with_connection([&](utils::sqlite::Connection& conn) {
    // Leaves early without taking the write lock when nothing has changed, which keeps repeated
    // page readings cheap.
    if (conn.query_value("SELECT EXISTS (SELECT 1 FROM open_invoice_changes)") == 0) return;
    // Keyed first, and committed: the chains are read on another connection.
    reference_keys::fill(conn);
    conn.commit();
    // Takes SQLite's write lock at once. The list of changes is read after it, so two callers do
    // not settle the same changes side by side.
    conn.begin_immediate();
    // decided holds the invoices to judge again and listed the change rows actually read. If 7 and
    // 9 changed and 9 belongs to a chain starting at 3, decided is {3, 7, 9} and listed is [7, 9].
    // The set also drops ids reached twice.
    std::set<int64_t> decided;
    json listed = json::array();
    for (const json& row : conn.execute("SELECT invoice_id FROM open_invoice_changes").rows) {
      decided.insert(row[0].get<int64_t>());
      // A rectificative changes what the invoice its chain starts from owes.
      decided.insert(rectification_chains::chain_start(conn, row[0].get<int64_t>()));
      listed.push_back(row[0]);
    }
    const std::vector<int64_t> ids(decided.begin(), decided.end());
    // The recipient is read besides the usual keys because the tokens of its name are stored
    // below. The date is left empty: it affects just payment_status, which is not stored in the
    // order.
    const std::string recipient = "recipient";
    const std::map<int64_t, json> owed =
        owed_by_id(store, ids, excerpt_keys(std::span(&recipient, 1)), "");
    for (const int64_t id : ids) {
      // The old place goes in every case. An invoice that is no longer owed stays out, and one
      // still owed is inserted again with its present date, amount and reference.
      conn.execute("DELETE FROM open_invoice_order WHERE invoice_id = ?", {id});
      const auto found = owed.find(id);
      if (found == owed.end()) continue;
      const json& invoice = found->second;
      const std::string number = field_text(invoice, "full_invoice_number");
      conn.execute(
          "INSERT INTO open_invoice_order (invoice_id, issue_date, issuer_nif, reference, "
          "number_compact, outstanding_cents) VALUES (?, ?, ?, ?, ?, ?)",
          {id, field_text(invoice, "issue_date"), field_text(invoice, "issuer_nif"),
           invoice.at("payment_reference"), reconciliation_compact(number),
           reconciliation_cents(utils::round2(invoice.at("outstanding").get<double>()))});
      const json name = invoice.contains("recipient") && invoice["recipient"].is_object()
                            ? invoice["recipient"].value("name", json())
                            : json();
      // Copies the columns from the row inserted just above, so the order row has to exist first.
      // OR IGNORE passes over a token row that is already there.
      for (const std::string& token : name_tokens(name)) {
        conn.execute(
            "INSERT OR IGNORE INTO open_invoice_tokens (token, issuer_nif, outstanding_cents, "
            "issue_date, invoice_id) SELECT ?, issuer_nif, outstanding_cents, issue_date, "
            "invoice_id FROM open_invoice_order WHERE invoice_id = ?",
            {token, id});
      }
    }
    // Clears just the changes read in this run, and only after the order is rewritten; an
    // exception before this point leaves them listed for the next call.
    conn.execute(
        "DELETE FROM open_invoice_changes WHERE invoice_id IN (SELECT value FROM json_each(?))",
        {listed.dump()});
  });
}

}  // namespace

// Computes the list from the invoices themselves and does not use the stored order. Without keys
// each entry is the whole record, otherwise an excerpt. At most MOST invoices are read, before the
// unowed ones are dropped. If any reading fails the result is an empty array, which looks the same
// as nothing being owed.
json CollectionService::open_invoices(const std::string& issuer_nif, const std::string& today,
                                      std::span<const std::string> keys) const {
  constexpr int64_t MOST = 100000;
  std::vector<json> invoices;
  std::map<int64_t, double> paid_totals;
  std::map<int64_t, OwedColumns> columns;
  amounts_owed::Chains chains;
  try {
    if (keys.empty()) {
      invoices = storage_->get_all_invoices(MOST, 0, {}, "");
    } else {
      invoices = invoice_excerpts(*storage_, excerpt_keys(keys), {.limit = MOST});
    }
    paid_totals = storage_->get_paid_totals("invoice");
    columns = owed_columns(*storage_, std::nullopt);
    chains = every_chain(*storage_);
  } catch (const std::exception& e) {
    logger()->error("collection: listing open invoices failed: {}", e.what());
    return json::array();
  }
  // Each with its issue date and id, which order the list.
  struct Open {
    std::string issue_date;
    int64_t id;
    json invoice;
  };
  std::vector<Open> open;
  for (json& invoice : invoices) {
    std::optional<json> owed =
        still_owed(std::move(invoice), columns, paid_totals, chains, issuer_nif, today);
    if (!owed) continue;
    // Id and date are copied out before the record is moved, so sorting needs no lookups in the
    // JSON.
    const int64_t id = id_of(owed->value("db_id", json())).value_or(0);
    std::string issue_date = field_text(*owed, "issue_date");
    open.push_back({std::move(issue_date), id, std::move(*owed)});
  }
  // Dates are compared as text, and the id settles ties, which gives the same order as the stored
  // list of open_invoice_page.
  std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
    return std::tie(a.issue_date, a.id) < std::tie(b.issue_date, b.id);
  });
  json out = json::array();
  for (Open& row : open) out.push_back(std::move(row.invoice));
  return out;
}

// Picks the ids from the stored order and then computes just those invoices. count covers all open
// invoices, not the page. Unlike open_invoices, it does not catch exceptions, so a failed reading
// reaches the caller.
OpenInvoiceList CollectionService::open_invoice_page(int64_t offset, std::optional<int64_t> limit,
                                                     std::span<const std::string> keys,
                                                     const std::string& today) const {
  settle_open_list(*storage_);
  OpenInvoiceList page;
  std::vector<int64_t> ids;
  storage_->with_connection([&](utils::sqlite::Connection& conn) {
    // The count and the page of one snapshot.
    conn.begin();
    page.count = conn.query_value("SELECT invoices FROM open_invoice_count").get<int64_t>();
    for (const json& row :
         conn.execute(
                 "SELECT invoice_id FROM open_invoice_order ORDER BY issue_date, invoice_id "
                 "LIMIT ? OFFSET ?",
                 {limit ? std::max<int64_t>(*limit, 0) : int64_t{-1}, std::max<int64_t>(offset, 0)})
             .rows) {
      ids.push_back(row[0].get<int64_t>());
    }
  });
  if (ids.empty()) return page;
  std::map<int64_t, json> owed = owed_by_id(*storage_, ids, excerpt_keys(keys), today);
  // The map is ordered by id, so the order of the page is restored from ids. An invoice paid since
  // the snapshot is skipped, which can leave the page shorter than the limit.
  for (const int64_t id : ids) {
    const auto found = owed.find(id);
    if (found != owed.end()) page.invoices.push_back(std::move(found->second));
  }
  return page;
}

// Wraps the chains in a type whose definition is needed only here.
struct OpenInvoiceReader::Chains {
  amounts_owed::Chains every;
};

// The chains are read once for the life of the reader, whereas payments and columns are read in
// each call of read. A rectificative stored later is therefore not taken into account; a new
// reader is needed for that.
OpenInvoiceReader::OpenInvoiceReader(const StorageService& store, std::vector<std::string> keys)
    : store_(store),
      keys_(excerpt_keys(keys)),
      chains_(std::make_unique<const Chains>(Chains{every_chain(store)})) {}

// Defined here, where Chains is complete, because destroying a unique_ptr to it requires the full
// type.
OpenInvoiceReader::~OpenInvoiceReader() = default;

std::map<int64_t, json> OpenInvoiceReader::read(const std::vector<int64_t>& ids) const {
  if (ids.empty()) return {};
  return owed_by_id(store_, ids, keys_, "", chains_->every);
}

std::unique_ptr<const OpenInvoiceReader> CollectionService::open_invoice_reader(
    std::span<const std::string> keys) const {
  // Settled before the reader loads its chains, so the stored open list already reflects the
  // listed changes when the reader is handed out.
  settle_open_list(*storage_);
  return std::make_unique<const OpenInvoiceReader>(
      *storage_, std::vector<std::string>(keys.begin(), keys.end()));
}

// Computes the open invoices of one issuer in a single pass without building whole records. An
// empty issuer_nif is matched literally and does not mean any issuer, unlike in open_invoices. An
// exception gives an empty list, even when some rows were already gathered.
std::vector<OpenInvoiceBrief> CollectionService::open_invoice_briefs(
    const std::string& issuer_nif) const {
  std::vector<OpenInvoiceBrief> open;
  try {
    const std::map<int64_t, double> paid_totals = storage_->get_paid_totals("invoice");
    storage_->with_connection([&](utils::sqlite::Connection& conn) {
      const amounts_owed::Chains chains = amounts_owed::Chains::every(conn);
      // The dictionary's fields as one JSON array of each value's own text: they read back
      // exactly as the whole dictionary would. A plain string is taken as it stands, anything
      // else parsed.
      std::vector<std::string_view> fields;
      // Copies the text, because the views in fields are replaced with every row. "A-12" comes
      // back as A-12, and a missing field, which json_extract gives as null, as an empty string.
      auto text_of = [&](std::size_t k) {
        if (const auto plain = utils::plain_json_string(fields[k])) return std::string(*plain);
        return cell_text(utils::parse_trusted_json(fields[k]));
      };
      // The positions in the array follow the order of the paths: 0 is the invoice type and 6 the
      // recipient's nif, so a new path also means changing the expected size and the calls of
      // text_of. The unary plus keeps SQLite from using an index on issuer_nif.
      conn.for_each_row(
          "SELECT id, origin_device_id, annulled, json_extract(invoice_data, '$.invoice_type', "
          "'$.full_invoice_number', '$.issue_date', '$.due_date', '$.payment_type', "
          "'$.recipient.name', '$.recipient.nif'), total_amount FROM invoices "
          "WHERE COALESCE(invoice_data, '') <> '' AND +issuer_nif = ?",
          {issuer_nif}, [&](const utils::sqlite::RowView& row) {
            const std::string_view array = row.text(3);
            // The size is checked before any index is used. One unreadable row ends the whole
            // listing instead of silently leaving an invoice out.
            if (!utils::trusted_array_elements(array, fields) || fields.size() != 7) {
              throw std::runtime_error("unreadable fields of invoice " +
                                       std::to_string(row.integer(0)) + ": " + std::string(array));
            }
            if (!owable(!row.text(1).empty(), row.integer(2) != 0, text_of(0))) return true;
            const int64_t id = row.integer(0);
            const auto found = paid_totals.find(id);
            const double owed =
                chains
                    .owed({.id = id,
                           .total = amounts_owed::stored_total(row.value(4)),
                           .paid = found == paid_totals.end() ? 0.0 : found->second})
                    .outstanding();
            if (owed <= COLLECTION_EPS) return true;
            open.push_back({.id = id,
                            .number = text_of(1),
                            .issue_date = text_of(2),
                            .due_date = text_of(3),
                            .payment_type = text_of(4),
                            .recipient_name = text_of(5),
                            .recipient_nif = text_of(6),
                            .outstanding = owed});
            return true;
          });
    });
  } catch (const std::exception& e) {
    logger()->error("collection: listing open invoices failed: {}", e.what());
    return {};
  }
  auto earlier = [](const OpenInvoiceBrief& a, const OpenInvoiceBrief& b) {
    return std::tie(a.issue_date, a.id) < std::tie(b.issue_date, b.id);
  };
  // Read in id order, which is mostly the order of issue.
  if (!std::is_sorted(open.begin(), open.end(), earlier)) {
    std::sort(open.begin(), open.end(), earlier);
  }
  return open;
}

}  // namespace qv::services
