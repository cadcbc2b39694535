/*
 * Brings loosely typed JSON amounts and dates into the exact forms the ledger compares: integer
 * cents and YYYY-MM-DD text. Euro amounts enter through to_cents, whereas posting lines already
 * hold cents and are read by line_amount. normalise_lines gives lines one canonical shape and
 * fingerprint hashes it, so postings that differ only in line order, or in how a net amount is
 * split between debit and credit, share an identity.
 */
#include "services/ledger/ledger_identity.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "utils/datetime.h"
#include "utils/decimal.h"
#include "utils/json_text.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

// An integer amount of a posting line: integers as they are, floats cut toward zero, text that
// holds an integer; absent, null and empty text are 0.
int64_t line_amount(const json& line, const char* key) {
  if (!line.is_object() || !line.contains(key)) return 0;
  const json& value = line.at(key);
  // A boolean counts as 1 or 0 here, although to_cents refuses one.
  if (value.is_null() || value.is_boolean()) return value.is_boolean() && value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double amount = value.get<double>();
    // The negated test also catches NaN, for which the comparison is false. The limit lies just
    // under 2^63, so the cast below cannot overflow.
    if (!(std::abs(amount) < 9.2e18)) throw std::invalid_argument("amount out of range");
    return static_cast<int64_t>(amount);
  }
  if (value.is_string()) {
    if (value.get<std::string>().empty()) return 0;
    if (const auto parsed = utils::parse_int(value.get<std::string>())) return *parsed;
  }
  throw std::invalid_argument("not an integer amount: " + utils::to_str(value));
}

std::string line_text(const json& line, const char* key) {
  if (!line.is_object() || !line.contains(key)) return "";
  return ledger_text(line.at(key));
}

}  // namespace

int64_t to_cents(const json& value) {
  if (value.is_null()) return 0;
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
    if (text.empty()) return 0;
  } else if (value.is_number_integer()) {
    text = value.dump();
  } else if (value.is_number_float()) {
    // The shortest decimal text is rounded, not the binary value: 1.005 is stored slightly below
    // itself, yet counts as exactly 100.5 cents and gives 101.
    text = utils::float_repr(value.get<double>());
  } else {
    throw LedgerError("bad_amount", {{"value", utils::to_str(value)}});
  }
  std::string dotted = text;
  std::replace(dotted.begin(), dotted.end(), ',', '.');
  const std::optional<int64_t> cents = utils::to_cents(dotted);
  if (!cents) throw LedgerError("bad_amount", {{"value", text}});
  return *cents;
}

double from_cents(int64_t cents) {
  if (cents == 0) return 0.0;
  return utils::Decimal::parse(std::to_string(cents) + "E-2")->to_double();
}

std::string iso_date(const json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  if (!value.is_null() && !text.empty()) {
    if (const auto date = utils::parse_iso_date_forms(utils::first_chars(text, 10))) {
      return utils::format_iso_date(*date);
    }
  }
  throw LedgerError("bad_date", {{"value", text}});
}

std::string day_after(const std::string& iso) {
  const auto date = utils::parse_iso_date(iso);
  if (!date) throw std::invalid_argument("not a date: " + iso);
  const std::chrono::year_month_day next{std::chrono::sys_days{*date} + std::chrono::days{1}};
  if (next.year() > std::chrono::year{9999}) throw std::out_of_range("no day after " + iso);
  return utils::format_iso_date(next);
}

json normalise_lines(const json& lines) {
  json out = json::array();
  if (!lines.is_array()) return out;
  for (const json& line : lines) {
    // The subtraction needs 128 bits, since a large debit less a negative credit can pass 64.
    // Debit 500 with credit 200 nets to a debit of 300; a debit of -50 becomes a credit of 50.
    const __int128 net =
        static_cast<__int128>(line_amount(line, "debit")) - line_amount(line, "credit");
    if (net == 0) continue;
    const __int128 side = net > 0 ? net : -net;
    if (side > std::numeric_limits<int64_t>::max()) {
      throw LedgerError("bad_amount", {{"value", line_text(line, "account")}});
    }
    const auto amount = static_cast<int64_t>(side);
    out.push_back({{"account", line_text(line, "account")},
                   {"debit", net > 0 ? amount : 0},
                   {"credit", net > 0 ? 0 : amount},
                   {"party_nif", line_text(line, "party_nif")},
                   {"party_name", line_text(line, "party_name")},
                   {"memo", line_text(line, "memo")}});
  }
  return out;
}

std::string ledger_text(const json& value) {
  if (value.is_null()) return "";
  return value.is_string() ? value.get<std::string>() : utils::to_str(value);
}

json refusal_answer(const LedgerError& error, bool with_details) {
  json answer = {{"ok", false}, {"reason", error.reason()}};
  if (with_details && error.details().is_object()) {
    // Details are written last, so one named "ok" or "reason" would replace the answer's own key.
    for (const auto& [key, value] : error.details().items()) answer[key] = value;
  }
  return answer;
}

json cents_json(__int128 cents) {
  if (cents >= std::numeric_limits<int64_t>::min() &&
      cents <= std::numeric_limits<int64_t>::max()) {
    return static_cast<int64_t>(cents);
  }
  const bool negative = cents < 0;
  // Negating as unsigned is defined even for the smallest 128-bit value. Zero fits 64 bits and has
  // returned above, so the loop yields at least one digit.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(cents) : cents;
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return (negative ? "-" : "") + digits;
}

std::string fingerprint(const Posting& posting) {
  using Tuple = std::tuple<std::string, int64_t, int64_t, std::string>;
  std::vector<Tuple> tuples;
  for (const json& line : normalise_lines(posting.lines)) {
    tuples.emplace_back(line["account"].get<std::string>(), line["debit"].get<int64_t>(),
                        line["credit"].get<int64_t>(), line["party_nif"].get<std::string>());
  }
  std::sort(tuples.begin(), tuples.end());
  json rows = json::array();
  for (const auto& [account, debit, credit, party] : tuples) {
    rows.push_back(json::array({account, debit, credit, party}));
  }
  // The order and types of these elements are part of the identity: changing them gives the same
  // posting another hash. Names, memos, the description and source_ref stay out, so a change in
  // those alone is not seen here.
  const json payload = json::array({posting.issuer_nif, posting.entry_date, rows});
  return utils::sha256_hex(utils::dump_json(payload));
}

}  // namespace qv::services
