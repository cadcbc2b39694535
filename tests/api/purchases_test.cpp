// The purchasing members through the dispatcher on a real store: the admin confirmation of the
// admin acts, the note road from supplier to void, the files they write (read back by openpyxl),
// the page's odd values and the guards of every row, which change nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "api/bridge_log.h"
#include "config/app_data.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "support/store_dump.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

// Shared by the accounts that have a password, and also searched for in the log, where it must not
// appear.
constexpr const char* PASSWORD = "correct-horse-9";

// Gives the tests direct access to the store next to the bridge calls, so they can prepare stock
// and check it without going through the members they are testing.
class PurchasesBridge : public Bridge {
 protected:
  std::string log() const { return log_.text(); }
  // Writes straight to the tables and past the services, so their checks do not run on what a test
  // sets up.
  void exec(const std::string& sql, const utils::sqlite::Params& params = {}) {
    api->storage_service().with_connection(
        [&](utils::sqlite::Connection& c) { c.execute(sql, params); });
  }
  json value(const std::string& sql, const utils::sqlite::Params& params = {}) {
    utils::sqlite::Connection c = api->storage_service().get_connection();
    return c.query_value(sql, params);
  }
  // Stock control is on, so posting and voiding notes move the quantity. The cost is null unless a
  // test gives one.
  void product(const std::string& code, json quantity, json cost = nullptr) {
    exec(
        "INSERT INTO products (code, name, price, stock_enabled, stock_quantity, cost_price) "
        "VALUES (?, ?, 2, 1, ?, ?)",
        {code, "Producto " + code, quantity, cost});
  }
  json stock(const std::string& code) {
    return value("SELECT stock_quantity FROM products WHERE code = ?", {code});
  }
  // A posted note of a new supplier bringing 4 units of P1; its id.
  int64_t posted_note() {
    // The NIF is typed in lower case and with spaces; the store is expected to hold B12345678. P1
    // has to exist before this helper is called, or the note's line would have no product to move.
    json supplier = call("save_supplier", {{{"name", "Harinas Norte"}, {"nif", "b 1234 5678"}}});
    json note =
        call("save_delivery_note",
             {{{"supplier_id", supplier["id"]},
               {"number", "AL-7"},
               {"date", "2026-03-01"},
               {"lines", {{{"product_code", "P1"}, {"quantity", 4}, {"unit_cost", "1,25"}}}}}});
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(note["ok"], true) << note;
    // moved counts the lines that changed stock and not the units: one line of 4 units gives 1.
    EXPECT_EQ(call("post_delivery_note", {note["id"]}), json({{"ok", true}, {"moved", 1}}));
    return note["id"].get<int64_t>();
  }
  // The whole store as text. Tests take it before and after a group of calls and compare the two
  // to show that nothing was written.
  std::string dump() { return qv::testing::store_dump(api->storage_service().db_path(), false); }
  static fs::path reports() { return config::get_data_subdir("reports"); }

  testing::BridgeLog log_;
};

