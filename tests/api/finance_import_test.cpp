// The finance members that read files through the bridge: the pickers and the record of what
// they answered, the received-invoice import of one file and of a batch with a ZIP archive, the
// spendings template, the archived originals and the Norma 43 statements.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/finance_fixture.h"
#include "api/long_work.h"
#include "api/page_proxy.h"
#include "config/app_data.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The fixture keeps all files of a test under root(): "picks" stands for the user's own folders,
// outside the data folder, and "tmp" becomes TMPDIR so that import staging lands where a test can
// look for it. A test copies or writes a file into "picks", sets the fake window's answer, calls
// the picker member, and only then calls the member that reads the path.
class FinanceFiles : public FinanceBridge {
 protected:
  void SetUp() override {
    FinanceBridge::SetUp();
    // The folder is made before TMPDIR names it, so no call of the test meets a temporary
    // directory that does not exist.
    fs::create_directories(root() / "tmp");
    tmpdir_ = std::make_unique<qv::testing::ScopedEnv>("TMPDIR", (root() / "tmp").c_str());
  }
  void TearDown() override {
    // The steps of SetUp are undone in reverse: the hold on TMPDIR is dropped while the base
    // fixture is still standing.
    tmpdir_.reset();
    FinanceBridge::TearDown();
  }
  // A copy of a reference document in the test's folder ("picks", outside the data folder).
  fs::path copy(const std::string& relative, const std::string& name) {
    const fs::path target = root() / "picks" / name;
    fs::create_directories(target.parent_path());
    // Overwriting lets a test copy a second document to a name it has already used instead of
    // failing on the existing file.
    fs::copy_file(fs::path(qv::testing::reference_dir()) / relative, target,
                  fs::copy_options::overwrite_existing);
    return target;
  }
  // The path as the open dialog answers it, through the member that opens it.
  json pick(const char* member, const fs::path& path) {
    // The answer stays set after the call, so a later open dialog in the same test would answer
    // this path again. A test that wants a cancelled dialog resets open_answer first.
    window->open_answer = path.string();
    return call(member);
  }
  // Runs a script from a file and returns what it printed. A non-zero exit is reported with the
  // script's text but does not end the test, so the caller still compares the output. That output
  // keeps the newline of print, which is why expected texts end in one.
  std::string python(const std::string& script) {
    const fs::path file = root() / "check.py";
    qv::testing::write_file(file, script);
    const auto result = qv::testing::run_command("/usr/bin/python3 '" + file.string() + "'");
    EXPECT_EQ(result.status, 0) << script;
    return result.output;
  }
  // An archive of two reference invoices in the test's folder.
  fs::path zip_of_two() {
    const fs::path a = copy("en16931/examples/peppol-bis3_base-example.xml", "a.xml");
    const fs::path e = copy("en16931/examples/peppol-bis3_vat-category-E.xml", "e.xml");
    const fs::path zip = root() / "picks" / "facturas.zip";
    // The names inside the archive, uno.xml and dos.xml, differ from those on disk, a.xml and
    // e.xml. The two copies stay in "picks" beside the archive, but only the archive's path is
    // returned to be picked.
    python("import zipfile\nwith zipfile.ZipFile('" + zip.string() +
           "', 'w') as z:\n    z.write('" + a.string() + "', 'uno.xml')\n    z.write('" +
           e.string() + "', 'dos.xml')\n");
    return zip;
  }
  // Turns the rows of a preview into the rows a confirmation takes, as the page does when the user
  // accepts everything unchanged. The rows are const, so each must hold all the keys read here:
  // operator[] cannot add a missing key to a const object.
  static json confirmed(const json& rows) {
    json out = json::array();
    for (const json& row : rows) {
      out.push_back({{"key", row["key"]},
                     {"spending", row["preview"]["spending_preview"]},
                     {"origin", row["origin"]},
                     {"origin_count", row["origin_count"]}});
    }
    return out;
  }

