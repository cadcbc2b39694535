// The sales delivery-note tables in the store's database, with the statuses and the printable
// number that every reader of them shares (the sales notes themselves and the lot trace).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::models {
struct InvoiceItem;
struct InvoiceFigures;
}  // namespace qv::models

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::sales_notes_storage {

inline constexpr std::string_view NOTE_DRAFT = "draft";
inline constexpr std::string_view NOTE_DELIVERED = "delivered";
inline constexpr std::string_view NOTE_INVOICED = "invoiced";
inline constexpr std::string_view NOTE_VOIDED = "voided";

// Creates sales_notes and sales_note_lines when missing, adds the later columns an older
// database lacks (only those PRAGMA table_info does not list) and the three indexes; does not
// commit. Every error propagates.
void init_sales_notes_schema(utils::sqlite::Connection& conn);

// The columns of each table in table order: the order in which notes and lines are read.
inline constexpr std::array<std::string_view, 27> NOTE_COLS = {
    "id",           "series",        "note_number",      "issue_date",     "customer_id",
    "customer_nif", "customer_name", "customer_address", "customer_email", "delivery_address",
    "show_prices",  "notes",         "status",           "subtotal",       "iva_total",
    "total_amount", "source_type",   "source_id",        "source_ref",     "invoice_id",
    "invoice_ref",  "pdf_path",      "created_at",       "delivered_at",   "invoiced_at",
    "voided_at",    "show_allergens"};
inline constexpr std::array<std::string_view, 12> LINE_COLS = {
    "id",       "note_id",     "product_code",   "description", "quantity", "unit_price",
    "vat_rate", "regime_code", "operation_type", "sort_order",  "lot",      "best_before"};

// "series-number", or the number alone when the series is empty.
std::string note_label(std::string_view series, std::string_view number);

// The record of the first values of `row` under the names of `cols` (the shorter one decides).
json row(std::span<const std::string_view> cols, const json& row);

// A note line as an invoice line: quantity read loosely (0 when unreadable), VAT 21 only when
// absent or null, no discount. std::invalid_argument for a unit price or VAT rate that is no
// number.
models::InvoiceItem line_to_item(const json& line);

// The figures of a note's lines (line_to_item of each) under the rule of the invoices issued
// now, so that a note and the invoice made from it show the same amounts. Throws
// std::invalid_argument as line_to_item and models::compute_figures do.
models::InvoiceFigures note_figures(const json& lines);

// {subtotal, iva_total, total_amount} of the note_figures of the lines.
json compute_totals(const json& lines);

}  // namespace qv::services::sales_notes_storage
