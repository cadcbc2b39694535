// Persistence of suppliers and supplier delivery notes, and the stock transactions of
// purchasing: posting and voiding notes, stock counts, the stock rows and the expiring lines.
// Every operation works on one connection of the store as one transaction; a refusal that
// depends on a read takes the write lock before that read, and any error rolls all of it back
// and reaches the caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

namespace purchases_storage {

inline constexpr std::string_view NOTE_DRAFT = "draft";
inline constexpr std::string_view NOTE_POSTED = "posted";
inline constexpr std::string_view NOTE_VOIDED = "voided";

// The fields of a record of each table, in table order.
inline constexpr std::array<std::string_view, 9> SUPPLIER_COLS = {
    "id", "name", "nif", "phone", "email", "notes", "active", "created_at", "updated_at"};
inline constexpr std::array<std::string_view, 10> NOTE_COLS = {
    "id",    "supplier_id", "number",     "date",      "status",
    "notes", "total_cost",  "created_at", "posted_at", "voided_at"};
inline constexpr std::array<std::string_view, 9> LINE_COLS = {
    "id",        "note_id", "product_code", "description", "quantity",
    "unit_cost", "lot",     "expiry",       "sort_order"};

}  // namespace purchases_storage

class PurchasesStorage {
 public:
  explicit PurchasesStorage(const StorageService& storage) : storage_(storage) {}

  // Records in name order (ASCII letters without case), each with `note_count`.
  json list_suppliers(bool include_inactive = false, const std::string& query = "") const;
  // The supplier record, or null.
  json get_supplier(int64_t supplier_id) const;
  // Inserts (no true `id`) or updates the supplier; its id, or none when the update found no
  // row. std::invalid_argument for a text field that is not text or an unreadable id.
  std::optional<int64_t> save_supplier(const json& data) const;
  // {ok, deactivated} (a supplier with notes is only deactivated) or {ok: false, not_found}.
  json delete_supplier(int64_t supplier_id) const;

  // {total, rows}: notes newest first, each with `supplier_name` and `line_count`.
  json list_delivery_notes(const std::string& status = "",
                           std::optional<int64_t> supplier_id = std::nullopt,
                           const std::string& query = "", int64_t limit = 50,
                           int64_t offset = 0) const;
  // The note with `supplier_name` and `lines`, or null.
  json get_delivery_note(int64_t note_id) const;
  // Inserts a draft or replaces one with all its lines: {ok, id, total_cost}, or {ok: false,
  // not_found | not_draft}; the total is the sum of the lines' costs, each rounded to the cent
  // as an invoice's lines are. std::invalid_argument for a header or line it cannot read.
  json save_delivery_note(const json& header, const json& lines) const;
  json delete_delivery_note(int64_t note_id) const;

  // Adds `delta` to one product's quantity on hand and logs the change, in the caller's open
  // transaction (never commits). With `clamp` the balance is the larger of 0 and the sum, so a
  // balance already below 0 is set to 0 and the change logged is the one made. The new balance,
  // or null when no product has the code.
  static json move(utils::sqlite::Connection& conn, const std::string& code, const json& delta,
                   const std::string& reason, const std::string& source_type,
                   const std::string& source_id, bool clamp = false);

  // {ok, moved} or {ok: false, not_found | not_draft | empty}.
  json post_delivery_note(int64_t note_id) const;
  // {ok, moved} or {ok: false, not_found | not_posted}; clamped at 0.
  json void_delivery_note(int64_t note_id) const;

  // Clean count lines {code, counted}: all or nothing; {ok, counted, changed} or {ok: false,
  // bad_line, index, code} at the first unknown or uncontrolled product or repeated code.
  json apply_stock_count(const json& counts) const;
  // The stock-controlled products by name (ASCII letters without case), quantities normalised.
  json list_stock_rows() const;
  // Lines of posted notes with an expiry, up to `today` plus `days` (every one without a
  // window), nearest first.
  json list_expiring_lines(std::optional<int64_t> days, std::chrono::year_month_day today) const;

  // --- accounting reads: the issuer's own invoices that are neither anchors, annulment
  // records nor annulled, with the parsed record (`data`) and the customer's id and account ---
  // Rows of the period (issue days, both ends included), by issue day then id.
  json get_invoices_for_accounting(const std::string& issuer_nif, const std::string& date_from,
                                   const std::string& date_to) const;
  // The row of that id with `issuer_nif`, or null. On `conn` when given (inside the caller's
  // transaction), else on a connection of its own.
  json get_invoice_for_accounting(int64_t invoice_id,
                                  utils::sqlite::Connection* conn = nullptr) const;
  // Collections (direction "in") of the issuer's own invoices in the period, by stored payment
  // date then id: {id, invoice_id, amount, payment_date, method, reference}.
  json get_payments_for_accounting(const std::string& issuer_nif, const std::string& date_from,
                                   const std::string& date_to) const;

 private:
  const StorageService& storage_;
};

}  // namespace qv::services
