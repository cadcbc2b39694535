// The business rules of purchasing: suppliers and supplier delivery notes checked and
// normalised before the purchases store saves, posts or voids them, and the stock overview,
// stock counts and expiry list. Refusals are {ok: false, reason[, index, field|code]}; errors of
// the store and unreadable identifiers propagate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "models/number.h"
#include "services/catalogue/purchases_storage.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

namespace purchases_service {

inline constexpr int64_t PAGE_SIZE = 50;
// The windows in days the expiry list accepts.
inline constexpr std::array<int64_t, 7> EXPIRY_WINDOWS = {7, 15, 30, 60, 90, 180, 365};

// "out" at 0 or below, "low" at or below a minimum above 0, else "ok".
std::string stock_state(const json& quantity, const json& minimum);
// Quantity times cost as exact decimals, half up to cents; 0 without a cost or stock.
double stock_value(const json& quantity, const json& cost_price);

// Whole numbers (7, 7.0, " 7 "); none for booleans, fractions and other text.
std::optional<int64_t> int_or_none(const json& value);
// A finite stock quantity (decimal comma accepted); none for booleans and anything else.
std::optional<models::Number> qty_or_none(const json& value);
// A finite decimal (decimal comma accepted); 0 for null and ""; none otherwise.
std::optional<double> float_or_none(const json& value);

}  // namespace purchases_service

class PurchasesService {
 public:
  explicit PurchasesService(std::shared_ptr<StorageService> storage);

  const PurchasesStorage& db() const { return db_; }

  json list_suppliers(bool include_inactive = false, const std::string& query = "") const;
  json save_supplier(const json& payload) const;
  json delete_supplier(const json& supplier_id) const;

  // {ok, page, page_size, total, rows}; filters {status, supplier_id, query, page} or null.
  json list_delivery_notes(const json& filters) const;
  json get_delivery_note(const json& note_id) const;
  json save_delivery_note(const json& payload) const;
  json delete_delivery_note(const json& note_id) const;
  json post_delivery_note(const json& note_id) const;
  json void_delivery_note(const json& note_id) const;

  // Null with `clean` holding the clean lines, or the bad_line refusal {ok, reason, index,
  // field} of the first bad line.
  json validate_lines(const json& lines, json& clean) const;

  // {ok, rows, totals}: the totals over every stock-controlled product, the rows filtered by a
  // case-folded search of code and name and by state.
  json stock_overview(const std::string& query = "", const std::string& state = "") const;
  // Count lines {code, counted}: blank figures skipped; all or nothing.
  json apply_stock_count(const json& counts) const;
  // Lines of posted notes expiring within `days` (null: every one) of `today` (default the
  // local date), each with days_left and severity.
  json expiring(const json& days,
                std::optional<std::chrono::year_month_day> today = std::nullopt) const;

 private:
  std::shared_ptr<StorageService> storage_;
  PurchasesStorage db_;
};

}  // namespace qv::services