 private:
  // Held by pointer because it can only be made once root() is ready in SetUp and has to end at a
  // chosen point of TearDown.
  std::unique_ptr<qv::testing::ScopedEnv> tmpdir_;
};

// The refusal of a path that no picker answered. It is compared with answers passed through
// unworded(), so it lists only the fixed fields.
const json NOT_ALLOWED = {{"ok", false}, {"reason", "not_allowed"}};

TEST_F(FinanceFiles, PickersAnswerTheirChoiceAndOfferTheirFilters) {
  const fs::path xml = copy("en16931/examples/peppol-bis3_base-example.xml", "a.xml");
  const struct {
    const char* member;
    std::vector<std::string> labels;
  } singles[] = {
      {"pick_xml_file", {"XML files (*.xml)", "All files (*.*)"}},
      {"pick_norma43_file", {"Norma 43 (*.n43;*.txt;*.aeb;*.q43;*.csb)", "All files (*.*)"}},
  };
  for (const auto& c : singles) {
    // The second pass would otherwise inherit the path that pick() set in the first one, and the
    // dialog would answer it instead of a cancellation.
    window->open_answer.reset();
    EXPECT_EQ(call(c.member), json({{"ok", false}, {"cancelled", true}})) << c.member;
    // The same XML file is answered through the Norma 43 picker as well: a picker returns the
    // choice as it is and leaves judging the content to the member that reads it.
    EXPECT_EQ(pick(c.member, xml), json({{"ok", true}, {"path", xml.string()}})) << c.member;
    std::vector<std::string> labels;
    // Comparing whole vectors checks the number and the order of the filters too, so the specific
    // filter has to come before "All files".
    for (const FileFilter& filter : window->dialog_filters) labels.push_back(filter.label);
    EXPECT_EQ(labels, c.labels) << c.member;
  }

  // Nothing has set open_files_answer or folder_answer yet, so these dialogs start out as
  // cancelled ones.
  EXPECT_EQ(call("pick_import_files"), json({{"ok", false}, {"cancelled", true}}));
  window->open_files_answer = {xml.string()};
  // The inner braces around a single string make a JSON array of one element: this picker answers
  // a list of paths even for one file.
  EXPECT_EQ(call("pick_import_files"), json({{"ok", true}, {"paths", {xml.string()}}}));
  EXPECT_EQ(window->dialog_filters.front().pattern, "*.xml;*.xsig;*.pdf;*.csv;*.xlsx;*.zip");
  EXPECT_EQ(call("pick_import_folder"), json({{"ok", false}, {"cancelled", true}}));
  window->folder_answer = (root() / "picks").string();
  EXPECT_EQ(call("pick_import_folder"),
            json({{"ok", true}, {"path", (root() / "picks").string()}}));

  // A dialog that fails is not a cancellation: the answer carries the error text and no
  // "cancelled", and the log names the member.
  window->fail_dialog = true;
  const json failed = call("pick_xml_file");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "dialog failed");
  EXPECT_TRUE(logged("error - pick_xml_file failed"));

  // With no open window left, each picker answers no_window. fail_dialog is still set here, so
  // this also shows that the window is looked for before any dialog is tried.
  host.open.clear();
  for (const char* member :
       {"pick_xml_file", "pick_import_files", "pick_import_folder", "pick_norma43_file"}) {
    EXPECT_EQ(unworded(call(member)), json({{"ok", false}, {"reason", "no_window"}})) << member;
  }
}

