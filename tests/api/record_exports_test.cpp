/*
 * Calls the bridge's export members with JSON arguments and checks both the answer and what ends
 * up on disk: the inspection ZIP, the single UBL file, the yearly UBL ZIP and, for shutdown only,
 * the event log. Invoices are issued through the bridge's own create_invoice, then bent into
 * special states by direct SQL or by patching their stored JSON. Archives are opened with the
 * unzip tool and their XML is held against schemas. The tests share the fixture's api, its fake
 * window and host, and two folders: reports(), where a path given as an argument is accepted, and
 * root(), where it is refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/export_bridge.h"
#include "services/einvoice/ubl_service_test_support.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "support/xml_checks.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

constexpr const char* NIF = EXPORT_NIF;

// The unit price is text with a decimal comma, so issuing has to read that form too; 2 x 50,5
// makes 101 before tax. No issue date is given, which is why the tests read the year back from the
// stored row instead of assuming one.
json payload() {
  return {{"invoice_series", "A"},
          {"issuer", export_issuer()},
          {"recipient",
           {{"name", "Cliente S.A."},
            {"nif", "P2807900B"},
            {"address", "Plaza Mayor 1"},
            {"postal_code", "28002"},
            {"town", "Madrid"},
            {"province", "Madrid"}}},
          {"due_date", "31/01/2099"},
          {"items", {{{"description", "Servicio"}, {"quantity", 2}, {"unit_price", "50,5"}}}}};
}

// unzip -Z1 prints bare entry names, one per line, so the result can be compared as a whole
// string. The path stands in single quotes and must hold none itself.
std::string listing(const fs::path& zip) {
  return run_command("unzip -Z1 '" + zip.string() + "'").output;
}

class RecordExports : public ExportBridge {
 protected:
  // Checks with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value. After a failed call the test goes on with id 0.
  int64_t issue() {
    const json answer = call("create_invoice", {payload()});
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("invoice_id", int64_t{0});
  }
  // Relies on the stored date starting with the year: stoll stops at the first character that is
  // no digit, so 2026-05-14 gives 2026.
  int64_t year_of(int64_t id) {
    return std::stoll(
        api->storage_service().get_invoice_by_id(id)["issue_date"].get<std::string>());
  }
  // Reaches states the tests do not produce through the bridge, such as the annulled flag. Values
  // go in params, in the order of the question marks.
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) {
    api->storage_service().with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, params); });
  }
  // Changes keys of a row's stored invoice JSON.
  void patch(int64_t id, const json& changes) {
    // Reading, changing and writing back happen in one callback on one connection.
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      json data =
          json::parse(conn.query_value("SELECT invoice_data FROM invoices WHERE id = ?", {id})
                          .get<std::string>());
      // A merge patch replaces arrays whole and removes keys set to null, so {"items": []} leaves
      // an invoice without lines. Only the JSON column changes; a value that also has its own
      // column, such as invoice_type, needs a separate UPDATE, as the ANUL cases do.
      data.merge_patch(changes);
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {data.dump(), id});
    });
  }
  // The newest event comes first, which is what lets a test read the latest export with front().
  std::vector<json> audit_events() {
    return api->storage_service().get_events({.event_type = "EXPORTACION_REGISTROS_FACTURACION"});
  }
};

TEST_F(RecordExports, TheInspectionArchiveHoldsTheYearAndIsRecordedOnTheChain) {
  const int64_t first = issue();
  issue();
  const int64_t year = year_of(first);
  const fs::path dest = reports() / "inspection" / "year.zip";

  // The year goes in as text, the path with blanks around it and the last argument as blanks only.
  // The answer must carry the trimmed path.
  const json answer =
      call("export_aeat_records", {std::to_string(year), "  " + dest.string() + " ", "  "});
  // Quarters without invoices are still listed, with zero.
  json trimesters = {{"q1", 0}, {"q2", 0}, {"q3", 0}, {"q4", 0}};
  const int64_t month = std::stoll(
      api->storage_service().get_invoice_by_id(first)["issue_date"].get<std::string>().substr(5,
                                                                                              2));
  // Integer division maps months to quarters: May gives (5 - 1) / 3 + 1 = 2, December (12 - 1) / 3
  // + 1 = 4. Both invoices are issued moments apart, so both are expected in the one quarter.
  trimesters["q" + std::to_string((month - 1) / 3 + 1)] = 2;
  EXPECT_EQ(
      answer,
      json(
          {{"ok", true}, {"path", dest.string()}, {"invoices", 2}, {"per_trimester", trimesters}}));
  // The steps below unpack this archive, so a damaged one ends the test here.
  ASSERT_EQ(run_command("unzip -tq '" + dest.string() + "'").status, 0);

  // Every record document of the archive against the agency's schema.
  const fs::path out = root() / "unzipped";
  run_command("unzip -q '" + dest.string() + "' -d '" + out.string() + "'");
  int documents = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().extension() != ".xml") continue;
    ++documents;
    EXPECT_EQ(qv::testing::schema_errors(
                  qv::testing::read_file(entry.path()),
                  qv::testing::reference_dir() + "/aeat/SuministroInformacion.xsd"),
              "")
        << entry.path();
  }
  // Without this count an archive holding no XML at all would pass the loop above.
  EXPECT_EQ(documents, 2) << listing(dest);

  const std::vector<json> audits = audit_events();
  ASSERT_EQ(audits.size(), 1u);
  // The whole detail is compared, so an added or missing key fails as well.
  EXPECT_EQ(audits[0]["event_detail"],
            json({{"year", year}, {"issuer_nif", NIF}, {"path", dest.string()}, {"invoices", 2}}));

  // A year without records still gets its archive, and its export is recorded too.
  const fs::path empty = reports() / "empty.zip";
  EXPECT_EQ(call("export_aeat_records", {2019, empty.string()}),
            json({{"ok", true},
                  {"path", empty.string()},
                  {"invoices", 0},
                  {"per_trimester", {{"q1", 0}, {"q2", 0}, {"q3", 0}, {"q4", 0}}}}));
  EXPECT_EQ(run_command("unzip -tq '" + empty.string() + "'").status, 0);
  // The event just recorded is at the front, ahead of the one for the first export.
  EXPECT_EQ(audit_events().front()["event_detail"]["invoices"], 0);
}

TEST_F(RecordExports, TheInspectionExportChoosesItsDestination) {
  const fs::path picked = root() / "picked" / "chosen.zip";
  // A case is a label, the arguments, a step that prepares the state and the exact answer. A
  // missing window is reported here as an error text, whereas the two UBL exports answer it as
  // cancelled.
  expect_answers("export_aeat_records",
                 {
                     {"no issuer",
                      {2026, "", ""},
                      [&] { api->secure_config().set("active_issuer_nif", ""); },
                      {{"ok", false}, {"reason", "no_issuer"}}},
                     {"a path outside the reports folder",
                      {2026, (root() / "x.zip").string()},
                      [] {},
                      {{"ok", false}, {"reason", "not_allowed"}}},
                     {"a cancelled dialog",
                      {2026},
                      [&] { window->dialog_answer.reset(); },
                      {{"ok", false}, {"cancelled", true}}},
                     {"no window",
                      {2026},
                      [&] { host.open.clear(); },
                      {{"ok", false}, {"error", "no window"}}},
                     {"a year that is no number",
                      {"MMXXVI"},
                      [] {},
                      {{"ok", false}, {"error", "not a whole number: MMXXVI"}}},
                 },
                 picked);
  // The refusal has to come before anything is written.
  EXPECT_FALSE(fs::exists(root() / "x.zip"));

  // The dialog's own pick is the user's, wherever it lies; the dialog opens where the platform
  // opens it.
  reset(picked);
  // This pick lies under root(), where a path passed as an argument was refused just above.
  EXPECT_EQ(call("export_aeat_records", {2026})["path"], picked.string());
  EXPECT_EQ(window->dialog_name, "Quorvanta_AEAT_2026_B12345674.zip");
  EXPECT_EQ(window->dialog_directory, "");
  ASSERT_EQ(window->dialog_filters.size(), 2u);
  EXPECT_EQ(window->dialog_filters[0].label, "ZIP archive (*.zip)");
  EXPECT_EQ(run_command("unzip -tq '" + picked.string() + "'").status, 0);
}

TEST_F(RecordExports, OneInvoiceBecomesAValidUblFile) {
  const int64_t id = issue();
  const fs::path dest = reports() / "ubl" / "one.xml";
  const json answer = call("export_invoice_ubl", {std::to_string(id), " " + dest.string()});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["path"], dest.string());
  EXPECT_EQ(answer["signature_path"], "");  // the issuer has no signing credential
  EXPECT_FALSE(fs::exists(dest.string() + ".p7s"));
  // Two separate checks follow: the schema covers the document's structure, the EN 16931 rules its
  // content.
  const auto schema = services::ubl_testing::validate_schema({dest});
  EXPECT_EQ(schema.status, 0) << schema.output;
  EXPECT_NE(answer["profile"], "ubl21");
  // Works on the whole folder and returns the broken fatal rules by file name. at() throws for a
  // file that was not examined, so an empty set means checked and clear of fatal findings.
  const auto fatal = services::ubl_testing::en16931_fatal(dest.parent_path(), root() / "svrl");
  EXPECT_EQ(fatal.at("one.xml"), std::set<std::string>{});

  // The dialog suggests the invoice's file stem, in the reports folder.
  window->dialog_answer = (root() / "dialog.xml").string();
  EXPECT_EQ(call("export_invoice_ubl", {id})["path"], (root() / "dialog.xml").string());
  EXPECT_EQ(window->dialog_name, "A-000001.xml");
  EXPECT_EQ(window->dialog_directory, reports().string());
  EXPECT_EQ(window->dialog_filters[0].label, "UBL XML (*.xml)");

  // A row mirrored from another store is exported like an own one.
  sql("UPDATE invoices SET origin_device_id = 'other' WHERE id = ?", {id});
  // The first export's file still lies at this path, so the call also has to replace an existing
  // one.
  EXPECT_EQ(call("export_invoice_ubl", {id, dest.string()})["ok"], true);
}

TEST_F(RecordExports, TheUblFileIsRefusedForWhatHasNoEInvoice) {
  const int64_t id = issue();
  const int64_t annulled = issue();
  const int64_t annulment = issue();
  sql("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});
  // An annulment record bears its type both in the JSON and in the column, so both are set. The
  // annulled invoice above differs: it keeps its type and only has the flag.
  patch(annulment, {{"invoice_type", "ANUL"}});
  sql("UPDATE invoices SET invoice_type = 'ANUL' WHERE id = ?", {annulment});
  // The same reason, not_an_invoice, covers an invoice that was annulled and the record that
  // annuls one; a missing row has its own.
  expect_answers(
      "export_invoice_ubl",
      {
          {"no such row", {9999}, [] {}, {{"ok", false}, {"reason", "not_found"}}},
          {"an annulled invoice", {annulled}, [] {}, {{"ok", false}, {"reason", "not_an_invoice"}}},
          {"an annulment record",
           {annulment},
           [] {},
           {{"ok", false}, {"reason", "not_an_invoice"}}},
          {"a path outside the reports folder",
           {id, (root() / "x.xml").string()},
           [] {},
           {{"ok", false}, {"reason", "not_allowed"}}},
          {"a cancelled dialog",
           {id},
           [&] { window->dialog_answer.reset(); },
           {{"ok", false}, {"cancelled", true}}},
          {"no window", {id}, [&] { host.open.clear(); }, {{"ok", false}, {"cancelled", true}}},
          {"an id that is no number",
           {"first"},
           [] {},
           {{"ok", false}, {"error", "not a whole number: first"}}},
      },
      root() / "picked.xml");
  EXPECT_FALSE(fs::exists(root() / "x.xml"));
  // No lines: the document cannot be made, and nothing is written.
  patch(id, {{"items", json::array()}});
  const json failed = call("export_invoice_ubl", {id, (reports() / "none.xml").string()});
  EXPECT_EQ(failed["ok"], false);
  // Only the presence of a message is required, not its wording.
  EXPECT_FALSE(failed.value("error", "").empty());
  EXPECT_FALSE(fs::exists(reports() / "none.xml"));
}

TEST_F(RecordExports, TheYearlyUblArchiveSkipsWhatCannotBeAnEInvoice) {
  const int64_t kept = issue();
  const int64_t annulled = issue();
  const int64_t lineless = issue();
  sql("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});
  patch(lineless, {{"items", json::array()}});
  const int64_t year = year_of(kept);
  const fs::path dest = reports() / "ubl" / "year.zip";

  const json answer = call("export_ubl_zip", {year, dest.string()});
  ASSERT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["path"], dest.string());
  // Of the three issued, one is exported and one is skipped with an error. The annulled one
  // appears in neither figure, because it is left out rather than failed.
  EXPECT_EQ(answer["invoices"], 1);
  ASSERT_EQ(answer["skipped"].size(), 1u);
  // Numbers follow the order of issue, so the third invoice is the one without lines.
  EXPECT_EQ(answer["skipped"][0]["invoice"], "A-000003");
  EXPECT_FALSE(answer["skipped"][0]["error"].get<std::string>().empty());
  EXPECT_EQ(answer["profiles"].size(), 1u);
  ASSERT_EQ(run_command("unzip -tq '" + dest.string() + "'").status, 0);
  // An exact match: no entry for the skipped or the annulled invoice, and no extra file.
  EXPECT_EQ(listing(dest), "A-000001.xml\n");
  const fs::path out = root() / "ubl-out";
  run_command("unzip -q '" + dest.string() + "' -d '" + out.string() + "'");
  const auto schema = services::ubl_testing::validate_schema({out / "A-000001.xml"});
  EXPECT_EQ(schema.status, 0) << schema.output;

  // A year holding only what has no e-invoice answers at once, without a dialog.
  sql("UPDATE invoices SET annulled = 1 WHERE id = ?", {kept});
  // As an ANUL record the lineless row is no longer a candidate, so it drops out of the skipped
  // list too.
  patch(lineless, {{"invoice_type", "ANUL"}});
  sql("UPDATE invoices SET invoice_type = 'ANUL' WHERE id = ?", {lineless});
  EXPECT_EQ(call("export_ubl_zip", {year}), json({{"ok", true},
                                                  {"invoices", 0},
                                                  {"path", ""},
                                                  {"skipped", json::array()},
                                                  {"profiles", json::object()}}));
  // The earlier export was given its path, so a name here could only come from a dialog opened by
  // the last call.
  EXPECT_TRUE(window->dialog_name.empty());
  // The inspection export of that year still counts them all.
  EXPECT_EQ(call("export_aeat_records", {year, (reports() / "all.zip").string()})["invoices"], 3);
}

TEST_F(RecordExports, TheYearlyUblArchiveChoosesItsDestination) {
  // The year needs an invoice: with nothing to export the call answers ok before it asks for a
  // destination, and the dialog cases would never reach the dialog.
  const int64_t year = year_of(issue());
  expect_answers(
      "export_ubl_zip",
      {
          {"no issuer",
           {year, "", " "},
           [&] { api->secure_config().set("active_issuer_nif", ""); },
           {{"ok", false}, {"reason", "no_issuer"}}},
          {"a path outside the reports folder",
           {year, (root() / "x.zip").string()},
           [] {},
           {{"ok", false}, {"reason", "not_allowed"}}},
          {"the reports folder itself",
           {year, reports().string()},
           [] {},
           {{"ok", false}, {"reason", "not_allowed"}}},
          {"a cancelled dialog",
           {year},
           [&] { window->dialog_answer.reset(); },
           {{"ok", false}, {"cancelled", true}}},
          {"no window", {year}, [&] { host.open.clear(); }, {{"ok", false}, {"cancelled", true}}},
      },
      root() / "picked.zip");
  reset(root() / "picked.zip");
  EXPECT_EQ(call("export_ubl_zip", {std::to_string(year)})["invoices"], 1);
  EXPECT_EQ(window->dialog_name, "Quorvanta_UBL_" + std::to_string(year) + "_B12345674.zip");
  EXPECT_EQ(window->dialog_directory, reports().string());
}

// The shutdown's stop reaches each yearly export, which it ends between two of its records: no
// archive is placed, the earlier one at the path stays and nothing is recorded on the chain.
TEST_F(RecordExports, AShutdownEndsAYearlyExportBeforeItsArchiveIsPlaced) {
  const int64_t year = year_of(issue());
  issue();
  // With the two invoices above, every export has at least two records to stop between.
  for (const char* type : {"SIF_ARRANQUE_NO_VERIFACTU", "SIF_APAGADO"}) {
    api->event_log_service()->record_event(type, json::object());
  }
  const fs::path dest = reports() / "year.zip";
  const struct {
    const char* member;
    json args;
  } exports[] = {{"export_aeat_records", {year, dest.string()}},
                 {"export_ubl_zip", {year, dest.string()}},
                 {"export_event_log", {"", "", "", dest.string()}}};
  for (const auto& run : exports) {
    reset(dest);
    qv::testing::write_file(dest, "earlier archive");
    // The control: before the shutdown the same calls succeed and replace the file, so the
    // refusals below come from the stop and not from the arguments.
    ASSERT_EQ(call(run.member, run.args)["ok"], true) << run.member;
    EXPECT_NE(qv::testing::read_file(dest), "earlier archive") << run.member;
  }
  api->shutdown();
  // Counted after the shutdown, so an event written by the shutdown itself cannot upset the
  // comparison at the end.
  const std::size_t recorded = api->storage_service().get_events({}).size();
  for (const auto& run : exports) {
    reset(dest);
    qv::testing::write_file(dest, "earlier archive");
    EXPECT_EQ(call(run.member, run.args),
              json({{"ok", false}, {"reason", "stopped"}, {"stopped", true}}))
        << run.member;
    EXPECT_EQ(qv::testing::read_file(dest), "earlier archive") << run.member;
    // Only the earlier archive may be in the folder, so a half-written file left beside it fails
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(reports()), fs::directory_iterator()), 1)
        << run.member;
  }
  EXPECT_EQ(api->storage_service().get_events({}).size(), recorded);
}

}  // namespace
}  // namespace qv::api
