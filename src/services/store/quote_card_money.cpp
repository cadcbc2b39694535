/*
 * Spreads the card payment recorded on a quote over the invoices made from it, and leaves the rest
 * on the quote itself. deposit_of reads the payment from the quote's row, plan works out how much
 * each document should hold against what it holds now, and place writes the differences as rows of
 * the payments table. Earlier payment rows are not changed: a move is a further row, negative
 * where money leaves. Since plan starts from the rows already written, running it again on settled
 * documents moves nothing. place_every does this for the stored quotes, one savepoint each.
 */
#include "services/store/quote_card_money.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "services/store/amounts_owed.h"
#include "services/store/storage_service.h"
#include "utils/amount_limits.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services::quote_card_money {

using utils::sqlite::Connection;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.storage_service");
}

// What joins a payment's reference and the count of a move in a later row's reference.
constexpr std::string_view MOVE_MARK = " · ";
// Below half a cent nothing moves.
constexpr double EPS = 0.005;

std::string text_at(const json& map, const char* key) {
  if (!map.is_object()) return "";
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

// A stored amount: null and the empty text are 0; anything else that reads as no number throws.
double amount_of(const json& value) {
  // Null and empty text are settled first, because below them a value without a number throws.
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return 0.0;
  const std::optional<double> number = value.is_boolean() ? std::nullopt : utils::to_float(value);
  if (!number) throw std::invalid_argument("amount is not a number: " + utils::to_str(value));
  return *number;
}

// Booleans and floats are refused even when whole: 12.0 gives no id.
std::optional<int64_t> whole_id(const json& value) {
  if (value.is_boolean() || value.is_number_float()) return std::nullopt;
  return utils::to_int(value);
}

// A deposit that fails this gets an empty plan, so place writes nothing for it. The reference is
// required because it is how the payment's rows are found again.
bool held(const Deposit& deposit) {
  return !deposit.mirrored && deposit.amount > 0 && !deposit.reference.empty();
}

struct Placed {
  double amount = 0.0;
  int rows = 0;
};

// The rows of the payment on one document: its first under the reference, its moves after.
Placed placed_on(Connection& conn, const std::string& source_type, int64_t id,
                 const std::string& reference) {
  Placed placed;
  const std::string moved = reference + std::string(MOVE_MARK);
  for (const json& row : conn.execute("SELECT amount, reference FROM payments WHERE source_type = "
                                      "? AND source_id = ?",
                                      {source_type, id})
                             .rows) {
    const std::string text = row[1].is_string() ? row[1].get<std::string>() : "";
    // The mark must follow the reference, so the rows of "ref10" are not counted for "ref1", while
    // "ref1 · 2" is.
    if (text != reference && !text.starts_with(moved)) continue;
    placed.amount += amount_of(row[0]);
    ++placed.rows;
  }
  // Takes off the binary drift of adding cents as doubles, so that comparing with a target stays
  // exact to the cent.
  placed.amount = utils::round2(placed.amount);
  return placed;
}

bool mirrored_invoice(Connection& conn, int64_t id) {
  const json origin = conn.query_value("SELECT origin_device_id FROM invoices WHERE id = ?", {id});
  return origin.is_string() && !origin.get<std::string>().empty();
}

}  // namespace

Deposit deposit_of(const json& budget) {
  Deposit deposit;
  // An id of 0 stands for a quote without a usable id; place then writes no row on the quote.
  deposit.budget_id = whole_id(budget.value("id", json())).value_or(0);
  deposit.amount = utils::round2(amount_of(budget.value("stripe_paid_amount", json())));
  deposit.reference = text_at(budget, "stripe_payment_ref");
  deposit.mirrored = utils::truthy(budget.value("mirrored", json())) ||
                     !text_at(budget, "origin_device_id").empty();
  // "2024-03-05 10:22:00" becomes "2024-03-05". An empty date stays empty here and place puts
  // today's in its stead.
  deposit.date = utils::first_chars(text_at(budget, "stripe_paid_at"), 10);
  // The order matters: plan serves the initial invoice before the final one.
  for (const char* key : {"initial_invoice_id", "final_invoice_id"}) {
    const json value = budget.value(key, json());
    if (!utils::truthy(value)) continue;
    const std::optional<int64_t> id = whole_id(value);
    if (!id) throw std::invalid_argument(std::string(key) + " is not an integer");
    // One invoice may stand under both keys. Listed twice, it would be given a share of the
    // deposit twice.
    if (std::find(deposit.invoices.begin(), deposit.invoices.end(), *id) ==
        deposit.invoices.end()) {
      deposit.invoices.push_back(*id);
    }
  }
  std::string number = text_at(budget, "full_budget_number");
  // The number is put together only when the key is absent: series "P" and number "12" give
  // "P-12". A full number that is present but empty stays empty.
  if (number.empty() && !budget.contains("full_budget_number")) {
    const std::string series = text_at(budget, "series");
    const std::string plain = text_at(budget, "budget_number");
    number = series.empty() ? plain : series + "-" + plain;
  }
  std::string notes = "Stripe · " + number;
  // Trailing blanks and middle dots go: a budget without a number reads "Stripe".
  while (notes.ends_with(" ") || notes.ends_with("·")) {
    // The middle dot takes more than one byte in UTF-8, so it is cut by its own length; cutting a
    // single byte would leave broken text.
    notes.resize(notes.size() - (notes.ends_with(" ") ? 1 : std::string_view("·").size()));
  }
  deposit.notes = notes;
  return deposit;
}