TEST_F(FinanceFiles, APathNoPickerAnsweredIsNeverRead) {
  const fs::path xml = copy("en16931/examples/peppol-bis3_base-example.xml", "a.xml");
  const fs::path statement = copy("norma43/samples/sequra_example2.n43", "EXTRACTO.N43");
  // The file exists and is a valid invoice, so the refusal can only come from the path not having
  // been picked. An empty path is refused in the same way and not treated as a missing argument.
  EXPECT_EQ(unworded(call("import_spending_xml", json::array({xml.string()}))), NOT_ALLOWED);
  EXPECT_EQ(unworded(call("import_spending_xml", json::array({""}))), NOT_ALLOWED);
  EXPECT_EQ(unworded(call("preview_spending_import", json::array({{xml.string()}}))), NOT_ALLOWED);
  EXPECT_EQ(unworded(call("preview_norma43", json::array({statement.string()}))), NOT_ALLOWED);
  // The commit checks the path by itself and does not rely on a preview having refused it before;
  // no statement row is left behind.
  EXPECT_EQ(unworded(call("commit_norma43", json::array({statement.string()}))), NOT_ALLOWED);
  EXPECT_EQ(rows_in("bank_statements"), 0);
  // A spending would archive the file it names.
  const json imported = spending_payload({{"source", "import"}, {"source_path", xml.string()}});
  EXPECT_EQ(unworded(call("save_spending", json::array({imported}))), NOT_ALLOWED);
  EXPECT_EQ(unworded(call("confirm_spending_import",
                          json::array({json::array({{{"key", "0"}, {"spending", imported}}})}))),
            NOT_ALLOWED);
  // The third argument is the staging folder. An ordinary folder given there is refused even with
  // no rows to confirm, and the check on "picks" below shows that it was not deleted as if it were
  // staging.
  EXPECT_EQ(unworded(call("confirm_spending_import",
                          json::array({json::array(), false, (root() / "picks").string()}))),
            NOT_ALLOWED);
  EXPECT_EQ(rows_in("spendings"), 0);
  EXPECT_TRUE(fs::exists(root() / "picks"));

  // Picked once, the file is read; a file beside it is not.
  ASSERT_EQ(pick("pick_xml_file", xml)["ok"], true);
  const json preview = call("import_spending_xml", json::array({xml.string()}));
  EXPECT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["format"], "ubl");
  const fs::path beside = copy("en16931/examples/peppol-bis3_vat-category-E.xml", "b.xml");
  // One unpicked path refuses the whole batch, including the picked file beside it. json::array is
  // spelled out for the arguments because a plain json({{a, b}}) with two strings would become the
  // object {a: b} instead of a list inside a list.
  EXPECT_EQ(
      unworded(call("preview_spending_import", json::array({{xml.string(), beside.string()}}))),
      NOT_ALLOWED);
  // A picked folder lends its files.
  window->folder_answer = (root() / "picks").string();
  // Picking the folder makes b.xml readable although that file was never answered by itself.
  ASSERT_EQ(call("pick_import_folder")["ok"], true);
  EXPECT_EQ(call("import_spending_xml", json::array({beside.string()}))["ok"], true);
  // Previews alone store nothing, however many have been read.
  EXPECT_EQ(rows_in("spendings"), 0);
}

