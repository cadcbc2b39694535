// The ledger members through the dispatcher on a real store: a book from its activation to a
// closed and reopened year with the admin re-checks on the way, the report files read back by
// python3, openpyxl, qpdf and pdfinfo, the page's odd filters, and the guards of every row.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/bridge_fixture.h"
#include "api/bridge_log.h"
#include "config/app_data.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;

// Shared by the account the test creates and by the confirmations, and searched for in the log
// afterwards, so it must be a text that no log line would contain by chance.
constexpr const char* PASSWORD = "correct-horse-9";
constexpr const char* NIF = "B12345678";

// Gives each test a saved and active issuer but no book, so a test decides itself when the ledger
// is activated and under which user.
class LedgerBridge : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    api->storage_service().save_issuer({.nif = NIF, .name = "Taller Sol SL", .address = "Calle 1"});
    // A fatal failure in SetUp skips the test body, so no test runs without an active issuer.
    ASSERT_TRUE(services::get_issuer_repository().set_active(NIF));
  }
  std::string log() const { return log_.text(); }
  // The tests that have opened no user leave the password empty; once an administrator is open,
  // activation asks for that user's password.
  json activate(const char* password = "") {
    return call("activate_ledger", {{{"start_date", "2024-01-01"}}, password});
  }
  // 100 euros from the customers' account to sales, on the day.
  json entry(const char* date = "2024-06-01") {
    // One amount is a number and the other text, and the description has blanks at both ends, so
    // each posting also tests how the input is read. Debit and credit are equal, as a balanced
    // entry needs.
    return call(
        "create_ledger_entry",
        {{{"entry_date", date},
          {"description", " Venta mostrador "},
          {"lines",
           {{{"account", "430"}, {"debit", 100}}, {{"account", "700"}, {"credit", "100"}}}}}});
  }
  // The whole database as SQL text. Equal dumps before and after a series of calls show that no
  // row in any table changed, without naming the tables. The command opens the file from its own
  // process and so sees committed data only.
  std::string dump() {
    return run_command("sqlite3 '" + api->storage_service().db_path() + "' .dump").output;
  }
  static fs::path reports() { return config::get_data_subdir("reports"); }

  // As a member it is built before SetUp and destroyed after TearDown, so it is there for the
  // whole of a test.
  testing::BridgeLog log_;
};

