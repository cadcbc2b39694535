/*
 * Turns the raw fields of a bank statement into account numbers, movement identities and search
 * text, and sorts movement dictionaries into credits and debits. Typed movements and JSON
 * dictionaries share one route: movement_of packs a dictionary into a Norma43Movement, and
 * movement_digest and movement_text work on that form. A movement keeps its texts in one string
 * with their end offsets, so set_text must run in the order of the Text values, and concept lines
 * come last. An account number that cannot be built comes out as "", not as an exception.
 */
#include <algorithm>
#include <array>
#include <tuple>

#include <nlohmann/json.hpp>

#include "services/collections/norma43_parser.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pkcs12.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {

// Keys are the two characters as cut from the record, leading zero included. The transparent
// std::less<> lets a string_view be looked up without making a std::string.
const std::map<std::string, std::string, std::less<>> COMMON_CONCEPTS = {
    {"01", "Reintegros"},
    {"02", "Abonos"},
    {"03", "Domiciliados"},
    {"04", "Giros"},
    {"05", "Transferencias"},
    {"06", "Devoluciones"},
    {"07", "Talones"},
    {"08", "Remesas de efectos"},
    {"09", "Operaciones de valores"},
    {"10", "Transferencias"},
    {"11", "Tarjeta"},
    {"12", "Cajero"},
    {"13", "Cheques"},
    {"14", "Devoluciones e impagados"},
    {"15", "Nóminas"},
    {"16", "Timbres e impuestos"},
    {"17", "Intereses y comisiones"},
    {"98", "Anulaciones"},
    {"99", "Varios"},
};

const std::map<std::string, std::string, std::less<>> CURRENCY_CODES = {
    {"978", "EUR"}, {"840", "USD"}, {"826", "GBP"}};

namespace {

// An empty text passes too, so callers that need digits check the length as well.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Width counts characters, not bytes: "49" at width 4 becomes "0049", and a longer text comes back
// unchanged.
std::string zero_pad(std::string_view text, std::size_t width) {
  const std::size_t length = utils::char_count(text);
  return std::string(length < width ? width - length : 0, '0') + std::string(text);
}

// The text of a key, "" when missing or not a text.
std::string text_of(const json& map, const char* key) {
  // On a JSON value that is not an object find() gives end(), so that also reads as "".
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The movement of a dictionary, with the fields its identity and text are made of.
Norma43Movement movement_of(const json& mov) {
  Norma43Movement out;
  const auto credit = mov.find("is_credit");
  // A missing flag, or one that is not a boolean, makes the movement a debit.
  out.is_credit = credit != mov.end() && credit->is_boolean() && credit->get<bool>();
  const auto amount = mov.find("amount");
  out.amount = amount != mov.end() && amount->is_number() ? amount->get<double>() : 0.0;
  // The index of a key is cast to Text below, so this order must be that of the Text values; it
  // also fills the packed string in the order set_text needs.
  static constexpr std::array<const char*, Norma43Movement::TEXT_COUNT> KEYS = {
      "office", "op_date", "value_date", "concept", "own_concept", "document", "ref1", "ref2"};
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    out.set_text(static_cast<Norma43Movement::Text>(i), text_of(mov, KEYS[i]));
  }
  const auto lines = mov.find("concepts");
  if (lines != mov.end() && lines->is_array()) {
    for (const auto& line : *lines) {
      if (line.is_string()) out.add_concept_line(line.get_ref<const std::string&>());
    }
  }
  return out;
}

// str.split() with no separator: the words between runs of white space.
void append_words(std::string_view text, std::string& out) {
  std::size_t word_begin = std::string_view::npos;
  // Closes the open word, if there is one. The blank depends on `out` being non-empty, so words
  // from several calls into the same string are also parted by one blank.
  auto flush = [&](std::size_t end) {
    if (word_begin == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_begin, end - word_begin));
    word_begin = std::string_view::npos;
  };
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t, int32_t c) {
    if (c >= 0 && utils::is_space(static_cast<char32_t>(c))) {
      flush(begin);
    } else if (word_begin == std::string_view::npos) {
      word_begin = begin;
    }
    return true;
  });
  // The last word may have no white space after it to close it.
  flush(text.size());
}

}  // namespace

