// The spreadsheet import through the bridge over a real store: each kind read from a file a
// dialog answered, the invoice sheet whose refused rows are counted, the refusals that read and
// write nothing, and the templates written only into a picked folder or the reports folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "config/app_data.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/formatters.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;
using qv::testing::write_file;

// Import accepts only a path that a dialog answered or one below a picked folder, so the helpers
// here set the window's answer and then make the picking call before a test uses the path. The
// tests read the store directly to see what a call really saved.
class CsvImportBridge : public Bridge {
 protected:
  // The sheet written, then chosen in the open dialog.
  std::string picked_sheet(const std::string& name, const std::string& text) {
    // Sheets are written in a subfolder, not in root() itself, so a test can also put a file in
    // root() that was never picked.
    const fs::path file = root() / "sheets" / name;
    fs::create_directories(file.parent_path());
    write_file(file, text);
    // The answer has to be set before the call below, since that call opens the dialog and records
    // what it returns. The same string goes back to the caller, so the path imported is exactly
    // the one picked.
    window->open_answer = file.string();
    EXPECT_EQ(call("pick_invoice_csv_file")["ok"], true);
    return file.string();
  }
  // Picking a folder admits the paths below it as well: a missing file inside it is refused as
  // file_not_found, not as not_allowed.
  std::string picked_folder(const fs::path& folder) {
    fs::create_directories(folder);
    window->folder_answer = folder.string();
    EXPECT_EQ(call("pick_directory")["ok"], true);
    return folder.string();
  }
  // The issuer of an invoice sheet, with the address an invoice needs.
  void add_invoicing_issuer() {
    // ASSERT_TRUE may be used here because the function returns void. On failure it ends this
    // helper, not the test that called it.
    ASSERT_TRUE(services::get_issuer_repository()
                    .add({{"name", "Emisora"},
                          {"nif", "B12345674"},
                          {"address", "Calle Mayor 1"},
                          {"postal_code", "28001"},
                          {"town", "Madrid"},
                          {"province", "Madrid"}})
                    .ok);
  }
  // The whole database as SQL text. Two equal dumps mean no row and no table changed between them,
  // whichever table a refused call might have touched.
  std::string dump() {
    const auto result = run_command("sqlite3 '" + api->storage_service().db_path() + "' .dump");
    EXPECT_EQ(result.status, 0);
    return result.output;
  }
};

TEST_F(CsvImportBridge, EachSheetKindImportsFromAPickedFile) {
  // Bank accounts are imported for the active issuer.
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"name", "Emisora"}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}})
                  .ok);
  // The second product has no name and must be refused on its own, while the valid first row is
  // still saved.
  const std::string products =
      picked_sheet("productos.csv",
                   "code,name,price,vat_rate,stock_enabled,stock_quantity\n"
                   "P-1,Tornillo,0.50,21,yes,40\n"
                   "P-2,,1.00,21,,\n");
  const json made = call("import_csv", {"products", products});
  // The rest of the test indexes into this answer, so a failure stops here and prints it.
  ASSERT_EQ(made["ok"], true) << made;
  std::vector<std::string> keys;
  for (const auto& [key, value] : made.items()) keys.push_back(key);
  // The order of the keys is checked as well as their names. It is not alphabetical, so the json
  // type used here has to keep keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "kind", "imported", "skipped", "errors"}));
  EXPECT_EQ(made["imported"], 1);
  EXPECT_EQ(made["skipped"], 1);
  ASSERT_EQ(made["errors"].size(), 1u);
  // Rows are numbered as in the file, with the header as row 1: P-1 is row 2 and the nameless P-2
  // is row 3.
  EXPECT_TRUE(made["errors"][0].get<std::string>().starts_with("Row 3: ")) << made["errors"];
  const json stored = api->storage_service().get_all_products();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["code"], "P-1");
  // Both values are converted before comparing, so the check does not depend on the JSON type the
  // store returns for them. The sheet's "yes" is stored as 1.
  EXPECT_EQ(utils::to_float(stored[0]["stock_quantity"]), 40.0);
  EXPECT_EQ(utils::to_int(stored[0]["stock_enabled"]), 1);

  // The kind is trimmed and folded to lower case.
  const std::string customers =
      picked_sheet("clientes.csv", "nif,name,email\n12345678Z,Cliente Uno,uno@example.com\n");
  // The answer names the kind in its normalised form, not as the caller wrote it. With no row
  // refused, errors is an empty array and not a missing key.
  EXPECT_EQ(call("import_csv", {"  CUSTOMERS ", customers}), (json{{"ok", true},
                                                                   {"kind", "customers"},
                                                                   {"imported", 1},
                                                                   {"skipped", 0},
                                                                   {"errors", json::array()}}));
  EXPECT_EQ(api->storage_service().get_all_customers()[0]["nif"], "12345678Z");

  // No issuer registered: the accounts are kept under an empty tax ID; a repeated IBAN is not.
  const std::string banks = picked_sheet("bancos.csv",
                                         "label,bank_name,iban,swift\n"
                                         "Principal,Banco,ES9121000418450200051332,CAIXESBBXXX\n"
                                         "Copia,Banco,ES91 2100 0418 4502 0005 1332,\n");
  const json accounts = call("import_csv", {"banks", banks});
  // Both rows hold the same IBAN, the second written in groups of four. Spaces do not make it a
  // different account, so one row is imported and one skipped.
  EXPECT_EQ(accounts["imported"], 1) << accounts;
  EXPECT_EQ(accounts["skipped"], 1);
  const json saved = api->storage_service().get_all_bank_accounts();
  ASSERT_EQ(saved.size(), 1u);
  // The sheet has no issuer column: the tax ID comes from the issuer added at the start of the
  // test.
  EXPECT_EQ(saved[0]["issuer_nif"], "B12345674");
}