// One book is taken through its life in order, and each step needs the one before: the close works
// on the posted sale, and the reopening on the closed year. Each refused confirmation is followed
// by a status read to show that nothing moved.
TEST_F(LedgerBridge, ABookGoesFromActivationToAClosedAndReopenedYear) {
  // Read before activation: the issuer and the templates are known already, while the book is null
  // and not an empty object.
  json status = call("get_ledger_status");
  EXPECT_EQ(status["book"], nullptr);
  EXPECT_EQ(status["issuer"], json({{"nif", NIF}, {"name", "Taller Sol SL"}}));
  EXPECT_EQ(status["templates"], json({"pgc_pymes", "generic"}));
  EXPECT_EQ(status["default_template"], "pgc_pymes");
  EXPECT_EQ(status["issuers_count"], 1);
  EXPECT_EQ(status["unassigned_spendings"], 0);
  EXPECT_EQ(status["closed_years"], json::array());

  json ada = user("ada", "admin", PASSWORD);
  open(ada);
  EXPECT_EQ(activate("wrong-horse-9"), json({{"ok", false}, {"reason", "bad_password"}}));
  EXPECT_EQ(call("get_ledger_status")["book"], nullptr);
  // The input is brought into shape and not refused: the time is dropped from the start date, and
  // the currency comes back as EUR.
  json made = call("activate_ledger",
                   {{{"start_date", "2024-01-01T09:30:00"}, {"currency", "eurx"}}, PASSWORD});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["book"]["start_date"], "2024-01-01");
  EXPECT_EQ(made["book"]["currency"], "EUR");
  EXPECT_EQ(made["book"]["template"], "pgc_pymes");
  // Sent with the right password, so the existing book is what refuses it.
  EXPECT_EQ(activate(PASSWORD), json({{"ok", false}, {"reason", "book_exists"}}));

  json posted = entry();
  ASSERT_EQ(posted["ok"], true) << posted;
  EXPECT_EQ(posted["entry"]["created_by"], "ada");
  EXPECT_EQ(posted["entry"]["description"], "Venta mostrador");
  // The entry answers in whole cents: the number 100 and the text "100" both become 10000. The
  // trial balance and the journal below give the same amount in euros, as 100.0.
  EXPECT_EQ(posted["entry"]["lines"][0]["debit_cents"], 10000);
  EXPECT_EQ(posted["entry"]["lines"][1]["credit_cents"], 10000);
  json balance = call("get_ledger_trial_balance", {{{"date_to", "2024-12-31"}, {"level", "0"}}});
  EXPECT_EQ(balance["balanced"], true) << balance;
  EXPECT_EQ(balance["totals"]["debit"], 100.0);
  json journal = call("get_ledger_journal", {{{"limit", "50"}}});
  EXPECT_EQ(journal["total"], 1);
  EXPECT_EQ(journal["entries"][0]["lines"][0]["debit"], 100.0);

  json closed = call("close_fiscal_year", {"2024"});
  ASSERT_EQ(closed["ok"], true) << closed;
  // Sales of 100 stand on account 700 and no expense was posted, so the year's result is 100 - 0 =
  // 100.
  EXPECT_EQ(closed["result"], 100.0);
  EXPECT_EQ(closed["entry"]["description"], "Regularización del ejercicio 2024");
  EXPECT_EQ(closed["entry"]["created_by"], "ada");
  EXPECT_EQ(call("get_ledger_status")["closed_years"], json({"2024"}));
  // July lies inside the closed year, so the lock refuses a posting that would have been accepted
  // before the close.
  EXPECT_EQ(entry("2024-07-01")["reason"], "period_locked");
  // The year is sent as a number here and as text for the close; both are read. A wrong password
  // leaves the year closed, as the next status shows.
  EXPECT_EQ(call("reopen_fiscal_year", {2024, "not-it"}),
            json({{"ok", false}, {"reason", "bad_password"}}));
  EXPECT_EQ(call("get_ledger_status")["closed_years"], json({"2024"}));
  json reopened = call("reopen_fiscal_year", {2024, PASSWORD});
  ASSERT_EQ(reopened["ok"], true) << reopened;
  // With no other year closed, reopening leaves no lock date at all, and that is an empty string.
  EXPECT_EQ(reopened["book"]["lock_date"], "");
  EXPECT_EQ(call("get_ledger_status")["closed_years"], json::array());
  // The close and its reversal stay in the journal.
  EXPECT_EQ(call("get_ledger_journal")["total"], 3);

  const std::string text = log();
  // The failed confirmation is logged with the user's id. Neither the right password nor the wrong
  // one may appear, so both are searched for in the same text.
  EXPECT_NE(text.find("admin confirmation failed: user=" + ada["id"].dump()), std::string::npos);
  EXPECT_EQ(text.find(PASSWORD), std::string::npos);
  EXPECT_EQ(text.find("wrong-horse"), std::string::npos);
}

