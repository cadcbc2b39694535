// A quote's card payment placed through the store's placement (quote_card_money), with the
// page's events of what moved.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/store/quote_card_money.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.collection_service");
}

}  // namespace

double CollectionService::budget_deposit_remaining(const json& budget) const {
  const std::vector<quote_card_money::Place> places =
      storage_->with_connection([&](utils::sqlite::Connection& conn) {
        return quote_card_money::plan(conn, quote_card_money::stored_deposit(conn, budget));
      });
  return places.empty() ? 0.0 : places.back().target;
}

json CollectionService::apply_budget_deposit(const json& budget) const {
  // One write: no other connection places, pays or links an invoice to the quote between the
  // plan, read from the stored quote, and its rows.
  const auto [moves, unapplied] = storage_->with_connection([&](utils::sqlite::Connection& conn) {
    conn.begin_immediate();
    const quote_card_money::Deposit deposit = quote_card_money::stored_deposit(conn, budget);
    std::vector<quote_card_money::Move> moved = quote_card_money::place(conn, deposit);
    const std::vector<quote_card_money::Place> places = quote_card_money::plan(conn, deposit);
    conn.commit();
    return std::pair(std::move(moved), places.empty() ? 0.0 : places.back().target);
  });
  json applied = json::array();
  for (const quote_card_money::Move& move : moves) {
    if (move.source_type != "invoice") continue;
    applied.push_back({{"invoice_id", move.id}, {"amount", move.amount}});
    emit(std::string(COLLECTIONS_CHANNEL), {{"source_type", "invoice"},
                                            {"source_id", move.id},
                                            {"amount", move.amount},
                                            {"method", "stripe"}});
    if (after_collection) {
      try {
        after_collection("invoice", move.id, "stripe");
      } catch (const std::exception& e) {
        logger()->error("collection: after_collection callback failed: {}", e.what());
      }
    }
  }
  return {{"ok", true}, {"applied", applied}, {"unapplied", unapplied}};
}

}  // namespace qv::services
