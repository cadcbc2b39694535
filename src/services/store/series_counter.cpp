/*
 * Finds the highest number held under all spellings of a series and the next one to give, and
 * resolves a bare number to the invoices carrying it. Spellings are compared in C++ with
 * utils::reference_key, because the SQL sees only the stored text: read() lists the distinct
 * stored series, keeps those whose key matches and queries each. The Counter it returns is a
 * snapshot; next() works on its fields alone and reserves nothing, so calling it twice gives the
 * same number. named_by_number() uses the same series list to build whole keys, the form
 * split_key() takes apart.
 */
#include "services/store/series_counter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <vector>

#include "services/store/rectification_chains.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_schema.h"
#include "utils/document_reference.h"
#include "utils/sqlite_db.h"

namespace qv::services::series_counter {

using utils::sqlite::Connection;

namespace {

// The distinct series of the rows `rows` selects (an issuer's or every one), each found by one
// step of the numbering indexes from the one before, so the list costs its series.
std::vector<std::string> series_of(Connection& conn, const std::string& issuer_nif,
                                   std::string_view rows) {
  // The parameter is numbered so that one bound issuer serves both places where this condition is
  // pasted into the query.
  const std::string where =
      (issuer_nif.empty() ? std::string() : "issuer_nif = ?1 AND ") + std::string(rows);
  // Each step takes the smallest series above the last: with A, A and B stored it yields A, B,
  // then NULL. MIN over no rows is NULL, which ends the recursion and is dropped by the outer
  // WHERE, so no rows give an empty list.
  const std::string sql =
      "WITH RECURSIVE s(series) AS (SELECT (SELECT MIN(invoice_series) FROM invoices WHERE " +
      where + ") UNION ALL SELECT (SELECT MIN(invoice_series) FROM invoices WHERE " + where +
      " AND invoice_series > s.series) FROM s WHERE s.series IS NOT NULL) SELECT series FROM s "
      "WHERE series IS NOT NULL";
  std::vector<std::string> out;
  for (const json& row :
       (issuer_nif.empty() ? conn.execute(sql) : conn.execute(sql, {issuer_nif})).rows) {
    out.push_back(storage_rows::text_or_empty(row[0]));
  }
  return out;
}

// The digit test comes first because from_chars alone would accept a minus sign. Leading zeros are
// read through ("000042" gives 42), and a value past 64 bits gives none.
std::optional<int64_t> digits_value(std::string_view digits) {
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// The zeros go in after the sign: 42 becomes "000042" and -42 becomes "-00042", while 1234567
// keeps its seven digits.
std::string zero_filled(int64_t value) {
  std::string digits = std::to_string(value);
  const size_t sign = value < 0 ? 1 : 0;
  if (digits.size() < 6) digits.insert(sign, 6 - digits.size(), '0');
  return digits;
}

// The limit is tested before each increment, since signed overflow is undefined. With last 7 and
// both 8 and 9 named outside, the loop returns 10.
int64_t Counter::next() const {
  int64_t number = last;
  do {
    if (number == std::numeric_limits<int64_t>::max()) {
      throw std::invalid_argument("The invoice numbers of series " + series +
                                  " have reached the largest number that can be stored.");
    }
    ++number;
  } while (named_outside.contains(number));
  return number;
}

// Cutting at the last dash keeps a series with dashes of its own whole: "A-2024-000007" gives
// "A-2024" and 7. A key such as "-5" would leave an empty series and gives none.
std::optional<SeriesNumber> split_key(const std::string& key) {
  const std::size_t dash = key.rfind('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  const std::optional<int64_t> number = digits_value(std::string_view(key).substr(dash + 1));
  if (!number) return std::nullopt;
  return SeriesNumber{key.substr(0, dash), *number};
}

Counter read(Connection& conn, const std::string& issuer_nif, const std::string& series,
             std::optional<int64_t> leave_out) {
  const std::string key = utils::reference_key(series);
  Counter counter{.series = series};
  const auto alike = [&](const std::vector<std::string>& spellings) {
    std::vector<std::string> out;
    for (const std::string& spelling : spellings) {
      if (!spelling.empty() && utils::reference_key(spelling) == key) out.push_back(spelling);
    }
    return out;
  };
  const std::string issuer_term = issuer_nif.empty() ? "" : " AND issuer_nif = ?";
  const utils::sqlite::Params issuer_param =
      issuer_nif.empty() ? utils::sqlite::Params{} : utils::sqlite::Params{issuer_nif};
  std::vector<std::string> spellings;
  // Own rows are visited before mirrored ones, and declared series are appended after both;
  // spellings.front() below depends on this order.
  for (const std::string_view rows :
       {storage_schema::OWN_DIGIT_NUMBER, storage_schema::MIRRORED_DIGIT_NUMBER}) {
    const std::vector<std::string> found = alike(series_of(conn, issuer_nif, rows));
    for (const std::string& spelling : found) {
      utils::sqlite::Params params = {spelling};
      params.insert(params.end(), issuer_param.begin(), issuer_param.end());
      // The cast makes MAX compare integers; as text, "9" would rank above "10".
      const json highest = conn.query_value(
          "SELECT MAX(CAST(invoice_number AS INTEGER)) FROM invoices WHERE invoice_series = ? "
          "AND " +
              std::string(rows) + issuer_term,
          params);
      if (highest.is_number_integer())
        counter.last = std::max(counter.last, highest.get<int64_t>());
    }
    spellings.insert(spellings.end(), found.begin(), found.end());
  }
  // Declared series and a split's floors.
  std::vector<std::string> declared;
  for (const json& row :
       conn.execute("SELECT series, number_floor FROM invoice_series_catalog WHERE series IS NOT "
                    "NULL AND series != ''" +
                        issuer_term,
                    issuer_param)
           .rows) {
    const std::string spelling = storage_rows::text_or_empty(row[0]);
    if (utils::reference_key(spelling) != key) continue;
    declared.push_back(spelling);
    // A declared series without an integer floor still counts as a spelling, and so makes the
    // counter numbered, but leaves `last` as it was.
    if (row[1].is_number_integer()) counter.last = std::max(counter.last, row[1].get<int64_t>());
  }
  // The catalogue query has no ORDER BY, so sorting keeps the chosen spelling the same from call
  // to call.
  std::sort(declared.begin(), declared.end());
  spellings.insert(spellings.end(), declared.begin(), declared.end());
  counter.numbered = !spellings.empty();
  if (!spellings.empty() &&
      std::find(spellings.begin(), spellings.end(), series) == spellings.end()) {
    counter.series = spellings.front();
  }

  // The numbers rectificatives name past the last: every key of the series is "<key>-<digits>",
  // so they lie between "<key>-" and "<key>." in the keyed index.
  utils::sqlite::Params params;
  std::string where = issuer_nif.empty()
                          ? std::string("1")
                          : rectification_chains::issuer_in_sql(issuer_nif, "", params);
  // "." directly follows "-" in ASCII, so this half-open range is a prefix search. Placeholders
  // are positional: the issuer's values, already in params, come first, then the two bounds, then
  // the id.
  params.emplace_back(key + "-");
  params.emplace_back(key + ".");
  params.emplace_back(leave_out.value_or(0));
  for (const json& row :
       conn.execute("SELECT corrects_key FROM invoices WHERE " + where +
                        " AND corrects_key >= ? AND corrects_key < ? AND corrects_key != '' AND "
                        "id != ? AND " +
                        std::string(rectification_chains::RECTIFICATIVE_SQL),
                    params)
           .rows) {
    const std::optional<SeriesNumber> named = split_key(storage_rows::text_or_empty(row[0]));
    // The range also admits longer series: for key "A" it holds "A-B-5", which splits into "A-B"
    // and is passed over here. Numbers up to `last` are not kept, as next() starts beyond them.
    if (named && named->series_key == key && named->number > counter.last) {
      counter.named_outside.insert(named->number);
    }
  }
  return counter;
}

std::vector<rectification_chains::Named> named_by_number(Connection& conn,
                                                         const std::string& issuer_nif,
                                                         const std::string& environment,
                                                         const std::string& key) {
  std::vector<rectification_chains::Named> out;
  // A key that names an invoice by itself is left to the whole-key lookup, so the answer here is
  // empty for it.
  if (key.empty() || key.find('-') != std::string::npos ||
      rectification_chains::named(conn, issuer_nif, environment, key)) {
    return out;
  }
  // Spellings that read alike collapse into one key, so the same invoice is not looked up twice,
  // and the set's order fixes the order of the result.
  std::set<std::string> series_keys;
  for (const std::string_view rows :
       {std::string_view("origin_device_id = ''"), storage_schema::MIRRORED_DIGIT_NUMBER}) {
    for (const std::string& spelling : series_of(conn, issuer_nif, rows)) {
      if (!spelling.empty()) series_keys.insert(utils::reference_key(spelling));
    }
  }
  for (const std::string& series_key : series_keys) {
    if (std::optional<rectification_chains::Named> found =
            rectification_chains::named(conn, issuer_nif, environment, series_key + "-" + key)) {
      out.push_back(std::move(*found));
    }
  }
  return out;
}

}  // namespace qv::services::series_counter
