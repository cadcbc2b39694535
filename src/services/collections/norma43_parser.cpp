/*
 * Reads the text of a Norma 43 bank statement, record by record, into accounts and movements, and
 * renders the result as JSON. handle_line acts on the two-character code at the start of a line
 * and changes one shared State: 11 opens an account, 22 adds a movement, 23 and 24 add to the last
 * one, 33 closes the account and 88 checks the record count. Movements of all accounts lie in one
 * vector, where an account owns a contiguous run. A record that cannot be read becomes a message
 * with its line number and reading goes on. Files are decoded to UTF-8 before parsing unless they
 * are plain ASCII.
 */
#include "services/collections/norma43_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "utils/logging.h"
#include "utils/money.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.norma43_parser"); }

// A malformed field or record: its message goes to the result, never further.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record, extended with spaces to the record width; columns count characters. A full-width
// ASCII line is read in place.
class Record {
 public:
  // A full-width ASCII line is only viewed, so it must outlive the record; other lines are copied
  // and padded. With other characters columns and bytes drift apart: a two-byte "Ñ" in column 51
  // puts column 52 at byte 53, which is what starts_ records.
  explicit Record(std::string_view line) : text_(line) {
    const bool ascii = std::all_of(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii && line.size() >= RECORD_WIDTH) return;
    padded_ = std::string(line);
    if (ascii) {
      // Only a short line gets here, so the resize lengthens it and never cuts.
      padded_.resize(RECORD_WIDTH, ' ');
    } else {
      starts_.emplace();
      utils::for_each_code_point(padded_, [&](std::size_t begin, std::size_t, int32_t) {
        starts_->push_back(begin);
        return true;
      });
      while (starts_->size() < RECORD_WIDTH) {
        starts_->push_back(padded_.size());
        padded_ += ' ';
      }
      // One entry beyond the last column lets cut() take a field that reaches the end of the
      // record.
      starts_->push_back(padded_.size());
    }
    // Set after the padding, since growing the string can move its bytes.
    text_ = padded_;
  }
  // text_ may point into padded_, so a copy's view would point into the record it was copied from.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Columns [from, to), as read.
  std::string_view cut(std::size_t from, std::size_t to) const {
    if (!starts_) return text_.substr(from, to - from);
    return text_.substr((*starts_)[from], (*starts_)[to] - (*starts_)[from]);
  }
  std::string stripped(std::size_t from, std::size_t to) const {
    return utils::strip(cut(from, to));
  }

 private:
  std::string_view text_;
  std::string padded_;
  std::optional<std::vector<std::size_t>> starts_;  // byte offset of each character, then the end
};

// True for an empty text, so to_int and to_date deal with that case themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string where(int line_no) { return "line " + std::to_string(line_no) + ": "; }

