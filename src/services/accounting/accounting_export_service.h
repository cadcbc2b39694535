// The accounting export of issued invoices: its settings (defaults, merge, check, account
// codes), the per-invoice accounting record every export and the ledger's invoice rule build,
// periods and the preview summary, the AEAT book, the flat table, the journal, and the service
// that loads an issuer's period and writes it in one of the export formats.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::services {

// digits, customers, sales, vat, irpf, cash, bank, sales_by_rate, vat_by_rate, a3_company,
// include_collections, book_type, activity_code, activity_type, iae.
const json& accounting_default_config();

namespace accounting {

// The largest difference between a stored total and the sum of its parts that is booked as
// rounding (euros); a larger one is reported as "total_mismatch:<diff>".
inline const utils::Decimal MAX_SILENT_DIFF = *utils::Decimal::parse("0.02");

// A stored amount that is not finite or too large for any book or export field
// (utils::MAX_AMOUNT); the message names the field and the value.
class BadAmount : public std::invalid_argument {
 public:
  BadAmount(const std::string& field, const std::string& value)
      : std::invalid_argument(field + " " + value + " is out of range"), value_(value) {}
  // The refused value as text.
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};
// The amount of a stored value rounded to cents as `money` does; BadAmount for a value that is
// not finite or reaches utils::MAX_AMOUNT, std::invalid_argument for one that is no number.
utils::Decimal checked_money(const json& value, std::string_view what);
utils::Decimal checked_money(const utils::Decimal& value, std::string_view what);

// The decimal of a value through its text: a float by its shortest round-trip text, a text as
// written; absent, null, empty, zero and false give 0. std::invalid_argument for anything else.
utils::Decimal decimal_of(const json& value);
// decimal_of rounded to cents, halves away from zero.
utils::Decimal money(const json& value);
utils::Decimal money(const utils::Decimal& value);
// The rate without trailing zeros, positional: 21.0 gives "21", "21.50" gives "21.5".
std::string rate_key(const json& rate);
std::string rate_key(const utils::Decimal& rate);
// The account filled to `digits` characters: cut when it has that many, else its first three
// characters and the rest left-filled with zeros ("4300001" at 10 gives "4300000001").
std::string pad_account(std::string_view account, int digits);

struct RateRow {
  utils::Decimal rate;
  std::string op;
  utils::Decimal base;
  utils::Decimal vat;
  utils::Decimal re_rate;
  utils::Decimal re;
  utils::Decimal irpf;
};

struct AccountingRecord {
  int64_t id = 0;
  std::string number;
  std::string series;
  json num;
  std::string date;
  std::string type;
  std::string kind;
  bool counted = true;
  std::string nif;
  std::string name;
  std::string country;
  json customer_id;  // integer or null
  std::string customer_account;
  std::string rectified;
  std::string clave;
  std::vector<RateRow> rates;
  utils::Decimal base;
  utils::Decimal vat;
  utils::Decimal recargo;
  utils::Decimal total;
  utils::Decimal irpf_rate;
  utils::Decimal irpf;
  utils::Decimal payable;  // total less the withholding, as the record states them
  // What the customer was billed: payable plus the rounding, the difference of an invoice stored
  // before every total was the sum of its rounded parts; the books charge this and book the
  // rounding on the rounding accounts.
  utils::Decimal billed;
  utils::Decimal rounding;
  std::string payment_type;
  std::vector<std::string> warnings;
};

// The record of one invoice row in the accounting shape: the rate rows of its stored record
// (else grouped from its lines by VAT rate, operation and surcharge rate, each rounded once);
// the withholding split over the rows; the stored total as `billed`, a difference of at most
// 0.02 from `payable` kept as `rounding` ("rounding:<diff>"), a larger one reported as
// "total_mismatch:<diff>" with `payable` billed. Pure. std::invalid_argument when a stored total is
// no number, BadAmount when an amount is not finite or absurd.
AccountingRecord build_record(const json& inv);
// The records of a list of invoice rows, in the rows' order; a row with a BadAmount is left out
// and named in `skipped` as "bad_amount:<number>".
std::vector<AccountingRecord> build_records(const json& rows,
                                            std::vector<std::string>* skipped = nullptr);

// --- settings ---

// The stored settings over the defaults, with new override maps; absent, null or empty gives the
// defaults. std::invalid_argument for a stored value, or an override value, that is no map.
json effective(const json& stored);

// `clean` is null when `errors` (field name to error code) is not empty.
struct ValidatedConfig {
  json clean;
  json errors;
};
// Every error of an edited settings map at once; std::invalid_argument for an override whose
// rate is no number.
ValidatedConfig validate(const json& raw);

// The padded account of `kind` ("sales", "vat", ...), its override for the rate taking
// precedence; no rate looks up the override of rate 0.
std::string account_for(const json& cfg, std::string_view kind,
                        const std::optional<utils::Decimal>& rate = std::nullopt);
// The customer's own account, else the customer root followed by the customer's id, else the
// root alone; padded.
std::string customer_account(const json& cfg, const AccountingRecord& record);

// The account a collection of the record goes to: cash for payment type "02", else the bank.
std::string treasury_account(const json& cfg, const AccountingRecord& record);

// The records that collection rows look up by invoice id: the period's, and those of earlier
// invoices whose collections the period holds.
class RecordsById {
 public:
  RecordsById(const std::vector<AccountingRecord>& records,
              const std::vector<AccountingRecord>& settled);
  // The counted record the collection row settles; null for an unknown or uncounted invoice.
  const AccountingRecord* counted_for(const json& payment) const;

