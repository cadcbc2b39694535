// Norma 43 statements for the benchmarks: one account of 121.00 credits on 1 to 28 February
// 2026 per block of at most 50,000, each with the concept the caller gives it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

namespace qv::bench {

inline constexpr std::size_t NORMA43_LINE = 82;  // 80 columns and CR LF

inline std::string n43_digits(long value, std::size_t width) {
  std::string text = std::to_string(value);
  return std::string(width > text.size() ? width - text.size() : 0, '0') + text;
}

inline std::string n43_padded(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// The statement of `credits` credits, the n-th (from 1) with the concept `concept_of(n)`,
// closed by the end record.
inline std::string norma43_statement(long credits,
                                     const std::function<std::string(long)>& concept_of) {
  constexpr long PER_ACCOUNT = 50000;  // the trailer counts movements in five digits
  std::string out;
  long records = 0;
  for (long first = 1; first <= credits; first += PER_ACCOUNT) {
    const long count = std::min(PER_ACCOUNT, credits - first + 1);
    out += "11" + std::string("1234") + "5678" + "0123456789" + "260201" + "260228" + "2" +
           n43_digits(0, 14) + "978" + "3" + n43_padded("BENCH SL", 26) + "   \r\n";
    for (long n = first; n < first + count; ++n) {
      const std::string day = n43_digits(1 + n % 28, 2);
      out += "22    0001" + std::string("2602") + day + "2602" + day + "02" + "000" + "2" +
             n43_digits(12100, 14) + n43_digits(n, 10) + n43_padded("", 12) + n43_padded("", 16) +
             "\r\n";
      out += "2301" + n43_padded(concept_of(n), 76) + "\r\n";
    }
    out += "33" + std::string("12345678") + "0123456789" + n43_digits(0, 5) + n43_digits(0, 14) +
           n43_digits(count, 5) + n43_digits(12100 * count, 14) + "2" +
           n43_digits(12100 * count, 14) + "978" + "    \r\n";
    records += 2 * count + 2;
  }
  out += "88" + std::string(18, '9') + n43_digits(records, 6) + n43_padded("", 54) + "\r\n";
  return out;
}

}  // namespace qv::bench
