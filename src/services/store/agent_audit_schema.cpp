/*
 * Sets up one SQLite table and an index on its time column, leaving either alone if it exists.
 */
#include "services/store/agent_audit_schema.h"

#include "utils/sqlite_db.h"

namespace qv::services {

void init_agent_audit_schema(utils::sqlite::Connection& conn) {
  // An insert must supply ts and tool; the other columns fall back to empty text, and ok to 0.
  conn.execute(R"(CREATE TABLE IF NOT EXISTS agent_audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    token_id TEXT DEFAULT '',
    token_label TEXT DEFAULT '',
    tool TEXT NOT NULL,
    kind TEXT DEFAULT '',
    args_summary TEXT DEFAULT '',
    ok INTEGER DEFAULT 0,
    reason TEXT DEFAULT '',
    confirmation TEXT DEFAULT ''
))");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_agent_audit_ts ON agent_audit_log(ts)");
}

}  // namespace qv::services