TEST_F(FinanceFiles, ABatchWithAZipIsStagedConfirmedAndItsSourcesMoved) {
  const fs::path zip = zip_of_two();
  const fs::path single = copy("en16931/examples/peppol-bis3_vat-category-O.xml", "o.xml");
  const fs::path sheet = root() / "picks" / "gastos.csv";
  // One heading line and one data row, so the sheet adds exactly one row to the preview.
  qv::testing::write_file(sheet, "NIF,Proveedor,Número,Fecha,Base\nB1,X,S-9,15/03/2026,10\n");

  // A null list of paths is an empty batch and not an error. It gets an empty staging text, so
  // there is no folder to discard afterwards.
  EXPECT_EQ(
      call("preview_spending_import", json::array({nullptr})),
      json({{"ok", true}, {"rows", json::array()}, {"staging", ""}, {"summary", json::object()}}));
  window->open_files_answer = {zip.string(), single.string(), sheet.string()};
  ASSERT_EQ(call("pick_import_files")["ok"], true);
  // The second argument gives exchange rates by lower-case currency code. With them no row of this
  // batch may be left as "needs_fx", which the loop below checks.
  const json preview =
      call("preview_spending_import", json::array({{zip.string(), single.string(), sheet.string()},
                                                   {{"gbp", 1.2}, {"sek", 0.09}}}));
  ASSERT_EQ(preview["ok"], true) << preview;
  // Two invoices from the archive, one from the single XML file and one from the sheet make four
  // rows.
  ASSERT_EQ(preview["rows"].size(), 4u) << preview;
  const std::string staging = preview["staging"];
  // The staging path is compared with the canonical form of TMPDIR, since the temporary folder may
  // be reached through a symbolic link. Staging must lie directly in it and carry the import
  // prefix.
  EXPECT_EQ(fs::path(staging).parent_path(), fs::canonical(root() / "tmp"));
  EXPECT_TRUE(fs::path(staging).filename().string().starts_with("quorvanta_import_"));
  EXPECT_TRUE(fs::is_directory(staging));
  for (const json& row : preview["rows"]) {
    EXPECT_NE(row["status"], "needs_fx") << row;
    EXPECT_NE(row["status"], "error") << row;
  }

  // The second argument asks for the source files to be removed once their rows are stored, and
  // the third names the staging folder the preview answered.
  const json done =
      call("confirm_spending_import", json::array({confirmed(preview["rows"]), true, staging}));
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["created"], 4) << done;
  // The archive is listed once although two rows came from it. The sheet is not listed and stays
  // on disk, although its row was created like the others.
  EXPECT_EQ(done["removed"], json({zip.string(), single.string()}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(single));
  EXPECT_TRUE(fs::exists(sheet));
  EXPECT_EQ(rows_in("spendings"), 4);
}

// The shutdown's stop reaches a confirmation, which it ends before its next row: once the
// program is ending no spending is stored, the picked archive stays and its staging goes.
TEST_F(FinanceFiles, AShutdownEndsAConfirmationBeforeItsNextRow) {
  const fs::path zip = zip_of_two();
  window->open_files_answer = {zip.string()};
  ASSERT_EQ(call("pick_import_files")["ok"], true);
  // The preview has to run before the shutdown, because the confirmation needs real rows and an
  // existing staging folder to show what a stop leaves and what it clears.
  const json preview = call("preview_spending_import", json::array({{zip.string()}}));
  ASSERT_EQ(preview["rows"].size(), 2u) << preview;
  const std::string staging = preview["staging"];
  api->shutdown();
  // A stop is not an error: "ok" stays true and "stopped" tells the page that the batch is
  // incomplete. Removal was asked for with true, yet "removed" is empty because no row was stored.
  EXPECT_EQ(
      call("confirm_spending_import", json::array({confirmed(preview["rows"]), true, staging})),
      json({{"ok", true},
            {"results", json::array()},
            {"created", 0},
            {"failed", 0},
            {"removed", json::array()},
            {"stopped", true}}));
  EXPECT_EQ(rows_in("spendings"), 0);
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(staging));
}

