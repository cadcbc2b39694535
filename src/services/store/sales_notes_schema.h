// The sales delivery-note tables in the store's database, with the statuses and the printable
// number that every reader of them shares (the sales notes themselves and the lot trace).
#pragma once

#include <string>
#include <string_view>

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

// "series-number", or the number alone when the series is empty.
std::string note_label(std::string_view series, std::string_view number);

}  // namespace qv::services::sales_notes_storage
