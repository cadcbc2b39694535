#include "hub_server/hub_run.h"

#include <nlohmann/json.hpp>

#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"

namespace qv::hub {

namespace {

int64_t start_of(const std::map<std::string, int64_t>& ends, const std::string& tenant_id) {
  const auto it = ends.find(tenant_id);
  return it == ends.end() ? 0 : it->second;
}

}  // namespace

HubRun HubRun::begin(utils::sqlite::Connection& conn) {
  const std::string id = utils::sha256_hex(utils::secure_random_bytes(32));
  conn.execute("INSERT INTO hub_runs (run_id) VALUES (?)", {id});
  conn.execute(
      "INSERT INTO hub_run_starts (run_id, tenant_id, start_seq) SELECT ?, tenant_id, MAX(seq) "
      "FROM records GROUP BY tenant_id",
      {id});
  const std::string older =
      "SELECT run_id FROM hub_runs WHERE ordinal <= (SELECT MAX(ordinal) FROM hub_runs) - " +
      std::to_string(KEPT_RUNS);
  conn.execute("DELETE FROM hub_run_starts WHERE run_id IN (" + older + ")");
  conn.execute("DELETE FROM hub_runs WHERE run_id IN (" + older + ")");
  HubRun run;
  conn.for_each_row(
      "SELECT r.run_id, s.tenant_id, s.start_seq FROM hub_runs r LEFT JOIN hub_run_starts s ON "
      "s.run_id = r.run_id ORDER BY r.ordinal",
      {}, [&run](const utils::sqlite::RowView& row) {
        if (run.runs_.empty() || run.runs_.back().id != row.text(0)) {
          run.runs_.push_back(Run{std::string(row.text(0)), {}});
        }
        if (!row.is_null(1)) run.runs_.back().ends[std::string(row.text(1))] = row.integer(2);
        return true;
      });
  return run;
}

int64_t HubRun::began_at(const std::string& tenant_id) const {
  return start_of(runs_.back().ends, tenant_id);
}

json HubRun::runs(const std::string& tenant_id) const {
  json list = json::array();
  for (const Run& each : runs_) {
    list.push_back(json{{"id", each.id}, {"start_seq", start_of(each.ends, tenant_id)}});
  }
  return list;
}

}  // namespace qv::hub
