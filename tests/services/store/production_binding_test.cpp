// An issuer's binding to production follows from its first own production record: every road
// that stores one writes the binding in the record's own transaction, so no kill between them
// leaves a production record with its issuer free to leave production.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "services/backups/backup_service.h"
#include "services/store/storage_test_support.h"
#include "support/database_copy.h"
#include "support/kill_after_commit.h"
#include "support/pulled_records.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;

class ProductionBinding : public StoreTest {
 protected:
  // The issuer's binding and its lifecycle rows as the store at `db` holds them.
  static json binding(const std::string& db) {
    utils::sqlite::Connection c = utils::sqlite::Connection::open_read_only(db);
    return {{"commitment", c.query_value("SELECT verifactu_commitment FROM issuers WHERE nif = ?",
                                         {std::string("B12345678")})},
            {"until", c.query_value("SELECT verifactu_commitment_until FROM issuers WHERE nif = ?",
                                    {std::string("B12345678")})},
            {"log", c.execute("SELECT action, reason FROM verifactu_lifecycle_log").objects()}};
  }
  static json bound() {
    return {{"commitment", "production"},
            {"until", "2026-12-31"},
            {"log", json::array({{{"action", "started"},
                                  {"reason",
                                   "first production invoice (commitment until "
                                   "2026-12-31)"}}})}};
  }
  static json unbound() {
    return {{"commitment", nullptr}, {"until", nullptr}, {"log", json::array()}};
  }
};

// The issue killed right after the commit of its record: the issuer is bound all the same. The
// control: the same issue unkilled.
TEST_F(ProductionBinding, AnIssueKilledRightAfterItsCommitLeavesTheIssuerBound) {
  for (const int kill_at : {1, 0}) {
    SCOPED_TRACE(kill_at == 0 ? "unkilled" : "killed after the record's commit");
    exec("DELETE FROM invoices");
    exec("DELETE FROM issuers");
    exec("DELETE FROM verifactu_lifecycle_log");
    set_mode("production");
    const bool killed = qv::testing::killed_after_commit(
        db_file(), kill_at, [&] { append({.number = "000001"}, "P1"); });
    EXPECT_EQ(killed, kill_at != 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE environment = 'production'"), 1);
    EXPECT_EQ(binding(db_file()), bound());
  }
}

// Each road that stores an own record (or makes a mirror own) binds its issuer with a
// production record, in the record's transaction, and leaves it as it was with a record of
// another mode; a mirror of another installation's record binds no issuer here, whose row
// belongs to this installation.
TEST_F(ProductionBinding, EveryRoadThatStoresAnOwnProductionRecordBindsItsIssuer) {
  enum class Road { correction, pulled_own, pulled_mirror, moved_mirror, carried };
  struct Case {
    const char* name;
    Road road;
    const char* mode;
    bool binds;
  };
  const fs::path copy = root() / "copy.db";
  for (const Case& c : {
           Case{"a correction in production", Road::correction, "production", true},
           Case{"a correction in preproduction", Road::correction, "preproduction", false},
           Case{"an own record pulled back in production", Road::pulled_own, "production", true},
           Case{"an own record pulled back in preproduction", Road::pulled_own, "preproduction",
                false},
           Case{"a mirror pulled in production", Road::pulled_mirror, "production", false},
           Case{"a mirror moved to this installation in production", Road::moved_mirror,
                "production", true},
           Case{"a mirror moved to this installation in preproduction", Road::moved_mirror,
                "preproduction", false},
           Case{"a record carried back by a restore in production", Road::carried, "production",
                true},
           Case{"a record carried back by a restore in preproduction", Road::carried,
                "preproduction", false},
       }) {
    SCOPED_TRACE(c.name);
    for (const char* table :
         {"superseded_records", "invoices", "issuers", "verifactu_lifecycle_log", "sync_state"}) {
      exec(std::string("DELETE FROM ") + table);
    }
    fs::remove(copy);
    set_mode(c.mode);
    switch (c.road) {
      case Road::correction: {
        const int64_t id = append({.number = "000001"}, "C1");
        // As an issue of before the binding moved into its transaction left it when killed.
        exec("DELETE FROM issuers");
        exec("DELETE FROM verifactu_lifecycle_log");
        exec("UPDATE invoices SET aeat_status = 'Incorrecto:1100' WHERE id = ?", {id});
        models::Invoice corrected = make_invoice({.number = "000001"});
        corrected.environment = c.mode;
        store().replace_rejected_record(id, corrected, "C1b", "", "<xml/>");
        break;
      }
      case Road::pulled_own:
      case Road::pulled_mirror:
      case Road::moved_mirror: {
        json rec = qv::testing::pulled_record("invoices", "pulled-1",
                                              {{"invoice_number", "000001"},
                                               {"invoice_series", "A"},
                                               {"issuer_nif", "B12345678"},
                                               {"invoice_type", "F1"},
                                               {"issue_date", "2026-03-05T00:00:00"},
                                               {"environment", c.mode},
                                               {"hash_value", "H-pulled"},
                                               {"previous_hash", ""}});
        if (c.road == Road::pulled_own) rec["origin_device_id"] = "dev-me";
        const RemotePage page = store().apply_remote_page({rec}, true, nullptr, "dev-me");
        ASSERT_EQ(page.state, RemotePage::State::committed) << page.counters;
        ASSERT_EQ(page.counters["applied"], 1) << page.counters;
        // The retired computer's records taken over by this one.
        if (c.road == Road::moved_mirror) store().move_mirrors("dev-b", "dev-me", "dev-me");
        break;
      }
      case Road::carried: {
        // A copy taken before the first record, which the agency has since accepted.
        qv::testing::copy_database(db_file(), copy);
        append({.number = "000001"}, "S1");
        exec("UPDATE invoices SET aeat_status = 'Correcto'");
        const json asked = describe_database_file(db_file(), copy);
        const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
        ASSERT_EQ(answer.value("success", false), true) << answer;
        ASSERT_EQ(answer["carried_back"]["records"].size(), 1u) << answer;
        break;
      }
    }
    EXPECT_EQ(binding(db_file()), c.binds ? bound() : unbound());
  }
}

}  // namespace
}  // namespace qv::services::testing
