// What a database split keeps of the invoices it archives, for the rules that follow their
// rectification chains on: each one's number and the number it corrects (as reference keys), its
// type, the agency's answer, its annulled mark and its total, in archived_records. A chain begun
// before a split reads on through these rows, so the billing rule and the rectificatives' checks
// see what it already bills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/decimal.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::archived_records {

struct Record {
  int64_t id = 0;  // its row in archived_records
  std::string issuer_nif;
  std::string environment;
  std::string number;  // its full number
  std::string number_key;
  std::string corrects_key;
  std::string invoice_type;
  std::string aeat_status;
  std::string reason;  // rectification_reason
  bool annulled = false;
  utils::Decimal total;  // as the billing rule reads it from the stored invoice
};

// Creates archived_records and its indexes when missing; a failure is logged and the start
// goes on. Does not commit.
void init_archived_records_schema(utils::sqlite::Connection& conn);

// Keeps every stored invoice but annulment records and anchors, inside the caller's
// transaction: the split that archives them calls it before it deletes them.
void keep_stored(utils::sqlite::Connection& conn);

// The archived invoice of the issuer in `environment` (every environment when empty) whose
// number reads as `key`, the first kept; `own_only` leaves mirrors out.
std::optional<Record> named(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                            const std::string& environment, const std::string& key,
                            bool own_only = false);

// The archived rectificatives of the issuer in `environment` (every environment when empty)
// naming the key, rejected ones included, in the order they were kept.
std::vector<Record> naming(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                           const std::string& environment, const std::string& key);

std::optional<Record> by_id(utils::sqlite::Connection& conn, int64_t id);

}  // namespace qv::services::archived_records
