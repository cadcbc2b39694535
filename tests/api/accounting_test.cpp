// The accounting export members through the dispatcher on a real store: the
// issuer's settings saved whole or not at all behind the admin re-check, the
// preview and the export of a quarter into the reports folder, read back by
// python3's csv, and what each refuses before a dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/stored_invoices.h"
#include "services/issuing/issuer_repository.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

constexpr const char *PASSWORD = "correct-horse-9";
// The key ends in the tax number of the issuer that SetUp makes active, so it has to change
// together with that number. Reading it straight from the settings shows what was stored,
// independently of what the bridge answers.
constexpr const char *CONFIG_KEY = "accounting_config:B12345678";

class AccountingBridge : public StoredInvoices {
protected:
  // The base SetUp runs first because it prepares the store used on the next line. The issuer must
  // be saved before it can be made active, and the settings members answer for the active issuer.
  void SetUp() override {
    StoredInvoices::SetUp();
    store().save_issuer(
        {.nif = "B12345678", .name = "Taller Sol SL", .address = "Calle 1"});
    ASSERT_TRUE(services::get_issuer_repository().set_active("B12345678"));
  }
  // The quarter number is passed on unchecked, so a test can also build a period that does not
  // exist, such as quarter 5.
  static json quarter(int year, int number) {
    return {{"kind", "quarter"}, {"year", year}, {"quarter", number}};
  }
  static fs::path reports() { return config::get_data_subdir("reports"); }
};

TEST_F(AccountingBridge, TheIssuersSettingsAreSavedWholeOrNotAtAll) {
  json read = call("get_accounting_config");
  EXPECT_EQ(read["issuer"],
            json({{"nif", "B12345678"}, {"name", "Taller Sol SL"}}));
  // Nothing has been saved yet, so these are the defaults an issuer starts with.
  EXPECT_EQ(read["config"]["digits"], 10);
  EXPECT_EQ(read["config"]["customers"], "430");
  EXPECT_EQ(read["config"]["a3_company"], "00001");
  EXPECT_EQ(read["config"]["sales_by_rate"], json::object());

  // From here the session belongs to an administrator with a password, which gives the re-check
  // something to compare against.
  open(user("ada", "admin", PASSWORD));
  const json invalid = {
      {"digits", 13}, {"customers", "43a"}, {"book_type", "e"}};
  // The password comes first, even for settings that would not validate.
  EXPECT_EQ(call("save_accounting_config", {invalid, "not-it"}),
            json({{"ok", false}, {"reason", "bad_password"}}));
  // With the right password the same settings reach validation, and every bad field is reported
  // under its own name in one answer instead of stopping at the first.
  json refused = call("save_accounting_config", {invalid, PASSWORD});
  EXPECT_EQ(refused["reason"], "invalid");
  EXPECT_EQ(refused["errors"], json({{"digits", "digits_range"},
                                     {"customers", "bad_account"},
                                     {"book_type", "bad_book_type"}}));
  // The company code has five digits, as the default 00001 shows. Six digits are refused rather
  // than cut.
  EXPECT_EQ(call("save_accounting_config",
                 {{{"a3_company", "123456"}}, PASSWORD})["errors"],
            json({{"a3_company", "bad_company"}}));
  // Three refused saves have left no entry at all, not even one holding the defaults.
  EXPECT_TRUE(api->secure_config().get(CONFIG_KEY).is_null());

  // The settings are normalised before they are stored: company 12 is padded to 00012, the rate
  // key 21.0 becomes 21, and the rate 10 is dropped because its account is blank.
  json saved = call("save_accounting_config",
                    {{{"a3_company", "12"},
                      {"sales_by_rate", {{"21.0", "7000001"}, {"10", ""}}}},
                     PASSWORD});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["config"]["a3_company"], "00012");
  EXPECT_EQ(saved["config"]["sales_by_rate"], json({{"21", "7000001"}}));
  // The answer, the stored entry and a later read must agree, so the page can go on with the
  // answer without asking again.
  EXPECT_EQ(api->secure_config().get(CONFIG_KEY), saved["config"]);
  EXPECT_EQ(call("get_accounting_config")["config"], saved["config"]);
}

TEST_F(AccountingBridge, AQuarterGoesToAFlatCsvInTheReportsFolder) {
  // This leaves one document in the first quarter of 2026, which the counts and the CSV rows below
  // depend on.
  save();
  // The bad periods are a quarter above four, a range that ends before it starts, and no period at
  // all. The preview and the export must refuse them alike.
  for (const json &period :
       {quarter(2026, 5),
        json({{"kind", "range"}, {"from", "2026-03-31"}, {"to", "2026-03-01"}}),
        json(nullptr)}) {
    EXPECT_EQ(call("preview_accounting_export", {period}),
              json({{"ok", false}, {"reason", "bad_period"}}))
        << period;
    EXPECT_EQ(call("export_accounting", {"flat_csv", period}),
              json({{"ok", false}, {"reason", "bad_period"}}));
  }
  json preview = call("preview_accounting_export", {quarter(2026, 1)});
  EXPECT_EQ(preview["ok"], true) << preview;
  EXPECT_EQ(preview["documents"], 1);
  EXPECT_EQ(call("export_accounting", {"xls", quarter(2026, 1)}),
            json({{"ok", false}, {"reason", "bad_format"}}));
  // No refusal so far may have opened the save dialog, so the name it would have recorded is still
  // empty.
  EXPECT_TRUE(window->dialog_name.empty());

  // A path given by the caller must lie in an allowed folder. The test root is outside the reports
  // folder, so nothing is written there.
  EXPECT_EQ(call("export_accounting",
                 {"flat_csv", quarter(2026, 1), (root() / "f.csv").string()}),
            json({{"ok", false}, {"reason", "not_allowed"}}));
  EXPECT_FALSE(fs::exists(root() / "f.csv"));
  const fs::path csv = reports() / "facturas.csv";
  json exported =
      call("export_accounting", {"flat_csv", quarter(2026, 1), csv.string()});
  ASSERT_EQ(exported["ok"], true) << exported;
  EXPECT_EQ(exported["documents"], 1);
  EXPECT_EQ(exported["path"], csv.string());
  // Python drops a byte order mark if there is one and works out the delimiter from the header
  // line, so the test does not fix either. Two rows are the header and the one invoice, whose
  // number must appear in some cell of the second.
  auto rows =
      run_command("/usr/bin/python3 -c \"import csv,sys; t=open(sys.argv[1], "
                  "encoding='utf-8-sig').read(); "
                  "r=list(csv.reader(t.splitlines(), "
                  "csv.Sniffer().sniff(t.splitlines()[0]))); "
                  "print(len(r), any('000001' in c for c in r[1]))\" '" +
                  csv.string() + "'");
  EXPECT_EQ(rows.output, "2 True\n") << qv::testing::read_file(csv);

  // A quarter without documents: the service's refusal after the path, nothing
  // written.
  const fs::path empty = reports() / "vacio.csv";
  EXPECT_EQ(
      call("export_accounting", {"flat_csv", quarter(2026, 2), empty.string()}),
      json({{"ok", false}, {"reason", "no_data"}}));
  EXPECT_FALSE(fs::exists(empty));
  // Without a path the export asks through the dialog. No answer was prepared, so the call counts
  // as cancelled, but the window has still recorded the proposed name and the filters.
  EXPECT_EQ(call("export_accounting", {"a3", quarter(2026, 1)}),
            json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, "SUENLACE.DAT");
  EXPECT_EQ(window->dialog_filters.size(), 2u);
}

} // namespace
} // namespace qv::api
