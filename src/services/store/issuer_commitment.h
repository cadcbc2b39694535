// An issuer's binding to the production environment and its lifecycle log, written on the
// caller's connection. The binding follows from the issuer's first production record, so every
// road that stores an own production record binds in the record's own transaction.
#pragma once

#include <cstdint>
#include <string>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::issuer_commitment {

// Binds `nif` to `commitment` until `commitment_until` (each text or null), creating a
// placeholder issuer row when it has none; nothing for an empty nif.
void write(utils::sqlite::Connection& conn, const std::string& nif, const json& commitment,
           const json& commitment_until);

// Appends a lifecycle row stamped with the UTC time; its id, or 0 when issuer or action is
// empty.
int64_t log(utils::sqlite::Connection& conn, const std::string& issuer_nif,
            const std::string& action, const std::string& reason);

// When the stored invoice `invoice_id` is an own production record of an issuer with no
// commitment end date stored, binds that issuer to production until 31 December of the record's
// year (the current year when its date cannot be read) and logs "started".
void bind_first_production(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services::issuer_commitment