TEST_F(PurchasesBridge, AdminActsAskForTheSessionUsersPassword) {
  product("P1", 0);
  // No accounts: a plain confirmation, whatever is sent.
  EXPECT_EQ(call("get_purchases_admin_mode"), json({{"ok", true}, {"mode", "confirm"}}));
  // The void goes through without a password here, and P1 goes from 0 to 4 and back to 0.
  int64_t note = posted_note();
  EXPECT_EQ(call("void_delivery_note", {note}), json({{"ok", true}, {"moved", 1}}));
  EXPECT_EQ(stock("P1"), 0);

  // From the first account on, the mode is "password". The accounts are created after the confirm
  // part because that part needs a store without any.
  json ada = user("ada", "admin", PASSWORD);
  json bea = user("bea", "admin");  // no stored password
  json cid = user("cid", "admin", PASSWORD);
  // An account with a password needs the right one; a wrong, empty or absent argument is refused.
  // For bea, who has none stored, null confirms but a made-up password does not.
  const struct {
    json session;
    json args;  // after the counts
    bool ok;
  } cases[] = {
      // Two misses at most before a success: the third opens the sign-in throttle.
      {ada, {"wrong-horse-9"}, false}, {ada, {""}, false},         {ada, {PASSWORD}, true},
      {ada, json::array(), false},     {bea, {"anything"}, false}, {bea, {nullptr}, true},
  };
  for (const auto& c : cases) {
    open(c.session);
    EXPECT_EQ(call("get_purchases_admin_mode")["mode"], "password");
    const json before = stock("P1");
    // The first argument is the list of counts, here one line. The case's own arguments are added
    // behind it, so sending nothing and sending null stay two different calls.
    json args = {{{{"code", "P1"}, {"counted", "7"}}}};
    for (const json& arg : c.args) args.push_back(arg);
    json answer = call("apply_stock_count", args);
    if (c.ok) {
      EXPECT_EQ(answer["ok"], true) << c.args;
      // The accepted count left P1 at 7; it goes back to 0 so that the next case starts from the
      // same stock.
      exec("UPDATE products SET stock_quantity = 0 WHERE code = 'P1'");
    } else {
      EXPECT_EQ(answer, json({{"ok", false}, {"reason", "bad_password"}})) << c.args;
      EXPECT_EQ(stock("P1"), before);
    }
  }
  // Deactivated since signing in: the right password no longer confirms.
  open(cid);
  // The two empty optionals leave the other details alone and false switches the account off,
  // while its session stays open.
  api->user_service().update_user(cid["id"].get<int64_t>(), std::nullopt, std::nullopt, false);
  EXPECT_EQ(call("apply_stock_count", {{{{"code", "P1"}, {"counted", 3}}}, PASSWORD}),
            json({{"ok", false}, {"reason", "bad_password"}}));

  // A failed confirmation is logged with the user's id, but neither the real password nor the
  // wrong one that was typed may be in the text.
  const std::string text = log();
  EXPECT_NE(text.find("info - admin confirmation failed: user=" + ada["id"].dump()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("admin confirmation failed: user=" + cid["id"].dump()), std::string::npos);
  EXPECT_EQ(text.find(PASSWORD), std::string::npos);
  EXPECT_EQ(text.find("wrong-horse"), std::string::npos);
}

TEST_F(PurchasesBridge, ANoteGoesFromSupplierToVoidAndTheStockComesBack) {
  json ada = user("ada", "admin", PASSWORD);
  open(ada);
  product("P1", 2);
  int64_t note = posted_note();
  // 2 in stock plus the 4 on the note.
  EXPECT_EQ(stock("P1"), 6);
  json suppliers = call("list_suppliers", {false, "Norte"});
  ASSERT_EQ(suppliers["rows"].size(), 1u);
  // Stored without spaces and in capitals, although the helper sent "b 1234 5678".
  EXPECT_EQ(suppliers["rows"][0]["nif"], "B12345678");

  // The page's text in, the answer's text out, as the window's handler passes them.
  const std::string answer_text =
      api->call("get_delivery_note", json::parse("[\"" + std::to_string(note) + "\"]")).dump();
  fs::path saved = root() / "note.json";
  // The answer goes through a file and is read by Python's json, so a second parser confirms that
  // the text is valid JSON. The unit cost typed as "1,25" comes out as 1.25.
  qv::testing::write_file(saved, answer_text);
  auto read = run_command(
      "/usr/bin/python3 -c \"import json,sys; n=json.load(open(sys.argv[1]))['note']; "
      "print(n['status'], n['number'], n['lines'][0]['unit_cost'], n['supplier_name'])\" '" +
      saved.string() + "'");
  EXPECT_EQ(read.output, "posted AL-7 1.25 Harinas Norte\n");

  EXPECT_EQ(call("void_delivery_note", {note, "not-it"}),
            json({{"ok", false}, {"reason", "bad_password"}}));
  // The refused void has moved nothing.
  EXPECT_EQ(stock("P1"), 6);
  EXPECT_EQ(call("void_delivery_note", {note, PASSWORD}), json({{"ok", true}, {"moved", 1}}));
  // Voiding takes the note's 4 units out again: 6 becomes 2.
  EXPECT_EQ(stock("P1"), 2);
  EXPECT_EQ(call("get_delivery_note", {note})["note"]["status"], "voided");
  // Even the right password does not void a note twice, so its units cannot be taken out a second
  // time.
  EXPECT_EQ(call("void_delivery_note", {note, PASSWORD}),
            json({{"ok", false}, {"reason", "not_posted"}}));
  // The note's lines answer as the service gives them; the list pages by 50.
  json notes = call("list_delivery_notes");
  // Pages are counted from 0. The voided note still counts in the total, since voiding keeps the
  // note and changes its status.
  EXPECT_EQ(notes["page"], 0);
  EXPECT_EQ(notes["page_size"], 50);
  EXPECT_EQ(notes["total"], 1);
}

TEST_F(PurchasesBridge, TheStockSheetAndTheTemplateGoWhereTheUserSaysOnly) {
  product("P1", 5, 2.5);
  product("P2", 0, 1);
  const fs::path sheet = reports() / "picked.xlsx";
  window->dialog_answer = sheet.string();
  // The filter of the tab does not narrow the sheet.
  EXPECT_EQ(call("list_stock_rows", {"P2", ""})["rows"].size(), 1u);
  // No path is passed, so the save dialog decides where the sheet goes.
  EXPECT_EQ(call("export_stock_xlsx"), json({{"ok", true}, {"path", sheet.string()}}));
  // The middle of the suggested name is left open; the test fixes how it begins and ends.
  EXPECT_TRUE(window->dialog_name.starts_with("stock_"));
  EXPECT_TRUE(window->dialog_name.ends_with(".xlsx"));
  EXPECT_EQ(window->dialog_directory, reports().string());
  // Reading starts at row 2 to skip the headings. Two products are followed by an empty row and
  // then the total, 5 + 0 = 5, in the quantity column.
  auto read = run_command(
      "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1])['Stock']; "
      "print([[c.value for c in r] for r in ws.iter_rows(min_row=2, max_col=3)])\" '" +
      sheet.string() + "'");
  EXPECT_EQ(read.output,
            "[['P1', 'Producto P1', 5], ['P2', 'Producto P2', 0], [None, None, None], [None, "
            "'Total', 5]]\n")
      << read.output;

  // An empty answer stands for a dialog the user cancelled.
  window->dialog_answer.reset();
  EXPECT_EQ(call("download_delivery_note_template"), json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, "plantilla_albaran.xlsx");
  // With a path given, no dialog is needed, and a .csv name is accepted although the suggested one
  // ends in .xlsx.
  const fs::path inside = reports() / "plantilla.csv";
  EXPECT_EQ(call("download_delivery_note_template", {inside.string()}),
            json({{"ok", true}, {"path", inside.string()}}));
  EXPECT_TRUE(fs::exists(inside));
  // The first path lies outside the reports folder; the second begins inside it and climbs out
  // through "..". Both exporting members must refuse both.
  for (const std::string& outside :
       {(root() / "elsewhere.xlsx").string(), (reports() / ".." / "invoices.db").string()}) {
    EXPECT_EQ(call("download_delivery_note_template", {outside}),
              json({{"ok", false}, {"reason", "not_allowed"}}));
    EXPECT_EQ(call("export_stock_xlsx", {outside}),
              json({{"ok", false}, {"reason", "not_allowed"}}));
  }
  EXPECT_FALSE(fs::exists(root() / "elsewhere.xlsx"));
  // A folder that does not exist: nothing to write into.
  const fs::path blocked = reports() / "missing" / "stock.xlsx";
  // The path is in an allowed place, so the reason is write_failed and not not_allowed: the export
  // does not create the folder.
  EXPECT_EQ(call("export_stock_xlsx", {blocked.string()}),
            json({{"ok", false}, {"reason", "write_failed"}}));
}

// Bad input has two outcomes. Values the services can judge get a reason, and values that cannot
// be converted at all, such as "abc" for an id, get an error text without one. Neither may write.
TEST_F(PurchasesBridge, OddValuesGetTheirReasonOrAnErrorAndWriteNothing) {
  product("P1", 1);
  json supplier = call("save_supplier", {{{"name", "Uno"}}});
  // Taken once the product and supplier exist, so that those writes do not count as changes.
  const std::string before = dump();
  // A list or null in place of a supplier is treated as one without a name. NaN and the infinities
  // are refused as quantity or cost, also when NaN comes as the text "nan". For the expiry window,
  // 10 is a number that is not on offer and gets bad_window, while the text "3.5" cannot be read
  // as a whole number and gets an error.
  const struct {
    const char* method;
    json args;
    json reason;  // null: {ok: false, error} without a reason
  } cases[] = {
      {"get_delivery_note", {"abc"}, nullptr},
      {"get_delivery_note", {nullptr}, nullptr},
      {"get_delivery_note", {json::array()}, nullptr},
      {"delete_supplier", {"abc"}, nullptr},
      {"post_delivery_note", {"1.5"}, nullptr},
      {"save_delivery_note", {json::array({1})}, nullptr},
      {"save_supplier", {json::array()}, "name_required"},
      {"save_supplier", {nullptr}, "name_required"},
      {"save_delivery_note",
       {{{"supplier_id", supplier["id"]},
         {"lines", {{{"description", "x"}, {"quantity", 1}, {"unit_cost", NAN}}}}}},
       "bad_line"},
      {"save_delivery_note",
       {{{"supplier_id", supplier["id"]},
         {"lines", {{{"description", "x"}, {"quantity", INFINITY}, {"unit_cost", 1}}}}}},
       "bad_line"},
      {"save_delivery_note", {{{"supplier_id", "abc"}}}, "supplier_required"},
      {"apply_stock_count", {{{{"code", "P1"}, {"counted", -INFINITY}}}}, "bad_line"},
      {"apply_stock_count", {{{{"code", "P1"}, {"counted", "nan"}}}}, "bad_line"},
      {"apply_stock_count", {nullptr}, "empty"},
      {"trace_lot", {nullptr}, "lot_required"},
      {"list_expiring_lines", {10}, "bad_window"},
      {"list_expiring_lines", {"3.5"}, nullptr},
      {"list_expiring_lines", {json::array({30})}, nullptr},
      {"import_delivery_note_lines", {""}, "file_not_found"},
  };
  for (const auto& c : cases) {
    json answer = call(c.method, c.args);
    EXPECT_EQ(answer["ok"], false) << c.method << c.args;
    if (c.reason.is_null()) {
      EXPECT_FALSE(answer.contains("reason")) << c.method << answer;
      EXPECT_TRUE(answer["error"].is_string()) << c.method << answer;
      // The line ends right after "failed", so the value that caused the error is not on it.
      EXPECT_NE(log().find(std::string("error - ") + c.method + " failed\n"), std::string::npos);
    } else {
      EXPECT_EQ(answer["reason"], c.reason) << c.method << c.args << answer;
    }
  }
  EXPECT_EQ(dump(), before);
  // The windows the page offers, as numbers or text.
  for (const json& days : {json(nullptr), json(""), json(0), json(30), json("30"), json(30.9)}) {
    // Null, empty text and 0 are accepted as well. The number 30.9 passes, although the text "3.5"
    // was an error above.
    EXPECT_EQ(call("list_expiring_lines", {days})["ok"], true) << days;
  }
}

TEST_F(PurchasesBridge, TheLineImportReadsOnlyAFileThePickerAnswered) {
  product("P1", 0);
  const fs::path sheet = root() / "albaran.csv";
  // The first line has a code but no name and finds P1. The second has a name but no code and
  // stays unmatched. The cost 1,5 is quoted because its comma would otherwise split the column.
  qv::testing::write_file(
      sheet, "Código,Nombre,Cantidad,Coste unitario\nP1,,3,\"1,5\"\n,Tornillos,2,0.1\n");
  // Not answered by the picker: refused before anything is read.
  EXPECT_EQ(call("import_delivery_note_lines", {sheet.string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
  EXPECT_EQ(call("import_delivery_note_lines", {"/etc/passwd"}),
            json({{"ok", false}, {"reason", "not_allowed"}}));

  // The path is the one refused just above; what changes the result is that the picker has now
  // answered it.
  window->open_answer = sheet.string();
  EXPECT_EQ(call("pick_purchase_lines_file", {"Any title"}),
            json({{"ok", true}, {"path", sheet.string()}}));
  ASSERT_EQ(window->dialog_filters.size(), 2u);
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.xlsx;*.csv");
  // Importing reads the lines and hands them to the page without saving anything, so the dump must
  // be the same afterwards.
  const std::string before = dump();
  json imported = call("import_delivery_note_lines", {sheet.string()});
  EXPECT_EQ(imported["ok"], true) << imported;
  EXPECT_EQ(imported["matched"], 1);
  EXPECT_EQ(imported["unmatched"], 1);
  // The leading line of the file is the one that matched, so the lines keep the order of the file.
  EXPECT_EQ(imported["lines"][0]["product_code"], "P1");
  EXPECT_EQ(dump(), before);

  // A link put in the picked file's place is not followed.
  fs::remove(sheet);
  fs::create_symlink("/etc/passwd", sheet);
  // The path has the same text as the picked one but now leads to another file, so the earlier
  // pick no longer covers it.
  EXPECT_EQ(call("import_delivery_note_lines", {sheet.string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));

  window->open_answer.reset();
  EXPECT_EQ(call("pick_purchase_lines_file"), json({{"ok", false}, {"cancelled", true}}));
  // A dialog that fails is reported as an error and logged, unlike one that was cancelled.
  window->fail_dialog = true;
  EXPECT_EQ(call("pick_purchase_lines_file"), json({{"ok", false}, {"error", "dialog failed"}}));
  EXPECT_NE(log().find("error - pick_purchase_lines_file failed\n"), std::string::npos);
  host.open.clear();
  // fail_dialog is still set, so this answer also shows that the missing window is noticed before
  // any dialog is tried.
  EXPECT_EQ(call("pick_purchase_lines_file"), json({{"ok", false}, {"reason", "no_window"}}));
}

// Goes through all roles and guarded members, calls those the role has no permission for, and then
// checks that store, files, launcher and dialogs were left untouched.
TEST_F(PurchasesBridge, EveryGuardedRowRefusesARoleWithoutItsKeyAndChangesNothing) {
  product("P1", 1);
  // The accounts are created before the dump is taken; otherwise they would count as changes.
  std::map<std::string, json> users = users_of_every_role();
  const std::string before = dump();
  const auto listing = [] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(config::get_data_subdir())) {
      names.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before two listings can be
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto files = listing();
  // Counts the refusals seen, so the test cannot pass by skipping every pair of role and member.
  int refused = 0;
  const char* guarded[] = {"save_supplier",
                           "delete_supplier",
                           "save_delivery_note",
                           "delete_delivery_note",
                           "post_delivery_note",
                           "void_delivery_note",
                           "import_delivery_note_lines",
                           "apply_stock_count"};
  for (auto role : services::ROLES) {
    open(users[std::string(role)]);
    // Stand-ins for everything that could leave the process: the launcher and the dialogs.
    int launched = 0;
    // Counts the launches and reports success, so a call that got this far would go on as usual
    // and be noticed.
    api->set_url_launcher([&launched](const std::string&) { return ++launched > 0; });
    const auto held = services::permissions_for(std::string(role));
    for (const char* name : guarded) {
      // The key comes from the registry and not from a table here, so the test follows a changed
      // guard. index_of is dereferenced without a check, which means each name in the list must be
      // registered.
      const std::string key(api->registry().methods()[*api->registry().index_of(name)].guard.key());
      // A role that holds the key would really run the member and change the store, so it is
      // skipped.
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      // The same arguments serve all members, although they suit few of them. The answer must
      // still be forbidden, which shows that the guard decides before the arguments are looked at.
      // The answer names both the missing permission and the role.
      EXPECT_EQ(call(name, {{{"name", "Nuevo"}}, PASSWORD}), json({{"ok", false},
                                                                   {"reason", "forbidden"},
                                                                   {"permission", key},
                                                                   {"role", std::string(role)}}))
          << name << " " << role;
      ++refused;
    }
    EXPECT_EQ(launched, 0);
  }
  EXPECT_GT(refused, 0);
  // Compared once after all roles, so a change made by any of the refused calls would show here.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(listing(), files);
  EXPECT_EQ(window->open_dialogs, 0);
}

}  // namespace
}  // namespace qv::api
