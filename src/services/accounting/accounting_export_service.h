// The accounting export: its default settings, which book activation reads to tell an edited
// export account from an untouched one, the per-invoice accounting record every export and the
// ledger's invoice rule build from an invoice's accounting row, and the account and rate texts
// they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::services {

// digits, customers, sales, vat, irpf, cash, bank, sales_by_rate, vat_by_rate, a3_company,
// include_collections, book_type, activity_code, activity_type, iae.
const json& accounting_default_config();

namespace accounting {

// The largest stored-total difference moved silently into the VAT of a record (euros).
inline const utils::Decimal MAX_SILENT_DIFF = *utils::Decimal::parse("0.02");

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
  utils::Decimal payable;
  std::string payment_type;
  std::vector<std::string> warnings;
};

// The record of one invoice row in the accounting shape: rate rows grouped by (VAT rate,
// operation, surcharge rate), each rounded once; a stored-total difference of at most 0.02 moved
// into the VAT of the largest base, a larger one reported as "total_mismatch:<diff>"; the
// withholding split over the rows. Pure. std::invalid_argument when a stored total is no number.
AccountingRecord build_record(const json& inv);

}  // namespace accounting
}  // namespace qv::services
