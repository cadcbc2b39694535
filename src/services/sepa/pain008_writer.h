// SEPA Core direct-debit initiation files (ISO 20022 pain.008.001.02, as the Spanish banks'
// Cuaderno 19.14 profile reads them): pure functions from one remittance's data to the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::services {

inline constexpr std::string_view PAIN008_NAMESPACE =
    "urn:iso:std:iso:20022:tech:xsd:pain.008.001.02";
inline constexpr std::size_t SEPA_NAME_MAX = 70;
inline constexpr std::size_t SEPA_INFO_MAX = 140;
inline constexpr std::size_t SEPA_ID_MAX = 35;
inline constexpr std::string_view NOT_PROVIDED = "NOTPROVIDED";
inline constexpr std::array<std::string_view, 4> SEQUENCE_TYPES = {"FRST", "RCUR", "OOFF", "FNAL"};

// What the writer refuses: no transactions, no creditor identifier or IBAN, a creditor or debtor
// IBAN that fails check_iban, an unknown sequence type, a name that cleans to nothing. Any other
// exception is a caller fault (a missing key, an amount that is not a number).
class Pain008Refusal : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The text reduced to the SEPA Latin set (letters, digits, space and / - ? : ( ) . , +): a few
// letters spelled out, accents dropped, anything else a space, blanks collapsed, cut to `limit`
// characters and trimmed. Null, "", 0 and false give "".
std::string sepa_text(const json& value, std::size_t limit = SEPA_NAME_MAX);

// The amount with two decimals, halves away from zero, from its shortest decimal text (2.675
// gives 2.68); null, "" and 0 give 0.00. Throws std::runtime_error for anything else that is
// not a finite decimal number.
utils::Decimal money(const json& value);

// The file of one remittance. `creditor`: creditor_id, iban, name, bic. `groups`: each with
// items, sequence_type, pmt_inf_id, collection_date; items with end_to_end_id, amount,
// mandate_ref, signature_date, debtor_name, debtor_iban, debtor_bic, remittance_info. Groups
// without items are left out. Throws Pain008Refusal with the reason.
std::string write_pain008(std::string_view msg_id, std::string_view created_at,
                          const json& creditor, const json& groups);

}  // namespace qv::services
