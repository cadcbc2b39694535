// An issuer's series as one counter, read by the one reference rule (utils::reference_key): the
// series typed in another case, with blanks or in compatibility forms is the same series, its
// next number follows every number of it the store knows (own, mirrored, a split's floor) and
// skips each number a rectificative names as an invoice the store does not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/store/rectification_chains.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::series_counter {

struct Counter {
  // The series as the store spells it: the spelling asked when an invoice holds it, else that of
  // the first own invoice, mirrored one or declared series reading alike, else the one asked.
  std::string series;
  // Whether an invoice of it is held or the series is declared here (its numbers are the store's
  // own to give).
  bool numbered = false;
  int64_t last = 0;  // its highest number held, or kept as a split's floor
  // The numbers past `last` rectificatives of the issuer name as invoices the store does not hold.
  std::set<int64_t> named_outside;

  // The number the counter gives next: past `last`, skipping those named outside. Refuses
  // (std::invalid_argument) a series that has no next number in 64 bits.
  int64_t next() const;
};

// The value zero-filled to a width of 6, a sign included ("%06d"), as numbers are issued.
std::string zero_filled(int64_t value);

// The counter of `series` (trimmed, not blank) of the issuer (every issuer when empty); the
// rectificative stored as `leave_out` names nothing for it.
Counter read(utils::sqlite::Connection& conn, const std::string& issuer_nif,
             const std::string& series, std::optional<int64_t> leave_out = std::nullopt);

// A reference key read as a series' number: the key of the series and the number, for a key
// whose part after its last "-" is all digits; none otherwise.
struct SeriesNumber {
  std::string series_key;
  int64_t number = 0;
};
std::optional<SeriesNumber> split_key(const std::string& key);

// The issuer's invoices in `environment` (every one when empty) a reference without its series
// names: for a key without "-" that names no invoice whole, those whose number reads as `key` in
// one of the issuer's series (own or mirrored), one per series, in series order.
std::vector<rectification_chains::Named> named_by_number(utils::sqlite::Connection& conn,
                                                         const std::string& issuer_nif,
                                                         const std::string& environment,
                                                         const std::string& key);

}  // namespace qv::services::series_counter