// Weighs up to ten digits and takes 11 less the remainder by 11. For "0012345678" the sum is 231,
// the remainder 0 and the value 11, which becomes "0"; for "1234567890" it is 280, remainder 5,
// giving "6". The text must be digits only.
std::string ccc_check_digit(std::string_view digits) {
  static constexpr std::array<int, 10> WEIGHTS = {1, 2, 4, 8, 5, 10, 9, 7, 3, 6};
  int sum = 0;
  for (std::size_t i = 0; i < WEIGHTS.size() && i < digits.size(); ++i) {
    sum += (digits[i] - '0') * WEIGHTS[i];
  }
  const int value = 11 - sum % 11;
  // The value runs from 1 to 11; its two-digit cases are folded to 0 and 1 so that the result is
  // one character.
  return std::to_string(value == 11 ? 0 : value == 10 ? 1 : value);
}

std::string ccc_from_parts(std::string_view entity, std::string_view office,
                           std::string_view account) {
  // Padding comes before the digit check, so an empty part counts as zeros. A part longer than its
  // width stays whole, and iban_from_ccc then rejects the result for its length.
  const std::string e = zero_pad(entity, 4);
  const std::string o = zero_pad(office, 4);
  const std::string a = zero_pad(account, 10);
  if (!all_digits(e) || !all_digits(o) || !all_digits(a)) return "";
  // Entity and office make eight digits; "00" in front lines them up with the ten weights. 1234,
  // 5678 and 1234567890 give 12345678061234567890.
  return e + o + ccc_check_digit("00" + e + o) + ccc_check_digit(a) + a;
}

// The check is 98 less the remainder by 97 of the account, the country and "00". With country
// "ES", 12345678061234567890 leaves 30, so the check is 68 and the IBAN ES6812345678061234567890.
std::string iban_from_ccc(std::string_view ccc, std::string_view country) {
  if (ccc.size() != 20 || !all_digits(ccc)) return "";
  const int check = 98 - utils::mod97(std::string(ccc) + std::string(country) + "00");
  std::string digits = std::to_string(check);
  // The check runs from 2 to 98; a remainder of 93 gives 5, written "05".
  if (digits.size() < 2) digits.insert(0, "0");
  return std::string(country) + digits + std::string(ccc);
}

// Each text begins where the one before it ends: if the first two are 4 and 10 bytes long, their
// ends are 4 and 14 and the second is bytes 4 to 14. The view is valid while the movement lives
// unchanged.
std::string_view Norma43Movement::text(Text which) const {
  const std::size_t begin = which == 0 ? 0 : ends_[which - 1];
  return std::string_view(texts_).substr(begin, ends_[which] - begin);
}

// Everything after the last fixed text, lines parted by '\n'.
std::string_view Norma43Movement::concept_lines() const {
  return std::string_view(texts_).substr(ends_[TEXT_COUNT - 1]);
}

double Norma43Movement::signed_amount() const {
  return utils::round2(is_credit ? amount : -amount);
}

std::string Norma43Movement::fingerprint_hex() const {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * fingerprint.size());
  for (const unsigned char byte : fingerprint) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
  }
  return out;
}

// Appends, so it is called once per text, in the order of Text and before any concept line. An end
// is kept in 16 bits, which holds offsets up to 65535.
void Norma43Movement::set_text(Text which, std::string_view value) {
  texts_.append(value);
  ends_[which] = static_cast<uint16_t>(texts_.size());
}

// The flag, not the length, tells whether a line came before, so an empty first line still gets
// its separator.
void Norma43Movement::add_concept_line(std::string_view line) {
  if (has_concepts_) texts_ += '\n';
  texts_.append(line);
  has_concepts_ = true;
}

