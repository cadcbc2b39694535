// A quote's card payment: held by the quote and placed on its invoices only while they bill it,
// the deposit invoice first; what none of them can take stays on the quote as the customer's
// credit. Each placement is a row of the payment ledger under the payment's reference, and a
// move writes the difference, so the rows of one payment always add up to what was paid.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.collection_service");
}

// What joins a payment's reference and the count of a move in a later row's reference.
constexpr std::string_view MOVE_MARK = " · ";

struct Deposit {
  int64_t budget_id = 0;
  double amount = 0.0;
  std::string reference;
  std::string date;
  std::vector<int64_t> invoices;
  std::string notes;
  // Another installation's budget: its money is placed there.
  bool mirrored = false;
};

std::optional<int64_t> whole_id(const json& value) {
  if (value.is_boolean() || value.is_number_float()) return std::nullopt;
  return utils::to_int(value);
}

Deposit deposit_of(const json& budget) {
  Deposit deposit;
  deposit.budget_id = whole_id(budget.value("id", json())).value_or(0);
  deposit.amount = utils::round2(amount_or_zero(budget.value("stripe_paid_amount", json())));
  deposit.reference = field_text(budget, "stripe_payment_ref");
  deposit.mirrored = utils::truthy(budget.value("mirrored", json())) ||
                     !field_text(budget, "origin_device_id").empty();
  deposit.date = utils::first_chars(field_text(budget, "stripe_paid_at"), 10);
  for (const char* key : {"initial_invoice_id", "final_invoice_id"}) {
    const json value = budget.value(key, json());
    if (!utils::truthy(value)) continue;
    const std::optional<int64_t> id = whole_id(value);
    if (!id) throw std::invalid_argument(std::string(key) + " is not an integer");
    if (std::find(deposit.invoices.begin(), deposit.invoices.end(), *id) ==
        deposit.invoices.end()) {
      deposit.invoices.push_back(*id);
    }
  }
  std::string number = field_text(budget, "full_budget_number");
  if (number.empty() && !budget.contains("full_budget_number")) {
    const std::string series = field_text(budget, "series");
    const std::string plain = field_text(budget, "budget_number");
    number = series.empty() ? plain : series + "-" + plain;
  }
  std::string notes = "Stripe · " + number;
  // Trailing blanks and middle dots go: a budget without a number reads "Stripe".
  while (notes.ends_with(" ") || notes.ends_with("·")) {
    notes.resize(notes.size() - (notes.ends_with(" ") ? 1 : std::string_view("·").size()));
  }
  deposit.notes = notes;
  return deposit;
}

bool held(const Deposit& deposit) {
  return !deposit.mirrored && deposit.amount > 0 && !deposit.reference.empty();
}

// The rows of the payment on one document: its first under the reference, its moves after.
struct Placed {
  double amount = 0.0;
  int rows = 0;
};

Placed placed_on(const StorageService& store, const std::string& source_type, int64_t id,
                 const std::string& reference) {
  Placed placed;
  const std::string moved = reference + std::string(MOVE_MARK);
  for (const json& row : store.get_payments_for(source_type, id)) {
    const std::string text = field_text(row, "reference");
    if (text != reference && !text.starts_with(moved)) continue;
    placed.amount += amount_or_zero(row.value("amount", json()));
    ++placed.rows;
  }
  placed.amount = utils::round2(placed.amount);
  return placed;
}

std::filesystem::path placement_lock_path(const std::string& db_path) {
  if (!utils::chain_lock_file(db_path)) return db_path;  // not a file: the process-wide lock
  return utils::lock_file(db_path, ".quote_money");
}

}  // namespace

struct CollectionService::QuoteMoney {
  struct Place {
    std::string source_type;
    int64_t id = 0;
    Placed now;
    double target = 0.0;
  };
  Deposit deposit;
  // The quote's invoices in the order they take the money, then the quote itself.
  std::vector<Place> places;
};

CollectionService::QuoteMoney CollectionService::quote_money(const json& budget) const {
  QuoteMoney plan{deposit_of(budget), {}};
  const Deposit& deposit = plan.deposit;
  if (!held(deposit)) return plan;
  double left = deposit.amount;
  for (const int64_t invoice_id : deposit.invoices) {
    QuoteMoney::Place place{"invoice", invoice_id,
                            placed_on(*storage_, "invoice", invoice_id, deposit.reference)};
    const json document = load("invoice", invoice_id);
    const json owed = document.is_null() || is_mirrored("invoice", document, invoice_id)
                          ? json(nullptr)
                          : outstanding("invoice", invoice_id);
    const json due = owed.is_object() ? owed.value("outstanding", json()) : json();
    if (!utils::truthy(owed.is_object() ? owed.value("ok", json()) : json()) || !due.is_number()) {
      // A row that cannot be read or written keeps what it holds.
      place.target = place.now.amount;
    } else {
      // What it bills, less what others paid on it: an annulled invoice takes nothing.
      const double room = due.get<double>() + place.now.amount;
      place.target = utils::round2(std::clamp(std::min(left, room), 0.0, std::max(left, 0.0)));
    }
    left = utils::round2(left - place.target);
    plan.places.push_back(place);
  }
  plan.places.push_back({"budget", deposit.budget_id,
                         placed_on(*storage_, "budget", deposit.budget_id, deposit.reference),
                         std::max(left, 0.0)});
  return plan;
}