TEST_F(CsvImportBridge, AnInvoiceSheetCountsTheRowsItRefused) {
  add_invoicing_issuer();
  // The issue date is taken from the clock, so the rows carry today's date whenever the test runs.
  const std::string today = utils::format_date(utils::now_local());
  // The two references make two separate invoices. A-1 is valid, 2 x 40.00 plus 21% VAT, and B-2
  // has a quantity of 0, so refusing one must not hold back the other.
  const std::string sheet = picked_sheet(
      "facturas.csv",
      "invoice_ref,recipient_nif,recipient_name,issue_date,item_description,quantity,unit_price,"
      "vat_rate\n"
      "A-1,12345678Z,Cliente S.L.," +
          today +
          ",Hora,2,40.00,21\n"
          "B-2,12345678Z,Cliente S.L.," +
          today + ",Visita,0,100,21\n");
  const json answer = call("import_csv", {"invoices", sheet});
  // A refused row does not make the call fail: ok stays true as long as something was imported,
  // and the caller has to read skipped and errors. The inner braces around the single message make
  // an array of one element.
  EXPECT_EQ(answer, (json{{"ok", true},
                          {"kind", "invoices"},
                          {"imported", 1},
                          {"skipped", 1},
                          {"errors", {"Row 3: Quantity must be greater than 0"}}}));
  EXPECT_EQ(api->storage_service().get_all_invoices(10).size(), 1u);

  // Every row refused: the batch path's refusal with the kind added; nothing issued.
  const std::string refused = picked_sheet("mal.csv", "invoice_ref,invoice_type\nA-1,F4\n");
  // This time no row is valid, so ok is false and a reason is given. The counts are gone from the
  // answer, but the row messages remain.
  EXPECT_EQ(unworded(call("import_csv", {"Invoices", refused})),
            (json{{"ok", false},
                  {"reason", "parse_failed"},
                  {"errors", {"Row 2: Invalid invoice_type: F4. Must be F1, F2, or F3"}},
                  {"kind", "invoices"}}));
  // Still the one invoice from the first sheet.
  EXPECT_EQ(api->storage_service().get_all_invoices(10).size(), 1u);
}