// Writes each format and reads it back with a tool of its own, so the files are judged by what
// other programs find in them.
TEST_F(LedgerBridge, ReportFilesReadBackInEveryFormat) {
  ASSERT_EQ(activate()["ok"], true);
  ASSERT_EQ(entry()["ok"], true);
  const fs::path csv = reports() / "diario.csv";
  EXPECT_EQ(call("export_ledger_report", {"journal", "csv", nullptr, csv.string()}),
            json({{"ok", true}, {"path", csv.string()}, {"rows", 3}}));
  const std::string bytes = read_file(csv);
  // These three bytes are the UTF-8 byte order mark. The Python reader below opens the file as
  // utf-8-sig, which drops it, so it has to be checked on the raw bytes.
  EXPECT_TRUE(bytes.starts_with("\xEF\xBB\xBF")) << bytes;
  // The semicolon separates the fields, so the comma in 100,00 stays inside its cell. Two such
  // amounts in the last row mark it as the totals, since each line of the entry has only one side.
  auto rows = run_command(
      "/usr/bin/python3 -c \"import csv,sys; r=list(csv.reader(open(sys.argv[1], "
      "encoding='utf-8-sig'), delimiter=';')); print([c for c in r[-1] if c.endswith(',00')])\" '" +
      csv.string() + "'");
  EXPECT_EQ(rows.output, "['100,00', '100,00']\n") << bytes;

  const fs::path xlsx = reports() / "balance.xlsx";
  EXPECT_EQ(call("export_ledger_report",
                 {"trial_balance", "xlsx", {{"date_to", "2024-12-31"}}, xlsx.string()})["ok"],
            true);
  // A worksheet name may have at most 31 characters. This title has 25, so it fits uncut and must
  // equal the heading in A1.
  auto sheet = run_command(
      "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
      "print(ws.title, len(ws.title) <= 31, ws['A1'].value == ws.title)\" '" +
      xlsx.string() + "'");
  EXPECT_EQ(sheet.output, "Balance de sumas y saldos True True\n") << sheet.output;

  // No path: the save dialog in the reports folder, the default name, the format's filter.
  const fs::path pdf = reports() / "elegido.pdf";
  // Sets what the save dialog will answer. The file then has to appear under this name, while the
  // proposed name and the filter are checked apart.
  window->dialog_answer = pdf.string();
  EXPECT_EQ(call("export_ledger_report", {"balance_sheet", "pdf"})["ok"], true);
  EXPECT_TRUE(window->dialog_name.starts_with(std::string("balance_sheet_") + NIF + "_"));
  EXPECT_TRUE(window->dialog_name.ends_with(".pdf"));
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.pdf");
  EXPECT_EQ(run_command("qpdf --check '" + pdf.string() + "' > /dev/null 2>&1").status, 0);
  const auto info = run_command("pdfinfo '" + pdf.string() + "' 2>&1").output;
  double w = 0, h = 0;
  // Must hold before the next line: adding npos to the pointer would read outside the string.
  ASSERT_NE(info.find("Page size:"), std::string::npos) << info;
  ASSERT_EQ(std::sscanf(info.c_str() + info.find("Page size:"), "Page size: %lf x %lf", &w, &h), 2);
  // Landscape A4 in points: 297 mm / 25.4 × 72 = 841.89 wide and 210 mm / 25.4 × 72 = 595.28 high.
  // Half a point is left for rounding.
  EXPECT_NEAR(w, 841.89, 0.5);
  EXPECT_NEAR(h, 595.28, 0.5);

  // Refusals before any dialog, and paths outside the reports folder.
  window->dialog_answer.reset();
  const std::string name_before = window->dialog_name;
  // The report goes by the name "ledger", used below; "account_ledger" is the name of no report.
  // In the same way "xls" is refused although "xlsx" is a format.
  EXPECT_EQ(call("export_ledger_report", {"account_ledger", "csv"})["reason"], "bad_report");
  EXPECT_EQ(call("export_ledger_report", {"journal", "xls"})["reason"], "bad_format");
  EXPECT_EQ(call("export_ledger_report", {"journal", "csv", nullptr, (root() / "x.csv").string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
  EXPECT_FALSE(fs::exists(root() / "x.csv"));
  // A cancelled dialog is not an error: the answer has "cancelled" and no reason.
  EXPECT_EQ(call("export_ledger_report", {"journal", "csv"}),
            json({{"ok", false}, {"cancelled", true}}));
  json no_account =
      call("export_ledger_report", {"ledger", "csv", nullptr, (reports() / "mayor.csv").string()});
  // Report, format and path are all good, but a ledger report needs an account. The failure comes
  // from the report itself, so it has a log line and no reason code, and it leaves no file behind.
  EXPECT_EQ(no_account["ok"], false);
  EXPECT_FALSE(no_account.contains("reason")) << no_account;
  EXPECT_NE(log().find("error - export_ledger_report failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(reports() / "mayor.csv"));
}

// Runs in three parts: every read without a book, then arguments that must be refused without a
// trace, then odd arguments that are accepted and how they are read.
TEST_F(LedgerBridge, FiltersAndArgumentsReadAsThePageSendsThem) {
  // No book yet: every read says so.
  for (const char* name :
       {"get_ledger_journal", "get_ledger_account", "get_ledger_trial_balance",
        "get_ledger_profit_loss", "get_ledger_balance_sheet", "get_ledger_unposted",
        "ledger_integrity_check", "list_ledger_accounts", "get_ledger_config"}) {
    EXPECT_EQ(call(name)["reason"], "no_book") << name;
  }
  ASSERT_EQ(activate()["ok"], true);
  for (const char* date : {"2024-02-01", "2024-03-01", "2024-04-01"})
    ASSERT_EQ(entry(date)["ok"], true);
  // Taken after the three entries, so the comparison after the loop covers a book with content.
  const std::string before = dump();
  // Arguments that cannot be read as their type, such as "fifty" or an array, have no reason;
  // values that are read but not allowed, such as level 4 or an infinite debit, have one. A null
  // id for the reversal counts as an unknown entry, not as a failed conversion.
  const struct {
    const char* method;
    json args;
    json reason;  // null: {ok: false, error} without a reason, logged as "<method> failed"
  } refused[] = {
      {"get_ledger_journal", {{{"limit", "fifty"}}}, nullptr},
      {"get_ledger_journal", {{{"offset", json::array({1})}}}, nullptr},
      {"get_ledger_journal", {{{"date_from", "2024-13-01"}}}, "bad_date"},
      {"get_ledger_journal",
       {{{"date_from", "2024-05-01"}, {"date_to", "2024-01-01"}}},
       "bad_period"},
      {"get_ledger_account", {{{"account", "   "}}}, "bad_account"},
      {"get_ledger_trial_balance", {{{"level", 4}}}, "bad_level"},
      {"get_ledger_trial_balance", {{{"level", "2.5"}}}, nullptr},
      {"get_ledger_balance_sheet", {"31/12/2024"}, "bad_date"},
      {"create_ledger_entry", {nullptr}, "bad_date"},
      {"create_ledger_entry",
       {{{"entry_date", "2024-05-01"},
         {"lines", {{{"account", "430"}, {"debit", NAN}}, {{"account", "700"}, {"credit", 1}}}}}},
       "bad_amount"},
      {"create_ledger_entry",
       {{{"entry_date", "2024-05-01"},
         {"lines",
          {{{"account", "430"}, {"debit", INFINITY}}, {{"account", "700"}, {"credit", 1}}}}}},
       "bad_amount"},
      {"create_ledger_entry", {{{"entry_date", "2024-05-01"}, {"lines", {1, 2}}}}, nullptr},
      {"reverse_ledger_entry", {"abc"}, nullptr},
      {"reverse_ledger_entry", {json::array({1})}, nullptr},
      {"reverse_ledger_entry", {nullptr}, "not_found"},
      {"close_fiscal_year", {nullptr}, "bad_year"},
      {"save_ledger_account", {nullptr}, "bad_code"},
      {"save_ledger_config", {{{"digits", 5}}}, "invalid"},
      {"set_ledger_lock_date", {"2024-02-30"}, "bad_date"},
      {"save_ledger_opening_balances",
       {{{{"account", "430"}, {"debit", "1.234,5"}}, {{"account", "700"}, {"credit", 1}}}},
       "bad_amount"},
  };
  for (const auto& c : refused) {
    json answer = call(c.method, c.args);
    EXPECT_EQ(answer["ok"], false) << c.method << c.args << answer;
    if (c.reason.is_null()) {
      EXPECT_FALSE(answer.contains("reason")) << c.method << answer;
      EXPECT_TRUE(answer["error"].is_string()) << c.method << answer;
      // The line break in the searched text shows that the message ends there, with nothing from
      // the call added on its line.
      EXPECT_NE(log().find(std::string("error - ") + c.method + " failed\n"), std::string::npos)
          << c.method;
    } else {
      EXPECT_EQ(answer["reason"], c.reason) << c.method << c.args << answer;
    }
  }
  // One comparison for the whole table: any row of it that wrote before refusing would show here.
  EXPECT_EQ(dump(), before);

  // Paging: text and fractions read as whole numbers, totals over every entry.
  json page = call("get_ledger_journal", {{{"limit", 1.9}, {"offset", "1"}}});
  // The number 1.9 is cut to 1, and the offset "1" skips the February entry, which leaves March.
  // Fractions pass only as numbers: the text "2.5" was refused as a level above. The totals ignore
  // the paging: 3 entries × 100 = 300.
  ASSERT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["entries"][0]["date"], "2024-03-01");
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["totals"]["debit"], 300.0);
  // A limit of 0 means no paging, so the offset of 2 is ignored as well and all three entries come
  // back.
  EXPECT_EQ(call("get_ledger_journal", {{{"limit", 0}, {"offset", 2}}})["entries"].size(), 3u);
  // Children stay in unless the page sends false itself.
  for (const json& children : {json(nullptr), json(0), json("")}) {
    // The postings are on 430, and 43 is its parent. Null, 0 and "" do not count as false here, so
    // the three movements of the child are included.
    EXPECT_EQ(call("get_ledger_account",
                   {{{"account", "43"}, {"include_children", children}}})["movements"]
                  .size(),
              3u)
        << children;
  }
  // With a real false only postings on 43 itself count, and there are none.
  EXPECT_EQ(
      call("get_ledger_account", {{{"account", "43"}, {"include_children", false}}})["movements"]
          .size(),
      0u);
  EXPECT_EQ(call("get_ledger_trial_balance", {{{"level", "1"}}})["ok"], true);
  EXPECT_EQ(call("get_ledger_balance_sheet", {""})["ok"], true);
  json checks = call("ledger_integrity_check");
  EXPECT_EQ(checks["passed"], true) << checks;
}

// Goes through the ledger's stretch of the method registry for each role and calls what that role
// has no key for. The expected permission is read from the method's own guard, so a method added
// inside the stretch is tested without a change here.
TEST_F(LedgerBridge, EveryGuardedRowRefusesARoleWithoutItsKeyAndChangesNothing) {
  ASSERT_EQ(activate()["ok"], true);
  std::map<std::string, json> users = users_of_every_role();
  // Taken after the users were created, since creating them writes to the database too.
  const std::string before = dump();
  const auto& registry = api->registry();
  // The loop covers everything registered from the first name to the last, so a ledger method has
  // to be registered between these two to be included.
  const std::size_t first = *registry.index_of("get_ledger_status");
  const std::size_t last = *registry.index_of("export_ledger_report");
  int refused = 0;
  for (auto role : services::ROLES) {
    open(users[std::string(role)]);
    // Stand-ins for everything that could leave the process: the launcher and the dialogs.
    int launched = 0;
    // Counts the launches and reports success, so a call that got past its guard would be noticed
    // and still open nothing.
    api->set_url_launcher([&launched](const std::string&) { return ++launched > 0; });
    const auto held = services::permissions_for(std::string(role));
    for (std::size_t at = first; at <= last; ++at) {
      const RegisteredMethod& method = api->registry().methods()[at];
      const std::string key(method.guard.key());
      // Methods the role may use are passed over; calling them would change the book.
      if (std::find(held.begin(), held.end(), key) != held.end()) continue;
      // No arguments are sent, and the answer is still forbidden: the guard decides before the
      // arguments are looked at.
      EXPECT_EQ(call(std::string(method.name), json::array()), json({{"ok", false},
                                                                     {"reason", "forbidden"},
                                                                     {"permission", key},
                                                                     {"role", std::string(role)}}))
          << method.name << " " << role;
      ++refused;
    }
    EXPECT_EQ(launched, 0);
  }
  // Without this the test would pass even if every role held every key and no call was made.
  EXPECT_GT(refused, 0);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(window->dialog_name.empty());
}

}  // namespace
}  // namespace qv::api