// A large confirmation handed over once the program is ending is stopped at its first step: no
// row of its 30,000 is read (each names a file no picker answered, which refuses the call when
// read), and a page message is not even parsed. Before the shutdown, the same call is read.
TEST_F(FinanceFiles, ALargeCallHandedOverAtTheShutdownIsStoppedAtItsFirstStep) {
  // The named file is not even created. If a row is read, the call answers NOT_ALLOWED, so that
  // answer reveals whether the rows were looked at.
  const json unpicked =
      spending_payload({{"source", "import"}, {"source_path", (root() / "x.xml").string()}});
  json rows = json::array();
  for (int i = 0; i < 30000; ++i)
    rows.push_back({{"key", std::to_string(i)}, {"spending", unpicked}});
  // The message is built once, before the loop, so both passes send exactly the same text.
  const std::string message =
      json({{"method", "confirm_spending_import"}, {"args", json::array({rows})}}).dump();
  const json stopped_batch = {{"ok", true},  {"results", json::array()}, {"created", 0},
                              {"failed", 0}, {"removed", json::array()}, {"stopped", true}};
  // The running pass has to come first: both passes share one api, and the shutdown in the second
  // one changes its answers from then on.
  for (const bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "the program ending" : "the program running");
    if (ending) api->shutdown();
    // The direct call and the page message differ when the program is ending. The call answers in
    // the shape of a batch with empty results, while the message gets the general stopped answer,
    // because its method is not known without parsing.
    EXPECT_EQ(unworded(call("confirm_spending_import", json::array({rows}))),
              ending ? stopped_batch : NOT_ALLOWED);
    EXPECT_EQ(unworded(json::parse(answer_page_message(*api, message))),
              ending ? stopped_export() : NOT_ALLOWED);
    // A message cut short is no JSON: only a parse would tell.
    const json cut = json::parse(answer_page_message(*api, message.substr(0, message.size() / 2)));
    if (ending) {
      EXPECT_EQ(cut, stopped_export());
    } else {
      // The default of true makes an answer without "ok" fail the check. Having no "reason" tells
      // this parse error apart from the NOT_ALLOWED that the whole message gets.
      EXPECT_EQ(cut.value("ok", true), false) << cut;
      EXPECT_FALSE(cut.contains("reason")) << cut;
    }
  }
  EXPECT_EQ(rows_in("spendings"), 0);
}