// A blank field counts as 0; a sign, a decimal point or an inner blank throws ParseError.
int64_t to_int(std::string_view field, int line_no, std::string_view what) {
  std::string digits = utils::strip(field);
  if (digits.empty()) digits = "0";
  // Fields are at most 14 digits wide; a longer run would not be a field of this format.
  if (!all_digits(digits) || digits.size() > 18) {
    throw ParseError(where(line_no) + std::string(what) + " is not numeric (" + utils::repr(field) +
                     ")");
  }
  // Eighteen digits stay below the int64_t limit of about 9.22e18, so the conversion cannot
  // overflow.
  int64_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Amounts are written in cents without a point: "00000000012345" is 123.45.
double to_amount(std::string_view field, int line_no, std::string_view what) {
  return static_cast<double>(to_int(field, line_no, what)) / 100.0;
}

// Reads YYMMDD with the century fixed at 20: "240131" becomes "2024-01-31". The day is checked
// against 1 to 31 whatever the month.
std::string to_date(std::string_view field, int line_no, std::string_view what) {
  const std::string digits = utils::strip(field);
  const auto fail = [&] {
    return ParseError(where(line_no) + std::string(what) + " is not a date (" + utils::repr(field) +
                      ")");
  };
  if (digits.size() != 6 || !all_digits(digits)) throw fail();
  const int month = (digits[2] - '0') * 10 + (digits[3] - '0');
  const int day = (digits[4] - '0') * 10 + (digits[5] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) throw fail();
  std::string date = "20";
  date.append(digits, 0, 2);
  date += '-';
  date.append(digits, 2, 2);
  date += '-';
  date.append(digits, 4, 2);
  return date;
}

// Throws when a date or the opening balance cannot be read, and the account is then not opened. An
// account number with anything but digits does not throw: ccc and iban are left "".
Norma43Account new_account(const Record& rec, int line_no) {
  Norma43Account account;
  account.entity = rec.cut(2, 6);
  account.office = rec.cut(6, 10);
  account.account = rec.cut(10, 20);
  account.ccc = ccc_from_parts(rec.cut(2, 6), rec.cut(6, 10), rec.cut(10, 20));
  account.iban = iban_from_ccc(account.ccc);
  account.date_from = to_date(rec.cut(20, 26), line_no, "start date");
  account.date_to = to_date(rec.cut(26, 32), line_no, "end date");
  const double opening = to_amount(rec.cut(33, 47), line_no, "opening balance");
  // The balance itself has no sign; "1" in the column before it marks a debit balance, so "1" and
  // 5000 cents give -50.00.
  account.opening_balance = rec.cut(32, 33) == "1" ? -opening : opening;
  const std::string code = rec.stripped(47, 50);
  const auto known = CURRENCY_CODES.find(code);
  // "978" becomes "EUR", a blank code also counts as "EUR", and a code not in the table is kept as
  // read.
  account.currency = known != CURRENCY_CODES.end() ? known->second : code.empty() ? "EUR" : code;
  account.info_mode = rec.stripped(50, 51);
  account.name = rec.stripped(51, 77);
  account.line = line_no;
  return account;
}

// Unlike the sign of a balance, the flag must be exactly 1 (debit) or 2 (credit), since a wrong
// guess would turn money out into money in. The amount stays as written; only is_credit carries
// the direction.
Norma43Movement new_movement(const Record& rec, int line_no) {
  const std::string_view sign = rec.cut(27, 28);
  if (sign != "1" && sign != "2") {
    throw ParseError(where(line_no) + "debit/credit flag must be 1 or 2 (" + utils::repr(sign) +
                     ")");
  }
  using T = Norma43Movement;
  Norma43Movement mov;
  mov.line = line_no;
  mov.is_credit = sign == "2";
  mov.amount = utils::round2(to_amount(rec.cut(28, 42), line_no, "amount"));
  const std::string op_date = to_date(rec.cut(10, 16), line_no, "operation date");
  const std::string value_date = to_date(rec.cut(16, 22), line_no, "value date");
  // The texts are packed in call order, so these calls must keep the order of Text.
  mov.set_text(T::OFFICE, rec.stripped(6, 10));
  mov.set_text(T::OP_DATE, op_date);
  mov.set_text(T::VALUE_DATE, value_date);
  mov.set_text(T::CONCEPT, rec.cut(22, 24));
  mov.set_text(T::OWN_CONCEPT, rec.stripped(24, 27));
  mov.set_text(T::DOCUMENT, rec.stripped(42, 52));
  mov.set_text(T::REF1, rec.stripped(52, 64));
  mov.set_text(T::REF2, rec.stripped(64, 80));
  return mov;
}

// Runs of white space as one blank, none at the ends.
std::string collapse_space(std::string_view text) {
  // A blank is only noted when white space is met and written when another character follows, so
  // none lands at either end: "  A   B " gives "A B".
  std::string out;
  bool pending = false;
  utils::for_each_code_point(text, [&](std::size_t begin, std::size_t end, int32_t c) {
    if (c >= 0 && utils::is_space(static_cast<char32_t>(c))) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(text.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

// What one line leaves for the next. last_mov is an index, which stays valid when the vector
// grows, and it is empty until the open account has a movement. records counts the lines handled,
// blank ones left out.
struct State {
  Norma43Statement statement;
  std::optional<Norma43Account> current;
  std::optional<std::size_t> last_mov;  // in statement.movements, of the current account
  int64_t records = 0;
};

// A digest's first bytes are as good a hash as any.
struct DigestHash {
  std::size_t operator()(const std::array<unsigned char, 32>& digest) const {
    std::size_t value = 0;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
  }
};

// Finishes the open account, if there is one: checks it against its trailer, fills in the closing
// balance, fingerprints its movements and moves it to the statement. `trailer` is null when a new
// header or the end of the text closes the account.
void close_account(State& state, const Record* trailer, int line_no) {
  if (!state.current) return;
  Norma43Account& account = *state.current;
  std::vector<Norma43Movement>& all = state.statement.movements;
  // Movements are only added while an account is open, so everything from its first one to the end
  // of the vector belongs to it.
  account.movement_count = all.size() - account.first_movement;
  const auto movements =
      std::span(all).subspan(account.first_movement, account.movement_count);
  int64_t debits = 0;
  int64_t credits = 0;
  double debit_sum = 0.0;
  double credit_sum = 0.0;
  double signed_sum = 0.0;
  for (const Norma43Movement& mov : movements) {
    (mov.is_credit ? credits : debits) += 1;
    (mov.is_credit ? credit_sum : debit_sum) += mov.amount;
    signed_sum += mov.signed_amount();
  }
  std::vector<std::string>& warnings = state.statement.warnings;
  if (trailer == nullptr) {
    warnings.push_back(where(account.line) + "account has no 33 trailer");
  } else {
    // Caught here so that a bad trailer costs a warning and the account is still finished. Fields
    // read before the bad one keep their values; the later ones stay unset.
    try {
      account.debit_count = to_int(trailer->cut(20, 25), line_no, "debit count");
      account.debit_total = to_amount(trailer->cut(25, 39), line_no, "debit total");
      account.credit_count = to_int(trailer->cut(39, 44), line_no, "credit count");
      account.credit_total = to_amount(trailer->cut(44, 58), line_no, "credit total");
      const double closing = to_amount(trailer->cut(59, 73), line_no, "closing balance");
      account.closing_balance = trailer->cut(58, 59) == "1" ? -closing : closing;
      // A mismatch only warns; both the stated figures and the parsed movements are kept.
      if (*account.debit_count != debits || *account.credit_count != credits) {
        warnings.push_back(where(line_no) + "trailer counts " +
                           std::to_string(*account.debit_count) + "/" +
                           std::to_string(*account.credit_count) + " differ from parsed " +
                           std::to_string(debits) + "/" + std::to_string(credits));
      }
      const double tot_d = utils::round2(debit_sum);
      const double tot_c = utils::round2(credit_sum);
      // Half a cent absorbs the rounding of doubles, while a real difference of one cent is
      // reported.
      if (std::abs(tot_d - *account.debit_total) > 0.005 ||
          std::abs(tot_c - *account.credit_total) > 0.005) {
        warnings.push_back(where(line_no) + "trailer totals " +
                           utils::format_fixed(*account.debit_total, 2) + "/" +
                           utils::format_fixed(*account.credit_total, 2) + " differ from parsed " +
                           utils::format_fixed(tot_d, 2) + "/" + utils::format_fixed(tot_c, 2));
      }
    } catch (const ParseError& e) {
      warnings.push_back(e.what());
    }
  }
  // Without a readable balance in the trailer it is computed: 100.00 at opening, a credit of 50.00
  // and a debit of 20.00 give 130.00. A stated balance is kept as read.
  if (!account.closing_balance) {
    account.closing_balance = utils::round2(account.opening_balance + signed_sum);
  }
  // Counts equal movements of this account by their digest with ordinal 0. Of three identical ones
  // the first keeps that digest and the others are hashed again with 1 and 2, so each has its own
  // fingerprint, and reading the same run again gives the same three. This waits until the account
  // closes because concept lines are part of the digest.
  std::unordered_map<std::array<unsigned char, 32>, int, DigestHash> seen;
  seen.reserve(movements.size());
  for (Norma43Movement& mov : movements) {
    const std::array<unsigned char, 32> base = movement_digest(account, mov, 0);
    const int ordinal = seen[base]++;
    mov.fingerprint = ordinal == 0 ? base : movement_digest(account, mov, ordinal);
  }
  // `account` refers into state.current, so the digests are made before this move and the reset
  // comes after it.
  state.statement.accounts.push_back(std::move(account));
  state.current.reset();
  // A later 23 or 24 record must not reach into an account that is already closed.
  state.last_mov.reset();
}

// An empty line is blank too; the walk stops at the first character that is not white space.
bool is_blank(std::string_view line) {
  bool blank = true;
  utils::for_each_code_point(line, [&](std::size_t, std::size_t, int32_t c) {
    blank = c >= 0 && utils::is_space(static_cast<char32_t>(c));
    return blank;
  });
  return blank;
}

// Throws ParseError for a bad header or movement, which parse_norma43_statement records as an
// error; lesser trouble is only added to the warnings.
void handle_line(State& state, std::string_view line, int idx) {
  const Record rec(line);
  // Counted before the code is looked at, so unknown records and those that fail count as well.
  state.records += 1;
  const std::string_view code = rec.cut(0, 2);
  std::vector<Norma43Movement>& movements = state.statement.movements;
  if (code == "11") {
    // Closed before the new header is read: if that header is bad, no account is open and the
    // movements after it are refused instead of being added to the previous account.
    close_account(state, nullptr, idx);
    state.current = new_account(rec, idx);
    // Marks where the account's run begins; close_account takes its length from here.
    state.current->first_movement = movements.size();
  } else if (code == "22") {
    if (!state.current) throw ParseError(where(idx) + "movement before any account header (11)");
    movements.push_back(new_movement(rec, idx));
    state.last_mov = movements.size() - 1;
  } else if (code == "23") {
    if (!state.last_mov) {
      state.statement.warnings.push_back(where(idx) + "concept line without a movement");
    } else if (const std::string text = collapse_space(rec.cut(4, 80)); !text.empty()) {
      // Columns 4 to 80 become one line with its white space collapsed; a record with nothing
      // there adds none.
      movements[*state.last_mov].add_concept_line(text);
    }
  } else if (code == "24") {
    // The first equivalence of a movement wins; further ones, and one without a movement, are
    // passed over without a message.
    if (state.last_mov && !movements[*state.last_mov].equivalence) {
      movements[*state.last_mov].equivalence = rec.stripped(4, 21);
    }
  } else if (code == "33") {
    if (!state.current) {
      state.statement.warnings.push_back(where(idx) + "trailer (33) without an open account");
    } else {
      close_account(state, &rec, idx);
    }
  } else if (code == "88") {
    // The 88 record does not count itself. After 11, 22, 23, 33 and 88 the count is 5, and 4 is
    // compared with the declared number.
    state.records -= 1;
    try {
      const int64_t declared = to_int(rec.cut(20, 26), idx, "record count");
      if (declared != state.records) {
        state.statement.warnings.push_back(where(idx) + "file declares " +
                                           std::to_string(declared) + " records, found " +
                                           std::to_string(state.records));
      }
    } catch (const ParseError& e) {
      state.statement.warnings.push_back(e.what());
    }
  } else {
    state.statement.warnings.push_back(where(idx) + "unknown record type " + utils::repr(code) +
                                       " ignored");
  }
}

// Calls `visit(line)` for each line; lines end at "\r\n", a lone "\r" or a lone "\n".
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  // Empty lines are visited too, so a caller can number lines by counting calls. "a\r\nb" gives
  // "a" and "b", and a line break at the very end adds no empty line.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    visit(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) visit(text.substr(start));
}

// How many lines open with a movement's code, to size the movements once.
std::size_t movement_lines(std::string_view text) {
  // An upper bound: lines that later fail to parse are counted as well, which only reserves a
  // little more.
  std::size_t count = 0;
  for_each_line(text, [&](std::string_view line) { count += line.starts_with("22"); });
  return count;
}

// The first MAX_MESSAGES texts, then how many more there were.
json first_messages(const std::vector<std::string>& messages) {
  if (messages.size() <= MAX_MESSAGES) return messages;
  // Round brackets convert the vector into a JSON array of its texts; braces could be taken as a
  // list with the vector as an element.
  json kept(std::vector<std::string>(messages.begin(), messages.begin() + MAX_MESSAGES));
  kept.push_back(std::to_string(messages.size() - MAX_MESSAGES) + " more messages not shown");
  return kept;
}

Norma43Statement failed_statement(std::string message) {
  Norma43Statement statement;
  statement.errors.push_back(std::move(message));
  return statement;
}

// An unset value becomes null, not 0, so a figure the trailer did not give can be told from a
// stated zero.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// The keys include those movement_of reads, so movement_fingerprint can work from this row.
// "equivalence" is there only when a 24 record gave one; an unknown concept code gets the label
// "".
json movement_json(const Norma43Movement& mov) {
  using T = Norma43Movement;
  const std::string_view concept_code = mov.text(T::CONCEPT);
  const auto label = COMMON_CONCEPTS.find(concept_code);
  json row = json::object();
  row["line"] = mov.line;
  row["office"] = mov.text(T::OFFICE);
  row["op_date"] = mov.text(T::OP_DATE);
  row["value_date"] = mov.text(T::VALUE_DATE);
  row["concept"] = concept_code;
  row["concept_label"] = label != COMMON_CONCEPTS.end() ? label->second : "";
  row["own_concept"] = mov.text(T::OWN_CONCEPT);
  row["is_credit"] = mov.is_credit;
  row["amount"] = mov.amount;
  row["signed_amount"] = mov.signed_amount();
  row["document"] = mov.text(T::DOCUMENT);
  row["ref1"] = mov.text(T::REF1);
  row["ref2"] = mov.text(T::REF2);
  json concepts = json::array();
  const std::string_view lines = mov.concept_lines();
  // Takes the packed lines apart again: for "A\nB" it cuts 0 to 1 and 2 to 3, then begin is 4,
  // past the end. After the last line find() gives npos, which min() brings down to the size.
  for (std::size_t begin = 0; begin < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', begin), lines.size());
    concepts.push_back(lines.substr(begin, end - begin));
    begin = end + 1;
  }
  row["concepts"] = std::move(concepts);
  if (mov.equivalence) row["equivalence"] = *mov.equivalence;
  row["fingerprint"] = mov.fingerprint_hex();
  row["text"] = movement_text(mov);
  return row;
}

// The trailer's counts and totals are null when it was absent or not readable up to them. The
// closing balance has a value even then, as close_account computes it.
json account_json(const Norma43Statement& statement, const Norma43Account& account) {
  json row = json::object();
  row["entity"] = account.entity;
  row["office"] = account.office;
  row["account"] = account.account;
  row["ccc"] = account.ccc;
  row["iban"] = account.iban;
  row["date_from"] = account.date_from;
  row["date_to"] = account.date_to;
  row["opening_balance"] = account.opening_balance;
  row["currency"] = account.currency;
  row["info_mode"] = account.info_mode;
  row["name"] = account.name;
  row["closing_balance"] = optional_json(account.closing_balance);
  row["debit_count"] = optional_json(account.debit_count);
  row["credit_count"] = optional_json(account.credit_count);
  row["debit_total"] = optional_json(account.debit_total);
  row["credit_total"] = optional_json(account.credit_total);
  json movements = json::array();
  for (const Norma43Movement& mov : statement.movements_of(account)) {
    movements.push_back(movement_json(mov));
  }
  row["movements"] = std::move(movements);
  row["line"] = account.line;
  return row;
}

}  // namespace

// One code page is chosen for the whole text: Windows-1252, unless some byte has no character
// there, in which case every byte is read as Latin-1. So 0x80 is the euro sign, but U+0080 if 0x81
// occurs anywhere in the same file.
std::string decode_bytes(std::string_view raw) {
  bool latin1 = false;
  for (const char byte : raw) {
    const auto b = static_cast<unsigned char>(byte);
    // Bytes below 0x80 are left out of the test because a zero byte also maps to 0 and would pass
    // for an undefined one.
    if (b >= 0x80 && utils::cp1252_char(b) == 0) latin1 = true;
  }
  std::string out;
  out.reserve(raw.size());
  for (const char byte : raw) {
    const auto b = static_cast<unsigned char>(byte);
    utils::append_utf8(out, latin1 ? b : utils::cp1252_char(b));
  }
  return out;
}

// Expects UTF-8 text. Lines are handled in order, as each record depends on the state left by
// those before it.
Norma43Statement parse_norma43_statement(std::string_view text) {
  State state;
  state.statement.movements.reserve(movement_lines(text));
  int idx = 0;
  for_each_line(text, [&](std::string_view line) {
    // Blank lines are skipped but still numbered, so messages give the line as it stands in the
    // file.
    ++idx;
    if (is_blank(line)) return;
    try {
      handle_line(state, line, idx);
    } catch (const ParseError& e) {
      state.statement.errors.push_back(e.what());
    } catch (const std::exception& e) {
      // A ParseError already names its line; other exceptions get the number here.
      state.statement.errors.push_back(where(idx) + e.what());
    }
  });
  // The last account may lack its 33 record; without this call it and its movements' fingerprints
  // would be lost.
  close_account(state, nullptr, idx);
  // Added only when nothing else was reported, as a header that failed to parse already has its
  // own error.
  if (state.statement.accounts.empty() && state.statement.errors.empty()) {
    state.statement.errors.push_back("no account header (11) found: not a Norma 43 file");
  }
  // The statement is a member of a local, which return does not move by itself.
  return std::move(state.statement);
}

// Failures to read or parse come back as a statement with one error. `raw` is emptied first and
// then holds the file's bytes undecoded, also when parsing fails afterwards.
Norma43Statement load_norma43_statement(const std::filesystem::path& path, std::string& raw) {
  raw.clear();
  try {
    raw = utils::read_regular_file(path, MAX_STATEMENT_BYTES);
  } catch (const std::exception& e) {
    return failed_statement(std::string("cannot read file: ") + e.what());
  }
  try {
    // ASCII reads the same in both code pages: parsed in place.
    const bool ascii = std::all_of(raw.begin(), raw.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The decoded string is a temporary that lasts until the call returns; that is enough because
    // the statement keeps its own copies of the texts.
    return parse_norma43_statement(ascii ? std::string_view(raw) : decode_bytes(raw));
  } catch (const std::exception& e) {
    logger()->error("norma43: parse failed: {}", e.what());
    return failed_statement(std::string("parse failed: ") + e.what());
  }
}

// Messages are cut to MAX_MESSAGES, but movement_count covers the movements of all accounts.
json statement_json(const Norma43Statement& statement) {
  json accounts = json::array();
  for (const Norma43Account& account : statement.accounts) {
    accounts.push_back(account_json(statement, account));
  }
  json result = json::object();
  result["ok"] = statement.ok();
  result["errors"] = first_messages(statement.errors);
  result["warnings"] = first_messages(statement.warnings);
  result["accounts"] = std::move(accounts);
  result["movement_count"] = statement.movements.size();
  return result;
}

// Takes text that is already UTF-8; decoding belongs to the file route.
json parse_norma43_text(std::string_view text) {
  return statement_json(parse_norma43_statement(text));
}

// For callers that do not need the file's bytes.
json parse_norma43(const std::filesystem::path& path) {
  std::string raw;
  return parse_norma43(path, raw);
}

json parse_norma43(const std::filesystem::path& path, std::string& raw) {
  try {
    return statement_json(load_norma43_statement(path, raw));
  } catch (const std::exception& e) {
    // Loading turns its own failures into an error statement, so this mainly covers the building
    // of the JSON; the caller gets a result of the same shape either way.
    logger()->error("norma43: parse failed: {}", e.what());
    return statement_json(failed_statement(std::string("parse failed: ") + e.what()));
  }
}

}  // namespace qv::services