// The shutdown's stop reaches every sheet import, which it ends before its next row: once the
// program is ending no row is saved, and the answer says it stopped.
TEST_F(CsvImportBridge, AShutdownEndsEachImportBeforeItsNextRow) {
  // The issuer is added before the shutdown, so the invoice sheet has what it needs and only the
  // stop can keep its rows out.
  add_invoicing_issuer();
  const std::string today = utils::format_date(utils::now_local());
  // Each kind comes with two valid rows under different keys and with a way to count what the
  // store holds. An empty store afterwards is therefore due to the stop and not to a refused row.
  const struct {
    const char* kind;
    std::string rows;
    std::function<std::size_t()> stored;
  } sheets[] = {
      {"products", "code,name,price,vat_rate\nP-1,Uno,1,21\nP-2,Dos,2,21\n",
       [&] { return api->storage_service().get_all_products().size(); }},
      {"customers", "nif,name\n12345678Z,Uno\nA58818501,Dos\n",
       [&] { return api->storage_service().get_all_customers().size(); }},
      {"banks",
       "label,bank_name,iban,swift\nUno,B,ES9121000418450200051332,\n"
       "Dos,B,ES7921000813610123456789,\n",
       [&] { return api->storage_service().get_all_bank_accounts().size(); }},
      {"invoices",
       "invoice_ref,recipient_nif,recipient_name,issue_date,item_description,quantity,"
       "unit_price,vat_rate\nA-1,12345678Z,Cliente S.L.," +
           today + ",Hora,2,40.00,21\nA-2,12345678Z,Cliente S.L.," + today + ",Hora,1,10,21\n",
       [&] { return api->storage_service().get_all_invoices(10).size(); }},
  };
  // One shutdown is enough for all four imports, because the stop stays in force. The bridge still
  // answers calls after it, and the store can still be read for the counts.
  api->shutdown();
  for (const auto& sheet : sheets) {
    const json answer = call(
        "import_csv", {sheet.kind, picked_sheet(std::string(sheet.kind) + ".csv", sheet.rows)});
    // A stopped import is not reported as a failure. The stopped key is what tells this answer
    // from that of a sheet without rows; an import that runs to its end does not carry it.
    EXPECT_EQ(answer, (json{{"ok", true},
                            {"kind", sheet.kind},
                            {"imported", 0},
                            {"skipped", 0},
                            {"errors", json::array()},
                            {"stopped", true}}))
        << sheet.kind;
    EXPECT_EQ(sheet.stored(), 0u) << sheet.kind;
  }
}

TEST_F(CsvImportBridge, RefusedImportsReadAndWriteNothing) {
  // The file exists and holds a valid customer, so being unpicked is the only ground for refusing
  // it.
  const fs::path unpicked = root() / "ajeno.csv";
  write_file(unpicked, "nif,name\n12345678Z,Cliente\n");
  const std::string folder = picked_folder(root() / "elegida");
  // Taken after the folder is picked, so that only the refused calls lie between the two dumps.
  const std::string before = dump();
  // The kind is a json value so that null can be sent too. An unknown kind is reported even with
  // an unpicked path, which shows the kind is checked first. The path through ".." starts with the
  // picked folder's name but leads out of it, so comparing the text of the prefix would not be
  // enough.
  const struct {
    json kind;
    std::string path;
    const char* reason;
  } cases[] = {
      {"suppliers", unpicked.string(), "unknown_kind"},
      {nullptr, unpicked.string(), "unknown_kind"},
      {"customers", "   ", "no_path"},
      {"customers", unpicked.string(), "not_allowed"},
      {"customers", (root() / "elegida" / ".." / "ajeno.csv").string(), "not_allowed"},
      {"customers", folder + "/falta.csv", "file_not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unworded(call("import_csv", {c.kind, c.path})),
              (json{{"ok", false}, {"reason", c.reason}}))
        << c.kind << " " << c.path;
  }
  // One comparison after the loop covers all the cases, since none of them may write.
  EXPECT_EQ(dump(), before);
}