 private:
  std::unordered_map<int64_t, const AccountingRecord*> by_id_;
};

// --- periods and the preview ---

// A period request that cannot be resolved; the message is a period code ("bad_period",
// "range_reversed", "bad_quarter") or the reason a date or a whole number did not read.
class PeriodError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Period {
  std::string date_from;  // YYYY-MM-DD, both days included
  std::string date_to;
  std::string label;  // for file names: "2025", "2025-4T", "2025-03-01_2025-03-31"
};
// {kind: "year", year}, {kind: "quarter", year, quarter} or {kind: "range", from, to}.
Period resolve_period(const json& request);

// {documents, invoices, refunds, substitutes, per_rate, totals, warnings}: the counted records'
// figures (amounts as floats) and every record's warnings with its number.
json summarize(const std::vector<AccountingRecord>& records);

// --- AEAT book of issued invoices ---

inline constexpr int AEAT_FIRST_ROW = 9;
inline constexpr std::uintmax_t AEAT_SIZE_WARNING = 4194304;

// A cell of a book or table row: a text (empty for an empty cell) or an exact amount.
using CellValue = std::variant<std::string, utils::Decimal>;
using CellRow = std::vector<CellValue>;

struct AeatColumn {
  std::string_view heading;
  std::string_view group;  // empty for a column of no group
  bool money;
};
extern const std::array<AeatColumn, 36> AEAT_COLUMNS;

// One 36-value row per rate row of each record; a record without rate rows gives one zero row.
std::vector<CellRow> aeat_rows(const std::vector<AccountingRecord>& records, const json& cfg);

struct RecipientId {
  std::string type;     // "02" VAT number, "06" other document, or empty
  std::string country;  // the VAT prefix or the country as given, or empty
};
RecipientId recipient_id(const AccountingRecord& record);

// "2026-09-30" gives "30/09/2026"; a text shorter than 10 characters is returned as it is.
std::string dmy(std::string_view iso_date);
// NFKD without marks, each run of characters other than ASCII letters and digits one "_", no
// "_" at either end, at most 40 characters.
std::string safe_filename(std::string_view text);
// Year, public tax ID (cleaned as a file name), book type, cleaned name, ".", extension.
std::string aeat_filename(std::string_view year, std::string_view tax_id, const json& cfg,
                          std::string_view name, std::string_view extension);
// Two decimals (ties to even), a decimal comma, no grouping: 1234.5 gives "1234,50".
std::string comma_amount(const utils::Decimal& amount);
// One CSV cell: an amount of a money column with two decimals, another amount without trailing
// zeros, both with a decimal comma; a text through the spreadsheet cell-safety rule. `column`
// counts from 1.
std::string money_text(const CellValue& value, int column);

// The writers build the whole file, then put it in place at once; they answer their warnings.
std::vector<std::string> write_aeat_xlsx(const std::filesystem::path& path,
                                         const std::vector<AccountingRecord>& records,
                                         const json& cfg, std::string_view tax_id,
                                         std::string_view name, std::string_view year);
std::vector<std::string> write_aeat_csv(const std::filesystem::path& path,
                                        const std::vector<AccountingRecord>& records,
                                        const json& cfg);

// --- flat invoice table ---

struct FlatTable {
  std::vector<std::string> headers;
  std::vector<CellRow> rows;
};
// Seven document columns, a base and VAT pair per rate key of the export (highest first), then
// the record's base, VAT, surcharge, withholding and total, what was billed and its rounding.
FlatTable flat_table(const std::vector<AccountingRecord>& records);
std::vector<std::string> write_flat_xlsx(const std::filesystem::path& path,
                                         const std::vector<AccountingRecord>& records);
// Text cells from data that a spreadsheet would read as a formula get a leading "'".
std::vector<std::string> write_flat_csv(const std::filesystem::path& path,
                                        const std::vector<AccountingRecord>& records);

// --- journal ---

struct JournalLine {
  int entry = 0;
  std::string date;
  std::string document;
  std::string account;
  utils::Decimal debit;
  utils::Decimal credit;
  std::string concept_;
};
// One entry per counted record, then, with include_collections, one per collection of a counted
// record; `settled` are the records of invoices issued before the period that its collections
// settle (looked up only, never entered as invoices).
std::vector<JournalLine> build_journal(const std::vector<AccountingRecord>& records,
                                       const json& cfg, const json& payments = json(),
                                       const std::vector<AccountingRecord>& settled = {});

}  // namespace accounting