TEST_F(FinanceFiles, DiscardRemovesOnlyAStagingFolder) {
  const fs::path a = copy("en16931/examples/peppol-bis3_base-example.xml", "a.xml");
  const fs::path zip = root() / "picks" / "one.zip";
  python("import zipfile\nwith zipfile.ZipFile('" + zip.string() + "', 'w') as z:\n    z.write('" +
         a.string() + "', 'uno.xml')\n");
  window->open_files_answer = {zip.string()};
  ASSERT_EQ(call("pick_import_files")["ok"], true);
  // The conversion to a string throws if the preview answered no staging, so the test cannot go on
  // with an empty path.
  const std::string staging =
      call("preview_spending_import", json::array({{zip.string()}}))["staging"];
  // This folder lies in TMPDIR just as staging does but lacks its name, so lying in the temporary
  // folder is not enough to be removed.
  const fs::path handmade = root() / "tmp" / "other";
  fs::create_directories(handmade);
  // The three refusals cover an empty path, a neighbour of the staging folder and a folder above
  // it. All are tried before the real discard, while the staging folder still exists.
  for (const json& refused : {json(""), json(handmade.string()), json(root().string())}) {
    EXPECT_EQ(call("discard_spending_import", json::array({refused})), json({{"ok", false}}));
  }
  EXPECT_TRUE(fs::exists(handmade));
  EXPECT_EQ(call("discard_spending_import", json::array({staging})), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(FinanceFiles, TheTemplateIsWrittenOnlyWhereTheUserChose) {
  const fs::path reports = config::get_data_subdir("reports");
  // A path given as argument is accepted because it lies in the data folder's "reports", so the
  // user need not be asked.
  const json csv =
      call("save_spending_import_template", json::array({(reports / "x.csv").string()}));
  ASSERT_EQ(csv["ok"], true) << csv;
  // The two paths are compared as files and not as text, since the answer may spell the same file
  // in another way.
  EXPECT_TRUE(fs::equivalent(csv["path"].get<std::string>(), reports / "x.csv"));
  EXPECT_EQ(window->dialog_name, "");  // no dialog opened
  // The utf-8-sig codec drops a byte order mark if there is one, so the first heading is read
  // clean either way. The file needs a heading of more than three columns and at least one row
  // below it.
  const std::string rows =
      python("import csv\nrows = list(csv.reader(open('" + (reports / "x.csv").string() +
             "', encoding='utf-8-sig')))\nprint(len(rows) > 1, len(rows[0]) > 3)\n");
  EXPECT_EQ(rows, "True True\n");

  window->dialog_answer = (root() / "elsewhere" / "plantilla.xlsx").string();
  fs::create_directories(root() / "elsewhere");
  // Without a path the member opens the save dialog, which starts in "reports" with a suggested
  // name. The user's choice may lie anywhere, here in "elsewhere", which the test creates first so
  // that the file can be written.
  const json xlsx = call("save_spending_import_template");
  ASSERT_EQ(xlsx["ok"], true) << xlsx;
  EXPECT_EQ(window->dialog_name, "plantilla_gastos.xlsx");
  EXPECT_EQ(window->dialog_directory, reports.string());
  EXPECT_EQ(window->dialog_filters.front().label, "Excel (*.xlsx)");
  EXPECT_EQ(python("import openpyxl\nwb = openpyxl.load_workbook('" + *window->dialog_answer +
                   "')\nprint(wb.active.title, wb.active.max_row > 1)\n"),
            "Gastos True\n");

  // The same kind of path outside "reports" is refused when it comes as an argument: only the
  // dialog may lead out of that folder. No file may be left at the refused place.
  EXPECT_EQ(unworded(call("save_spending_import_template",
                          json::array({(root() / "out.csv").string()}))),
            NOT_ALLOWED);
  EXPECT_FALSE(fs::exists(root() / "out.csv"));
  window->dialog_answer.reset();
  EXPECT_EQ(call("save_spending_import_template"), json({{"ok", false}, {"cancelled", true}}));
}

TEST_F(FinanceFiles, AnOriginalOpensOnlyFromTheArchive) {
  std::vector<std::string> opened;
  // The launcher stands in for the desktop: it records each address and reports success. It holds
  // a reference to "opened", which is declared first and lives until the end of the test.
  api->set_url_launcher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  const fs::path xml = copy("en16931/examples/peppol-bis3_base-example.xml", "a.xml");
  ASSERT_EQ(pick("pick_xml_file", xml)["ok"], true);
  // The preview's spending can be saved as it stands. It names the picked file as its source,
  // which is what gives the saved spending an original to open.
  json payload = call("import_spending_xml", json::array({xml.string()}))["spending_preview"];
  const json saved = call("save_spending", json::array({payload}));
  ASSERT_EQ(saved["ok"], true) << saved;
  const int64_t imported = saved["id"];
  const int64_t manual = spending();
  const json NOT_FOUND({{"ok", false}, {"reason", "not_found"}});
  // A spending entered by hand, an unknown id and a kind of original that the import did not store
  // all give the same not_found, and the launcher is not reached by any of them.
  EXPECT_EQ(call("open_spending_original", json::array({manual})), NOT_FOUND);
  EXPECT_EQ(call("open_spending_original", json::array({99999})), NOT_FOUND);
  EXPECT_EQ(call("open_spending_original", json::array({imported, "attachment"})), NOT_FOUND);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(call("open_spending_original", json::array({imported})), json({{"ok", true}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("/received/"), std::string::npos) << opened[0];
  // A spending whose stored path leaves the archive opens nothing.
  sql("UPDATE spendings SET source_path = ? WHERE id = ?", {xml.string(), manual});
  EXPECT_EQ(call("open_spending_original", json::array({manual})), NOT_FOUND);
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(FinanceFiles, ANorma43StatementCommittedTwicePaysOnce) {
  // Two invoices are needed: one that can take a payment, and one marked as mirrored, whose match
  // must be refused.
  const int64_t open_invoice = save();
  const int64_t mirrored = save("000002");
  mirror(mirrored, "B-2");
  // Upper-case name: the statement a bank hands out.
  const fs::path statement = copy("norma43/samples/sequra_example2.n43", "EXTRACTO.N43");
  ASSERT_EQ(pick("pick_norma43_file", statement)["ok"], true);
  const json preview = call("preview_norma43", json::array({statement.string()}));
  ASSERT_EQ(preview["ok"], true) << preview;
  // The decisions below use three credits by index, so the test stops here if the sample holds
  // fewer.
  ASSERT_GE(preview["credits"].size(), 3u);
  // Caps the matched amount below the invoice total of 121.12 (100.10 base and 21.02 VAT). A
  // credit of 250 would be matched with 100, and one of 40 with its full 40.
  const auto amount_of = [](const json& credit) {
    return std::min(credit["amount"].get<double>(), 100.0);
  };
  const json& c = preview["credits"];
  // One decision of each outcome: a match that succeeds, a match against the mirrored invoice that
  // is refused, and a credit to ignore. The fingerprint from the preview ties each decision to its
  // movement in the file.
  const json decisions =
      json::array({{{"fingerprint", c[0]["fingerprint"]},
                    {"action", "match"},
                    {"invoice_id", open_invoice},
                    {"amount", amount_of(c[0])}},
                   {{"fingerprint", c[1]["fingerprint"]},
                    {"action", "match"},
                    {"invoice_id", mirrored},
                    {"amount", amount_of(c[1])}},
                   {{"fingerprint", c[2]["fingerprint"]}, {"action", "ignore"}}});
  // The preview has read the statement but stored none of its movements; that is left to the
  // commit.
  EXPECT_EQ(rows_in("bank_movements"), 0);
  // Without a credit to match, no open invoice is listed.
  const json none = call("get_bank_movements", json::array());
  EXPECT_EQ(none, json({{"ok", true},
                        {"rows", json::array()},
                        {"invoices", json::array()},
                        {"invoice_count", 0},
                        {"counts", json::object()}}));
  const json first = call("commit_norma43", json::array({statement.string(), decisions}));
  ASSERT_EQ(first["ok"], true) << first;
  // The refused decision does not undo the others: the match makes one payment, the ignored credit
  // is marked, and the mirrored invoice appears only as text in "errors".
  EXPECT_EQ(first["matched"], 1);
  EXPECT_EQ(first["ignored"], 1);
  ASSERT_EQ(first["errors"].size(), 1u) << first;
  EXPECT_NE(first["errors"][0].get<std::string>().find("mirrored"), std::string::npos);
  EXPECT_GT(first["new_movements"].get<int>(), 0);
  EXPECT_EQ(rows_in("payments"), 1);

  // Committing the same file with the same decisions finds every movement already stored, so the
  // count of payments stays at one.
  const json again = call("commit_norma43", json::array({statement.string(), decisions}));
  EXPECT_EQ(again["new_movements"], 0);
  EXPECT_EQ(rows_in("payments"), 1);

  const json listed = call("get_bank_movements", json::array({""}));
  EXPECT_EQ(listed["ok"], true);
  // The open invoices to match with, whole or a page of them.
  const json open = listed["invoices"];
  ASSERT_FALSE(open.empty());
  // The count is that of all open invoices, not of the listed page, so the page can tell how many
  // remain. Here nothing was cut and both agree.
  EXPECT_EQ(listed["invoice_count"], open.size());
  struct PageCase {
    json page;
    json listed;
  };
  // Pages are worked out from the full list. Offset size - 1 with limit 5 gives just the last
  // invoice, offset size gives none, and an offset without a limit runs to the end. Going past the
  // end is an empty page and not an error.
  const std::vector<PageCase> pages = {
      {{{"limit", 0}}, json::array()},
      {{{"offset", open.size()}}, json::array()},
      {{{"offset", 0}, {"limit", 1}}, json::array({open[0]})},
      {{{"offset", open.size() - 1}, {"limit", 5}}, json::array({open.back()})},
      {{{"offset", open.size() + 7}, {"limit", 1}}, json::array()},
      // A limit as large as a count can be, after an offset: no sum of them overflows.
      {{{"offset", 1}, {"limit", std::numeric_limits<int64_t>::max()}},
       json(std::vector<json>(open.begin() + 1, open.end()))},
      {{{"offset", std::numeric_limits<int64_t>::max()}}, json::array()}};
  for (const PageCase& page : pages) {
    const json paged = call("get_bank_movements", json::array({"", page.page}));
    EXPECT_EQ(paged["invoices"], page.listed) << page.page;
    EXPECT_EQ(paged["invoice_count"], open.size()) << page.page;
    // Paging touches only the invoices; the movements are the same on each page.
    EXPECT_EQ(paged["rows"], listed["rows"]);
  }
  // A negative number, a text, a fraction or a page that is not an object is refused outright
  // instead of being rounded or ignored.
  for (const json& bad : {json({{"limit", -1}}), json({{"offset", "x"}}), json("page"),
                          json({{"limit", 1.5}}), json({{"offset", 0.5}})}) {
    EXPECT_EQ(call("get_bank_movements", json::array({"", bad}))["ok"], false) << bad;
  }
  // An empty status lists only movements still to be dealt with: the matched and the ignored
  // credit are absent, and the ignored one is found by asking for "ignored".
  for (const json& row : listed["rows"]) EXPECT_EQ(row["status"], "unmatched");
  EXPECT_EQ(call("get_bank_movements", json::array({"ignored"}))["rows"].size(), 1u);
  const json unmatched = listed["rows"][0];
  // Matching by hand keeps the same rule as the commit, but here the refusal is a reason of its
  // own and not a text in a list. The movement stays unmatched, as the next call shows.
  EXPECT_EQ(unworded(call("match_bank_movement", json::array({unmatched["id"], mirrored}))),
            json({{"ok", false}, {"reason", "mirrored"}}));
  EXPECT_EQ(call("unmatch_bank_movement", json::array({unmatched["id"]}))["reason"], "not_matched");
  const json hidden = call("ignore_bank_movement", json::array({unmatched["id"]}));
  EXPECT_EQ(hidden["status"], "ignored");
  // The second argument set to true takes the ignoring back, so the movement is unmatched again.
  EXPECT_EQ(call("ignore_bank_movement", json::array({unmatched["id"], true}))["status"],
            "unmatched");
  EXPECT_EQ(call("match_bank_movement", json::array({"x", open_invoice}))["ok"], false);
  EXPECT_TRUE(logged("error - match_bank_movement failed"));

  // A failure in the bridge itself keeps the service's shape, its text in errors.
  const json bad = call("commit_norma43", json::array({statement.string(), {{"not", "a list"}}}));
  EXPECT_EQ(bad["reason"], "commit_failed");
  EXPECT_EQ(bad["errors"], json::array({bad["error"]}));
  EXPECT_TRUE(logged("error - commit_norma43 failed"));
  // The log may name the member that failed but not the user's file, whose name would show up as
  // EXTRACTO.
  for (const std::string& line : log()) {
    EXPECT_EQ(line.find("EXTRACTO"), std::string::npos) << line;
  }
}

TEST_F(FinanceFiles, AFileThatIsNoStatementStoresNothing) {
  // The name ends in .n43 while the content is an invoice, so the refusal comes from reading the
  // file and not from its extension.
  const fs::path xml = copy("en16931/examples/peppol-bis3_base-example.xml", "a.n43");
  ASSERT_EQ(pick("pick_norma43_file", xml)["ok"], true);
  EXPECT_EQ(call("preview_norma43", json::array({xml.string()}))["reason"], "parse_failed");
  const json commit = call("commit_norma43", json::array({xml.string(), nullptr}));
  EXPECT_EQ(commit["reason"], "parse_failed");
  // written() gives the row count of each finance table in one text, so a single comparison shows
  // that neither the preview nor the commit left a row.
  EXPECT_EQ(written(),
            "spendings=0 payments=0 recurring_spendings=0 stock_movements=0 "
            "bank_statements=0 bank_movements=0 ");
}

}  // namespace
}  // namespace qv::api
