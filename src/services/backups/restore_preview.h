// What a restore would change, read from the candidate database and the live one before either
// is touched: the holdings of each, the live records the candidate lacks, whether its chains are
// those of another installation; and the number floors that keep numbering past every number
// ever issued once a candidate replaces the live store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// The condition that leaves out the chain anchors of a split or a seed import: counts and
// listings of invoices use it everywhere.
extern const std::string_view NOT_AN_ANCHOR;

// The last record of each own (issuer, environment) chain, in chain order: {issuer_nif,
// issuer_name, environment, full_invoice_number, issue_date, generation_timestamp,
// hash_value}; an anchor stands for the number and date of the record it continues.
std::vector<json> own_chain_heads(utils::sqlite::Connection& conn);

// [issuer_nif, invoice_series, highest number] of each own series numbered in digits, through
// the next-number index when the file has it (a covering scan, not a read of every row).
std::vector<json> own_series_maxima(utils::sqlite::Connection& conn);

// {invoice_count, last_invoice_date, chain_heads} of a store, anchors left out of the count and
// the date; chain_heads as own_chain_heads gives them.
// Zero, null and [] for a store without invoices or a file that does not exist, all null when
// it cannot be read.
json store_holdings(const std::filesystem::path& db);

// {backup, live, missing_count, missing_records, other_installation, needs_confirmation}:
// `missing_records` (at most MAX_LISTED_MISSING, oldest first) are the live store's own records
// that `candidate` lacks, which a restore would drop; `other_installation` is true when a chain
// of both stores has a head that is no record of the other's (another installation's store).
// Throws on a file that cannot be read.
json compare_for_restore(const std::filesystem::path& candidate, const std::filesystem::path& live);
inline constexpr int64_t MAX_LISTED_MISSING = 200;

// Raises the number floor of (series, issuer) in the store's series catalogue to `floor`; a
// floor is never lowered.
void raise_number_floor(utils::sqlite::Connection& conn, const json& issuer_nif, const json& series,
                        const json& floor);

// Raises the floors of `candidate` to the highest number of each own series of the live store
// (its records and its floors) and of the signed record files in `record_folders`, so that no
// number is handed out twice once the candidate replaces the live store.
void carry_number_floors(const std::filesystem::path& candidate, const std::filesystem::path& live,
                         const std::vector<std::filesystem::path>& record_folders);

}  // namespace qv::services
