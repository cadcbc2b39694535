// Bank statements in the AEB Norma 43 (Cuaderno 43) format: the parser, its code tables, the
// rebuilt account code and IBAN, and the identity of a movement across imports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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

// 64 lower-case hex characters: SHA-256 of the account's numbers, the movement's fields and the
// ordinal that tells identical rows of one account block apart.
std::string movement_fingerprint(const json& account, const json& mov, int ordinal = 0);
// The words of the concept lines, ref1, ref2 and the document, single-spaced.
std::string movement_text(const json& mov);
// The account's IBAN, else the one of its CCC, else "".
std::string account_iban(const json& account);

// Every movement copied with its account's `iban` and `ccc`, credits and debits apart, each in
// (value date, operation date, line) order; the accounts stay unchanged.
std::pair<std::vector<json>, std::vector<json>> split_movements(const json& accounts);

// The file's bytes as UTF-8 text: Windows-1252, or Latin-1 for the whole file when a byte has no
// Windows-1252 character.
std::string decode_bytes(std::string_view raw);

// {ok, errors, warnings, accounts, movement_count} of decoded text; every problem of the text is
// a message, never an exception.
json parse_norma43_text(std::string_view text);
// The same for a regular file of at most MAX_STATEMENT_BYTES; a file that cannot be read (a
// folder, a FIFO, too large, missing) or a failure after the last line is one error.
json parse_norma43(const std::filesystem::path& path);
// The same, handing back the bytes it parsed (what was read so far when reading fails).
json parse_norma43(const std::filesystem::path& path, std::string& raw);

}  // namespace qv::services