// The stored row wins over the map passed in, which may be partial or out of date. The map is used
// when it has no usable id or no such quote is stored.
Deposit stored_deposit(Connection& conn, const json& budget) {
  const std::optional<int64_t> id = whole_id(budget.value("id", json()));
  if (id) {
    const utils::sqlite::Rows row = conn.execute("SELECT * FROM budgets WHERE id = ?", {*id});
    if (!row.empty()) return deposit_of(row.object(0));
  }
  return deposit_of(budget);
}

// Invoices take their share in order and the quote comes last with what is left. Nothing is
// written here.
std::vector<Place> plan(Connection& conn, const Deposit& deposit) {
  std::vector<Place> places;
  if (!held(deposit)) return places;
  double left = deposit.amount;
  for (const int64_t invoice_id : deposit.invoices) {
    const Placed now = placed_on(conn, "invoice", invoice_id, deposit.reference);
    // The target starts as the amount already there, which is what an invoice without a readable
    // debt keeps.
    Place place{"invoice", invoice_id, now.amount, now.rows, now.amount};
    const std::optional<amounts_owed::Owed> owed =
        mirrored_invoice(conn, invoice_id) ? std::nullopt
                                           : amounts_owed::invoice_owed(conn, invoice_id);
    // A row that cannot be read or written keeps what it holds; else what it bills, less what
    // others paid on it: an annulled invoice takes nothing.
    if (owed) {
      // What this payment already covers is added back, since it has lowered the outstanding
      // amount. With 100 paid and an invoice of 60, the first run gives it 60 and the quote 40; on
      // the next, 0 outstanding plus 60 placed is 60 again, so nothing moves.
      const double room = owed->outstanding() + now.amount;
      // `left` can be below zero after an invoice that keeps more than remained. The upper bound
      // is therefore held at 0, as std::clamp needs its bounds in order.
      place.target = utils::round2(std::clamp(std::min(left, room), 0.0, std::max(left, 0.0)));
    }
    left = utils::round2(left - place.target);
    places.push_back(place);
  }
  const Placed on_quote = placed_on(conn, "budget", deposit.budget_id, deposit.reference);
  places.push_back(
      {"budget", deposit.budget_id, on_quote.amount, on_quote.rows, std::max(left, 0.0)});
  return places;
}

std::vector<Move> place(Connection& conn, const Deposit& deposit) {
  std::vector<Move> moves;
  const std::vector<Place> places = plan(conn, deposit);
  // The pointers refer into `places`, which must not grow or be reordered while they are in use.
  std::vector<const Place*> order;
  for (const Place& place : places) order.push_back(&place);
  // Decreases come before increases, so money is taken off one document before it is added to
  // another.
  std::stable_sort(order.begin(), order.end(), [](const Place* a, const Place* b) {
    return a->target - a->now < b->target - b->now;
  });
  const std::string today = utils::format_iso_date(utils::date_of(utils::now_local()));
  for (const Place* place : order) {
    const double change = utils::round2(place->target - place->now);
    if (std::abs(change) <= EPS) continue;
    if (place->source_type == "budget" && deposit.budget_id == 0) continue;
    // The first row on a document bears the plain reference, later ones the count of rows so far:
    // with two rows there, the next is "ref · 2".
    const std::string reference =
        place->rows == 0 ? deposit.reference
                         : deposit.reference + std::string(MOVE_MARK) + std::to_string(place->rows);
    const json payment = {{"source_type", place->source_type},
                          {"source_id", place->id},
                          {"direction", "in"},
                          {"amount", change},
                          {"payment_date", deposit.date.empty() ? today : deposit.date},
                          {"method", "stripe"},
                          {"reference", reference},
                          {"notes", deposit.notes}};
    const StorageService::PaymentWrite ledger = StorageService::PaymentWrite::on(conn, payment);
    // Both the move and the document's total after it must be in range.
    if (!utils::amount_in_range(change) ||
        !utils::amount_in_range(ledger.paid_total(place->source_type, place->id) + change)) {
      logger()->warn("card payment {} not moved to {} {}: the amount is out of range",
                     deposit.reference, place->source_type, place->id);
      continue;
    }
    // The count can name a reference that is taken, for instance after an earlier row was removed.
    // Such a move is skipped, not written twice.
    if (!ledger.find_payment_by_reference(place->source_type, place->id, reference).is_null()) {
      logger()->warn("card payment {} not moved to {} {}: {} is written already",
                     deposit.reference, place->source_type, place->id, reference);
      continue;
    }
    ledger.insert(payment);
    moves.push_back({place->source_type, place->id, change});
  }
  return moves;
}

int64_t place_every(Connection& conn) {
  int64_t moved = 0;
  // SQLite sorts text above numbers, so an amount stored as text passes this filter; deposit_of
  // then reads it or throws, and plan still applies its own test.
  const utils::sqlite::Rows quotes = conn.execute(
      "SELECT * FROM budgets WHERE COALESCE(stripe_paid_amount, 0) > 0 AND "
      "COALESCE(stripe_payment_ref, '') <> '' AND COALESCE(origin_device_id, '') = '' ORDER BY "
      "id");
  for (std::size_t i = 0; i < quotes.rows.size(); ++i) {
    const json budget = quotes.object(i);
    // Each quote has its own savepoint, so a failure undoes that quote's rows and keeps those of
    // the others.
    conn.execute("SAVEPOINT quote_card_money");
    try {
      moved += static_cast<int64_t>(place(conn, deposit_of(budget)).size());
      conn.execute("RELEASE quote_card_money");
    } catch (const std::exception& error) {
      // ROLLBACK TO undoes the writes but leaves the savepoint open; the RELEASE after it closes
      // it.
      conn.execute("ROLLBACK TO quote_card_money");
      conn.execute("RELEASE quote_card_money");
      logger()->error("the card payment of quote {} is left where it lies: {}",
                      text_at(budget, "id"), error.what());
    }
  }
  return moved;
}

}  // namespace qv::services::quote_card_money