// Hashes entity|office|account|operation date|value date|concept|own concept|C or
// D|amount|document|ref1|ref2|concept lines|ordinal. The line number, the movement's own office
// and the equivalence stay out, so a movement keeps its digest at another place in a file.
// Changing a separator, the order or the amount's two decimals changes every digest.
std::array<unsigned char, 32> movement_digest(const Norma43Account& account,
                                              const Norma43Movement& mov, int ordinal) {
  using T = Norma43Movement;
  std::string joined;
  joined.reserve(256);
  for (const std::string_view part :
       {std::string_view(account.entity), std::string_view(account.office),
        std::string_view(account.account), mov.text(T::OP_DATE), mov.text(T::VALUE_DATE),
        mov.text(T::CONCEPT), mov.text(T::OWN_CONCEPT)}) {
    joined.append(part);
    joined += '|';
  }
  joined += mov.is_credit ? "C|" : "D|";
  joined += utils::format_2dp(mov.amount);
  for (const std::string_view part :
       {mov.text(T::DOCUMENT), mov.text(T::REF1), mov.text(T::REF2)}) {
    joined += '|';
    joined.append(part);
  }
  joined += '|';
  const std::size_t concepts = joined.size();
  joined.append(mov.concept_lines());
  // Only the concept part, from its recorded start, has its line breaks turned into blanks.
  std::replace(joined.begin() + static_cast<std::ptrdiff_t>(concepts), joined.end(), '\n', ' ');
  joined += '|';
  joined += std::to_string(ordinal);
  const std::string digest = utils::sha256(joined);
  std::array<unsigned char, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// Gives a dictionary the fingerprint the parser gave it, provided `ordinal` is the movement's
// count among equal ones of its account (0 for the first).
std::string movement_fingerprint(const json& account, const json& mov, int ordinal) {
  Norma43Account numbers;
  numbers.entity = text_of(account, "entity");
  numbers.office = text_of(account, "office");
  numbers.account = text_of(account, "account");
  Norma43Movement movement = movement_of(mov);
  movement.fingerprint = movement_digest(numbers, movement, ordinal);
  return movement.fingerprint_hex();
}

// Concept lines "PAGO  FACTURA" and "12" with ref1 "000123" give "PAGO FACTURA 12 000123"; empty
// fields add nothing.
std::string movement_text(const Norma43Movement& mov) {
  std::string out;
  append_words(mov.concept_lines(), out);
  using T = Norma43Movement;
  for (const T::Text which : {T::REF1, T::REF2, T::DOCUMENT}) append_words(mov.text(which), out);
  return out;
}

std::string movement_text(const json& mov) { return movement_text(movement_of(mov)); }

// A stated IBAN wins over one derived from the account number.
std::string account_iban(const json& account) {
  const std::string iban = text_of(account, "iban");
  if (!iban.empty()) return iban;
  const std::string ccc = text_of(account, "ccc");
  return ccc.empty() ? "" : iban_from_ccc(ccc);
}

// Each row is a copy of its movement with the account's iban, ccc and currency added, so it can be
// read without its account; the input stays as it was. Accounts without a movements array are
// passed over.
std::pair<std::vector<json>, std::vector<json>> split_movements(const json& accounts) {
  std::vector<json> credits;
  std::vector<json> debits;
  for (const auto& account : accounts) {
    const auto movements = account.find("movements");
    if (movements == account.end() || !movements->is_array()) continue;
    const std::string iban = account_iban(account);
    const std::string ccc = text_of(account, "ccc");
    const std::string currency = text_of(account, "currency");
    for (const auto& mov : *movements) {
      json row = mov;
      row["iban"] = iban;
      row["ccc"] = ccc;
      row["currency"] = currency.empty() ? "EUR" : currency;
      const auto credit = mov.find("is_credit");
      (credit != mov.end() && credit->is_boolean() && credit->get<bool>() ? credits : debits)
          .push_back(std::move(row));
    }
  }
  // Dates are YYYY-MM-DD, so text order is date order, and a missing date comes first. The line
  // number settles equal dates.
  const auto key = [](const json& row) {
    const auto line = row.find("line");
    return std::make_tuple(text_of(row, "value_date"), text_of(row, "op_date"),
                           line != row.end() && line->is_number() ? line->get<int64_t>() : 0);
  };
  const auto by_date = [&](const json& a, const json& b) { return key(a) < key(b); };
  std::stable_sort(credits.begin(), credits.end(), by_date);
  std::stable_sort(debits.begin(), debits.end(), by_date);
  return {std::move(credits), std::move(debits)};
}

}  // namespace qv::services
