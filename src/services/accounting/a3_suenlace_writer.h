// The A3 import file SUENLACE.DAT: fixed-width Windows-1252 records of 254 characters and CR LF,
// one per invoice, VAT detail, rectified invoice and collection, each laid out by LAYOUT.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/accounting/accounting_export_service.h"

namespace qv::services::a3_suenlace_writer {

inline constexpr std::size_t RECORD_WIDTH = 254;

struct LayoutField {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
};
// Every record is built from this table; the columns after re_amount stay spaces. The VAT
// detail carries its equivalence surcharge in re_rate and re_amount, so that the invoice's
// amount, which includes it, balances on import.
inline constexpr std::array<LayoutField, 13> LAYOUT = {{{"company", 0, 5},
                                                        {"date", 5, 8},
                                                        {"type", 13, 1},
                                                        {"account", 14, 12},
                                                        {"text", 26, 30},
                                                        {"document", 56, 10},
                                                        {"amount1", 66, 14},
                                                        {"amount2", 80, 14},
                                                        {"rate", 94, 5},
                                                        {"account2", 99, 12},
                                                        {"nif", 111, 14},
                                                        {"re_rate", 125, 5},
                                                        {"re_amount", 130, 14}}};

// An amount of 10,000,000,000.00 or more, which the 14-character fields cannot hold; the message
// names the invoice.
class A3Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the code page holds of a text: controls as spaces, NFKD without combining marks, then
// "?" for whatever Windows-1252 lacks.
std::string ascii_text(std::string_view value);
// Sign and 13 characters: "+0000001000.00". std::out_of_range from 10,000,000,000.00 up.
std::string amount(const utils::Decimal& value);
// The rate in hundredths, five digits: 21 gives "02100".
std::string rate_field(const utils::Decimal& rate);
// The document number in at most 10 characters, keeping the number's tail.
std::string squeeze_document(std::string_view series, std::string_view number,
                             std::string_view full);
// One record: 254 spaces with each named field's text (by the text rule) cut and left-justified.
std::string record(std::initializer_list<std::pair<std::string_view, std::string>> fields);

// The file's records in order, in Windows-1252 bytes without line ends: each invoice's record
// carries what its customer was billed, its details the record's rows. `settled` are the records
// of invoices issued before the period whose collections the period holds: they give those
// collections their record and are never written as invoices. A3Error for an amount too large.
std::vector<std::string> build_lines(const std::vector<accounting::AccountingRecord>& records,
                                     const json& cfg, const json& payments,
                                     const std::vector<accounting::AccountingRecord>& settled = {});
// Writes the whole file at once over `path`; answers {"a3_beta"}.
std::vector<std::string> write_suenlace(
    const std::filesystem::path& path, const std::vector<accounting::AccountingRecord>& records,
    const json& cfg, const json& payments,
    const std::vector<accounting::AccountingRecord>& settled = {});

}  // namespace qv::services::a3_suenlace_writer
