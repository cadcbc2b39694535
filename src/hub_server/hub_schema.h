// The hub's tables in hub.db: their definitions, the columns an earlier hub.db lacks, and the
// reading of a stored record's payload in SQL.
#pragma once

#include <cstdint>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::hub {

// Creates what is missing: tables, indexes and the columns of later versions; drops hand-overs
// from before claim codes and reads stored store codes by the store-code rule. Does not commit.
void build_schema(utils::sqlite::Connection& conn);

// A member of a stored payload in SQL; null where the payload is no JSON (rows of early
// versions).
std::string stored_member(const char* name);

// The highest seq of the tenant's records (0 for none).
int64_t max_seq(utils::sqlite::Connection& conn, const std::string& tenant_id);
// The highest seq of the tenant's records `device_id` wrote or holds as its own (0 for none).
int64_t max_seq_of(utils::sqlite::Connection& conn, const std::string& tenant_id,
                   const std::string& device_id);

}  // namespace qv::hub
