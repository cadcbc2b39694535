// Bank statements in the AEB Norma 43 (Cuaderno 43) format: the parser, its code tables, the
// rebuilt account code and IBAN, and the identity of a movement across imports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

inline constexpr std::size_t RECORD_WIDTH = 80;
// A statement file larger than this is refused before it is read.
inline constexpr std::uintmax_t MAX_STATEMENT_BYTES = 16 * 1024 * 1024;
// Errors and warnings each keep this many texts, then say how many more there were.
inline constexpr std::size_t MAX_MESSAGES = 1000;
// Common concept code of returned and unpaid items.
inline constexpr std::string_view CONCEPT_RETURN = "14";

// Labels of the two-character common concept codes.
extern const std::map<std::string, std::string, std::less<>> COMMON_CONCEPTS;
// ISO 4217 numeric codes of the account header to their letters.
extern const std::map<std::string, std::string, std::less<>> CURRENCY_CODES;

// One control digit of a CCC over the first ten digits.
std::string ccc_check_digit(std::string_view digits);
// The 20-digit account code from the header's entity, office and account number (left-padded
// with zeros), or "" when they are not all digits.
std::string ccc_from_parts(std::string_view entity, std::string_view office,
                           std::string_view account);
// The IBAN of a 20-digit CCC (its own control digits not checked), or "".
std::string iban_from_ccc(std::string_view ccc, std::string_view country = "ES");

// One movement (a 22 record) with its concept lines (23) and its first equivalence (24). Its texts
// share one buffer, so a statement of many movements stays near the size of its file.
class Norma43Movement {
 public:
  enum Text : std::size_t {
    OFFICE,
    OP_DATE,
    VALUE_DATE,
    CONCEPT,
    OWN_CONCEPT,
    DOCUMENT,
    REF1,
    REF2,
    TEXT_COUNT
  };

  int line = 0;
  bool is_credit = false;
  double amount = 0.0;  // in cents' precision, never negative
  std::optional<std::string> equivalence;
  std::array<unsigned char, 32> fingerprint{};

  std::string_view text(Text which) const;
  // The concept lines joined by '\n' (a line never holds one: its white space is collapsed).
  std::string_view concept_lines() const;
  double signed_amount() const;
  std::string fingerprint_hex() const;

  // Texts are set once, in the order of `Text`, before any concept line is added.
  void set_text(Text which, std::string_view value);
  void add_concept_line(std::string_view line);

 private:
  std::string texts_;  // the texts in the order of `Text`, then the concept lines
  std::array<uint16_t, TEXT_COUNT> ends_{};
  bool has_concepts_ = false;
};

// One account block: its header (11), its trailer (33) where there is one, its movements as a
// range of the statement's.
struct Norma43Account {
  std::string entity, office, account, ccc, iban, date_from, date_to;
  double opening_balance = 0.0;
  std::string currency, info_mode, name;
  std::optional<double> closing_balance;
  std::optional<int64_t> debit_count;
  std::optional<int64_t> credit_count;
  std::optional<double> debit_total;
  std::optional<double> credit_total;
  int line = 0;
  std::size_t first_movement = 0;
  std::size_t movement_count = 0;
};

// A parsed statement: every problem is a message, never an exception.
struct Norma43Statement {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<Norma43Account> accounts;
  std::vector<Norma43Movement> movements;  // every account's, in file order

  bool ok() const { return errors.empty(); }
  std::span<const Norma43Movement> movements_of(const Norma43Account& account) const {
    return std::span(movements).subspan(account.first_movement, account.movement_count);
  }
};

// SHA-256 of the account's numbers, the movement's fields and the ordinal that tells identical
// rows of one account block apart; as 64 lower-case hex characters from the dictionaries.
std::array<unsigned char, 32> movement_digest(const Norma43Account& account,
                                              const Norma43Movement& mov, int ordinal = 0);
std::string movement_fingerprint(const json& account, const json& mov, int ordinal = 0);
// The words of the concept lines, ref1, ref2 and the document, single-spaced.
std::string movement_text(const Norma43Movement& mov);
std::string movement_text(const json& mov);
// The account's IBAN, else the one of its CCC, else "".
std::string account_iban(const json& account);

// Every movement copied with its account's `iban` and `ccc`, credits and debits apart, each in
// (value date, operation date, line) order; the accounts stay unchanged.
std::pair<std::vector<json>, std::vector<json>> split_movements(const json& accounts);

// The file's bytes as UTF-8 text: Windows-1252, or Latin-1 for the whole file when a byte has no
// Windows-1252 character.
std::string decode_bytes(std::string_view raw);

// The statement of decoded text.
Norma43Statement parse_norma43_statement(std::string_view text);
// The same for a regular file of at most MAX_STATEMENT_BYTES, handing back the bytes it parsed
// (what was read so far when reading fails); a file that cannot be read (a folder, a FIFO, too
// large, missing) or a failure after the last line is one error.
Norma43Statement load_norma43_statement(const std::filesystem::path& path, std::string& raw);

// {ok, errors, warnings, accounts, movement_count}: the statement as the bridge answers it, each
// message list cut at MAX_MESSAGES.
json statement_json(const Norma43Statement& statement);
// statement_json of parse_norma43_statement and load_norma43_statement.
json parse_norma43_text(std::string_view text);
json parse_norma43(const std::filesystem::path& path);
json parse_norma43(const std::filesystem::path& path, std::string& raw);

}  // namespace qv::services
