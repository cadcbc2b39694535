/*
 * Drives the event log members of the bridge through call() and compares their JSON answers with
 * rows in the eventos table. Rows get there in two ways: add() writes them straight into storage
 * with chosen stamps and origins for the listing tests, while record() goes through the event log
 * service, so the export test has real chained events with documents. The export tests then read
 * storage back, because a successful export records an event of its own. The fake window of the
 * base fixture stands in for the save dialog and shows whether it was asked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/export_bridge.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

// The issuer the fixture registers; rows of any other issuer in these tests use A58818501.
constexpr const char* NIF = EXPORT_NIF;

// Rows made by add() are not linked to each other: both previous fields are empty and the hash is
// just "H" plus the stamp. A test that needs an intact chain has to use record() instead.
class EventLog : public ExportBridge {
 protected:
  // Stores an event row as it stands; answers its id.
  int64_t add(const std::string& nif, const std::string& type, const std::string& stamp,
              const std::string& origin = "", const std::string& store = "") {
    return api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "INSERT INTO eventos (issuer_nif, event_type, event_detail, hash_value, previous_hash, "
          "previous_event_id, is_first_record, generation_timestamp, timezone_offset, "
          "system_info, signed_xml, origin_device_id, store_id) "
          "VALUES (?, ?, '{}', ?, '', '', 0, ?, '01', '{}', '<x/>', ?, ?)",
          {nif, type, "H" + stamp, stamp, origin, store});
      // Read inside the callback because the last row id belongs to the connection that ran the
      // insert.
      return conn.last_insert_rowid();
    });
  }
  json record(const std::string& type, const json& detail = json::object()) {
    return api->event_log_service()->record_event(type, detail);
  }
  // Keeps the order of the answer, so comparing with a literal list checks the sorting as well as
  // the filter.
  std::vector<int64_t> ids(const json& answer) {
    std::vector<int64_t> found;
    for (const json& event : answer["events"]) found.push_back(event["id"]);
    return found;
  }
  // Asks storage and not the bridge, so what an export recorded is checked independently of the
  // listing member.
  std::vector<json> export_events() {
    return api->storage_service().get_events({.event_type = "EXPORTACION_REGISTROS_EVENTOS"});
  }
};

TEST_F(EventLog, TheListFiltersNewestFirstWithTheTotalOfAllThatMatch) {
  const int64_t a = add(NIF, "SIF_APAGADO", "2025-03-01T10:00:00+01:00");
  const int64_t b = add(NIF, "SIF_ARRANQUE_NO_VERIFACTU", "2025-03-14T09:00:00+01:00");
  const int64_t c = add("A58818501", "SIF_APAGADO", "2025-03-15T08:00:00+01:00", "", "TDA1");
  // A non-empty origin device makes the row a mirrored one. It is the newest of the four, yet the
  // default listing starts at c.
  const int64_t mirrored =
      add(NIF, "SIF_APAGADO", "2025-03-20T08:00:00+01:00", "other-device", "TDA2");
  struct Case {
    const char* name;
    json args;
    std::vector<int64_t> listed;
    int64_t total;
  };
  // The arguments by position are issuer, type, from, to, limit, include mirrored and store. The
  // total counts every match before the limit applies: limit 2 lists c and b but still reports 3.
  // A bare upper date 2025-03-14 keeps b, stamped 09:00 that day, while 2025-03-14T08:00:00 leaves
  // only a.
  const Case cases[] = {
      {"no filter", json::array(), {c, b, a}, 3},
      {"a limit", {"", "", "", "", 2}, {c, b}, 3},
      {"a limit as text", {"", "", "", "", "1"}, {c}, 3},
      {"limit 0 means the default", {"", "", "", "", 0}, {c, b, a}, 3},
      {"a negative limit too", {"", "", "", "", -4}, {c, b, a}, 3},
      {"and null", {"", "", "", "", nullptr}, {c, b, a}, 3},
      {"an issuer, trimmed", {" B12345674 "}, {b, a}, 2},
      {"a type", {"", "SIF_APAGADO"}, {c, a}, 2},
      {"from a date", {"", "", "2025-03-14"}, {c, b}, 2},
      {"a bare date as the upper bound covers its day", {"", "", "", "2025-03-14"}, {b, a}, 2},
      {"an upper bound with its time", {"", "", "", "2025-03-14T08:00:00"}, {a}, 1},
      {"mirrored rows included", {"", "", "", "", 500, true}, {mirrored, c, b, a}, 4},
      {"a store code, trimmed and upper-cased, includes mirrored rows",
       {"", "", "", "", 500, false, " tda2 "},
       {mirrored},
       1},
      {"an own store code", {"", "", "", "", 500, false, "TDA1"}, {c}, 1},
  };
  for (const Case& k : cases) {
    const json answer = call("get_event_log", k.args);
    ASSERT_EQ(answer["ok"], true) << k.name << answer;
    EXPECT_EQ(ids(answer), k.listed) << k.name;
    EXPECT_EQ(answer["total"], k.total) << k.name;
    // The list leaves the document out; get_event_detail is the member that returns it.
    for (const json& event : answer["events"]) EXPECT_FALSE(event.contains("signed_xml"));
  }
  json refused = call("get_event_log", {"", "", "", "", "many"});
  // Erasing by key returns how many entries went, so 1 proves an error was given without fixing
  // its wording. The rest is then compared whole.
  EXPECT_EQ(refused.erase("error"), 1u);
  EXPECT_EQ(refused, json({{"ok", false}, {"events", json::array()}, {"total", 0}}));
}

TEST_F(EventLog, TheDetailIsOneOwnEventWithItsDocument) {
  const int64_t own = add(NIF, "SIF_APAGADO", "2025-03-01T10:00:00+01:00");
  const int64_t mirrored = add(NIF, "SIF_APAGADO", "2025-03-02T10:00:00+01:00", "other-device");
  // The id is accepted as text here and as a number below.
  const json found = call("get_event_detail", {std::to_string(own)});
  ASSERT_EQ(found["ok"], true) << found;
  EXPECT_EQ(found["event"]["id"], own);
  EXPECT_EQ(found["event"]["signed_xml"], "<x/>");
  EXPECT_EQ(found["event"]["event_detail"], json::object());
  const json not_found = {{"ok", false}, {"reason", "not_found"}};
  // A mirrored row exists in the table but answers exactly like an unknown id.
  EXPECT_EQ(call("get_event_detail", {mirrored}), not_found);
  EXPECT_EQ(call("get_event_detail", {own + 100}), not_found);
  for (const json& bad : {json("seven"), json(nullptr)}) {
    EXPECT_EQ(call("get_event_detail", {bad}), json({{"ok", false}, {"error", "invalid_event_id"}}))
        << bad;
  }
}

TEST_F(EventLog, OutsideTheLocalModeOnlyTheTypesAndTheCheckAnswer) {
  add(NIF, "SIF_APAGADO", "2025-03-01T10:00:00+01:00");
  api->secure_config().set("verifactu_mode", "preproduction");
  const json skipped = {{"ok", true}, {"skipped", "not_local_mode"}};
  EXPECT_EQ(
      call("get_event_log"),
      json({{"ok", true}, {"skipped", "not_local_mode"}, {"events", json::array()}, {"total", 0}}));
  EXPECT_EQ(call("get_event_detail", {1}), skipped);
  // The id is checked before the mode: a malformed one is still an error here, whereas the
  // well-formed 1 above is skipped.
  EXPECT_EQ(call("get_event_detail", {"x"}), json({{"ok", false}, {"error", "invalid_event_id"}}));
  // The dialog is given an answer so that the export could go ahead if it asked; the empty dialog
  // name below proves it never did.
  window->dialog_answer = (root() / "never.zip").string();
  EXPECT_EQ(call("export_event_log"), skipped);
  EXPECT_TRUE(window->dialog_name.empty());

  const json types = call("get_event_types");
  // Asserted, not expected, because front() and back() need a non-empty array.
  ASSERT_EQ(types["event_types"].size(), 12u);
  EXPECT_EQ(types["event_types"].front(), "SIF_ARRANQUE_NO_VERIFACTU");
  EXPECT_EQ(types["event_types"].back(), "RegistroResumenEventos");
  EXPECT_EQ(call("verify_event_chain_api", {NIF}),
            json({{"ok", true}, {"valid", true}, {"issuer_nif", NIF}}));
}

TEST_F(EventLog, TheExportIsAValidArchiveRecordedAfterItAndTheCheckSeesAnEditedChain) {
  record("SIF_ARRANQUE_NO_VERIFACTU");
  record("CAMBIO_CONFIG_OT", {{"path", "save_issuer"}});
  record("SIF_APAGADO");
  const fs::path dest = reports() / "events" / "log.zip";

  // The arguments are from, to, issuer and path. The path comes back trimmed, the dates are echoed
  // as passed with null turned into "", and the empty issuer falls back to the active one.
  const json answer = call("export_event_log", {" 2000-01-01 ", nullptr, "", " " + dest.string()});
  EXPECT_EQ(answer,
            json({{"ok", true},
                  {"path", dest.string()},
                  {"events", 3},
                  {"per_type",
                   {{"SIF_ARRANQUE_NO_VERIFACTU", 1}, {"CAMBIO_CONFIG_OT", 1}, {"SIF_APAGADO", 1}}},
                  {"skipped_no_xml", 0},
                  {"issuer_nif", NIF},
                  {"date_from", " 2000-01-01 "},
                  {"date_to", ""}}));
  ASSERT_EQ(run_command("unzip -tq '" + dest.string() + "'").status, 0);
  const fs::path out = root() / "unzipped";
  run_command("unzip -q '" + dest.string() + "' -d '" + out.string() + "'");
  // Each entry is its event's stored document, well-formed as xmllint reads it.
  std::set<std::string> stored;
  // This set also holds the export's own event, recorded after the archive was made. Membership
  // alone would let that fourth document through, so the count of 3 below is needed too.
  for (const json& event : api->storage_service().get_events()) stored.insert(event["signed_xml"]);
  int documents = 0;
  for (const auto& entry : fs::directory_iterator(out / "events")) {
    ++documents;
    // xmllint prints nothing for a well-formed document, and its errors are redirected into the
    // output compared here.
    EXPECT_EQ(run_command("xmllint --noout --nonet '" + entry.path().string() + "' 2>&1").output,
              "");
    EXPECT_TRUE(stored.contains(qv::testing::read_file(entry.path()))) << entry.path();
  }
  EXPECT_EQ(documents, 3);
  const std::vector<json> recorded = export_events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["event_detail"], json({{"issuer_nif", NIF},
                                               {"path", dest.string()},
                                               {"events", 3},
                                               {"date_from", " 2000-01-01 "},
                                               {"date_to", ""}}));

  // Verification reads only; an edited fingerprint link breaks the chain.
  EXPECT_EQ(call("verify_event_chain_api", {"  "}),
            json({{"ok", true}, {"valid", true}, {"issuer_nif", ""}}));
  const std::string db = api->storage_service().db_path();
  // Edits the second event from outside the program: its previous_hash no longer matches the first
  // event's hash.
  ASSERT_EQ(run_command("sqlite3 '" + db +
                        "' \"UPDATE eventos SET previous_hash = 'forged' WHERE id = "
                        "(SELECT MIN(id) + 1 FROM eventos)\"")
                .status,
            0);
  // Counted after the edit, so an equal count afterwards shows that even a failed verification
  // records no event.
  const int64_t before = api->storage_service().count_events();
  EXPECT_EQ(call("verify_event_chain_api", {NIF}),
            json({{"ok", true}, {"valid", false}, {"issuer_nif", NIF}}));
  EXPECT_EQ(api->storage_service().count_events(), before);
}

TEST_F(EventLog, TheExportChoosesItsIssuerAndDestination) {
  // Each case starts from a fresh reset, so the issuer cleared by the first case is active again
  // for the second. The two cancelled cases carry no reason, so the table does not check the
  // dialog name for them.
  expect_answers("export_event_log",
                 {
                     {"no issuer",
                      json::array(),
                      [&] { api->secure_config().set("active_issuer_nif", ""); },
                      {{"ok", false}, {"reason", "no_issuer"}}},
                     {"a path outside the reports folder",
                      {"", "", "", (root() / "x.zip").string()},
                      [] {},
                      {{"ok", false}, {"reason", "not_allowed"}}},
                     {"a path climbing out of it",
                      {"", "", "", (reports() / ".." / "x.zip").string()},
                      [] {},
                      {{"ok", false}, {"reason", "not_allowed"}}},
                     {"a cancelled dialog",
                      json::array(),
                      [&] { window->dialog_answer.reset(); },
                      {{"ok", false}, {"cancelled", true}}},
                     {"no window",
                      json::array(),
                      [&] { host.open.clear(); },
                      {{"ok", false}, {"cancelled", true}}},
                 },
                 root() / "picked.zip");
  EXPECT_FALSE(fs::exists(root() / "x.zip"));
  // Neither a refusal nor a cancellation leaves an export event.
  EXPECT_TRUE(export_events().empty());

  // Another issuer's chain, exported through the dialog: recorded on the active issuer's chain.
  reset(root() / "picked.zip");
  // The picked path lies outside the reports folder and is accepted because the dialog answered
  // it; a similar path passed as an argument was refused above. An issuer with no events still
  // exports, with a count of 0.
  const json other = call("export_event_log", {"", "", "A58818501"});
  EXPECT_EQ(other["path"], (root() / "picked.zip").string());
  EXPECT_EQ(other["events"], 0);
  EXPECT_EQ(window->dialog_name, "Quorvanta_eventlog_A58818501.zip");
  EXPECT_EQ(window->dialog_directory, reports().string());
  const std::vector<json> recorded = export_events();
  ASSERT_EQ(recorded.size(), 1u);
  // The row belongs to the active issuer, while its detail names the issuer whose log was
  // exported.
  EXPECT_EQ(recorded[0]["issuer_nif"], NIF);
  EXPECT_EQ(recorded[0]["event_detail"]["issuer_nif"], "A58818501");

  // With no active issuer the export still succeeds, and nothing can record it.
  api->secure_config().set("active_issuer_nif", "");
  // Naming the issuer avoids the no_issuer refusal, and a path inside the reports folder needs no
  // dialog.
  EXPECT_EQ(call("export_event_log", {"", "", "A58818501", (reports() / "o.zip").string()})["ok"],
            true);
  // Still the one event of the previous export.
  EXPECT_EQ(export_events().size(), 1u);
}

}  // namespace
}  // namespace qv::api