class PurchasesStorage;

// Loads one issuer's period from the purchases storage and previews or exports it. Holds only
// the storage; calls from several threads may run at once.
class AccountingExportService {
 public:
  static constexpr std::array<std::string_view, 5> FORMATS = {"aeat_xlsx", "aeat_csv", "flat_xlsx",
                                                              "flat_csv", "a3"};

  struct LoadedPeriod {
    std::vector<accounting::AccountingRecord> records;
    json payments;
    std::string date_from;
    std::string date_to;
    std::string label;
    std::vector<std::string> warnings;  // the documents left out, "bad_amount:<number>"
  };

  explicit AccountingExportService(const PurchasesStorage& db);

  // accounting::PeriodError for a period that does not resolve; storage errors go through.
  LoadedPeriod load(const std::string& issuer_nif, const json& period) const;
  // {ok, from, to, collections, documents, invoices, refunds, substitutes, per_rate, totals,
  // warnings}.
  json preview(const std::string& issuer_nif, const json& period) const;
  std::string default_filename(std::string_view fmt, const json& cfg, const std::string& issuer_nif,
                               const std::string& issuer_name, const json& period) const;
  // {ok, path, documents, warnings}, or {ok: false, reason: "bad_format" | "no_data"} with
  // nothing read (bad_format) or written. A write failure leaves the earlier file and throws.
  json export_(std::string_view fmt, const std::filesystem::path& path, const json& cfg,
               const std::string& issuer_nif, const std::string& issuer_name,
               const json& period) const;
  // The records of the invoices issued before the period that its collections settle, in the
  // order of their first collection; none mirrored, annulled or of another issuer.
  std::vector<accounting::AccountingRecord> settled_earlier(const std::string& issuer_nif,
                                                            const LoadedPeriod& loaded) const;

 private:
  const PurchasesStorage& db_;
};

}  // namespace qv::services
