// The agent audit log's table. The store's own schema step does not create it: the audit log
// ensures it on the database it writes to, once per database path.
#pragma once

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// Creates agent_audit_log and its index when missing. Throws on a database failure.
void init_agent_audit_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
