// A one-account Norma 43 statement (ES58 1234 5678 01 0123456789, December 2026) with the
// given movements, each with one concept line, trailers included: the input of the
// reconciliation tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::services::testing {

// As the value must fit the width, pass non-negative amounts with no more digits than columns.
inline std::string n43_number(int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width - digits.size(), '0') + digits;
}

inline std::string n43_field(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// Keep cents positive and let credit choose the direction: the amount is written without a sign
// and added to one of two totals.
struct Credit {
  int64_t cents;
  std::string value_date;  // YYMMDD
  std::string text;        // one concept line
  std::string concept_code = "02";
  bool credit = true;
};

// The statement of the given movements.
inline std::string statement(const std::vector<Credit>& credits) {
  // The opening balance of 10000 cents is used again for the closing balance below; change both
  // together.
  std::string out = "11" + std::string("1234") + "5678" + "0123456789" + "261201" + "261231" + "2" +
                    n43_number(10000, 14) + "978" + "3" + n43_field("ACME SL", 26) + "   \r\n";
  int64_t credit_total = 0, debit_total = 0;
  int debits = 0;
  // Starts at 1 for the header; each movement adds its own record and its concept line. Two
  // movements give 1 + 4, and the trailer makes 6.
  int records = 1;
  for (const Credit& c : credits) {
    // The value date and concept code go in unpadded, so they need exactly 6 and 2 characters.
    out += "22    0001261201" + c.value_date + c.concept_code + "000" + (c.credit ? "2" : "1") +
           n43_number(c.cents, 14) + n43_field("0000000001", 10) + n43_field("", 12) +
           n43_field("", 16) + "\r\n";
    out += "2301" + n43_field(c.text, 76) + "\r\n";
    (c.credit ? credit_total : debit_total) += c.cents;
    debits += c.credit ? 0 : 1;
    records += 2;
  }
  const int credit_count = static_cast<int>(credits.size()) - debits;
  out += "33" + std::string("12345678") + "0123456789" + n43_number(debits, 5) +
         n43_number(debit_total, 14) + n43_number(credit_count, 5) + n43_number(credit_total, 14) +
         "2" + n43_number(10000 + credit_total - debit_total, 14) + "978" + "    \r\n";
  out += "88" + std::string(18, '9') + n43_number(records + 1, 6) + n43_field("", 54) + "\r\n";
  return out;
}

}  // namespace qv::services::testing