double CollectionService::budget_deposit_remaining(const json& budget) const {
  const QuoteMoney plan = quote_money(budget);
  return plan.places.empty() ? 0.0 : plan.places.back().target;
}

json CollectionService::apply_budget_deposit(const json& budget) const {
  json applied = json::array();
  const utils::ChainLock turn(placement_lock_path(storage_->db_path()));
  const QuoteMoney plan = quote_money(budget);
  if (plan.places.empty()) return {{"ok", true}, {"applied", applied}, {"unapplied", 0.0}};
  const Deposit& deposit = plan.deposit;
  // Shares taken back first, so the ledger never holds more of the payment than was paid.
  std::vector<const QuoteMoney::Place*> order;
  for (const QuoteMoney::Place& place : plan.places) order.push_back(&place);
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    return a->target - a->now.amount < b->target - b->now.amount;
  });
  for (const QuoteMoney::Place* place : order) {
    const double change = utils::round2(place->target - place->now.amount);
    if (std::abs(change) <= COLLECTION_EPS) continue;
    if (place->source_type == "budget" && deposit.budget_id == 0) continue;
    const std::string reference =
        place->now.rows == 0
            ? deposit.reference
            : deposit.reference + std::string(MOVE_MARK) + std::to_string(place->now.rows);
    json written;
    try {
      written = payments().record_payment(
          {.source_type = place->source_type,
           .source_id = place->id,
           .amount = change,
           .payment_date = deposit.date,
           .method = "stripe",
           .reference = reference,
           .notes = deposit.notes,
           .moved = true},
          [&](const StorageService::PaymentWrite& ledger) -> json {
            return ledger.find_payment_by_reference(place->source_type, place->id, reference)
                           .is_null()
                       ? json(nullptr)
                       : json{{"ok", false}, {"reason", "duplicate"}};
          });
    } catch (const std::exception& e) {
      logger()->error("collection: card payment {} not moved to {} {}: {}", deposit.reference,
                      place->source_type, place->id, e.what());
      continue;
    }
    if (!utils::truthy(written.value("ok", json()))) {
      logger()->warn("collection: card payment {} not moved to {} {}: {}", deposit.reference,
                     place->source_type, place->id, field_text(written, "reason"));
      continue;
    }
    if (place->source_type == "invoice") {
      applied.push_back({{"invoice_id", place->id}, {"amount", change}});
      emit(std::string(COLLECTIONS_CHANNEL), {{"source_type", "invoice"},
                                              {"source_id", place->id},
                                              {"amount", change},
                                              {"method", "stripe"}});
      if (after_collection) {
        try {
          after_collection("invoice", place->id, "stripe");
        } catch (const std::exception& e) {
          logger()->error("collection: after_collection callback failed: {}", e.what());
        }
      }
    }
  }
  return {{"ok", true}, {"applied", applied}, {"unapplied", plan.places.back().target}};
}

json CollectionService::place_quote_card_money() const {
  json moved = json::array();
  json budgets;
  try {
    budgets = storage_->with_connection([](utils::sqlite::Connection& conn) {
      return conn
          .execute(
              "SELECT id FROM budgets WHERE COALESCE(stripe_paid_amount, 0) > 0 AND "
              "COALESCE(stripe_payment_ref, '') <> '' AND COALESCE(origin_device_id, '') = '' "
              "ORDER BY id")
          .rows;
    });
  } catch (const std::exception& e) {
    logger()->error("collection: reading the quotes paid by card failed: {}", e.what());
    return moved;
  }
  for (const json& row : budgets) {
    const int64_t id = row[0].get<int64_t>();
    try {
      const json budget = storage_->get_budget(id);
      if (budget.is_null()) continue;
      const json answer = apply_budget_deposit(budget);
      if (!answer["applied"].empty())
        moved.push_back({{"budget_id", id}, {"applied", answer["applied"]}});
    } catch (const std::exception& e) {
      logger()->error("collection: card payment of budget {} not placed: {}", id, e.what());
    }
  }
  return moved;
}

}  // namespace qv::services