// A device or a FIFO chosen in the dialog is refused before anything is read from it: neither
// blocks nor grows without end.
TEST_F(CsvImportBridge, OnlyARegularSheetFileIsRead) {
  // Bank accounts are imported for the active issuer.
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"name", "Emisora"}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}})
                  .ok);
  const fs::path fifo = root() / "sheets" / "tuberia.csv";
  fs::create_directories(fifo.parent_path());
  // Nothing ever writes to this FIFO, so an import that opened it for plain reading would wait
  // forever and hang the test. /dev/zero is the opposite case, a source that never ends.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path unpicked = root() / "ajena.csv";
  write_file(unpicked, "invoice_ref,recipient_nif\nA-1,12345678Z\n");
  const std::string before = dump();
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    window->open_answer = path;
    // The dialog call accepts both paths, so the refusal below comes from the import itself and
    // not from a missing permission.
    ASSERT_EQ(call("pick_invoice_csv_file")["ok"], true);
    for (const char* kind : {"products", "customers", "banks"}) {
      const json answer = call("import_csv", {kind, path});
      // These three kinds report the unreadable file as a single entry in errors with nothing
      // imported, whereas the invoice calls further down give the reason parse_failed.
      EXPECT_EQ(answer["imported"], 0) << kind << " " << path << " " << answer;
      ASSERT_EQ(answer["errors"].size(), 1u) << answer;
      EXPECT_NE(answer["errors"][0].get<std::string>().find("not a regular file"),
                std::string::npos)
          << answer;
    }
    for (const char* member : {"parse_invoice_csv", "import_invoice_csv"}) {
      const json answer = call(member, {path});
      EXPECT_EQ(answer["reason"], "parse_failed") << member << " " << path << " " << answer;
      // The whole answer is searched, so the check does not depend on which key carries the text.
      EXPECT_NE(answer.dump().find("not a regular file"), std::string::npos) << answer;
    }
    EXPECT_EQ(call("import_csv", {"invoices", path})["reason"], "parse_failed");
  }
  // The two invoice calls that take a path without a kind keep the same rule: even a regular file
  // is refused if it was not picked.
  for (const char* member : {"parse_invoice_csv", "import_invoice_csv"}) {
    EXPECT_EQ(unworded(call(member, {unpicked.string()})),
              (json{{"ok", false}, {"reason", "not_allowed"}}))
        << member;
  }
  EXPECT_EQ(dump(), before);
}

TEST_F(CsvImportBridge, TemplatesGoOnlyIntoAPickedFolderOrTheReports) {
  const std::string picked = picked_folder(root() / "plantillas");
  // Two of the kinds are written with a leading space or capitals, yet the file names are always
  // lower case.
  const struct {
    const char* kind;
    const char* file;
  } kinds[] = {{"products", "products_template.xlsx"},
               {" Customers", "customers_template.xlsx"},
               {"banks", "banks_template.xlsx"},
               {"INVOICES", "invoices_template.xlsx"}};
  for (const auto& k : kinds) {
    // A folder below the picked one that does not exist yet is made.
    const std::string target = picked + "/nueva/" + k.file;
    // The first pass creates the folder and the later ones write into it once it exists, so both
    // situations are covered.
    const json answer = call("download_csv_template", {k.kind, picked + "/nueva"});
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["path"], target);
    EXPECT_EQ(answer["kind"], utils::lower(utils::strip(k.kind)));
    // An xlsx file is a zip archive, so testing it with unzip shows that a complete workbook was
    // written and not just a file with the right name.
    EXPECT_EQ(run_command("unzip -tq '" + target + "' >/dev/null 2>&1").status, 0) << target;
  }
  // This folder was never picked. It is accepted because it lies below the reports folder of the
  // application's data.
  const fs::path reports = fs::path(config::get_data_subdir("reports")) / "plantillas";
  const json into_reports = call("download_csv_template", {"customers", reports.string()});
  EXPECT_EQ(into_reports["ok"], true) << into_reports;
  EXPECT_TRUE(fs::exists(reports / "customers_template.xlsx"));

  // Never created by the test, so finding it at the end would mean a refused call had made it. The
  // last case below names the same folder by way of the picked one.
  const fs::path elsewhere = root() / "otra";
  const struct {
    const char* kind;
    std::string target;
    const char* reason;
  } refusals[] = {
      {"suppliers", picked, "unknown_kind"},
      {"products", "  ", "no_target"},
      {"products", elsewhere.string(), "not_allowed"},
      {"products", picked + "/../otra", "not_allowed"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(unworded(call("download_csv_template", {r.kind, r.target})),
              (json{{"ok", false}, {"reason", r.reason}}))
        << r.kind << " " << r.target;
  }
  // The permission has to be checked before the target folder is created, or a refused call would
  // leave an empty folder behind.
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace qv::api
